// The sync manager against the cloud stand-in holding the real tables: a till's cycle pushes what it
// changed and pulls, the store's first cycle leaves the reconcile marker, the status report describes
// it, and the clock gate blocks while the cloud's clock is moved away and lets the next cycle through
// once it agrees again. These tests move the stand-in's shared clock (RESOURCE_LOCK cloud_schema_clock).
#include <gtest/gtest.h>

#include "cloud/support.h"
#include "models/model_test_support.h"
#include "platform/http/client.h"
#include "sync/engine/manager.h"
#include "sync/pos_lock.h"

namespace kov::sync::engine::testing {
namespace {

namespace cloud = kov::cloud::testing;

class ManagerStandIn : public kov::testing::ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    store = cloud::new_store();
    branch = cloud::new_uuid();
    settings().set("STORE_UUID", store);
    settings().set("BRANCH_UUID", branch);
    app.settings().update({{"STORE_UUID", store},
                           {"BRANCH_UUID", branch},
                           {"DEVICE_UUID", kov::testing::kDevice},
                           {"DEVICE_KEY", cloud::device_key_of(store)}});
    add_tenant_rows(store, branch);
    const std::string path = db_path();
    SyncManagerOptions o;
    o.database = std::make_shared<orm::Database>([path] { return config::create_encrypted_connection(path); },
                                                 models::make_events());
    services::SupabaseClientOptions c;
    c.settings = &app.settings();
    c.logger = std::make_shared<spdlog::logger>("manager-standin-client");
    client =
        std::make_shared<services::SupabaseClient>(cloud::cloud_env().url, cloud::cloud_env().anon_key, c);
    manager = std::make_unique<SyncManager>(app, client, std::move(o));
  }
  void TearDown() override {
    manager.reset();
    ModelTest::TearDown();
  }

  std::vector<std::shared_ptr<models::SyncLog>> rows() {
    auto s = open_session();
    return s->query<models::SyncLog>().order_by("start_time ASC").all();
  }

  std::string store, branch;
  web::App app;
  std::shared_ptr<services::SupabaseClient> client;
  std::unique_ptr<SyncManager> manager;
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

}  // namespace
}  // namespace kov::sync::engine::testing
