// The sync bookkeeping records: pull checkpoints, the cycle log and its health report, the log
// tables' row forms, the outbox counts, and the two clean-ups with the purge's own-session silence.
#include <chrono>
#include <string>
#include <vector>

#include "model_test_support.h"
#include "models/sync_maintenance.h"
#include "support/log_capture.h"

namespace kov::testing {
namespace {

namespace orm = kov::orm;
using namespace std::chrono_literals;
using nlohmann::ordered_json;

// Exercises the sync records through the Bookkeeping fixture, whose add_op and add_cycle put rows
// into the session and leave the commit to the test. Checkpoints are often read back through a
// second session, so that the database and not a loaded object gives the answer. Health, counts
// and de-duplication are checked against small sets of rows chosen around each limit. The Purge
// fixture builds on this one and writes tombstones with the sync flag set, erasing the flag again
// afterwards, because purge results depend on exact ages and on an outbox holding only rows the
// test put there.
orm::Timestamp at(const char* text) { return *orm::parse_timestamp(text); }

// Returns the names in the order the object holds them. ordered_json keeps insertion order, so
// comparing with a list checks the order of the fields as well as their presence.
std::vector<std::string> keys(const ordered_json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

class Bookkeeping : public ModelTest {
 protected:
  // Queues an outbox row without committing. The returned pointer lets a test set the store,
  // timestamp or retry time before the row is written.
  std::shared_ptr<models::OperationLog> add_op(const std::string& table, const std::string& record,
                                               const std::string& op, const std::string& status = "PENDING") {
    auto row = std::make_shared<models::OperationLog>();
    row->table_name = table;
    row->record_uuid = record;
    row->operation = op;
    row->status = status;
    session().add(row);
    return row;
  }
  // An end of nullopt stands for a cycle that has not finished, which matters for duration and for
  // the last-success lookup.
  std::shared_ptr<models::SyncLog> add_cycle(const std::string& status, std::optional<orm::Timestamp> start,
                                             std::optional<orm::Timestamp> end) {
    auto row = std::make_shared<models::SyncLog>();
    row->device_uuid = kDevice;
    row->status = status;
    row->start_time = start;
    row->end_time = end;
    session().add(row);
    return row;
  }
  // Counts the whole table, whatever the status, store or table name of the rows.
  std::int64_t outbox_count() {
    return session().execute("SELECT COUNT(*) FROM operation_log").at(0).at(0).as_integer();
  }
};

// ---- Pull checkpoints ------------------------------------------------------------------------------

TEST_F(Bookkeeping, CheckpointsAreStoredAndReadBackExactly) {
  using models::SyncMeta;
  // With nothing stored the checkpoint is nullopt and the cursor equals a default one; neither
  // call throws.
  EXPECT_EQ(SyncMeta::get_checkpoint(session(), kStore, "sale"), std::nullopt);
  EXPECT_EQ(SyncMeta::get_cursor(session(), kStore, "sale"), SyncMeta::Cursor());
  EXPECT_EQ(session().query<SyncMeta>().count(), 0) << "reading creates no row";

  const auto instant = at("2024-05-01T10:00:00.123456Z");
  // Three spellings of one instant. Text without a zone is read as UTC, 11:00 at +01:00 is 10:00
  // UTC, and surrounding blanks and a space in place of the T are accepted.
  for (const char* text : {"2024-05-01T10:00:00.123456Z", "2024-05-01T10:00:00.123456",
                           "  2024-05-01 11:00:00.123456+01:00 \n"}) {
    SCOPED_TRACE(text);
    SyncMeta::set_checkpoint(session(), kStore, "sale", std::string_view(text), "u-1");
    session().commit();
    // A new session holds no loaded rows, so the cursor has to come from the database with its
    // microseconds intact.
    auto fresh = open_session();
    EXPECT_EQ(SyncMeta::get_cursor(*fresh, kStore, "sale"), SyncMeta::Cursor(instant, "u-1"));
  }
  EXPECT_EQ(session().query<SyncMeta>().count(), 1) << "one row per store and table";

  // Copied now, because the next set_checkpoint must move this time forward.
  const auto verified = *session().query<SyncMeta>().one()->last_verified_at;
  // Leaving out the cursor uuid clears the stored "u-1". Keeping it would pair the new instant
  // with a record from the old position.
  SyncMeta::set_checkpoint(session(), kStore, "sale", instant + 1us);  // no cursor uuid
  session().commit();
  auto row = session().query<SyncMeta>().one();
  EXPECT_EQ(row->last_pull_checkpoint(), instant + 1us);
  EXPECT_FALSE(row->checkpoint_uuid);
  EXPECT_GT(*row->last_verified_at, verified);
}

TEST_F(Bookkeeping, UnreadableCheckpointTextKeepsTheStoredCheckpoint) {
  using models::SyncMeta;
  const auto instant = at("2024-05-01T10:00:00Z");
  SyncMeta::set_checkpoint(session(), kStore, "product", instant, "u-1");
  session().commit();
  // A word, empty text and a thirteenth month: each has to be refused and not read as some default
  // time.
  for (const char* text : {"yesterday", "", "2024-13-01T00:00:00"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(SyncMeta::set_checkpoint(session(), kStore, "product", std::string_view(text), "u-2"),
                 std::invalid_argument);
    // Committing after the refusal proves that no half-made change, such as the new "u-2", was
    // left waiting in the session.
    session().commit();
    EXPECT_EQ(SyncMeta::get_cursor(*open_session(), kStore, "product"), SyncMeta::Cursor(instant, "u-1"));
  }
}

TEST_F(Bookkeeping, VerificationStampsAndTheMarkerLeaveCursorsAlone) {
  using models::SyncMeta;
  // There is no row for this table yet, so the stamp creates one, and its cursor stays empty.
  SyncMeta::touch_verified(session(), kStore, "customer");
  SyncMeta::set_checkpoint(session(), kStore, "sale", at("2024-05-01T10:00:00Z"), "u-1");
  SyncMeta::touch_verified(session(), kStore, SyncMeta::kReconciliationMarker);
  // Stamping after the checkpoint was set must leave both the instant and the uuid "u-1" in place.
  SyncMeta::touch_verified(session(), kStore, "sale");
  session().commit();
  EXPECT_EQ(SyncMeta::get_cursor(session(), kStore, "customer"), SyncMeta::Cursor());
  EXPECT_TRUE(session().query<SyncMeta>().filter_by("table_name", "customer").one()->last_verified_at);
  EXPECT_EQ(SyncMeta::get_cursor(session(), kStore, "sale"),
            SyncMeta::Cursor(at("2024-05-01T10:00:00Z"), "u-1"));
  // One row each for customer, sale and the marker, which is stored under its own name in the
  // table-name column.
  EXPECT_EQ(session().query<SyncMeta>().count(), 3);
  EXPECT_TRUE(outbox_count() == 0) << "checkpoints are never queued";

  // touch_verified leaves the commit to its caller, so the rollback below takes this row away
  // again.
  SyncMeta::touch_verified(session(), "other-store", "sale");
  session().rollback();
  EXPECT_EQ(session().query<SyncMeta>().count(), 3) << "the caller's rollback drops a created row";
}

// ---- Outbox counts -------------------------------------------------------------------------------

TEST_F(Bookkeeping, PendingCountsByStoreAndDueTime) {
  // Taken once, so the future and the past retry time are measured from the same moment.
  const auto now = models::utcnow();
  add_op("sale", "a", "INSERT");
  add_op("sale", "b", "INSERT")->store_uuid = "other";
  add_op("sale", "c", "INSERT", "DEAD_LETTER");
  add_op("sale", "d", "INSERT", "SENT");
  add_op("sale", "e", "INSERT")->next_retry_at = now + 60s;
  add_op("sale", "f", "INSERT")->next_retry_at = now - 1s;
  session().commit();
  // Saved first and then changed with raw SQL, since the empty store has to be in the stored row
  // itself for the filter to meet it.
  auto empty_store = add_op("sale", "g", "INSERT");
  session().commit();
  session().execute("UPDATE operation_log SET store_uuid = '' WHERE uuid = :u", {{"u", empty_store->uuid}});
  session().commit();

  using models::OperationLog;
  // Pending are a, b, e, f and g. The dead letter c and the sent d do not count.
  EXPECT_EQ(OperationLog::get_pending_operations_count(session()), 5);
  EXPECT_EQ(OperationLog::get_pending_operations_count(session(), ""), 5) << "empty text: every store";
  // Rows a, e and f. Row b belongs to another store, and g with its empty store belongs to none
  // that can be asked for.
  EXPECT_EQ(OperationLog::get_pending_operations_count(session(), std::string(kStore)), 3);
  // Only rows that are due: a has no retry time and f's has passed, while e waits another 60
  // seconds.
  EXPECT_EQ(OperationLog::get_pending_operations_count(session(), std::string(kStore), true), 2);
}

TEST_F(Bookkeeping, OutboxRowForm) {
  auto row = add_op("customer", "r-1", "UPDATE");
  session().commit();
  const auto d = row->to_dict();
  EXPECT_EQ(keys(d),
            (std::vector<std::string>{"uuid", "table_name", "record_uuid", "operation", "timestamp", "status",
                                      "device_uuid", "store_uuid", "branch_uuid", "retry_count", "last_error",
                                      "error_kind", "attempted_at", "next_retry_at"}));
  EXPECT_EQ(d["retry_count"], 0);
  // Values not yet set appear as null; the keys are always there, so a reader need not test for
  // them.
  EXPECT_TRUE(d["attempted_at"].is_null());
  EXPECT_TRUE(d["last_error"].is_null());
  EXPECT_EQ(d["timestamp"], models::log_iso_text(*row->timestamp));
}

// ---- Cycle log and health ------------------------------------------------------------------------

TEST_F(Bookkeeping, CycleDurationFormAndLastSuccess) {
  auto running = add_cycle("in_progress", at("2024-05-01T10:00:00Z"), std::nullopt);
  auto done = add_cycle("success", at("2024-05-01T10:00:00Z"), at("2024-05-01T10:02:03.456Z"));
  // Ends later than the success but is only partial, so it must not be picked as the last
  // successful cycle.
  auto later_partial = add_cycle("partial", at("2024-05-01T10:30:00Z"), at("2024-05-01T11:00:00Z"));
  session().commit();
  EXPECT_EQ(running->duration_s(), std::nullopt);
  // 2 minutes and 3.456 seconds are 123.456 s, rounded to two decimals.
  EXPECT_EQ(done->duration_s(), 123.46);
  const auto d = running->to_dict();
  EXPECT_EQ(keys(d), (std::vector<std::string>{"uuid", "start_time", "end_time", "status", "direction",
                                               "records_pushed", "records_pulled", "error_message",
                                               "duration", "store_uuid", "current_phase", "current_table"}));
  EXPECT_TRUE(d["end_time"].is_null());
  EXPECT_TRUE(d["duration"].is_null());
  // A fraction is written with six digits, whereas the whole second below has none. Both carry the
  // UTC offset.
  EXPECT_EQ(done->to_dict()["end_time"], "2024-05-01T10:02:03.456000+00:00");
  EXPECT_EQ(running->to_dict()["start_time"], "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(models::SyncLog::get_last_sync_log(session())->uuid, done->uuid);

  // A plain record that only carries values into create_log; the row to look at is the one
  // returned.
  models::SyncLog fields;
  fields.device_uuid = kDevice;
  fields.status = "success";
  auto created = models::SyncLog::create_log(session(), fields);
  EXPECT_EQ(created->sync_type, "regular");
  // The new row is a success but has no end time. If nulls sorted first, it would hide the
  // finished cycle.
  EXPECT_EQ(models::SyncLog::get_last_sync_log(session())->uuid, done->uuid) << "no end time sorts last";
}

TEST_F(Bookkeeping, HealthFollowsTheAgeOfTheLastSuccess) {
  struct Case {
    std::chrono::minutes age;
    const char* status;
  };
  // The limits are at 60 and 360 minutes, and reaching one already gives the worse status. A
  // little time passes between writing the row and reading it, so the 60 and 360 cases can only be
  // slightly older, never younger.
  const Case cases[] = {{30min, "healthy"}, {60min, "warning"}, {359min, "warning"}, {360min, "critical"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Removes the cycle of the previous case; the younger one would otherwise remain the last
    // success.
    session().execute("DELETE FROM sync_log");
    add_cycle("success", models::utcnow() - c.age - 1min, models::utcnow() - c.age);
    session().commit();
    const auto h = models::SyncStatusTracker::get_sync_health(session());
    EXPECT_EQ(h["health_status"], c.status);
    // 0.01 hours is 36 seconds, which leaves room for the time the test itself takes.
    EXPECT_NEAR(h["staleness_hours"].get<double>(), c.age.count() / 60.0, 0.01);
  }
}

TEST_F(Bookkeeping, HealthReport) {
  // On an empty database health is "unknown", not "critical": there is no last success whose age
  // could be judged.
  auto h = models::SyncStatusTracker::get_sync_health(session());
  EXPECT_EQ(h, ordered_json::parse(R"({"health_status":"unknown","total_pending_operations":0,
      "pending_by_table":{},"last_successful_sync":null,"staleness_hours":null,"recent_failures_24h":0})"));

  for (const char* r : {"a", "b", "c"}) add_op("sale", r, "INSERT");
  // Belongs to another store and is still counted, as the report covers the whole outbox.
  add_op("product", "p", "UPDATE")->store_uuid = "other";
  add_op("sale", "x", "INSERT", "DEAD_LETTER");
  const auto now = models::utcnow();
  add_cycle("success", now - 3h, now - 2h);
  // The failure window goes by the start of a cycle. This one began 23 h 59 min ago and counts;
  // the next also ended 23 h ago but began just over 24 h ago and does not.
  add_cycle("failed", now - 23h - 59min, now - 23h);
  add_cycle("failed", now - 24h - 1s, now - 23h);
  add_cycle("partial", now - 1h, now - 1h);
  // A success without an end time. The age is taken from the cycle that ended two hours ago, hence
  // "warning".
  add_cycle("success", now - 1h, std::nullopt);
  session().commit();
  h = models::SyncStatusTracker::get_sync_health(session());
  EXPECT_EQ(h["health_status"], "warning");
  // Three sales and one product. The dead letter is not pending.
  EXPECT_EQ(h["total_pending_operations"], 4);
  EXPECT_EQ(h["pending_by_table"], ordered_json::parse(R"({"product":1,"sale":3})"));
  EXPECT_EQ(h["recent_failures_24h"], 1);
  EXPECT_TRUE(h["last_successful_sync"].is_string());

  // Renaming the table makes each query on it fail, which is a simple way to reach the error
  // paths.
  session().execute("ALTER TABLE operation_log RENAME TO operation_log_away");
  session().commit();
  LogCapture log("app");
  // The summary logs its failure and returns an empty result. An empty summary therefore does not
  // prove an empty outbox.
  EXPECT_TRUE(models::SyncStatusTracker::get_pending_operations_summary(session()).empty());
  h = models::SyncStatusTracker::get_sync_health(session());
  EXPECT_EQ(h["health_status"], "error");
  // On failure the report shrinks to these two keys, so a reader must look at health_status before
  // asking for any count.
  EXPECT_EQ(keys(h), (std::vector<std::string>{"health_status", "error"}));
  ASSERT_FALSE(log.lines().empty());
  // rfind with position 0 tests for a prefix. What follows is the database's own error text, which
  // the test leaves open.
  EXPECT_EQ(log.lines().front().text.rfind("Failed to get pending operations summary: ", 0), 0u);
}

// ---- Event, conflict and audit logs ----------------------------------------------------------------

TEST_F(Bookkeeping, LogRowForms) {
  auto event = std::make_shared<models::Log>();
  auto conflict = std::make_shared<models::ConflictLog>();
  conflict->store_uuid = kStore;
  conflict->table_name = "sale";
  conflict->record_uuid = "r-1";
  auto audit = std::make_shared<models::AuditLog>();
  audit->operation = "update";
  audit->resource_type = "sale";
  audit->before_data = {{"total", 1}};
  audit->after_data = {{"total", 2}};
  auto security = std::make_shared<models::SecurityLog>();
  security->event_type = "login_failed";
  auto violation = std::make_shared<models::TenantViolationLog>();
  violation->violation_type = "cross_store_read";
  // The shared base type lets five different record classes go through one loop.
  for (const auto& r : std::vector<std::shared_ptr<orm::Record>>{event, conflict, audit, security, violation})
    session().add(r);
  session().commit();
  EXPECT_TRUE(outbox_count() == 0) << "log rows are never queued";

  EXPECT_EQ(keys(event->to_dict()), (std::vector<std::string>{"uuid", "timestamp", "message", "store_uuid",
                                                              "last_updated", "last_synced", "deleted"}));
  // The test set no message: the default is empty text, not null.
  EXPECT_EQ(event->to_dict()["message"], "");
  EXPECT_EQ(event->to_dict()["deleted"], false);
  EXPECT_TRUE(event->to_dict()["last_synced"].is_null());
  EXPECT_EQ(keys(conflict->to_dict()),
            (std::vector<std::string>{"uuid", "store_uuid", "table_name", "record_uuid", "local_data",
                                      "remote_data", "resolution", "resolved_at"}));
  EXPECT_TRUE(conflict->to_dict()["resolved_at"].is_string());
  // The before and after data set above are not among these keys; the row form leaves them out.
  EXPECT_EQ(keys(audit->to_dict()),
            (std::vector<std::string>{"uuid", "timestamp", "operation", "resource_type", "resource_id",
                                      "store_uuid", "device_uuid", "user_id", "ip_address", "user_agent",
                                      "success", "details"}));
  EXPECT_EQ(audit->to_dict()["success"], true);
  EXPECT_EQ(security->to_dict()["severity"], "INFO");
  EXPECT_EQ(keys(violation->to_dict()),
            (std::vector<std::string>{"uuid", "timestamp", "store_uuid", "device_uuid", "user_id",
                                      "ip_address", "violation_type", "record_uuid", "expected_store",
                                      "actual_store", "details"}));
}

TEST_F(Bookkeeping, LastSuccessfulReconciliation) {
  add_tenant_rows();
  // Adds a run without committing and returns it, so that a test can compare uuids or change the
  // row later.
  auto run = [&](const char* status, const char* when, bool deleted) {
    auto r = std::make_shared<models::ReconciliationLog>();
    r->status = status;
    r->last_run = at(when);
    r->deleted = deleted;
    session().add(r);
    return r;
  };
  run("failed", "2024-05-03T10:00:00Z", false);
  // A failed run alone gives a null pointer, which callers have to expect.
  EXPECT_EQ(models::ReconciliationLog::get_last_successful(session()), nullptr);
  auto older = run("success", "2024-05-01T10:00:00Z", false);
  // Newer than the other success but deleted, so the lookup has to pass over it.
  run("success", "2024-05-02T10:00:00Z", true);
  session().commit();
  EXPECT_EQ(models::ReconciliationLog::get_last_successful(session())->uuid, older->uuid);
  EXPECT_EQ(older->repr(), "<ReconciliationLog 2024-05-01 10:00:00 - success>");
  // A row whose deleted flag was never set (a null from an older file or a peer) is a live row.
  auto unflagged = run("success", "2024-05-04T10:00:00Z", false);
  session().commit();
  session().execute("UPDATE reconciliation_log SET deleted = NULL WHERE uuid = :u", {{"u", unflagged->uuid}});
  session().commit();
  // The run of May 4 is the newest, and its NULL flag must not hide it. A plain comparison with
  // false in SQL would.
  EXPECT_EQ(models::ReconciliationLog::get_last_successful(session())->uuid, unflagged->uuid);
}

// ---- De-duplication ------------------------------------------------------------------------------

TEST_F(Bookkeeping, DuplicatePendingRowsCollapseToTheNewest) {
  // Row a is the oldest; b and c share the later time, so the timestamp alone cannot choose
  // between them.
  const auto t1 = at("2024-05-01T10:00:00Z"), t2 = at("2024-05-01T11:00:00Z");
  auto a = add_op("sale", "s-1", "UPDATE");
  a->timestamp = t1;
  auto b = add_op("sale", "s-1", "UPDATE");
  b->timestamp = t2;
  auto c = add_op("sale", "s-1", "UPDATE");
  c->timestamp = t2;
  // Another operation on the same record forms a group of its own and is not a duplicate.
  add_op("sale", "s-1", "INSERT");
  // The latest of all, but not pending. It is neither removed nor allowed to count as the newest,
  // which would cost the group its last pending row.
  add_op("sale", "s-1", "UPDATE", "DEAD_LETTER")->timestamp = t2 + 1h;
  add_op("product", "p-1", "DELETE");
  add_op("product", "p-1", "DELETE");
  session().commit();
  // On equal timestamps the greater uuid wins, so the outcome does not depend on the order in
  // which rows are read.
  const std::string survivor = std::max(b->uuid, c->uuid);

  LogCapture log("app");
  // Removed are a, one of b and c, and one of the two product deletes.
  EXPECT_EQ(models::cleanup_duplicate_operation_logs(session()), 3);
  auto left = session().execute(
      "SELECT uuid FROM operation_log WHERE record_uuid = 's-1' AND operation = 'UPDATE' AND status = "
      "'PENDING'");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0][0].as_text(), survivor);
  EXPECT_EQ(outbox_count(), 4) << "the survivors, the INSERT and the dead letter";
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "Cleaned up 3 duplicate operation logs");

  // A second run finds one row per group and changes nothing.
  EXPECT_EQ(models::cleanup_duplicate_operation_logs(session()), 0);
  EXPECT_EQ(log.lines().size(), 1u) << "nothing logged when nothing was removed";
}

TEST_F(Bookkeeping, FailedDeduplicationRemovesNothing) {
  // Two groups of two, so that one group can be deleted while the other fails.
  for (int i = 0; i < 2; ++i) {
    add_op("customer", "c-1", "UPDATE");
    add_op("product", "p-1", "UPDATE");
  }
  session().commit();
  // The trigger aborts each delete of a product row, whereas customer rows could still go.
  session().execute(
      "CREATE TRIGGER keep_products BEFORE DELETE ON operation_log WHEN OLD.table_name = 'product' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  session().commit();
  EXPECT_EQ(models::cleanup_duplicate_operation_logs(session()), 0);
  // All four rows remain. The customer duplicate is back as well, whichever group was handled
  // first, so the clean-up succeeds or fails as a whole and reports 0.
  EXPECT_EQ(outbox_count(), 4);
}

// ---- Purge of old tombstones ---------------------------------------------------------------------

class Purge : public Bookkeeping {
 protected:
  void SetUp() override {
    Bookkeeping::SetUp();
    add_tenant_rows();
    // Empties the outbox after the tenant rows are in place, so later counts cover only what the
    // test adds.
    session().execute("DELETE FROM operation_log");
    session().commit();
  }
  // A product row as the pull leaves it: written with the sync flag, so its times are its own.
  std::string tombstone(const std::string& sku, bool deleted, std::chrono::seconds age, bool synced) {
    session().info()[models::kIsSyncOperation] = true;
    auto p = add_product(sku);
    p->deleted = deleted;
    p->last_updated = models::utcnow() - age;
    if (synced) p->last_synced = models::utcnow();
    session().commit();
    // The flag would otherwise stay on for the rest of the test and silence its ordinary writes
    // too.
    session().info().erase(models::kIsSyncOperation);
    return p->uuid;
  }
  // Reads the uuid column of the row with that uuid; a null answer means the row is gone.
  bool exists(const std::string& uuid) { return !stored("product", "uuid", uuid).is_null(); }
};

TEST_F(Purge, RemovesOnlyOldSynchronisedTombstonesWithoutAPendingDelete) {
  const auto month = std::chrono::seconds(std::chrono::days(30));
  // One minute past the limit, and the next one a minute short of it. The margin keeps the test's
  // own running time from tipping either over.
  const auto old = tombstone("OLD", true, month + 60s, true);
  const auto recent = tombstone("RECENT", true, month - 60s, true);
  const auto never_synced = tombstone("UNSYNCED", true, month + 60s, false);
  const auto live = tombstone("LIVE", false, month + 60s, true);
  const auto waiting = tombstone("WAITING", true, month + 60s, true);
  const auto dead = tombstone("DEAD", true, month + 60s, true);
  // The other tills have not heard of this deletion yet, so the tombstone has to stay until the
  // row is sent.
  add_op("product", waiting, "DELETE");
  // A dead letter does not hold its record back, unlike the pending row above.
  add_op("whatever", dead, "DELETE", "DEAD_LETTER");
  auto sent_old = add_op("product", "gone-1", "DELETE", "SENT");
  sent_old->timestamp = models::utcnow() - month - 60s;
  // Old and sent, but not a DELETE, so it stays. The next row is a sent DELETE that is too recent.
  add_op("product", "gone-2", "UPDATE", "SENT")->timestamp = models::utcnow() - month - 60s;
  add_op("product", "gone-3", "DELETE", "SENT");
  session().commit();

  LogCapture log("app");
  // The products "OLD" and "DEAD" and the old sent DELETE row.
  EXPECT_EQ(models::cleanup_old_deleted_records(session()), 3) << "two records and one outbox row";
  EXPECT_FALSE(exists(old));
  EXPECT_FALSE(exists(dead));
  for (const auto& kept : {recent, never_synced, live, waiting}) EXPECT_TRUE(exists(kept)) << kept;
  EXPECT_EQ(session().query<models::OperationLog>().where("uuid = :u", {{"u", sent_old->uuid}}).count(), 0);
  // Five rows were added and one was purged. Had the two product deletions been queued, there
  // would be six.
  EXPECT_EQ(outbox_count(), 4) << "the purge's own deletions queue nothing";
  EXPECT_FALSE(models::sync_silenced(session())) << "the flag ends with the purge";
  std::vector<std::string> texts;
  for (const auto& line : log.lines()) texts.push_back(line.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Permanently deleted 2 synced records from product",
                                             "Cleaned up 1 old delete operation logs"}));

  const auto just_now = tombstone("ZERO", true, 1s, true);
  // The tombstones "ZERO" and "RECENT" and the sent row for gone-2's neighbour gone-3. "WAITING"
  // stays even now, because its pending DELETE protects it at any age.
  EXPECT_EQ(models::cleanup_old_deleted_records(session(), 0), 3)
      << "threshold 0: the cut-off is now (two tombstones and the newer sent DELETE row)";
  EXPECT_FALSE(exists(just_now));
  EXPECT_FALSE(exists(recent));
  EXPECT_TRUE(exists(waiting));
}

TEST_F(Purge, GoesChildrenFirstAndKeepsTombstonesThatLiveRowsReferTo) {
  const auto old = std::chrono::seconds(std::chrono::days(40));
  const auto parent = tombstone("PARENT", true, old, true);
  // A live unit that refers to the old tombstone. Deleting the product first would leave the unit
  // pointing at nothing.
  auto unit = std::make_shared<models::BulkPrice>();
  unit->product_uuid = parent;
  unit->unit_name = "Bag";
  unit->quantity_per_unit = 12;
  unit->selling_price = 150;
  unit->cost_price = 100;
  session().info()[models::kIsSyncOperation] = true;
  session().add(unit);
  session().commit();
  session().info().erase(models::kIsSyncOperation);

  {
    LogCapture log("app");
    EXPECT_EQ(models::cleanup_old_deleted_records(session()), 0) << "a live bulk unit still refers to it";
    // Keeping the parent is a normal outcome and must not be logged as an error.
    for (const auto& line : log.lines()) EXPECT_LT(line.level, spdlog::level::err) << line.text;
  }
  EXPECT_TRUE(exists(parent));
  EXPECT_FALSE(stored("bulk_price", "uuid", unit->uuid).is_null());

  // Once the child is an old tombstone too, one run removes both, the child first.
  session().info()[models::kIsSyncOperation] = true;
  unit->deleted = true;
  // The unit now meets the same conditions as its product: deleted, old enough and synchronised.
  unit->last_updated = models::utcnow() - old;
  unit->last_synced = models::utcnow();
  session().commit();
  session().info().erase(models::kIsSyncOperation);
  // Both go in one run, which works only if the unit is gone before its product is judged.
  EXPECT_EQ(models::cleanup_old_deleted_records(session()), 2);
  EXPECT_FALSE(exists(parent));
  EXPECT_TRUE(stored("bulk_price", "uuid", unit->uuid).is_null());
}

// Each tombstone is judged on its own rows: of two old ones in the same table, the one a live row still
// names stays and the other goes.
TEST_F(Purge, KeepsOnlyTheTombstonesThatLiveRowsStillName) {
  const auto old = std::chrono::seconds(std::chrono::days(40));
  const auto named = tombstone("NAMED", true, old, true);
  const auto free = tombstone("FREE", true, old, true);
  const auto named_by_tombstone = tombstone("NAMED-BY-OLD", true, old, true);
  session().info()[models::kIsSyncOperation] = true;
  // The two units differ in the deleted flag alone; age and sync time are equal. So it is this
  // flag that decides whether a product is still held.
  for (const auto& [product, deleted] : {std::pair{named, false}, std::pair{named_by_tombstone, true}}) {
    auto unit = std::make_shared<models::BulkPrice>();
    unit->product_uuid = product;
    unit->unit_name = "Bag";
    unit->quantity_per_unit = 12;
    unit->selling_price = 150;
    unit->cost_price = 100;
    unit->deleted = deleted;
    unit->last_updated = models::utcnow() - old;
    unit->last_synced = models::utcnow();
    session().add(unit);
  }
  session().commit();
  session().info().erase(models::kIsSyncOperation);

  // "FREE", "NAMED-BY-OLD" and the deleted unit that named it. "NAMED" stays because of its live
  // unit.
  EXPECT_EQ(models::cleanup_old_deleted_records(session()), 3) << "two products and the old unit";
  EXPECT_TRUE(exists(named));
  EXPECT_FALSE(exists(free));
  EXPECT_FALSE(exists(named_by_tombstone));
  // The remaining unit is the live one.
  EXPECT_EQ(session().execute("SELECT COUNT(*) FROM bulk_price").at(0)[0].as_integer(), 1);
}

TEST_F(Purge, OnlyThePurgesOwnSessionIsSilenced) {
  // Gives the purge something to delete, so that it flushes and the hook below is reached.
  tombstone("OLD", true, std::chrono::days(40), true);
  // A second till database written by another session while the purge runs.
  TempDir other_dir;
  // Declared after the directory, so it is destroyed first and the connection closes before the
  // directory goes.
  auto other = std::make_unique<orm::Session>(config::create_encrypted_connection(other_dir / "pos.db"),
                                              models::make_events());
  models::create_all(*other);
  other->commit();

  auto store = std::make_shared<models::Store>();
  store->uuid = kStore;
  store->name = "Corner Shop";
  other->add(store);
  other->commit();

  bool checked = false;
  // The hook needs the session that open_session has yet to return, so it goes through this
  // pointer, which is filled in before the purge starts.
  orm::Session* purging = nullptr;
  auto purge_session = open_session([&](std::string_view handler, const orm::Record*) {
    // Acts on the first flush only; later flushes of the same purge would otherwise add more
    // customers.
    if (handler != "enhanced_before_flush_handler" || checked) return;
    checked = true;
    // Proves that the flag is really on at this moment. Without it the checks on the other session
    // would say nothing.
    EXPECT_TRUE(models::sync_silenced(*purging));
    auto c = std::make_shared<models::Customer>();
    c->name = "Walk-in";
    c->phone = "0809";
    other->add(c);
    other->commit();  // a checkout of another session during the purge
    // The customer's insert is queued although a purge is under way elsewhere. A flag shared by
    // the whole process would give 0 here.
    EXPECT_EQ(other->execute("SELECT COUNT(*) FROM operation_log WHERE record_uuid = :u", {{"u", c->uuid}})
                  .at(0)
                  .at(0)
                  .as_integer(),
              1);
    EXPECT_EQ(c->vector_clock.json(), (nlohmann::json{{kDevice, 1}})) << "stamped as usual";
  });
  purging = purge_session.get();
  EXPECT_EQ(models::cleanup_old_deleted_records(*purge_session), 1);
  // Guards against a hook that was never called, in which case the checks inside it would not have
  // run.
  EXPECT_TRUE(checked);
  EXPECT_FALSE(models::sync_silenced(*purge_session));
}

}  // namespace
}  // namespace kov::testing
