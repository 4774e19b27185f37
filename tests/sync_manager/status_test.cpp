// The manager's status report and its label, the connection test, and the recovery actions: queueing
// every record again and the tombstone clean-up, now or on the loop.
#include <gtest/gtest.h>

#include "sync_manager/support.h"

namespace kov::sync::engine::testing {
namespace {

using json = nlohmann::ordered_json;
using std::chrono::minutes;

// Checks what the manager reports about itself and what its recovery calls leave behind. Tests
// seed cycle log and outbox rows through the till's own session, then call the one manager the
// fixture builds and compare its JSON report, its state or the outbox with exact values. Seeds are
// committed, because the manager opens its own connection to the same database file. The clock
// moves only when a test moves it, so times can be compared for equality. Recovery extends this
// fixture with store records and covers queueing everything again and the clean-up.
class Status : public ManagerTest {
 protected:
  // The cycle starts one minute before `ended`, so only the end time matters to a test. The device
  // is a parameter because the report must also count cycles of other tills.
  void add_cycle(const std::string& status, orm::Timestamp ended, const std::string& device = kDeviceA) {
    auto s = till.open_session();
    models::SyncLog row;
    row.device_uuid = device;
    row.store_uuid = kStoreA;
    row.start_time = ended - minutes(1);
    row.end_time = ended;
    row.status = status;
    models::SyncLog::create_log(*s, row);
  }
  // The row's uuid is built from record and status: c1 with the default status becomes
  // "op-c1-PENDING". Adding the same record twice with the same status therefore repeats the uuid,
  // even for another store.
  void add_outbox(const std::string& table, const std::string& record, const std::string& status = "PENDING",
                  const std::string& store = kStoreA) {
    till.session().execute(
        "INSERT INTO operation_log (uuid, table_name, record_uuid, operation, timestamp, status, store_uuid, "
        "retry_count) VALUES (:u, :t, :r, 'INSERT', '2024-05-01 10:00:00.000000+00:00', :st, :s, 0)",
        {{"u", "op-" + record + "-" + status}, {"t", table}, {"r", record}, {"st", status}, {"s", store}});
    // Without the commit the manager's own connection would not see the row.
    till.session().commit();
  }
  // `where` is pasted behind an AND, so a condition with a top-level OR needs its own parentheses;
  // "1 = 1" counts every pending row.
  std::int64_t pending_rows(const std::string& where) {
    return till.count("SELECT COUNT(*) FROM operation_log WHERE status = 'PENDING' AND " + where);
  }
  // Cut to microseconds, the precision of the timestamps it is compared with; a finer value could
  // differ from a stored one in digits that were dropped.
  orm::Timestamp now() { return std::chrono::floor<std::chrono::microseconds>(clock.now()); }
};

// The keys are compared as a list, and ordered_json keeps insertion order, so a key that is added,
// dropped or moved fails here.
TEST_F(Status, AFreshManagerReportsTwentySevenKeysInOrder) {
  const json status = manager().get_status();
  std::vector<std::string> keys;
  for (const auto& item : status.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"is_online",
                                            "is_syncing",
                                            "is_idle",
                                            "pending_operations",
                                            "last_cycle",
                                            "consecutive_failures",
                                            "last_synced",
                                            "last_sync_hours_ago",
                                            "last_attempt_at",
                                            "last_attempt_status",
                                            "last_attempt_sync_type",
                                            "last_error",
                                            "clock_status",
                                            "clock_offset_seconds",
                                            "clock_checked_at",
                                            "server_time",
                                            "clock_message",
                                            "last_activity",
                                            "store_configured",
                                            "scheduler_running",
                                            "sync_intervals",
                                            "scheduled_jobs",
                                            "next_sync_at",
                                            "connectivity_checked_at",
                                            "status_label",
                                            "diagnostics",
                                            "status"}));
  EXPECT_EQ(status["is_online"], false);
  EXPECT_EQ(status["is_syncing"], false);
  EXPECT_EQ(status["is_idle"], true);
  EXPECT_EQ(status["pending_operations"], 0);
  EXPECT_EQ(status["last_cycle"], json::object());
  // Null means that it never happened; the tests further down show the same keys filled.
  EXPECT_EQ(status["last_synced"], nullptr);
  EXPECT_EQ(status["last_sync_hours_ago"], nullptr);
  EXPECT_EQ(status["last_attempt_at"], nullptr);
  EXPECT_EQ(status["clock_status"], "unknown");
  EXPECT_EQ(status["clock_message"], nullptr);
  EXPECT_EQ(status["store_configured"], true);
  EXPECT_EQ(status["scheduler_running"], false);
  EXPECT_EQ(status["scheduled_jobs"], json::array());
  // The interval is reported even though the scheduler has not been started.
  EXPECT_EQ(status["sync_intervals"], (json{{"tick_seconds", 20}}));
  EXPECT_EQ(status["next_sync_at"], nullptr);
  EXPECT_EQ(status["status_label"], "Up to date");
  EXPECT_EQ(status["status"], "ready");
  std::vector<std::string> report;
  for (const auto& item : status["diagnostics"].items()) report.push_back(item.key());
  EXPECT_EQ(report, (std::vector<std::string>{"generated_at", "queue", "oldest_pending", "dead_letters",
                                              "fk_orphan_risk"}));
  EXPECT_EQ(status["diagnostics"]["fk_orphan_risk"], json::object());

  // The manager already exists at this point, so the changed answer shows that the setting is read
  // at each report and not kept from construction.
  app.settings().set("STORE_UUID", nullptr);
  EXPECT_EQ(manager().get_status()["store_configured"], false);
}

// The two cycles that count are older than the three that do not. Taking the newest row of any
// status would give 5 minutes, and looking only at this till's rows would give 5 hours.
TEST_F(Status, TheLastSuccessfulCycleIsTheLatestSuccessOrPartialOfAnyDevice) {
  add_cycle("success", now() - minutes(300));
  add_cycle("partial", now() - minutes(90), "another-till");
  for (const char* failed : {"failed", "stalled", "clock_blocked"}) add_cycle(failed, now() - minutes(5));
  const json status = manager().get_status();
  // The partial cycle ended 90 minutes ago: 90 / 60 = 1.5 hours.
  EXPECT_EQ(status["last_sync_hours_ago"], 1.5);
  EXPECT_EQ(status["last_synced"], models::log_iso_text(now() - minutes(90)));
}

// Three rows are queued but only c1 counts: c2 belongs to another store and c3 is a dead letter,
// which shows up in the diagnostics instead.
TEST_F(Status, PendingRowsOfTheStoreMakeTheTillBusyAndLabelIt) {
  add_outbox("category", "c1");
  add_outbox("category", "c2", "PENDING", "another-store");
  add_outbox("category", "c3", "DEAD_LETTER");
  const json status = manager().get_status();
  EXPECT_EQ(status["pending_operations"], 1);
  EXPECT_EQ(status["is_idle"], false);
  EXPECT_EQ(status["status_label"], "1 pending");
  EXPECT_EQ(status["diagnostics"]["queue"]["by_status"]["DEAD_LETTER"], 1);
}

// Each case drops the condition that won the case before it, while the weaker ones stay set, so
// the expected label proves the precedence. With 3 failures and 5 pending rows, for instance,
// "Offline" beats "Sync failing", which beats the count. The function is static and takes the
// state as an argument, so no database or fixture is needed.
TEST(StatusLabel, RulesApplyInOrder) {
  struct Case {
    bool blocked, syncing;
    int failures;
    std::int64_t pending;
    const char* label;
    bool offline = false;  // the last cycle found no cloud at all
  } cases[] = {
      {true, true, 3, 5, "Clock correction required", true},
      {false, true, 3, 5, "Syncing\u2026", true},
      {false, false, 3, 5, "Offline", true},
      {false, false, 3, 5, "Sync failing"},
      {false, false, 0, 5, "5 pending"},
      {false, false, 0, 1, "1 pending"},
      {false, false, 0, 0, "Up to date"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    SyncManager::State s;
    s.clock_status = c.blocked ? models::ClockStatus::blocked : models::ClockStatus::verified;
    s.is_syncing = c.syncing;
    s.consecutive_failures = c.failures;
    s.offline = c.offline;
    EXPECT_EQ(SyncManager::status_label(s, c.pending), c.label);
  }
}

// One manager goes through three cycles: no cloud, a wrong clock, then a right one. The message
// must follow the latest check, so nothing from an earlier phase may linger in the last report.
TEST_F(Status, ClockMessageIsTheRemedyWhileBlockedElseTheClockError) {
  transport->unreachable = true;
  manager().sync();
  json status = manager().get_status();
  EXPECT_EQ(status["clock_status"], "unavailable");
  EXPECT_EQ(status["clock_message"], manager().state().clock_error.value());
  EXPECT_EQ(status["server_time"], nullptr);

  transport->unreachable = false;
  // A negative offset puts the server 300 seconds ahead of the till, so the till is slow and the
  // report carries the same sign.
  transport->offset_seconds = -300;
  EXPECT_FALSE(manager().sync());
  status = manager().get_status();
  EXPECT_EQ(status["clock_message"], CLOCK_REMEDIATION_MESSAGE);
  EXPECT_EQ(status["status_label"], "Clock correction required");
  EXPECT_EQ(status["clock_offset_seconds"], -300.0);
  EXPECT_EQ(status["last_attempt_status"], "clock_blocked");
  // The cloud did answer the time request, so the till is online although the cycle was refused.
  EXPECT_EQ(status["is_online"], true);

  transport->offset_seconds = 0;
  EXPECT_TRUE(manager().sync(true));
  status = manager().get_status();
  EXPECT_EQ(status["clock_message"], nullptr);
  EXPECT_EQ(status["clock_status"], "verified");
  EXPECT_EQ(status["last_attempt_sync_type"], "manual") << "the first cycle left the marker";
  // The clock never moved during this test, so the attempt, the last activity and the connectivity
  // check all carry the same time.
  EXPECT_EQ(status["last_attempt_at"], models::log_iso_text(now()));
  EXPECT_EQ(status["last_activity"], status["last_attempt_at"]);
  EXPECT_EQ(status["connectivity_checked_at"], status["last_attempt_at"]);
  // No tick is scripted here, so this value comes from the fixture's drained_tick().
  EXPECT_EQ(status["last_cycle"]["backlog_drained"], true);
  EXPECT_FALSE(status["last_synced"].is_null());
}

// With the outbox table gone the report cannot be built. get_status() must then return the short
// form and log the failure rather than throw.
TEST_F(Status, AnUnreadableDatabaseGivesTheTwoKeyErrorForm) {
  till.session().execute("DROP TABLE operation_log");
  till.session().commit();
  const json status = manager().get_status();
  // An ASSERT, because a const json must not be indexed with a key it lacks; the test stops here
  // if the full report came back.
  ASSERT_EQ(status.size(), 2u);
  EXPECT_EQ(status["status"], "error");
  EXPECT_NE(status["error"].get<std::string>().find("operation_log"), std::string::npos);
  EXPECT_TRUE(logged(spdlog::level::err, "get_status failed"));
}

TEST_F(Status, TheConnectionTestRecordsItsAnswer) {
  EXPECT_TRUE(manager().probe_connection());
  EXPECT_EQ(manager().state().is_online, true);
  transport->unreachable = true;
  // Moves the clock between the two probes, so the time checked below can only come from the
  // second one.
  clock.advance(minutes(1));
  EXPECT_FALSE(manager().probe_connection()) << "an unreachable cloud is an answer, not an error";
  const auto s = manager().state();
  EXPECT_EQ(s.is_online, false);
  EXPECT_EQ(s.connectivity_checked_at, now());
  EXPECT_EQ(manager().get_status()["is_online"], false);
}

class Recovery : public Status {
 protected:
  // A category of the store as the sync writes it: no outbox row of its own.
  std::string add_category(const std::string& name, bool deleted = false,
                           const std::string& store = kStoreA) {
    orm::Session& s = till.session();
    // This flag keeps the commit from adding an outbox row. It has to be set before the commit.
    s.info()[models::kIsSyncOperation] = true;
    auto c = std::make_shared<models::Category>();
    c->name = name;
    c->store_uuid = store;
    c->deleted = deleted;
    s.add(c);
    s.commit();
    // The till's session is shared by the whole test, so a flag left behind would also affect
    // later writes through it.
    s.info().erase(models::kIsSyncOperation);
    return c->uuid;
  }
};

// Each seeded category tests one rule: deleted records are queued too, a dead letter does not
// count as queued, a pending row does whatever its store, and another store's records are left
// alone.
TEST_F(Recovery, ForceUpsertQueuesEveryRecordOfTheStoreWithoutAPendingRow) {
  const std::string live = add_category("Drinks");
  const std::string gone = add_category("Old", true);
  const std::string dead = add_category("Failed");
  const std::string queued_elsewhere = add_category("Queued");
  add_store("44444444-4444-4444-8444-444444444444");
  add_category("Another store's", false, "44444444-4444-4444-8444-444444444444");
  add_outbox("category", dead, "DEAD_LETTER");
  add_outbox("category", queued_elsewhere, "PENDING", "44444444-4444-4444-8444-444444444444");

  // The store and branch rows, and the three categories without a pending row.
  EXPECT_EQ(manager().force_upsert_all(), 5);
  for (const std::string& uuid : {live, gone, dead}) {
    SCOPED_TRACE(uuid);
    // add_outbox() writes INSERT rows, so asking for UPDATE finds only rows that the call itself
    // queued. The store, device and branch must be this till's.
    EXPECT_EQ(pending_rows("record_uuid = '" + uuid + "' AND operation = 'UPDATE' AND store_uuid = '" +
                           std::string(kStoreA) + "' AND device_uuid = '" + kDeviceA +
                           "' AND branch_uuid = '" + kBranchA + "'"),
              1);
  }
  EXPECT_EQ(pending_rows("record_uuid = '" + queued_elsewhere + "'"), 1)
      << "a pending row of any store counts as queued";
  EXPECT_EQ(manager().force_upsert_all(), 0) << "everything is queued already";
}

TEST_F(Recovery, ForceUpsertInTheCallersSessionLeavesItsRowsThereUntilItCommits) {
  add_category("Drinks");
  auto s = till.open_session();
  // The missing table must be passed over, not end the whole run with an error.
  s->execute("DROP TABLE IF EXISTS sale_item");  // a till older than the data model lacks a table
  s->commit();
  // The store row, the branch row and the one category.
  EXPECT_EQ(manager().force_upsert_all(*s), 3);
  // The total equals the returned count, so add_category() left no outbox row of its own.
  EXPECT_EQ(pending_rows("1 = 1"), 3);
}

TEST_F(Recovery, CleanupRunsNowOrOnceOnTheLoopAndReportsItsLastRun) {
  json status = manager().get_cleanup_status();
  EXPECT_EQ(status, (json{{"running", false},
                          {"scheduled", false},
                          {"last_started_at", nullptr},
                          {"last_finished_at", nullptr},
                          {"last_purged", nullptr},
                          {"last_error", nullptr}}));
  // Scheduling needs a running loop; the direct call below does not.
  EXPECT_FALSE(manager().force_cleanup_now()) << "no loop to run it on";

  // Without a device record that was ever seen, nothing is purged.
  EXPECT_EQ(manager().cleanup_orphaned_data(), 0);
  status = manager().get_cleanup_status();
  // Zero, no longer null: a run that purged nothing can be told from no run at all.
  EXPECT_EQ(status["last_purged"], 0);
  EXPECT_EQ(status["last_finished_at"], models::log_iso_text(now()));

  // This makes the manager build its scheduler, which is what sets `loop`.
  manager().start_scheduler();
  EXPECT_TRUE(manager().force_cleanup_now());
  // Refused because the first request is still waiting in the loop; it is accepted again once that
  // job has run.
  EXPECT_FALSE(manager().force_cleanup_now()) << "one at a time";
  EXPECT_EQ(manager().get_cleanup_status()["scheduled"], true);
  ASSERT_NE(loop, nullptr);
  // The count is of jobs run. The clock has not moved since the loop started, so the tick's time
  // has not come.
  EXPECT_EQ(loop->run_due(), 1u) << "due at once; the tick is not";
  status = manager().get_cleanup_status();
  EXPECT_EQ(status["scheduled"], false);
  EXPECT_EQ(status["running"], false);
  EXPECT_EQ(status["last_purged"], 0);
  EXPECT_EQ(loop->jobs().size(), 1u) << "only the tick is left";
  EXPECT_TRUE(manager().force_cleanup_now()) << "and may be asked for again";

  // Takes away a table the clean-up needs, to make it fail.
  till.session().execute("DROP TABLE device_registry");
  till.session().commit();
  // A direct call passes the error on to its caller and also keeps it for the status report.
  EXPECT_THROW(manager().cleanup_orphaned_data(), std::exception);
  EXPECT_FALSE(manager().get_cleanup_status()["last_error"].is_null());
}

}  // namespace
}  // namespace kov::sync::engine::testing
