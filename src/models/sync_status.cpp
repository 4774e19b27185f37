// The sync health report: the outbox backlog per table and the age of the last successful cycle,
// over every store of the local database.
#include <exception>

#include "config/logging_config.h"
#include "models/logs.h"

namespace kov::models {

std::map<std::string, std::int64_t> SyncStatusTracker::get_pending_operations_summary(orm::Session& session) {
  try {
    std::map<std::string, std::int64_t> out;
    for (const auto& row : session.query<OperationLog>()
                               .where("status = :s", {{"s", text_of(OutboxStatus::pending)}})
                               .group_by("table_name")
                               .rows("table_name, COUNT(*)"))
      out[row[0].as_text()] = row[1].as_integer();
    return out;
  } catch (const std::exception& e) {
    config::get_logger("app")->error("Failed to get pending operations summary: {}", e.what());
    return {};
  }
}

nlohmann::ordered_json SyncStatusTracker::get_sync_health(orm::Session& session) {
  try {
    const std::int64_t pending =
        session.query<OperationLog>().where("status = :s", {{"s", text_of(OutboxStatus::pending)}}).count();
    const auto last = SyncLog::get_last_sync_log(session);
    const orm::Timestamp now = utcnow();
    const std::int64_t failures = session.query<SyncLog>()
                                      .where("status = :s AND start_time > :since",
                                             {{"s", text_of(CycleStatus::failed)},
                                              {"since", orm::format_timestamp(now - std::chrono::hours(24))}})
                                      .count();
    nlohmann::ordered_json last_success = nullptr, staleness = nullptr;
    std::string status = "unknown";
    if (last && last->end_time) {
      const double hours = std::chrono::duration<double>(now - *last->end_time).count() / 3600.0;
      last_success = log_iso_text(*last->end_time);
      staleness = hours;
      status = hours < 1.0 ? "healthy" : hours < 6.0 ? "warning" : "critical";
    }
    nlohmann::ordered_json by_table = nlohmann::ordered_json::object();
    for (const auto& [table, n] : get_pending_operations_summary(session)) by_table[table] = n;
    return {{"health_status", status},      {"total_pending_operations", pending},
            {"pending_by_table", by_table}, {"last_successful_sync", last_success},
            {"staleness_hours", staleness}, {"recent_failures_24h", failures}};
  } catch (const std::exception& e) {
    config::get_logger("app")->error("Failed to get sync health: {}", e.what());
    return {{"health_status", "error"}, {"error", e.what()}};
  }
}

}  // namespace kov::models
