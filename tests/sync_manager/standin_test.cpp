// The sync manager against the cloud stand-in holding the real tables: a till's cycle pushes what it
// changed and pulls, the store's first cycle leaves the reconcile marker, the status report describes
// it, and the clock gate blocks while the cloud's clock is moved away and lets the next cycle through
// once it agrees again. These tests move the stand-in's shared clock (RESOURCE_LOCK cloud_schema_clock).
#include <gtest/gtest.h>

#include "cloud/support.h"
#include "platform/http/client.h"
#include "sync/pos_lock.h"
#include "support/log_capture.h"
#include "sync_manager/standin_fixture.h"

namespace kov::sync::engine::testing {
namespace {

namespace cloud = kov::cloud::testing;

class ManagerStandIn : public StandInTill {
 protected:
  void SetUp() override {
    StandInTill::SetUp();
    make_manager();
  }

  std::vector<std::shared_ptr<models::SyncLog>> rows() {
    auto s = open_session();
    return s->query<models::SyncLog>().order_by("start_time ASC").all();
  }

  std::int64_t count(const std::string& sql) {
    return open_session()->execute(sql, {{"s", store}}).at(0)[0].as_integer();
  }
  std::size_t bulk_requests() {
    const cloud::json requests =
        cloud::control_get("/requests" + cloud::query({{"x-store-uuid", store}})).data()["requests"];
    std::size_t n = 0;
    for (const auto& r : requests) n += r["path"] == "/rest/v1/rpc/sync_bulk_upsert";
    return n;
  }
  std::shared_ptr<models::Category> add_category(const std::string& name) {
    auto category = std::make_shared<models::Category>();
    category->name = name;
    session().add(category);
    session().commit();
    return category;
  }
  bool in_cloud(const std::string& table, const std::string& uuid) {
    return !cloud::Caller::anon(store).get(table + cloud::query({{"uuid", "eq." + uuid}})).data().empty();
  }
};

TEST_F(ManagerStandIn, ACyclePushesTheTillsChangesPullsAndLeavesTheMarker) {
  auto category = std::make_shared<models::Category>();
  category->name = "Beverages";
  session().add(category);
  session().commit();

  ASSERT_TRUE(manager->sync(true)) << manager->state().last_error.value_or("");
  auto log = rows();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]->status, "success");
  EXPECT_EQ(log[0]->sync_type, "reconcile");
  EXPECT_GE(log[0]->records_pushed.value_or(0), 3) << "store, branch and category";
  auto in_cloud =
      cloud::Caller::anon(store).get("category" + cloud::query({{"uuid", "eq." + category->uuid}})).data();
  ASSERT_EQ(in_cloud.size(), 1u) << in_cloud.dump();
  EXPECT_EQ(in_cloud[0]["name"], "Beverages");
  EXPECT_EQ(session().execute("SELECT COUNT(*) FROM operation_log").at(0)[0].as_integer(), 0);

  const auto status = manager->get_status();
  EXPECT_EQ(status["status"], "ready");
  EXPECT_EQ(status["is_online"], true);
  EXPECT_EQ(status["is_idle"], true);
  EXPECT_EQ(status["clock_status"], "verified");
  EXPECT_EQ(status["status_label"], "Up to date");
  EXPECT_EQ(status["last_attempt_sync_type"], "reconcile");
  EXPECT_FALSE(status["last_synced"].is_null());
  EXPECT_EQ(status["last_sync_hours_ago"], 0.0);

  ASSERT_TRUE(manager->sync());
  EXPECT_EQ(rows().at(1)->sync_type, "scheduled") << "the marker ends the owed re-pull";
}

TEST_F(ManagerStandIn, ATillWriteInProgressHoldsTheTickOffUntilItEnds) {
  ASSERT_TRUE(manager->sync()) << manager->state().last_error.value_or("");
  auto category = std::make_shared<models::Category>();
  category->name = "Snacks";
  session().add(category);
  session().commit();
  {
    PosWriteScope checkout;  // a checkout is writing
    EXPECT_TRUE(manager->sync());
    const auto row = rows().back();
    EXPECT_EQ(row->status, "partial");
    EXPECT_EQ(row->records_pushed, 0);
    EXPECT_EQ(row->error_message, "1 operations remain queued");
    EXPECT_EQ(manager->state().last_cycle->value("skipped", ""), "pos_active");
  }
  EXPECT_TRUE(cloud::Caller::anon(store)
                  .get("category" + cloud::query({{"uuid", "eq." + category->uuid}}))
                  .data()
                  .empty());
  EXPECT_TRUE(manager->sync());
  EXPECT_EQ(rows().back()->status, "success");
  EXPECT_EQ(rows().back()->records_pushed, 1);
  EXPECT_EQ(cloud::Caller::anon(store)
                .get("category" + cloud::query({{"uuid", "eq." + category->uuid}}))
                .data()
                .size(),
            1u);
}

TEST_F(ManagerStandIn, TheClockGateBlocksWhileTheCloudsClockIsOffAndReleasesWhenItAgrees) {
  ASSERT_TRUE(manager->sync()) << manager->state().last_error.value_or("");
  {
    // The cloud ahead of the till: the till's clock is ten minutes behind.
    cloud::ClockOffset ahead(600);
    EXPECT_FALSE(manager->sync(true));
    const auto status = manager->get_status();
    EXPECT_EQ(status["clock_status"], "blocked");
    EXPECT_EQ(status["clock_message"], CLOCK_REMEDIATION_MESSAGE);
    EXPECT_EQ(status["status_label"], "Clock correction required");
    EXPECT_EQ(status["last_attempt_status"], "clock_blocked");
    EXPECT_NEAR(status["clock_offset_seconds"].get<double>(), -600.0, 30.0);
    EXPECT_EQ(rows().back()->status, "clock_blocked");
  }
  ASSERT_TRUE(manager->sync(true));
  const auto status = manager->get_status();
  EXPECT_EQ(status["clock_status"], "verified");
  EXPECT_EQ(status["clock_message"], nullptr);
  EXPECT_EQ(status["last_attempt_status"], "success");
  EXPECT_EQ(rows().back()->status, "success");
}

// The stand-in answers 5xx to every request of the store for a stretch as long as six ticks (two
// minutes at the default interval): every cycle fails and says why, no row is charged or becomes a
// dead letter, and the first cycle after the cloud answers again pushes them all.
TEST_F(ManagerStandIn, AnOutageOf5xxChargesNothingAndTheRowsGoOnceTheCloudAnswers) {
  ASSERT_TRUE(manager->sync()) << manager->state().last_error.value_or("");
  std::vector<std::string> queued;
  for (const char* name : {"Tea", "Rice", "Soap"}) queued.push_back(add_category(name)->uuid);
  ASSERT_EQ(cloud::control_post("/faults", {{"rate", 1.0},
                                            {"kinds", {"status"}},
                                            {"statuses", {500, 502, 503}},
                                            {"seed", 7},
                                            {"match_headers", {{"x-store-uuid", store}}}})
                .status,
            200);
  for (int tick = 0; tick < 6; ++tick) {
    SCOPED_TRACE(tick);
    EXPECT_FALSE(manager->sync());
    const auto row = rows().back();
    EXPECT_EQ(row->status, "failed");
    EXPECT_NE(row->error_message.value_or("").find("The cloud has a fault of its own"), std::string::npos)
        << row->error_message.value_or("");
    EXPECT_EQ(row->error_message.value_or("").find("Server error"), std::string::npos)
        << "the cloud's answer goes to the log, not the page";
  }
  const cloud::json faults = cloud::control_delete("/faults").data();
  EXPECT_GT(faults["injected"]["status"].get<int>(), 6 * 3) << faults.dump();
  EXPECT_EQ(manager->get_status()["status_label"], "Sync failing");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_log WHERE status = 'DEAD_LETTER'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_log WHERE retry_count > 0 OR next_retry_at IS NOT NULL"),
            0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_log WHERE status = 'PENDING' AND store_uuid = :s"), 3);

  ASSERT_TRUE(manager->sync()) << manager->state().last_error.value_or("");
  EXPECT_EQ(rows().back()->status, "success");
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_log"), 0);
  for (const std::string& uuid : queued) EXPECT_TRUE(in_cloud("category", uuid)) << uuid;
  EXPECT_EQ(manager->get_status()["status_label"], "Up to date");
}

// A push whose requests get no answer sends its three attempts and stops the cycle; the cycle row
// names one count of attempts, and nothing is charged.
TEST_F(ManagerStandIn, APushThatGetsNoAnswerIsThreeRequestsAndNamesOneCount) {
  ASSERT_TRUE(manager->sync()) << manager->state().last_error.value_or("");
  add_category("Tea");
  cloud::control_delete("/requests" + cloud::query({{"x-store-uuid", store}}));
  ASSERT_EQ(cloud::control_post("/faults", {{"rate", 1.0},
                                            {"kinds", {"drop_before"}},
                                            {"path_prefix", "/rest/v1/rpc/sync_bulk_upsert"},
                                            {"match_headers", {{"x-store-uuid", store}}}})
                .status,
            200);
  kov::testing::LogCapture log("sync.engine.manager");
  EXPECT_FALSE(manager->sync());
  cloud::control_delete("/faults");
  // The three attempts of the first table's batch. libcurl itself sends a request once more on a new
  // connection when the kept-alive one it reused turns out closed before any answer, which the first
  // attempt meets here.
  EXPECT_GE(bulk_requests(), 3u);
  EXPECT_LE(bulk_requests(), 4u);
  // The cycle row says what it means for the shop; the log keeps the client's account, with one count.
  const std::string said = rows().back()->error_message.value_or("");
  EXPECT_NE(said.find("The cloud cannot be reached"), std::string::npos) << said;
  EXPECT_EQ(manager->get_status()["status_label"], "Offline");
  std::string error;
  for (const auto& line : log.lines())
    if (line.text.find("Manual sync failed") != std::string::npos) error = line.text;
  EXPECT_NE(error.find("Request failed after 3 attempts: "), std::string::npos) << error;
  EXPECT_EQ(error.find("attempts", error.find("attempts") + 1), std::string::npos) << "one count: " << error;
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_log WHERE retry_count > 0"), 0);
}

// A row the cloud refuses waits out its back-off; while it waits it does not hold the pull off, so
// the till still learns what other tills changed, and the cycle says the row is still queued.
TEST_F(ManagerStandIn, ARefusedRowThatWaitsDoesNotHoldThePullOff) {
  ASSERT_TRUE(manager->sync()) << manager->state().last_error.value_or("");
  auto refused = add_category("Foreign");
  // Another store for the record to name: its own rows stay out of the outbox.
  const std::string other = cloud::new_uuid(), other_branch = cloud::new_uuid();
  add_tenant_rows(other, other_branch);
  session().execute("DELETE FROM operation_log WHERE record_uuid IN (:a, :b)",
                    {{"a", other}, {"b", other_branch}});
  session().execute("UPDATE store SET last_synced = last_updated WHERE uuid = :a", {{"a", other}});
  session().execute("UPDATE category SET store_uuid = :other WHERE uuid = :u",
                    {{"other", other}, {"u", refused->uuid}});
  session().commit();

  for (int cycle = 1; cycle <= 2; ++cycle) {
    SCOPED_TRACE(cycle);
    // Another till of the store adds a category.
    const cloud::json theirs = cloud::tenant_row(store, {{"name", "From till B " + std::to_string(cycle)}},
                                                 cloud::iso_from_now(std::chrono::seconds(0)));
    cloud::bulk_upsert(cloud::Caller::anon(store), {{"category", cloud::json::array({theirs})}});

    ASSERT_TRUE(manager->sync()) << manager->state().last_error.value_or("");
    const auto row = rows().back();
    EXPECT_EQ(row->status, "partial");
    EXPECT_EQ(row->error_message, "1 operations remain queued");
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_log WHERE status = 'PENDING' AND retry_count = 1 AND "
                    "next_retry_at IS NOT NULL AND store_uuid = :s"),
              1)
        << "charged once, then waiting";
    EXPECT_EQ(open_session()
                  ->execute("SELECT COUNT(*) FROM category WHERE uuid = :u",
                            {{"u", theirs["uuid"].get<std::string>()}})
                  .at(0)[0]
                  .as_integer(),
              1)
        << "the other till's change was pulled";
  }
  const auto status = manager->get_status();
  EXPECT_EQ(status["status_label"], "1 pending");
  EXPECT_EQ(status["pending_operations"], 1);
}

}  // namespace
}  // namespace kov::sync::engine::testing
