#include "services/sync_admin/cycle.h"

#include "services/transaction.h"

namespace kov::services::sync_admin {

namespace {

CycleResult clock_block_of(SyncControl& manager) {
  const Json status = manager.get_status();
  return {CycleResult::Kind::clock_blocked,
          {},
          status.value("clock_message", Json()),
          status.value("clock_offset_seconds", Json()),
          {}};
}

}  // namespace

CycleResult run_cycle(orm::Session& session, SyncControl& manager, bool manual, bool force_full,
                      std::optional<std::chrono::milliseconds> budget) {
  end_reads(session);  // the cycle's own writes must not wait on this request's snapshot
  const auto completed = [&] {
    CycleResult ran;
    ran.held_for_clock = clock_held_changes(session, manager.store_uuid().value_or(""));
    end_reads(session);  // the count's read ends here, not with the request
    return ran;
  };
  if (budget) {
    if (const std::optional<SyncControl::Waited> waited = manager.sync_within(manual, force_full, *budget)) {
      using W = SyncControl::Waited::Kind;
      switch (waited->kind) {
        case W::completed:
          return completed();
        case W::running:
          return {CycleResult::Kind::running, {}, nullptr, nullptr, {}};
        case W::clock_blocked:
          return clock_block_of(manager);
        case W::failed:
          return {CycleResult::Kind::failed, waited->reason, nullptr, nullptr, {}};
        case W::not_run:
          return {CycleResult::Kind::failed,
                  "The sync did not run: this till has no store or device to sync for, or its device is "
                  "switched off",
                  nullptr,
                  nullptr,
                  {}};
        case W::busy:
          break;
      }
      return {CycleResult::Kind::busy, {}, nullptr, nullptr, {}};
    }
  }
  const SyncControl::Facts before = manager.facts();
  if (manager.sync(manual, force_full)) return completed();
  const Json status = manager.get_status();
  if (status.value("clock_status", Json()) == sync::engine::clock_status::kBlocked)
    return clock_block_of(manager);
  const SyncControl::Facts after = manager.facts();
  // A failure recorded by this attempt, not one left over from an earlier cycle.
  if (after.last_attempt_status == sync::engine::attempt_status::kFailed &&
      after.last_attempt_at != before.last_attempt_at)
    return {CycleResult::Kind::failed, {}, nullptr, nullptr, {}};
  return {CycleResult::Kind::busy, {}, nullptr, nullptr, {}};
}

}  // namespace kov::services::sync_admin
