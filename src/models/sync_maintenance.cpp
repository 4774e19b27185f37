// Outbox de-duplication and the purge of old synchronised tombstones, each run on the caller's
// session and committed through it.
#include "models/sync_maintenance.h"

#include <any>
#include <exception>
#include <string>
#include <vector>

#include "config/logging_config.h"
#include "database/turn.h"
#include "models/outbox_states.h"
#include "models/registry.h"

namespace kov::models {
namespace {

// Raises the purge flag on one session for a scope, putting back what was there before.
class PurgeFlag {
 public:
  explicit PurgeFlag(orm::Session& session) : info_(session.info()) {
    if (auto it = info_.find(kSyncPurgeInProgress); it != info_.end()) previous_ = it->second;
    info_[kSyncPurgeInProgress] = true;
  }
  ~PurgeFlag() {
    if (previous_.has_value()) {
      info_[kSyncPurgeInProgress] = previous_;
    } else {
      info_.erase(kSyncPurgeInProgress);
    }
  }
  PurgeFlag(const PurgeFlag&) = delete;
  PurgeFlag& operator=(const PurgeFlag&) = delete;

 private:
  std::map<std::string, std::any>& info_;
  std::any previous_;
};

// The condition, over the rows of `table`, of a tombstone that no undeleted row (nor any row of a table
// without soft delete) still refers to: removing one that is referred to would cascade into that row,
// empty its reference or be refused. Nor may one go whose deletion still waits to be pushed. Each list
// of keys is read once for the whole table, whatever indexes the referring columns have.
std::string unreferenced_tombstone(const std::vector<TableReference>& refs) {
  std::string sql =
      "deleted = 1 AND last_updated < :cut AND last_synced IS NOT NULL AND uuid NOT IN (SELECT "
      "record_uuid FROM " +
      orm::quote_identifier(OperationLog::orm_table().name()) +
      " WHERE record_uuid IS NOT NULL AND operation = :op AND status = :waiting)";
  for (const auto& ref : refs) {
    const std::string column = orm::quote_identifier(ref.column);
    sql += " AND uuid NOT IN (SELECT " + column + " FROM " + orm::quote_identifier(ref.child->name()) +
           " WHERE " + column + " IS NOT NULL";
    if (ref.child->find("deleted")) sql += " AND deleted IS NOT 1";
    sql += ")";
  }
  return sql;
}

}  // namespace

std::vector<TableReference> references_to(const orm::Table& parent) {
  std::vector<TableReference> out;
  for (const orm::Table* t : all_tables())
    for (const auto& c : t->columns())
      if (c.foreign_key() && c.foreign_key()->table == parent.name() && c.foreign_key()->column == "uuid")
        out.push_back({t, c.name()});
  return out;
}

std::int64_t cleanup_duplicate_operation_logs(orm::Session& session) {
  try {
    database::WriteTurn turn(session);
    const orm::Params pending = {{"s", text_of(OutboxStatus::pending)}};
    const auto groups = session.query<OperationLog>()
                            .where("status = :s", pending)
                            .group_by("table_name, record_uuid, operation")
                            .having("COUNT(uuid) > 1")
                            .rows("table_name, record_uuid, operation");
    std::int64_t total = 0;
    for (const auto& g : groups) {
      const orm::Params key = {{"t", g[0]}, {"r", g[1]}, {"o", g[2]}, {"s", text_of(OutboxStatus::pending)}};
      const std::string match = "table_name = :t AND record_uuid = :r AND operation = :o AND status = :s";
      auto survivor =
          session.query<OperationLog>().where(match, key).order_by("\"timestamp\" DESC, uuid DESC").first();
      if (!survivor) continue;
      total += session.query<OperationLog>()
                   .where(match, key)
                   .where("uuid <> :keep", {{"keep", survivor->uuid}})
                   .delete_all();
    }
    turn.commit();
    if (total > 0) config::get_logger("app")->info("Cleaned up {} duplicate operation logs", total);
    return total;
  } catch (const std::exception& e) {
    config::get_logger("app")->error("Failed to cleanup duplicate operation logs: {}", e.what());
    return 0;
  }
}

std::int64_t cleanup_old_deleted_records(orm::Session& session, int days_threshold) {
  PurgeFlag flag(session);  // first: nothing below runs unflagged
  auto log = config::get_logger("app");
  try {
    const std::string cutoff = orm::format_timestamp(utcnow() - std::chrono::days(days_threshold));
    std::int64_t total = 0;
    // Children first, and never a tombstone that a live row still points at.
    const auto& tables = syncable_models();
    for (auto it = tables.rbegin(); it != tables.rend(); ++it) {
      const orm::Table* table = *it;
      if (!table->find("deleted")) continue;
      try {
        // The checks that a tombstone may go and its removal see one state.
        database::WriteTurn turn(session);
        // One read of the tombstones that may go, not a look-up per tombstone and reference.
        orm::QueryCore old_tombstones(session, *table);
        old_tombstones.where(
            unreferenced_tombstone(references_to(*table)),
            {{"cut", cutoff}, {"op", "DELETE"}, {"waiting", text_of(OutboxStatus::pending)}});
        const std::vector<std::shared_ptr<orm::Record>> doomed = old_tombstones.all();
        if (doomed.empty()) continue;
        for (const auto& record : doomed) session.remove(record);
        turn.commit();
        total += static_cast<std::int64_t>(doomed.size());
        log->info("Permanently deleted {} synced records from {}", doomed.size(), table->name());
      } catch (const std::exception& e) {
        log->error("Error cleaning up {}: {}", table->name(), e.what());
      }
    }
    database::WriteTurn turn(session);
    const std::int64_t sent =
        session.query<OperationLog>()
            .where("operation = :o AND \"timestamp\" < :cut AND status = :s",
                   {{"o", "DELETE"}, {"cut", cutoff}, {"s", text_of(OutboxStatus::legacy_sent)}})
            .delete_all();
    turn.commit();
    if (sent > 0) log->info("Cleaned up {} old delete operation logs", sent);
    DeviceDeletionTracker::cleanup_old_tracking(days_threshold);
    return total + sent;
  } catch (const std::exception& e) {
    log->error("Cleanup task failed: {}", e.what());
    return 0;
  }
}

}  // namespace kov::models
