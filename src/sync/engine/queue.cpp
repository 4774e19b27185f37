#include "sync/engine/queue.h"

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "database/turn.h"
#include "models/field_marks.h"
#include "models/logs.h"
#include "models/registry.h"

namespace kov::sync::engine {

namespace {

constexpr std::size_t kChunkSize = 500;

std::vector<std::string> unsynchronised(orm::Session& session, const orm::Table& table,
                                        const std::string& store_uuid, std::int64_t limit) {
  std::string sql = "SELECT uuid FROM " + orm::quote_identifier(table.name()) +
                    " WHERE (last_synced IS NULL OR last_updated > last_synced)";
  orm::Params params{{"limit", limit}};
  if (table.name() != "store" && table.find("store_uuid")) {
    sql += " AND store_uuid = :store";
    params.emplace_back("store", store_uuid);
  }
  sql += " LIMIT :limit";
  std::vector<std::string> out;
  for (const orm::Row& row : session.execute(sql, params))
    if (!row[0].is_null()) out.push_back(row[0].as_text());
  return out;
}

std::set<std::string> already_queued(orm::Session& session, const std::string& table_name,
                                     const std::vector<std::string>& candidates) {
  std::set<std::string> out;
  for (const orm::KeySlice& slice : orm::key_slices_of(candidates, orm::room_for_keys(2))) {
    orm::Params params{{"table", table_name}, {"pending", models::text_of(models::OutboxStatus::pending)}};
    const std::string list = orm::bind_slice(slice, "r", params);
    for (const orm::Row& row :
         session.execute("SELECT record_uuid FROM operation_log WHERE status = :pending "
                         "AND table_name = :table AND record_uuid IN (" +
                             list + ")",
                         params))
      out.insert(row[0].as_text());
  }
  return out;
}

}  // namespace

std::int64_t enqueue_unsynced(orm::Session& session, const std::string& store_uuid,
                              const std::string& device_uuid, const std::optional<std::string>& branch_uuid,
                              std::int64_t max_records) {
  std::int64_t enqueued = 0;
  for (const orm::Table* table : models::syncable_models()) {
    if (enqueued >= max_records) break;
    if (!has_table(session, table->name())) continue;
    const std::vector<std::string> candidates =
        unsynchronised(session, *table, store_uuid, max_records - enqueued);
    if (candidates.empty()) continue;
    const std::set<std::string> queued = already_queued(session, table->name(), candidates);
    const orm::Timestamp now = models::utcnow();
    std::vector<std::shared_ptr<models::OperationLog>> rows;
    for (const std::string& uuid : candidates) {
      if (queued.count(uuid)) continue;
      auto op = std::make_shared<models::OperationLog>();
      op->table_name = table->name();
      op->record_uuid = uuid;
      op->operation = "INSERT";
      op->timestamp = now;
      op->status = models::text_of(models::OutboxStatus::pending);
      op->store_uuid = store_uuid;
      op->device_uuid = device_uuid;
      if (branch_uuid) op->branch_uuid = *branch_uuid;
      rows.push_back(std::move(op));
      if (++enqueued >= max_records) break;
    }
    if (rows.empty()) continue;
    // Only a table with rows to queue takes the write lock: the scan runs at every tick.
    database::WriteTurn turn(session);
    for (const auto& op : rows) session.add(op);
    turn.commit();
  }
  return enqueued;
}

std::int64_t dedupe_pending(orm::Session& session, const std::string& store_uuid) {
  const orm::Rows rows = session.execute(
      "SELECT uuid, table_name, record_uuid, operation, changed_fields FROM operation_log WHERE status = "
      ":pending AND store_uuid = :store "
      "ORDER BY table_name ASC, record_uuid ASC, timestamp DESC",
      {{"pending", models::text_of(models::OutboxStatus::pending)}, {"store", store_uuid}});
  // The newest row of a record stays, marking the fields of every change it stands for.
  struct Kept {
    std::string uuid;
    nlohmann::json marks;
    bool merged = false;
  };
  std::map<std::pair<std::string, std::string>, Kept> kept;
  std::vector<std::string> marked;
  const auto marks_of = [](const orm::Row& row) {
    return row[4].is_null() ? nlohmann::json() : models::field_marks::from_text(row[4].as_text());
  };
  for (const orm::Row& row : rows) {
    auto key =
        std::make_pair(row[1].is_null() ? "" : row[1].as_text(), row[2].is_null() ? "" : row[2].as_text());
    auto [it, first] = kept.try_emplace(std::move(key));
    if (first) {
      it->second.uuid = row[0].as_text();
      it->second.marks = marks_of(row);
      continue;
    }
    marked.push_back(row[0].as_text());
    it->second.merged = true;
    // A record's INSERT still waiting is sent whole whatever marks its later change holds: the cloud
    // has never had the fields the later change did not touch. Without marks the push sends it whole.
    // (Marks once null stay null: merging into them keeps the whole record.)
    if (!row[3].is_null() && row[3].as_text() == "INSERT")
      it->second.marks = nullptr;
    else
      models::field_marks::merge(it->second.marks, marks_of(row));
  }
  // A write turn per chunk of duplicates; the first also writes the kept rows' merged marks.
  for (std::size_t start = 0; start < marked.size(); start += kChunkSize) {
    database::WriteTurn turn(session);
    if (start == 0)
      for (const auto& [key, k] : kept) {
        if (!k.merged) continue;
        session.execute(
            "UPDATE operation_log SET changed_fields = :m WHERE uuid = :u",
            {{"m", k.marks.is_object() ? orm::Value(models::field_marks::to_text(k.marks)) : orm::Value()},
             {"u", k.uuid}});
      }
    const auto first = marked.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last =
        marked.begin() + static_cast<std::ptrdiff_t>(std::min(marked.size(), start + kChunkSize));
    orm::Params params;
    const std::string list = bind_list(params, "u", first, last);
    session.execute("DELETE FROM operation_log WHERE uuid IN (" + list + ")", params);
    turn.commit();
  }
  return static_cast<std::int64_t>(marked.size());
}

std::int64_t pending_count(orm::Session& session, const std::string& store_uuid) {
  return models::OperationLog::get_pending_operations_count(
      session, store_uuid.empty() ? std::nullopt : std::optional<std::string>(store_uuid));
}

std::int64_t due_count(orm::Session& session, const std::string& store_uuid, orm::Timestamp now) {
  auto q = session.query<models::OperationLog>().where(
      "status = :pending AND (next_retry_at IS NULL OR next_retry_at <= :now)",
      {{"pending", models::text_of(models::OutboxStatus::pending)}, {"now", orm::format_timestamp(now)}});
  if (!store_uuid.empty()) q.where("store_uuid = :store", {{"store", store_uuid}});
  return q.count();
}

}  // namespace kov::sync::engine
