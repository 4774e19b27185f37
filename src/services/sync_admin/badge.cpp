#include "services/sync_admin/badge.h"

#include <cstdint>

#include "services/sync_admin/status.h"

namespace kov::services::sync_admin {

Json sync_badge(orm::Session& session, const std::optional<SyncControl::Facts>& facts,
                const std::string& store) {
  if (!facts) return nullptr;
  orm::Params params;
  const std::string where = store_condition(store, params);
  const orm::Rows rows = session.execute(
      "SELECT COALESCE(SUM(status = 'PENDING'), 0), COALESCE(SUM(status = 'DEAD_LETTER'), 0), "
      "COALESCE(SUM(status = 'PENDING' AND retry_count > 0), 0) FROM operation_log "
      "WHERE status IN ('PENDING', 'DEAD_LETTER') AND " +
          where,
      params);
  const std::int64_t pending = rows[0][0].as_integer();
  const std::int64_t dead = rows[0][1].as_integer();
  // A change the cloud refused on its last try is failing even while the cycles themselves complete.
  const std::int64_t refused = rows[0][2].as_integer();
  Json badge = {{"pending", pending}, {"dead_letters", dead}};
  const auto set = [&badge](const char* state, const std::string& label, const char* css) {
    badge["state"] = state;
    badge["label"] = label;
    badge["class"] = css;
  };
  if (facts->clock_status == "blocked") {
    set("clock_blocked", "Clock blocked", "danger");
  } else if (facts->consecutive_failures > 0 || facts->last_attempt_status == "failed" || dead > 0 ||
             refused > 0) {
    set("failing", "Sync failing", "danger");
  } else if (pending > 0) {
    set("pending", std::to_string(pending) + " pending", "warning");
  } else {
    set("in_step", "In step", "success");
  }
  return badge;
}

}  // namespace kov::services::sync_admin
