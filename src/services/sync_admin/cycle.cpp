#include "services/sync_admin/cycle.h"

namespace kov::services::sync_admin {

CycleResult run_cycle(orm::Session& session, SyncControl& manager, bool manual, bool force_full) {
  session.rollback();
  const SyncControl::Facts before = manager.facts();
  if (manager.sync(manual, force_full)) {
    CycleResult ran;
    ran.held_for_clock = clock_held_changes(session, manager.store_uuid().value_or(""));
    session.rollback();  // the count's read ends here, not with the request
    return ran;
  }
  const Json status = manager.get_status();
  if (status.value("clock_status", Json()) == "blocked") {
    return {CycleResult::Kind::clock_blocked,
            status.value("clock_message", Json()),
            status.value("clock_offset_seconds", Json()),
            {}};
  }
  const SyncControl::Facts after = manager.facts();
  // A failure recorded by this attempt, not one left over from an earlier cycle.
  if (after.last_attempt_status == "failed" && after.last_attempt_at != before.last_attempt_at)
    return {CycleResult::Kind::failed, nullptr, nullptr, {}};
  return {CycleResult::Kind::busy, nullptr, nullptr, {}};
}

}  // namespace kov::services::sync_admin
