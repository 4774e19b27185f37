#include "services/sync_admin/badge.h"

#include <cstdint>

namespace kov::services::sync_admin {

Json sync_badge(const OutboxCounts& outbox, const std::optional<SyncControl::Facts>& facts) {
  if (!facts) return nullptr;
  const std::int64_t pending = outbox.pending;
  const std::int64_t dead = outbox.dead_letters;
  // A change the cloud refused on its last try is failing even while the cycles themselves complete.
  const std::int64_t refused = outbox.refused;
  Json badge = {{"pending", pending}, {"dead_letters", dead}, {"refused", refused}};
  const auto set = [&badge](const char* state, const std::string& label, const char* css) {
    badge["state"] = state;
    badge["label"] = label;
    badge["class"] = css;
  };
  if (facts->clock_status == models::ClockStatus::blocked) {
    set("clock_blocked", "Clock blocked", "danger");
  } else if (facts->offline) {
    // Nothing reached the cloud: the shop sells on, and what it sells waits on the till.
    set("offline", "Offline", "secondary");
  } else if (facts->consecutive_failures > 0 || facts->last_attempt_status == models::AttemptStatus::failed ||
             dead > 0 || refused > 0) {
    set("failing", "Sync failing", "danger");
  } else if (pending > 0) {
    set("pending", std::to_string(pending) + " pending", "warning");
  } else {
    set("in_step", "In step", "success");
  }
  return badge;
}

Json sync_badge(orm::Session& session, const std::optional<SyncControl::Facts>& facts,
                const std::string& store) {
  if (!facts) return nullptr;
  return sync_badge(count_outbox(session, store), facts);
}

}  // namespace kov::services::sync_admin
