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
#include "platform/orm/key_slices.h"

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
         // Looked up by record (the outbox's index of records): the planner would otherwise take the
         // index of a table's waiting rows and read every one of them.
         session.execute("SELECT record_uuid FROM operation_log WHERE +status = :pending "
                         "AND +table_name = :table AND record_uuid IN (" +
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
  const std::string pending = models::text_of(models::OutboxStatus::pending);
  // The records with more than one waiting row, counted over the index entries of the store's waiting
  // rows: a queue of a hundred thousand single changes costs no row read and no parse of its marks.
  std::map<std::string, std::vector<orm::Value>> doubled;  // table -> records
  for (const orm::Row& row : session.execute(
           "SELECT table_name, record_uuid FROM operation_log WHERE status = :pending AND "
           "store_uuid = :store GROUP BY table_name, record_uuid HAVING COUNT(*) > 1",
           {{"pending", pending}, {"store", store_uuid}}))
    doubled[row[0].is_null() ? "" : row[0].as_text()].push_back(row[1]);
  if (doubled.empty()) return 0;

  // Slices of those records, each read, merged and written in one write turn: no change the outbox hook
  // merges into a kept row meanwhile is overwritten, and a cycle stopped half-way leaves every record
  // with a row that marks all its changes.
  std::int64_t removed = 0;
  for (const auto& [table, records] : doubled) {
    // As many records a turn as one statement can name: each commit writes the pages of every outbox
    // index the turn touched, and records of one table share many of them.
    const std::size_t per_turn = orm::room_for_keys(3);
    for (const orm::KeySlice& slice : orm::key_slices_of(records, per_turn)) {
      database::WriteTurn turn(session);
      orm::Params params{{"pending", pending}, {"store", store_uuid}, {"table", table}};
      const std::string list = orm::bind_slice(slice, "r", params);
      const orm::Rows rows = session.execute(
          // Looked up record by record: each has a row or two, where the store's rows of the table
          // run to tens of thousands.
          "SELECT uuid, record_uuid, operation, changed_fields FROM operation_log WHERE +status = "
          ":pending AND +store_uuid = :store AND +table_name = :table AND record_uuid IN (" +
              list + ") ORDER BY record_uuid ASC, timestamp DESC",
          params);
      const auto marks_of = [](const orm::Row& row) {
        return row[3].is_null() ? nlohmann::json() : models::field_marks::from_text(row[3].as_text());
      };
      // The newest row of a record stays, marking the fields of every change it stands for.
      struct Kept {
        orm::Value uuid;
        nlohmann::json marks;
        bool merged = false;
      };
      std::vector<Kept> kept;
      std::vector<orm::Value> gone;
      const orm::Value* record = nullptr;
      for (const orm::Row& row : rows) {
        if (!record || !(*record == row[1])) {
          record = &row[1];
          kept.push_back({row[0], marks_of(row)});
          continue;
        }
        Kept& k = kept.back();
        k.merged = true;
        gone.push_back(row[0]);
        // A record's INSERT still waiting is sent whole whatever marks its later change holds: the cloud
        // has never had the fields the later change did not touch. Without marks the push sends it whole.
        // (Marks once null stay null: merging into them keeps the whole record.)
        if (!row[2].is_null() && row[2].as_text() == "INSERT")
          k.marks = nullptr;
        else if (k.marks.is_object())
          models::field_marks::merge(k.marks, marks_of(row));
      }
      for (const Kept& k : kept) {
        if (!k.merged) continue;
        session.execute(
            "UPDATE operation_log SET changed_fields = :m WHERE uuid = :u",
            {{"m", k.marks.is_object() ? orm::Value(models::field_marks::to_text(k.marks)) : orm::Value()},
             {"u", k.uuid}});
      }
      for (const orm::KeySlice& doomed : orm::key_slices_of(gone, kChunkSize)) {
        orm::Params ids;
        const std::string in = orm::bind_slice(doomed, "u", ids);
        session.execute("DELETE FROM operation_log WHERE uuid IN (" + in + ")", ids);
      }
      turn.commit();
      removed += static_cast<std::int64_t>(gone.size());
    }
  }
  return removed;
}

std::int64_t pending_count(orm::Session& session, const std::string& store_uuid) {
  return models::OperationLog::get_pending_operations_count(
      session, store_uuid.empty() ? std::nullopt : std::optional<std::string>(store_uuid));
}

std::int64_t due_count(orm::Session& session, const std::string& store_uuid, orm::Timestamp now) {
  // The waiting rows less those still in their pause, each counted over index entries alone.
  orm::Params params{{"pending", models::text_of(models::OutboxStatus::pending)},
                     {"now", orm::format_timestamp(now)}};
  std::string store;
  if (!store_uuid.empty()) {
    store = " AND store_uuid = :store";
    params.emplace_back("store", store_uuid);
  }
  const orm::Rows rows = session.execute(
      "SELECT (SELECT COUNT(*) FROM operation_log WHERE status = :pending" + store +
          "), (SELECT COUNT(*) FROM operation_log WHERE status = :pending" + store +
          " AND next_retry_at IS NOT NULL AND next_retry_at > :now)",
      params);
  return rows.at(0)[0].as_integer() - rows[0][1].as_integer();
}

}  // namespace kov::sync::engine
