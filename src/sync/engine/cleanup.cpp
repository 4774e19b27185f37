// Tombstone purge by statement: rows are counted and deleted in the database, never loaded.
#include "sync/engine/cleanup.h"

#include <algorithm>
#include <exception>
#include <string>

#include "config/logging_config.h"
#include "database/turn.h"
#include "models/registry.h"
#include "models/sync_maintenance.h"
#include "models/sync_record.h"

namespace kov::sync::engine {
namespace {

// "YYYY-MM-DD HH:MM:SS[.ffffff]+00:00", as the start line shows the cutoff.
std::string log_time(orm::Timestamp t) {
  std::string text = models::iso_timestamp(orm::format_timestamp(t));
  std::replace(text.begin(), text.end(), 'T', ' ');
  return text;
}

// The old, synchronised tombstones of one table that no remaining row refers to.
std::string purge_condition(const orm::Table& table) {
  // A row without deleted_at fails the comparison and stays, as does a tombstone with no
  // last_synced.
  std::string sql = "deleted = 1 AND deleted_at < :cut AND last_synced IS NOT NULL";
  const std::string self = orm::quote_identifier(table.name());
  // A referring row blocks the purge even when it is a tombstone itself, since its deleted flag is
  // not tested. The alias keeps the two sides apart where a table refers to itself.
  for (const auto& ref : models::references_to(table))
    sql += " AND NOT EXISTS (SELECT 1 FROM " + orm::quote_identifier(ref.child->name()) +
           " AS referrer WHERE referrer." + orm::quote_identifier(ref.column) + " = " + self + ".uuid)";
  return sql;
}

}  // namespace

std::int64_t run_cleanup(orm::Session& session, int retention_days) {
  auto log = config::get_logger("app");
  // A device with no last_seen sorts first, because IS NOT NULL gives 0 for it, so a single one is
  // enough to skip the cleanup. A NULL deleted flag counts as active.
  auto oldest = session.query<models::DeviceRegistry>()
                    .where("deleted IS NOT 1")
                    .order_by("last_seen IS NOT NULL, last_seen ASC")
                    .limit(1)
                    .first();
  if (!oldest || !oldest->last_seen) {
    log->warn("No active devices found. Skipping tombstone cleanup for safety.");
    return 0;
  }
  const orm::Timestamp retention_cutoff = models::utcnow() - std::chrono::days(retention_days);
  // The earlier time wins: on 31 March with 30 days kept, the retention cutoff is 1 March, but a
  // device last seen on 20 February moves the cutoff back to then.
  const orm::Timestamp safe_cutoff = std::min(*oldest->last_seen, retention_cutoff);
  log->info("Starting tombstone cleanup. Safe cutoff: {}", log_time(safe_cutoff));

  const orm::Params cut = {{"cut", orm::format_timestamp(safe_cutoff)}};
  std::int64_t total = 0;
  const auto& tables = models::syncable_models();
  // Once a child's tombstones are purged, they no longer hold back their parents' in the same run.
  for (auto it = tables.rbegin(); it != tables.rend(); ++it) {  // children before their parents
    const orm::Table& table = **it;
    try {
      const std::string condition = purge_condition(table);
      orm::QueryCore counting(session, table);
      counting.where(condition, cut);
      const std::int64_t count = counting.count();
      if (count == 0) continue;
      // Opened only when there is something to delete, and once per table, so purges already
      // committed stand when a later table fails and is logged.
      database::WriteTurn turn(session);
      orm::QueryCore doomed(session, table);
      doomed.where(condition, cut);
      doomed.delete_all();
      turn.commit();
      total += count;
      log->info("Purged {} tombstones from {}", count, table.name());
    } catch (const std::exception& e) {
      log->error("Failed to cleanup {}: {}", table.name(), e.what());
    }
  }
  return total;
}

std::int64_t run_cleanup(const orm::Database& database, int retention_days) {
  orm::Session session = database.session();
  return run_cleanup(session, retention_days);
}

}  // namespace kov::sync::engine
