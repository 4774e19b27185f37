// The sync service on a fresh encrypted database: the outbox, cycle and conflict reads of the
// dashboard limited to the till's store, each table's health, the badge, the re-queue of failed
// changes, which bearer keys are admitted, how a cycle ended, and the rules of the status display.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "models/logs.h"
#include "models/tenancy.h"
#include "services/operation_test.h"
#include "services/sync_admin/badge.h"
#include "services/sync_admin/clock_notice.h"
#include "services/sync_admin/cycle.h"
#include "services/sync_admin/device_access.h"
#include "services/sync_admin/outbox_counts.h"
#include "services/sync_admin/repair.h"
#include "services/sync_admin/status.h"
#include "services/sync_admin/sync_rows.h"

namespace kov::services::sync_admin {
namespace {

using namespace std::chrono_literals;
using testing::kStore;
using Facts = SyncControl::Facts;

constexpr const char* OTHER_STORE = "99999999-9999-4999-8999-999999999999";

class SyncAdmin : public kov::testing::OperationTest {
 protected:
  // The base set-up comes first because it provides the session and the tenant rows that the
  // device refers to. The device commit must precede the DELETE, or its own queued change would
  // stay in the outbox and shift the counts.
  void SetUp() override {
    OperationTest::SetUp();
    add_tenant_rows(OTHER_STORE, "88888888-8888-4888-8888-888888888888");
    auto device = std::make_shared<models::DeviceRegistry>();
    device->uuid = testing::kDevice;
    device->device_name = "Front till";
    device->stable_identifier = "front-till";
    device->branch_uuid = testing::kBranch;
    session().add(device);
    session().commit();
    // The store, branch and device rows queue their own changes; each test writes the outbox it reads.
    session().execute("DELETE FROM operation_log");
    session().commit();
  }

  using Outbox = kov::testing::sync_rows::Outbox;
  // Commits each row by itself and returns the uuid of the outbox entry, not of the record that
  // the entry is about. The serial makes each later entry one second older than the one before, so
  // the first row added is the newest.
  std::string add_outbox(const Outbox& spec) {
    auto op = kov::testing::sync_rows::outbox(spec, kStore, ++serial_);
    session().add(op);
    session().commit();
    return op->uuid;
  }
  // The rollback throws away what the session has not committed, so the test sees stored state and
  // not its own pending edits. The returned row belongs to the session: set a field and commit to
  // save it, before calling this again.
  std::shared_ptr<models::OperationLog> outbox_row(const std::string& uuid) {
    session().rollback();
    return session().get<models::OperationLog>(orm::Value(uuid));
  }
  // The age places the cycle in the past relative to now. A cycle without seconds has no duration,
  // as one that is still running.
  void add_cycle(const std::string& status, std::chrono::minutes ago, std::optional<double> seconds,
                 int pushed, int pulled, const std::string& store = kStore) {
    session().add(
        kov::testing::sync_rows::cycle(status, ago, seconds, pushed, pulled, store, testing::kDevice));
    session().commit();
  }
  void add_conflict(const std::string& table, orm::Timestamp resolved_at, const std::string& store = kStore) {
    session().add(kov::testing::sync_rows::conflict(table, resolved_at, store, ++serial_));
    session().commit();
  }

 private:
  // Shared by outbox rows and conflicts and raised before use, so the first row of a test gets 1.
  // A new fixture object is made for each test, which starts it over.
  int serial_ = 0;
};

// The result points into the array passed in, so keep that array in a variable for as long as the
// pointer is used. It is null when no entry names the table.
const Json* entry_of(const Json& health, const std::string& table) {
  for (const Json& entry : health)
    if (entry["table"] == table) return &entry;
  return nullptr;
}

// ---- Dashboard reads -------------------------------------------------------------------------------

TEST_F(SyncAdmin, PendingBreakdownCountsThisStoresOutboxOrEveryStoresWithoutOne) {
  // A bare row is a pending INSERT on product for this store; the named fields change only what a
  // case needs.
  add_outbox({});
  add_outbox({});
  add_outbox({.table = "customer", .operation = "UPDATE"});
  add_outbox({.table = "sale", .status = "DEAD_LETTER"});
  add_outbox({.store = OTHER_STORE});
  // Four rows belong to this store, but the dead letter is counted apart, which leaves 3 pending:
  // two products and one customer.
  const Json mine = pending_breakdown(session(), kStore);
  EXPECT_EQ(mine["total"], 3);
  EXPECT_EQ(mine["by_table"], (Json{{"product", 2}, {"customer", 1}}));
  EXPECT_EQ(mine["by_operation"], (Json{{"INSERT", 2}, {"UPDATE", 1}}));
  EXPECT_EQ(mine["recent"].size(), 3u);
  EXPECT_EQ(mine["dead_letter_total"], 1);
  EXPECT_EQ(mine["dead_letter_by_table"], (Json{{"sale", 1}}));
  // An empty store lifts the filter: the 3 pending rows here plus the other store's one make 4.
  EXPECT_EQ(pending_breakdown(session(), "")["total"], 4);
  // The log lists every status, newest first.
  const Json log = recent_operations(session(), kStore);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0]["table_name"], "product");
  EXPECT_EQ(log[3]["status"], "DEAD_LETTER");
}

// The newest changes of a queue spread over several tables, newest first across them, the unstamped
// after every stamped one.
TEST_F(SyncAdmin, TheNewestChangesAreTakenAcrossTablesNewestFirst) {
  const char* tables[] = {"product", "customer", "sale"};
  std::vector<std::string> uuids;  // newest first: each later one is queued a second earlier
  // The tables alternate with every row, so joining each table's newest rows without merging them
  // by time gives the wrong order. Every seventh row, starting with the first, is a dead letter: 9
  // of the 60.
  for (int i = 0; i < 60; ++i)
    uuids.push_back(add_outbox({.table = tables[i % 3], .status = i % 7 ? "PENDING" : "DEAD_LETTER"}));
  const std::string unstamped = add_outbox({.table = "sale"});
  session().execute("UPDATE operation_log SET timestamp = NULL WHERE uuid = :u", {{"u", unstamped}});
  add_outbox({.store = OTHER_STORE});
  session().commit();
  const auto record_of = [&](const std::string& uuid) { return *outbox_row(uuid)->record_uuid; };

  const Json recent = pending_breakdown(session(), kStore)["recent"];
  // Builds the expected list from the seeding order alone. Rows 0 and 7 are dead letters and drop
  // out, so the ten newest pending are rows 1 to 6 and 8 to 11.
  std::vector<std::string> pending_newest;
  for (int i = 0; i < 60 && pending_newest.size() < 10; ++i)
    if (i % 7) pending_newest.push_back(record_of(uuids[i]));
  ASSERT_EQ(recent.size(), 10u);
  for (std::size_t i = 0; i < recent.size(); ++i) EXPECT_EQ(recent[i]["record_uuid"], pending_newest[i]) << i;

  const Json log = recent_operations(session(), kStore);
  // The log stops at 50 of this store's 61 rows and includes dead letters, so here positions match
  // the seeding order directly. The ten oldest stamped rows and the unstamped one fall off the
  // end.
  ASSERT_EQ(log.size(), 50u);
  for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i]["record_uuid"], record_of(uuids[i])) << i;
  // Once fewer than fifty are stamped, the unstamped one comes last.
  session().execute(
      "DELETE FROM operation_log WHERE uuid IN (SELECT uuid FROM operation_log WHERE timestamp IS "
      "NOT NULL AND store_uuid = :s ORDER BY timestamp ASC LIMIT 20)",
      {{"s", kStore}});
  session().commit();
  // Deleting the 20 oldest stamped rows leaves rows 0 to 39 and the unstamped one, 41 in all. That
  // fits under the limit, so the unstamped row shows up at position 39 + 1.
  const Json fewer = recent_operations(session(), kStore);
  ASSERT_EQ(fewer.size(), 41u);
  EXPECT_EQ(fewer[39]["record_uuid"], record_of(uuids[39]));
  EXPECT_EQ(fewer[40]["record_uuid"], record_of(unstamped));
}

TEST_F(SyncAdmin, StatisticsCoverThirtyDaysOfThisStore) {
  add_cycle("success", 30min, 2.0, 4, 6);
  add_cycle("partial", 20min, 3.0, 1, 0);
  add_cycle("skipped", 10min, 0.5, 0, 0);
  add_cycle("in_progress", 5min, std::nullopt, 0, 0);
  add_cycle("success", 31 * 24 * 60min, 9.0, 50, 50);  // outside the window
  add_cycle("failed", 10min, 1.0, 7, 7, OTHER_STORE);
  // Three ended cycles of this store lie in the window: one success, one partial, one skipped.
  // Each rate is therefore 1 of 3, or 33.3.
  const Json stats = sync_statistics(session(), kStore);
  EXPECT_EQ(stats["successful_syncs_30d"], 1);
  EXPECT_EQ(stats["failed_syncs_30d"], 1);  // partial counts as failed; in progress counts nowhere
  EXPECT_EQ(stats["skipped_syncs_30d"], 1);
  EXPECT_EQ(stats["total_syncs_30d"], 3);
  EXPECT_EQ(stats["success_rate"], 33.3);
  EXPECT_EQ(stats["optimization_rate"], 33.3);
  EXPECT_EQ(stats["avg_duration_seconds"], 2.0);
  // Pushed is 4 + 1 + 0 = 5, partial cycle included. Synced adds the 6 pulled and gives 11.
  EXPECT_EQ(stats["total_records_pushed"], 5);
  EXPECT_EQ(stats["total_records_synced"], 11);

  // The history has no thirty-day limit, so the old cycle is listed as well and makes 5. Newest
  // first, the success from 30 minutes ago stands at position 3, behind the running, skipped and
  // partial ones.
  const Json history = recent_sync_history(session(), kStore);
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history[0]["status"], "in_progress");
  EXPECT_EQ(history[0]["duration"], nullptr);
  EXPECT_EQ(history[3]["duration"], 2.0);

  // With no cycles there is nothing to divide by: the success rate reads 100 and the average 0.
  const Json empty = sync_statistics(session(), "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
  EXPECT_EQ(empty["success_rate"], 100);
  EXPECT_EQ(empty["avg_duration_seconds"], 0);
}

TEST_F(SyncAdmin, ConflictsOfThisStoreAndOfNoStore) {
  add_conflict("product", orm::utc_now() - 24h);
  add_conflict("product", orm::utc_now() - 10 * 24h);
  add_conflict("sale", orm::utc_now(), OTHER_STORE);
  // Both of this store's conflicts count towards the total and appear in the list. Only the
  // day-old one is recent; the one from ten days ago is not.
  const Json summary = conflict_summary(session(), kStore);
  EXPECT_EQ(summary["total"], 2);
  EXPECT_EQ(summary["recent"], 1);
  EXPECT_EQ(summary["recent_list"].size(), 2u);
  const Json listed = latest_conflicts(session(), kStore);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["store_uuid"], kStore);
  // The times are text in one ISO format, so comparing them as strings compares them in time, and
  // the older conflict must come second.
  EXPECT_LT(listed[1]["resolved_at"].get<std::string>(), listed[0]["resolved_at"].get<std::string>());
}

TEST_F(SyncAdmin, DeviceAndStoreInfoOrTheirErrorForms) {
  const Json info = device_info(session(), testing::kDevice);
  EXPECT_EQ(info["device_name"], "Front till");
  EXPECT_EQ(info["branch_name"], "Main");
  EXPECT_EQ(info["short_uuid"], "33333333");
  // An unknown device is reported inside the JSON, with the uuid that was asked for, and not by an
  // exception. A null uuid gets the same error.
  EXPECT_EQ(device_info(session(), "unknown-device"),
            (Json{{"error", "Device not registered"}, {"device_uuid", "unknown-device"}}));
  EXPECT_EQ(device_info(session(), nullptr)["error"], "Device not registered");

  const Json store = store_info(session(), kStore);
  // The counts cover this store alone: the second store's branch is in the database but is not
  // added.
  EXPECT_EQ(store["name"], "Corner Shop");
  EXPECT_EQ(store["device_count"], 1);
  EXPECT_EQ(store["branch_count"], 1);
  EXPECT_EQ(store_info(session(), "aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa"),
            (Json{{"error", "No store found"}}));
  EXPECT_EQ(store_info(session(), "")["store_uuid"], kStore);  // the first live store without a setting
}

TEST_F(SyncAdmin, TableHealthPutsMissingTablesAndDeadLettersFirst) {
  add_outbox({.table = "sale", .status = "DEAD_LETTER"});
  // This name belongs to no table that the health check knows. Its queue must still be reported,
  // under unmapped_queue, so that waiting changes do not disappear from view.
  add_outbox({.table = "old_table"});
  add_outbox({.table = "customer"});
  // Takes a known table away, to show that the check reports the loss as an entry and still
  // finishes the other tables.
  session().execute("DROP TABLE supplier");
  session().commit();
  const Json health = table_health(session(), kStore);
  ASSERT_GE(health.size(), 4u);
  // Critical first: the missing table and the dead letter (equal severity, no age: table order), then
  // the queue of an unregistered table, then warnings.
  const Json* supplier = entry_of(health, "supplier");
  ASSERT_TRUE(supplier);
  EXPECT_EQ((*supplier)["status"], "critical");
  EXPECT_EQ((*supplier)["error"], "Table is missing; run database migrations");
  const Json* sale = entry_of(health, "sale");
  EXPECT_EQ((*sale)["status"], "critical");
  EXPECT_EQ((*sale)["dead_letter_count"], 1);
  // The first two places are tested by status only; which of the two critical tables leads is not
  // fixed here.
  for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(health[i]["status"], "critical") << health[i]["table"];
  EXPECT_EQ(health[2]["table"], "unmapped_queue");
  EXPECT_EQ(health[2]["pending_count"], 1);
  EXPECT_EQ(health[3]["table"], "customer");
  EXPECT_EQ(health[3]["status"], "warning");
  // Nothing is queued for branch and no cycle has been recorded, so it has no sync to report.
  EXPECT_EQ((*entry_of(health, "branch"))["status"], "never");
  // The rows the till holds, whatever their store.
  EXPECT_EQ((*entry_of(health, "branch"))["local_count"], 2);
}

TEST_F(SyncAdmin, SystemHealthCountsLiveRowsAndFreshness) {
  const Json never = system_health(session(), kStore);
  EXPECT_EQ(never["database_ok"], true);
  EXPECT_EQ(never["data_freshness"], "never_synced");
  EXPECT_EQ(never["last_sync_hours_ago"], nullptr);
  // The clock moves on between seeding and reading, so the exact 3.0 expected below holds only
  // because the age is rounded.
  add_cycle("success", 3 * 60min, 1.0, 0, 0);
  const Json recent = system_health(session(), kStore);
  EXPECT_EQ(recent["data_freshness"], "recent");
  EXPECT_EQ(recent["last_sync_hours_ago"], 3.0);
}

// ---- Badge -----------------------------------------------------------------------------------------

TEST_F(SyncAdmin, BadgeStates) {
  // Outbox rows pile up through this test, so each expectation builds on the rows added before it.
  // The facts are passed in anew each time and replace the previous ones.
  const auto badge = [this](const std::optional<Facts>& facts) {
    return sync_badge(session(), facts, kStore);
  };
  // No facts means no badge at all, which differs from default facts, where an empty outbox reads
  // as in step.
  EXPECT_EQ(badge(std::nullopt), nullptr);
  EXPECT_EQ(badge(Facts{})["state"], "in_step");
  // Another store's refused change must neither be counted nor turn this till's badge to failing.
  add_outbox({.store = OTHER_STORE, .error = "503", .retries = 2});
  EXPECT_EQ(badge(Facts{})["label"], "In step");
  add_outbox({});
  add_outbox({});
  EXPECT_EQ(badge(Facts{})["label"], "2 pending");
  // Two changes are still pending here, so this shows that failing outranks the pending count, and
  // the next case that a blocked clock outranks failing.
  Facts failing;
  failing.consecutive_failures = 2;
  failing.last_attempt_status = models::AttemptStatus::failed;
  EXPECT_EQ(badge(failing)["state"], "failing");
  Facts blocked = failing;
  blocked.clock_status = models::ClockStatus::blocked;
  EXPECT_EQ(badge(blocked)["label"], "Clock blocked");
  // A change re-queued by a repair keeps its last error but has not failed since.
  add_outbox({.error = "HTTP 503", .retries = 0});
  EXPECT_EQ(badge(Facts{})["label"], "3 pending");
  // A change the cloud refused on its last try is failing even while the cycles themselves complete.
  add_outbox({.error = "HTTP 503", .retries = 1});
  // An error together with a retry count above 0 marks a refusal. The row before it has the same
  // error but 0 retries, so refused is 1 and not 2.
  EXPECT_EQ(badge(Facts{})["state"], "failing");
  EXPECT_EQ(badge(Facts{})["refused"], 1) << "the sync page names them beside its last attempt";
  // A cycle that found no cloud at all says so before it says failing; the clock still comes first.
  Facts offline = failing;
  offline.offline = true;
  EXPECT_EQ(badge(offline)["label"], "Offline");
  EXPECT_EQ(badge(offline)["state"], "offline");
  offline.clock_status = models::ClockStatus::blocked;
  EXPECT_EQ(badge(offline)["label"], "Clock blocked");
}


TEST_F(SyncAdmin, OutboxCountsTellPendingRefusedGivenUpAndHeldForTheClockApart) {
  struct Row {
    Outbox row;
    const char* next_retry_at;  // null: none
  };
  // The dates lie in 2999 so that none of these pauses runs out while the test does. Each row
  // differs in what decides its count: status, kind, error, retries or store.
  const std::vector<Row> rows = {
      {{}, nullptr},
      {{.kind = "transport", .error = "HTTP 503", .retries = 2}, "2999-06-01 00:00:00.000000+00:00"},
      // Refused for the clock: held until the cloud's time reaches the stamp; the latest due time is told.
      {{.kind = "clock_skew", .error = "ahead of the cloud's time", .retries = 1},
       "2999-01-01 00:10:00.000000+00:00"},
      {{.kind = "clock_skew", .error = "ahead of the cloud's time"}, "2999-01-01 00:20:00.500000+00:00"},
      // Re-queued by a repair (its error cleared): sent at the next cycle, not held.
      {{.kind = "clock_skew"}, "2999-02-01 00:00:00.000000+00:00"},
      // Given up by an older till, or failed: neither pending nor held.
      {{.status = "DEAD_LETTER", .kind = "clock_skew", .error = "ahead", .retries = 10},
       "2999-03-01 00:00:00.000000+00:00"},
      {{.status = "ERROR", .kind = "clock_skew", .error = "ahead", .retries = 3},
       "2999-03-02 00:00:00.000000+00:00"},
      // Another store's, counted only when no store is known.
      {{.store = OTHER_STORE, .kind = "clock_skew", .error = "ahead", .retries = 1},
       "2999-04-01 00:00:00.000000+00:00"},
      {{.status = "DEAD_LETTER", .store = OTHER_STORE, .retries = 10}, nullptr},
  };
  // The retry time is written with SQL after the row is added, and rows without one keep the
  // column as it was seeded.
  for (const Row& r : rows) {
    const std::string uuid = add_outbox(r.row);
    if (r.next_retry_at) {
      session().execute("UPDATE operation_log SET next_retry_at = :at WHERE uuid = :u",
                        {{"at", r.next_retry_at}, {"u", uuid}});
      session().commit();
    }
  }
  struct Case {
    const char* store;
    std::int64_t pending, dead_letters, refused, held;
    const char* last_due;
  };
  // For this store the first five rows are pending. Two of them have an error and retries, so they
  // count as refused; two are held for the clock, the later until 00:20. The second of those has
  // no retries, so it is held but not refused. Without a store the other one adds 1 to each count
  // and its later due time wins. The due time comes back in ISO form, with a fraction only where
  // there is one.
  const std::vector<Case> cases = {
      {kStore, 5, 1, 2, 2, "2999-01-01T00:20:00.500000+00:00"},
      {"", 6, 2, 3, 3, "2999-04-01T00:00:00+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    const OutboxCounts counts = count_outbox(session(), c.store);
    EXPECT_EQ(counts.pending, c.pending);
    EXPECT_EQ(counts.dead_letters, c.dead_letters);
    EXPECT_EQ(counts.refused, c.refused);
    EXPECT_EQ(counts.held_for_clock.count, c.held);
    EXPECT_EQ(counts.held_for_clock.last_due, c.last_due);
    // The badge and the clock notice show these very figures.
    const Json badge = sync_badge(counts, Facts{});
    EXPECT_EQ(badge["pending"], c.pending);
    EXPECT_EQ(badge["dead_letters"], c.dead_letters);
    // The overload that reads the database itself must agree with the one given ready counts, or
    // two parts of the page could show different numbers.
    EXPECT_EQ(sync_badge(session(), Facts{}, c.store), badge);
    EXPECT_EQ(clock_notice(models::ClockStatus::verified, 1.0, counts.held_for_clock)["held_until"],
              c.last_due);
  }
  session().execute("DELETE FROM operation_log");
  session().commit();
  // An empty outbox gives zeros and no due time, not an empty text.
  const OutboxCounts none = count_outbox(session(), kStore);
  EXPECT_EQ(none.pending, 0);
  EXPECT_EQ(none.held_for_clock.count, 0);
  EXPECT_EQ(none.held_for_clock.last_due, std::nullopt);
}

// ---- Repair ----------------------------------------------------------------------------------------

TEST_F(SyncAdmin, RequeueFailedPutsThisStoresFailuresBackClockSkewIncluded) {
  struct Case {
    Outbox row;
    const char* status;
    int retries;
  };
  // Dead letters, errors and skipped changes return to pending with their retries at 0, whatever
  // their kind. A change that is already pending keeps its count of 4, as it had not been given
  // up.
  const std::vector<Case> cases = {
      {{.status = "DEAD_LETTER", .kind = "foreign_key", .error = "23503", .retries = 10}, "PENDING", 0},
      {{.status = "DEAD_LETTER", .kind = "transport", .error = "503", .retries = 10}, "PENDING", 0},
      {{.status = "ERROR", .retries = 3}, "PENDING", 0},
      {{.status = "SKIPPED", .retries = 1}, "PENDING", 0},
      // Given up for the clock by an older till: it comes back and the next cycle holds it until its time.
      {{.status = "DEAD_LETTER", .kind = "clock_skew", .error = "ahead", .retries = 1}, "PENDING", 0},
      {{.status = "PENDING", .kind = "transport", .error = "503", .retries = 4}, "PENDING", 4},
      // Another store's dead letter stays for that store's till to decide.
      {{.status = "DEAD_LETTER", .store = OTHER_STORE, .kind = "transport", .retries = 10},
       "DEAD_LETTER",
       10},
  };
  std::vector<std::string> uuids;
  for (const Case& c : cases) uuids.push_back(add_outbox(c.row));
  // A pending change with its next try far in the future, to show that the re-queue also ends
  // pauses and not just failed states.
  const std::string waiting = add_outbox({.kind = "transport", .error = "refused", .retries = 2});
  session().execute(
      "UPDATE operation_log SET next_retry_at = '2999-01-01 00:00:00.000000+00:00' WHERE uuid = :u",
      {{"u", waiting}});
  session().commit();

  requeue_failed(session(), kStore);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The helper rolls back before it reads, so these checks pass only if the re-queue committed
    // its own work.
    const auto row = outbox_row(uuids[i]);
    EXPECT_EQ(row->status, cases[i].status) << i;
    EXPECT_EQ(row->retry_count, cases[i].retries) << i;
  }
  EXPECT_EQ(outbox_row(uuids[0])->last_error, "23503");  // the error stays for the owner to read
  EXPECT_EQ(outbox_row(uuids[0])->error_kind, "foreign_key");
  // A refused change waiting out its back-off is due at once, its count kept.
  EXPECT_FALSE(outbox_row(waiting)->next_retry_at.has_value());
  EXPECT_EQ(outbox_row(waiting)->retry_count, 2);
}

TEST_F(SyncAdmin, RequeueFailedLetsAFailureThroughAndLeavesTheSessionUsable) {
  // Removing the table makes the update fail. The error must reach the caller, and the query
  // afterwards proves that the failed statement did not leave the session stuck.
  session().execute("DROP TABLE operation_log");
  session().commit();
  EXPECT_THROW(requeue_failed(session(), kStore), std::exception);
  EXPECT_NO_THROW(session().execute("SELECT 1"));
}

// ---- Device keys -----------------------------------------------------------------------------------

TEST_F(SyncAdmin, DeviceKeyAdmitsOnlyALiveActiveDeviceOfTheStore) {
  struct Device {
    const char* key;
    const char* store;
    const char* status;
    bool active;
    bool deleted;
  };
  // The refused keys fail for different reasons: one is revoked and switched off, one has an
  // active status but is switched off, and one passes both tests but is deleted. Checking the
  // status alone would let the last two in.
  for (const Device& d : {Device{"good", kStore, "active", true, false},
                          {"revoked", kStore, "revoked", false, false},
                          {"off", kStore, "active", false, false},
                          {"gone", kStore, "active", true, true},
                          {"foreign", OTHER_STORE, "active", true, false}}) {
    auto device = std::make_shared<models::DeviceRegistry>();
    device->device_key = d.key;
    device->stable_identifier = d.key;
    device->store_uuid = d.store;
    device->activation_status = d.status;
    device->is_active = d.active;
    device->deleted = d.deleted;
    session().add(device);
  }
  session().commit();
  struct Case {
    const char* key;
    std::string store;
    bool admitted;
  };
  // A key that matches no device and an empty key are both turned away. With an empty store the
  // store is not compared, so the other store's live device is admitted.
  for (const Case& c : {Case{"good", kStore, true},
                        {"revoked", kStore, false},
                        {"off", kStore, false},
                        {"gone", kStore, false},
                        {"unknown", kStore, false},
                        {"", kStore, false},
                        // A till of another store holds a valid key too, but not for this till's state.
                        {"foreign", kStore, false},
                        {"foreign", "", true}}) {
    EXPECT_EQ(device_key_admits(session(), c.key, c.store), c.admitted) << c.key << " / " << c.store;
  }
}

// ---- Cycles ----------------------------------------------------------------------------------------

class ScriptedManager : public SyncControl {
 public:
  bool ran = true;
  Json status = Json{{"status", "ready"}};
  // When set, these become the current facts during sync, as if the attempt had recorded its
  // outcome. When unset, the facts stay as they were, as when no attempt took place.
  std::optional<Facts> facts_after;
  Facts current;
  int calls = 0;

  // Counts the call and swaps the facts before returning, so the caller sees the new ones as soon
  // as sync is back. Both arguments are ignored.
  bool sync(bool, bool) override {
    ++calls;
    if (facts_after) current = *facts_after;
    return ran;
  }
  Json get_status() override { return status; }
  bool test_connection() override { return true; }
  std::int64_t force_upsert_all() override { return 0; }
  std::int64_t cleanup_orphaned_data() override { return 0; }
  std::optional<std::string> store_uuid() override { return std::string(kStore); }
  Facts facts() override { return current; }
};

TEST_F(SyncAdmin, ACycleTellsRunClockBlockFailureAndBusyApart) {
  using Kind = CycleResult::Kind;
  // The attempt time matters as much as the status: it lets a caller tell a failure recorded by
  // this run from one that was already there.
  Facts failed_now;
  failed_now.last_attempt_status = models::AttemptStatus::failed;
  failed_now.last_attempt_at = "2026-12-27T10:00:00+00:00";
  struct Case {
    const char* name;
    bool ran;
    Json status;
    std::optional<Facts> before, after;
    Kind kind;
  };
  const Json blocked = {
      {"clock_status", "blocked"}, {"clock_message", "Clock ahead"}, {"clock_offset_seconds", 420}};
  // All but the first case return false from sync, so the reason has to come from elsewhere: a
  // blocked clock in the status, or facts that changed during the call. With failed facts both
  // before and after, nothing new was recorded, and the result is busy, not failed.
  for (const Case& c : {Case{"ran", true, Json::object(), std::nullopt, std::nullopt, Kind::ran},
                        {"clock", false, blocked, std::nullopt, std::nullopt, Kind::clock_blocked},
                        {"failed now", false, Json::object(), std::nullopt, failed_now, Kind::failed},
                        // A failure an earlier cycle recorded is not this attempt's: another cycle was busy.
                        {"failed before", false, Json::object(), failed_now, failed_now, Kind::busy},
                        {"busy", false, Json::object(), std::nullopt, std::nullopt, Kind::busy}}) {
    SCOPED_TRACE(c.name);
    ScriptedManager manager;
    manager.ran = c.ran;
    manager.status = c.status;
    if (c.before) manager.current = *c.before;
    manager.facts_after = c.after;
    const CycleResult result = run_cycle(session(), manager, true, false);
    EXPECT_EQ(result.kind, c.kind);
    // One request makes one attempt, with no silent second try when the first does not run.
    EXPECT_EQ(manager.calls, 1);
    if (c.kind == Kind::clock_blocked) {
      EXPECT_EQ(result.clock_message, "Clock ahead");
      EXPECT_EQ(result.clock_offset_seconds, 420);
    }
  }
}

// "Sync now" sends at once what waits out a refusal's pause, not what waits for the clock or a name.
TEST_F(SyncAdmin, SyncNowEndsTheBackOffsOfRefusedChangesOnly) {
  struct Row {
    const char* name;
    Outbox row;
    bool released;
  };
  // The kind decides, not the error text or the count. Transport and missing-parent refusals are
  // released; clock, conflict and taken-name holds stay, since sending again at once would not
  // settle them. Another store's row stays paused even though its kind would qualify.
  const std::vector<Row> rows = {
      {"refused by a 503", {.kind = "transport", .error = "HTTP 503", .retries = 2}, true},
      {"parent missing", {.kind = "foreign_key", .error = "23503", .retries = 1}, true},
      {"held for the clock", {.kind = "clock_skew", .error = "ahead"}, false},
      {"held for a name clash", {.kind = "conflict", .error = "23505"}, false},
      {"held for a name another store holds", {.kind = "name_taken", .error = "taken"}, false},
      {"another store's", {.store = OTHER_STORE, .kind = "transport", .error = "HTTP 503", .retries = 1}, false},
  };
  std::vector<std::string> uuids;
  for (const Row& r : rows) {
    uuids.push_back(add_outbox(r.row));
    auto op = outbox_row(uuids.back());
    op->next_retry_at = orm::utc_now() + 30min;
    // Must be committed inside the loop, because the next outbox_row call rolls back and would
    // lose the pause.
    session().commit();
  }
  ScriptedManager manager;
  manager.ran = true;
  // The scripted sync touches no rows, so pauses that end here were ended by run_cycle itself. The
  // first flag is true for a cycle asked for by hand.
  EXPECT_EQ(run_cycle(session(), manager, true, false).kind, CycleResult::Kind::ran);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(!outbox_row(uuids[i])->next_retry_at.has_value(), rows[i].released);
  }
  // The scheduled cycle leaves every pause as it is.
  const std::string paused = add_outbox(rows[0].row);
  outbox_row(paused)->next_retry_at = orm::utc_now() + 30min;
  session().commit();
  run_cycle(session(), manager, false, false);
  EXPECT_TRUE(outbox_row(paused)->next_retry_at.has_value());
}

// ---- Rules -----------------------------------------------------------------------------------------

TEST(SyncStatusFlattening, LabelsDeadLettersAndDefaults) {
  struct Case {
    Json status;
    const char* label;
    std::int64_t dead;
  };
  const Json one_kind = {{"dead_letters", {{"by_kind", {{"transport", 1}}}}}};
  // Dead letters replace even a clock warning, and are counted by adding up the kinds, 2 + 1 = 3,
  // or by the length of a list, where four entries give 4. A pending count replaces only the label
  // Up to date and is cut to a whole number, 5.7 to 5; a failing label stays.
  for (const Case& c : {
           Case{{{"status_label", "Clock correction required"},
                 {"diagnostics", {{"dead_letters", {{"by_kind", {{"a", 2}, {"b", 1}}}}}}}},
                "3 dead letters",
                3},
           {{{"status_label", "Up to date"}, {"diagnostics", one_kind}}, "1 dead letter", 1},
           {{{"diagnostics", {{"dead_letters", Json::array({1, 2, 3, 4})}}}}, "4 dead letters", 4},
           {{{"status_label", "Up to date"}, {"pending_operations", 5.7}}, "5 pending", 0},
           {{{"status_label", "Sync failing"}, {"pending_operations", 5}}, "Sync failing", 0},
           {{{"status_label", "Up to date"}}, "Up to date", 0},
           {Json::object(), "Unknown", 0},
       }) {
    const Json flat = flatten_status(c.status);
    EXPECT_EQ(flat["status_label"], c.label) << c.status.dump();
    EXPECT_EQ(flat["dead_letter_operations"], c.dead);
    // The set of keys does not depend on the input: an empty status gives the same 28, so a page
    // can read each one without testing for it.
    EXPECT_EQ(flat.size(), 28u);
  }
  const Json defaults = flatten_status(Json::object());
  EXPECT_EQ(defaults["status"], "ready");
  EXPECT_EQ(defaults["clock_status"], "unknown");
  EXPECT_EQ(defaults["last_cycle"], Json::object());
}

TEST(SyncHistoryStatus, StalledAfterFifteenMinutes) {
  // The time is passed in, so the limit can be tested exactly: 15 minutes is still in progress and
  // 16 is stalled. A cycle without a start time cannot be aged and stays in progress.
  const orm::Timestamp now = orm::utc_now();
  EXPECT_EQ(present_sync_status("in_progress", now - 16min, now), "stalled");
  EXPECT_EQ(present_sync_status("in_progress", now - 15min, now), "in_progress");
  EXPECT_EQ(present_sync_status("in_progress", std::nullopt, now), "in_progress");
  EXPECT_EQ(present_sync_status("", now, now), "unknown");
  EXPECT_EQ(present_sync_status(std::nullopt, now, now), "unknown");
  // Age matters only for a cycle in progress; an ended status is shown as it is, even after an
  // hour.
  EXPECT_EQ(present_sync_status("clock_blocked", now - 1h, now), "clock_blocked");
}

TEST(SyncRounding, HalvesToEven) {
  // 0.25 is held exactly, so it is a true tie and goes to the even digit 2, where rounding halves
  // up would give 0.3.
  EXPECT_EQ(round_half_even(0.25, 1), 0.2);
  EXPECT_EQ(round_half_even(0.35, 1), 0.3);  // held as 0.34999...
  EXPECT_EQ(round_half_even(66.66666, 1), 66.7);
  EXPECT_EQ(round_half_even(0.0833, 2), 0.08);
  // A small negative value may round to minus zero, which compares equal to 0.0, so the sign of
  // the zero is not tested.
  EXPECT_EQ(round_half_even(-0.04, 1), 0.0);
}

}  // namespace
}  // namespace kov::services::sync_admin
