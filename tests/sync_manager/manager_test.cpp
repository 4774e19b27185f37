// The sync manager's cycle over a scripted tick and a cloud that only tells its time: the cycle row
// and its numbers, the owed full re-pull and its marker, the busy answer, tenant identifiers read at
// each cycle, the clock gate and its rate-limited rows, failures and the stale sweep.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

#include "sync_manager/support.h"

namespace kov::sync::engine::testing {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Each test scripts what the tick answers or throws, how far the cloud's time is off and how the
// clock moves, then compares three results of sync(): its answer, the state held in memory and the
// rows in sync_log. These may differ on purpose, as a partial row goes with a successful attempt.
// The tests also pin the order of a cycle: identifiers are checked before the cloud is asked for
// its time, the clock gate comes before the reconcile decision, and the marker is written only
// after a tick that drained.
TEST_F(ManagerTest, FirstCycleOfAStoreIsAReconcileThatLeavesTheMarkerThenCyclesAreScheduled) {
  tick = [](orm::Session&, const TenantIds&, bool) { return drained_tick(3, 7); };
  EXPECT_TRUE(manager().sync());
  EXPECT_TRUE(has_marker());
  EXPECT_TRUE(manager().sync());

  ASSERT_EQ(ticks.size(), 2u);
  EXPECT_TRUE(ticks[0].force_full) << "a store without its marker owes a full re-pull";
  EXPECT_FALSE(ticks[1].force_full);
  const auto rows = cycle_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->sync_type, "reconcile");
  EXPECT_EQ(rows[1]->sync_type, "scheduled");
  for (const auto& row : rows) {
    EXPECT_EQ(row->status, "success");
    EXPECT_EQ(row->direction, "bidirectional");
    EXPECT_EQ(row->device_uuid, kDeviceA);
    EXPECT_EQ(row->store_uuid, kStoreA);
    EXPECT_EQ(row->records_pushed, 3);
    EXPECT_EQ(row->records_pulled, 7);
    EXPECT_EQ(row->error_message, std::nullopt);
    // The clock stands still during this test, so both rows carry the same start. It is cut to
    // microseconds to be comparable with a stored timestamp.
    EXPECT_EQ(row->start_time, orm::Timestamp(std::chrono::floor<std::chrono::microseconds>(clock.now())));
    EXPECT_TRUE(row->end_time.has_value());
  }
  const auto s = manager().state();
  EXPECT_EQ(s.last_attempt_status, models::AttemptStatus::success);
  EXPECT_EQ(s.last_attempt_sync_type, models::CycleType::scheduled);
  EXPECT_EQ(s.is_online, true);
  EXPECT_FALSE(s.is_syncing);
  ASSERT_TRUE(s.last_cycle.has_value());
  // Compared as text, so a key that is added, dropped or moved fails the test.
  EXPECT_EQ(
      s.last_cycle->dump(),
      R"({"pending_before":0,"enqueued":0,"deduped":0,"pushed":3,"pulled":7,"conflicts":0,"remaining":0,)"
      R"("rounds":1,"backlog_drained":true})")
      << "the ten keys the manager keeps, in its order, without force_full";
}

TEST_F(ManagerTest, ManualAndForcedCyclesNameTheirTypeAndAForcedOneStampsTheMarkerAgain) {
  add_marker();
  EXPECT_TRUE(manager().sync(true));
  // Puts time between the two cycles; without it the forced cycle's stamp could not be told from
  // the start of the first, and the last check needs it to be strictly later.
  clock.advance(minutes(1));
  EXPECT_TRUE(manager().sync(true, true));
  const auto rows = cycle_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->sync_type, "manual");
  // The call was both manual and forced, and forced wins in naming the type.
  EXPECT_EQ(rows[1]->sync_type, "reconcile");
  auto s = till.open_session();
  auto marker =
      s->query<models::SyncMeta>().filter_by("table_name", orm::Value(LWW_RECONCILIATION_MARKER)).first();
  ASSERT_NE(marker, nullptr);
  ASSERT_TRUE(marker->last_verified_at.has_value());
  EXPECT_GT(*marker->last_verified_at, rows[0]->start_time.value()) << "the forced cycle stamped it afresh";
}

// The row's message depends on `remaining` alone: 12 gives "12 operations remain queued", while 0
// gives no message although the backlog is not drained. The row says partial but the attempt
// counts as a success. As no marker is written, the following case is a reconcile again.
TEST_F(ManagerTest, AnUndrainedOrSkippedTickIsPartialWritesNoMarkerAndStillAnswersTrue) {
  struct Case {
    const char* label;
    TickResult result;
    const char* message;  // null: none
  } cases[] = {
      {"round cap reached",
       {{"pushed", 5000}, {"pulled", 0}, {"conflicts", 0}, {"backlog_drained", false}, {"remaining", 12}},
       "12 operations remain queued"},
      {"skipped for a till write, outbox empty",
       {{"pushed", 0},
        {"pulled", 0},
        {"conflicts", 0},
        {"backlog_drained", false},
        {"remaining", 0},
        {"skipped", "pos_active"}},
       nullptr},
      {"skipped for a till write, rows waiting",
       {{"pushed", 0},
        {"pulled", 0},
        {"conflicts", 0},
        {"backlog_drained", false},
        {"remaining", 3},
        {"skipped", "pos_active"}},
       "3 operations remain queued"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the previous case's row so that exactly one is expected each time. The commit ends
    // this session's write, which would otherwise keep the cycle from writing its own.
    till.session().execute("DELETE FROM sync_log");
    till.session().commit();
    tick = [&c](orm::Session&, const TenantIds&, bool) { return c.result; };
    EXPECT_TRUE(manager().sync());
    const auto rows = cycle_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]->status, "partial");
    EXPECT_EQ(rows[0]->sync_type, "reconcile") << "still owed: no marker yet";
    EXPECT_EQ(rows[0]->records_pushed, c.result["pushed"].get<int>());
    EXPECT_EQ(rows[0]->error_message, c.message ? std::optional<std::string>(c.message) : std::nullopt);
    EXPECT_FALSE(has_marker());
    EXPECT_EQ(manager().state().last_attempt_status, models::AttemptStatus::success);
  }
  EXPECT_EQ(manager().state().last_cycle->value("skipped", ""), "pos_active");
}

TEST_F(ManagerTest, AFailedTickMarksItsRowAndCountsFailuresUntilACycleCompletes) {
  // Longer than a cycle row's message may be: the row's copy is cut to kCycleErrorMaxLength while
  // the state keeps all 2500 characters.
  const std::string long_text(2500, 'x');
  tick = [&long_text](orm::Session&, const TenantIds&, bool) -> TickResult {
    throw std::runtime_error(long_text);
  };
  EXPECT_FALSE(manager().sync());
  EXPECT_FALSE(manager().sync());
  auto s = manager().state();
  EXPECT_EQ(s.consecutive_failures, 2);
  EXPECT_EQ(s.last_attempt_status, models::AttemptStatus::failed);
  EXPECT_EQ(s.last_error, long_text) << "the manager keeps the whole text";
  EXPECT_EQ(s.is_online, false);
  EXPECT_TRUE(logged(spdlog::level::err, "Manual sync failed"));
  auto rows = cycle_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]->status, "failed");
  EXPECT_EQ(rows[1]->error_message->size(), kCycleErrorMaxLength);
  EXPECT_TRUE(rows[1]->end_time.has_value());

  // With no script of its own the tick completes, and a single completed cycle clears both the
  // failure count and the last error.
  tick = nullptr;
  EXPECT_TRUE(manager().sync());
  s = manager().state();
  EXPECT_EQ(s.consecutive_failures, 0);
  EXPECT_EQ(s.last_error, std::nullopt);
}

TEST_F(ManagerTest, TickWorkLeftUnsavedByAFailureIsNotCommittedWithTheFailedRow) {
  tick = [](orm::Session& session, const TenantIds&, bool) -> TickResult {
    // Still uncommitted when the tick throws. Recording the failure needs a commit of its own, so
    // this work must be rolled back first or it would be saved along with the failed row.
    session.execute("INSERT INTO sync_meta (store_uuid, table_name) VALUES ('s', 'half-done')");
    throw std::runtime_error("push failed half-way");
  };
  EXPECT_FALSE(manager().sync());
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM sync_meta WHERE table_name = 'half-done'"), 0);
  EXPECT_EQ(cycle_rows().at(0)->status, "failed");
}

// A failed cycle answers false too, so the answer alone does not prove "busy". The unchanged
// attempt time, the single cycle row and the single tick do: a second call that got through would
// have added a row and a tick.
TEST_F(ManagerTest, ASecondCallWhileACycleRunsAnswersFalseAtOnceAndChangesNothing) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  tick = [&](orm::Session&, const TenantIds&, bool) {
    entered.set_value();
    released.wait();
    return drained_tick();
  };
  // Called once before the other thread starts, so that the manager's first use does not fall into
  // the race between the two.
  manager();
  auto first = std::async(std::launch::async, [this] { return manager().sync(true); });
  // Waits until the first cycle is inside its tick. Without this the calls below could win the
  // race and then wait in the tick for a release that only this thread gives.
  entered.get_future().wait();
  const auto before = manager().state();
  EXPECT_TRUE(before.is_syncing);
  EXPECT_FALSE(manager().sync(true)) << "busy";
  EXPECT_FALSE(manager().sync(false, true)) << "busy";
  const auto during = manager().state();
  EXPECT_EQ(during.last_attempt_at, before.last_attempt_at);
  // The running attempt has no outcome yet; the busy calls must not put one there.
  EXPECT_EQ(during.last_attempt_status, std::nullopt);
  EXPECT_EQ(cycle_rows().size(), 1u) << "no row of its own";
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(ticks.size(), 1u);
}

TEST_F(ManagerTest, TenantIdentifiersAreReadWhenEachCycleStarts) {
  app.settings().update({{"STORE_UUID", nullptr}, {"DEVICE_UUID", kDeviceA}});
  EXPECT_FALSE(manager().sync()) << "no store: nothing to sync for";
  EXPECT_TRUE(ticks.empty());
  EXPECT_TRUE(cycle_rows().empty());
  EXPECT_EQ(manager().state().last_attempt_at, std::nullopt) << "no attempt was made";
  // The cloud was not even asked for its time, so the check of the identifiers comes before the
  // clock gate.
  EXPECT_EQ(transport->time_requests, 0);

  // Enrolled while running: the next cycle syncs under the new identifiers, no restart.
  const std::string store_b = "44444444-4444-4444-8444-444444444444";
  add_store(store_b);
  app.settings().update({{"STORE_UUID", store_b}, {"DEVICE_UUID", kDeviceA}, {"BRANCH_UUID", "branch-b"}});
  EXPECT_TRUE(manager().sync()) << manager().state().last_error.value_or("");
  ASSERT_EQ(ticks.size(), 1u);
  EXPECT_EQ(ticks[0].ids.store_uuid, store_b);
  EXPECT_EQ(ticks[0].ids.branch_uuid, "branch-b");
  EXPECT_TRUE(ticks[0].force_full) << "the new store owes its own full re-pull";
  EXPECT_EQ(cycle_rows().at(0)->store_uuid, store_b);
  EXPECT_TRUE(has_marker(store_b));
  // The marker belongs to one store: the cycle for the new store settles nothing for the old one.
  EXPECT_FALSE(has_marker(kStoreA));
  EXPECT_EQ(manager().store_uuid(), store_b);

  // The store is still set, so the refusal comes from the device alone; an empty text counts as
  // missing.
  app.settings().update({{"DEVICE_UUID", ""}});
  EXPECT_FALSE(manager().sync()) << "every cycle row names the device";
  EXPECT_EQ(ticks.size(), 1u);
}

// The limit itself still passes and the sign does not matter: 120.0 and -120.0 run, 120.001 and
// -121.0 are blocked. The offset is kept with its sign in the state whichever way the gate
// decides.
TEST_F(ManagerTest, ClockGateBlocksOnlyBeyondTheLimitEitherWay) {
  struct Case {
    double offset;
    models::ClockStatus status;
  } cases[] = {{0.0, models::ClockStatus::verified},    {120.0, models::ClockStatus::verified},
               {-120.0, models::ClockStatus::verified}, {120.001, models::ClockStatus::blocked},
               {-121.0, models::ClockStatus::blocked},  {183.42, models::ClockStatus::blocked}};
  add_marker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    transport->offset_seconds = c.offset;
    const std::size_t before = ticks.size();
    const bool ok = manager().sync();
    const auto s = manager().state();
    EXPECT_EQ(s.clock_status, c.status);
    EXPECT_EQ(ok, c.status == models::ClockStatus::verified);
    EXPECT_EQ(ticks.size() - before, ok ? 1u : 0u);
    ASSERT_TRUE(s.clock_offset_seconds.has_value());
    EXPECT_DOUBLE_EQ(*s.clock_offset_seconds, c.offset);
    EXPECT_EQ(s.clock_error, std::nullopt);
    EXPECT_TRUE(s.server_time.has_value());
    clock.advance(seconds(400));  // past the block rows' rate limit
  }
  app.settings().set("SYNC_CLOCK_MAX_SKEW_SECONDS", 10);
  // An offset of 11 seconds passes under the 120 that held above, so only the new limit of 10 can
  // block it.
  transport->offset_seconds = 11;
  EXPECT_FALSE(manager().sync()) << "the limit comes from the settings";
}

// The first block writes a row at 0 s. The attempts at 20 s and 300 s are blocked without one, and
// the attempt a microsecond past 300 s writes the second. A block is not a failure: the till stays
// online, as the cloud did answer, and the failure count stays 0.
TEST_F(ManagerTest, AClockBlockSetsTheStateAndWritesAtMostOneRowPerFiveMinutes) {
  transport->offset_seconds = -183.42;
  EXPECT_FALSE(manager().sync(false, true));
  auto s = manager().state();
  EXPECT_EQ(s.last_attempt_status, models::AttemptStatus::clock_blocked);
  EXPECT_EQ(s.last_attempt_sync_type, models::CycleType::scheduled)
      << "the gate comes before the reconcile decision";
  EXPECT_EQ(s.last_error, CLOCK_REMEDIATION_MESSAGE);
  EXPECT_EQ(s.is_online, true);
  EXPECT_EQ(s.consecutive_failures, 0);
  EXPECT_TRUE(ticks.empty());
  auto rows = cycle_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->status, "clock_blocked");
  EXPECT_EQ(rows[0]->sync_type, "clock_check");
  EXPECT_EQ(rows[0]->direction, "bidirectional");
  EXPECT_EQ(rows[0]->records_pushed, 0);
  EXPECT_EQ(rows[0]->error_message, std::string(CLOCK_REMEDIATION_MESSAGE) + " Offset: -183.4s.");

  clock.advance(seconds(20));
  EXPECT_FALSE(manager().sync(true));
  // The attempt wrote no row, yet the state follows it: the rate limit holds back rows only.
  EXPECT_EQ(manager().state().last_attempt_sync_type, models::CycleType::manual);
  clock.advance(seconds(280));
  EXPECT_FALSE(manager().sync()) << "a row exactly 300 seconds old still counts as recent";
  EXPECT_EQ(cycle_rows().size(), 1u);
  clock.advance(std::chrono::microseconds(1));
  // A small positive offset with the limit set just below it, to show the other sign in the
  // message: -183.42 is written as -183.4s and 5 as +5.0s.
  transport->offset_seconds = 5;
  app.settings().set("SYNC_CLOCK_MAX_SKEW_SECONDS", 4);
  EXPECT_FALSE(manager().sync());
  rows = cycle_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]->error_message, std::string(CLOCK_REMEDIATION_MESSAGE) + " Offset: +5.0s.");

  // Released: the clock agrees again and the cycle runs.
  transport->offset_seconds = 0;
  EXPECT_TRUE(manager().sync());
  s = manager().state();
  EXPECT_EQ(s.clock_status, models::ClockStatus::verified);
  EXPECT_EQ(s.last_attempt_status, models::AttemptStatus::success);
  EXPECT_EQ(s.last_error, std::nullopt);
}

// Only a measured offset can block. Without one the gate lets the cycle through and the state
// gives the reason in clock_error, with offset and server time left empty. The tick is scripted,
// so it succeeds although the cloud cannot be reached.
TEST_F(ManagerTest, ACloudThatCannotTellItsTimeDoesNotBlockTheCycle) {
  transport->unreachable = true;
  EXPECT_TRUE(manager().sync());
  const auto s = manager().state();
  EXPECT_EQ(s.clock_status, models::ClockStatus::unavailable);
  EXPECT_EQ(s.clock_offset_seconds, std::nullopt);
  EXPECT_EQ(s.server_time, std::nullopt);
  ASSERT_TRUE(s.clock_error.has_value());
  EXPECT_FALSE(s.clock_error->empty());
  EXPECT_EQ(cycle_rows().size(), 1u);
}

TEST_F(ManagerTest, TheStaleSweepClosesOnlyThisTillsRowsOlderThanTenMinutes) {
  const auto now = std::chrono::floor<std::chrono::microseconds>(clock.now());
  auto s = till.open_session();
  // Adds an unfinished row with a chosen start. The three rows below differ in one respect each:
  // 11 minutes old is swept, exactly 10 is not, and 30 minutes old is left alone because it
  // belongs to another device.
  const auto add = [&](const std::string& device, orm::Timestamp started) {
    models::SyncLog row;
    row.device_uuid = device;
    row.store_uuid = kStoreA;
    row.start_time = started;
    row.status = "in_progress";
    return models::SyncLog::create_log(*s, row)->uuid;
  };
  const std::string old_row = add(kDeviceA, now - minutes(11));
  const std::string edge_row = add(kDeviceA, now - minutes(10));
  const std::string other_device = add("other-device", now - minutes(30));
  // Gives up the test's own session before the manager sweeps on another one.
  s.reset();
  // No cycle is started here: asking for the status is enough to run the sweep.
  const auto status = manager().get_status();
  ASSERT_EQ(status["status"], "ready");
  EXPECT_EQ(till.stored("sync_log", "status", old_row).as_text(), "stalled");
  EXPECT_EQ(till.stored("sync_log", "error_message", old_row).as_text(), kStaleCycleMessage);
  EXPECT_FALSE(till.stored("sync_log", "end_time", old_row).is_null());
  EXPECT_EQ(till.stored("sync_log", "status", edge_row).as_text(), "in_progress") << "strictly older only";
  EXPECT_EQ(till.stored("sync_log", "status", other_device).as_text(), "in_progress");
}

TEST_F(ManagerTest, AFailureBeforeTheCycleRowLeavesNoRowButIsRecorded) {
  // The sweep fails: the table it updates is gone.
  till.session().execute("DROP TABLE sync_log");
  // Committed so that the manager's own session finds the table gone.
  till.session().commit();
  EXPECT_FALSE(manager().sync());
  const auto s = manager().state();
  // With sync_log gone there is no place for a failed row, so the state in memory is the only
  // record of this attempt. The tick was never reached, which puts the sweep before it.
  EXPECT_EQ(s.last_attempt_status, models::AttemptStatus::failed);
  EXPECT_EQ(s.consecutive_failures, 1);
  EXPECT_TRUE(ticks.empty());
}

}  // namespace
}  // namespace kov::sync::engine::testing
