/*
 * Starts one cycle through the manager and turns its end into a `CycleResult`. With a budget the
 * manager's bounded wait is asked first; without one, or when the manager cannot bound its cycles,
 * the plain `sync()` runs and its refusal is told apart from the manager's status and facts. Reads
 * are ended before each longer step, so that this session holds no old snapshot while the cycle
 * writes.
 */
#include "services/sync_admin/cycle.h"

#include "config/logging_config.h"
#include "models/outbox_states.h"
#include "services/transaction.h"

namespace kov::services::sync_admin {

namespace {

// Both values come from one status reading; a key the status lacks, as in its error form, becomes
// null.
CycleResult clock_block_of(SyncControl& manager) {
  const Json status = manager.get_status();
  return {CycleResult::Kind::clock_blocked,
          {},
          status.value("clock_message", Json()),
          status.value("clock_offset_seconds", Json()),
          {}};
}

}  // namespace

// With no store there is nothing to release, so it returns 0 before a write turn is taken.
std::int64_t release_back_offs(orm::Session& session, const std::string& store_uuid) {
  if (store_uuid.empty()) return 0;
  WriteTurn turn(session);
  // The NULL test is needed because NULL NOT IN (...) is not true in SQL: without it a change with
  // no error kind would keep waiting. The retry count stays as it is.
  session.execute(
      "UPDATE operation_log SET next_retry_at = NULL WHERE status = :pending AND store_uuid = :store AND "
      "next_retry_at IS NOT NULL AND (error_kind IS NULL OR error_kind NOT IN (:clock, :conflict, :taken))",
      {{"pending", models::text_of(models::OutboxStatus::pending)},
       {"store", store_uuid},
       {"clock", models::text_of(models::OutboxErrorKind::clock_skew)},
       {"conflict", models::text_of(models::OutboxErrorKind::conflict)},
       {"taken", models::text_of(models::OutboxErrorKind::name_taken)}});
  // Read straight after the update, since the connection's count is that of its latest write.
  const std::int64_t released = session.connection().changes();
  turn.commit();
  return released;
}

CycleResult run_cycle(orm::Session& session, SyncControl& manager, bool manual, bool force_full,
                      std::optional<std::chrono::milliseconds> budget) {
  end_reads(session);  // the cycle's own writes must not wait on this request's snapshot
  if (manual) {
    try {
      release_back_offs(session, manager.store_uuid().value_or(""));
    } catch (const std::exception& e) {
      // The cycle still runs; the changes go after their pause.
      config::get_logger("sync")->warn("Changes waiting out a pause not made due: {}", e.what());
    }
    end_reads(session);
  }
  // Counts after the cycle, so that only changes it left behind are reported.
  const auto completed = [&] {
    CycleResult ran;
    ran.held_for_clock = clock_held_changes(session, manager.store_uuid().value_or(""));
    end_reads(session);  // the count's read ends here, not with the request
    return ran;
  };
  if (budget) {
    // No value here means the manager cannot bound its cycles: control falls through to the
    // unbounded run below.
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
  // Taken before the attempt, so that the time of the last attempt can be compared afterwards.
  const SyncControl::Facts before = manager.facts();
  if (manager.sync(manual, force_full)) return completed();
  // A clock block is looked for before a failure, so it is reported as a block even when the
  // attempt was also recorded as failed.
  const Json status = manager.get_status();
  if (models::state_in<models::ClockStatus>(status, "clock_status") == models::ClockStatus::blocked)
    return clock_block_of(manager);
  const SyncControl::Facts after = manager.facts();
  // A failure recorded by this attempt, not one left over from an earlier cycle.
  if (after.last_attempt_status == models::AttemptStatus::failed &&
      after.last_attempt_at != before.last_attempt_at)
    return {CycleResult::Kind::failed, {}, nullptr, nullptr, {}};
  // Neither blocked nor newly failed: what is left is reported as busy.
  return {CycleResult::Kind::busy, {}, nullptr, nullptr, {}};
}

}  // namespace kov::services::sync_admin
