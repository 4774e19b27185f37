// A cloud that answers its clock but refuses every push, with 503 (failing) or 429 (asking to wait): "Sync
// now" answers that the sync failed and why, the status says the last attempt failed with that reason,
// the changes stay queued as they were (no try counted, never given up), and the first sync once the
// cloud takes pushes again sends them. The stand-in refuses for real, by its status faults on this
// store's pushes; the client waits out its attempts on a test clock.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "models/catalogue.h"
#include "platform/sys/testing.h"
#include "sync/engine/queue.h"
#include "sync_manager/known_till.h"

namespace kov::auth_testing {
namespace {

constexpr const char* kPushPath = "/rest/v1/rpc/sync_bulk_upsert";

class RefusedPush : public KnownTill {
 protected:
  // The waits between a request's attempts take no real time.
  void SetUp() override { enrol("Refused Shop", &client_clock_); }
  void TearDown() override {
    cloud::control_delete("/faults" + cloud::query({{"name", store_}}));
    wait_until_idle();
  }

  // Every push of this store answered with `status`, before it runs.
  void refuse_pushes(int status) {
    ASSERT_EQ(cloud::control_post("/faults", {{"name", store_},
                                              {"rate", 1.0},
                                              {"kinds", {"status"}},
                                              {"statuses", {status}},
                                              {"path_prefix", kPushPath},
                                              {"match_headers", {{"x-store-uuid", store_}}}})
                  .status,
              200);
  }

  std::string add_category(const std::string& name) {
    auto category = std::make_shared<models::Category>();
    category->name = name;
    orm::Session s = db();
    s.add(category);
    s.commit();
    return category->uuid;
  }

  struct Queued {
    std::string status;
    int retry_count = 0;
    bool waits = false;  // next_retry_at set
  };
  std::map<std::string, Queued> outbox() {
    orm::Session s = db();
    std::map<std::string, Queued> rows;
    for (const auto& r : s.execute("SELECT uuid, status, retry_count, next_retry_at FROM operation_log"))
      rows[r[0].as_text()] = {r[1].as_text(), static_cast<int>(r[2].as_integer()), !r[3].is_null()};
    return rows;
  }

  bool in_cloud(const std::string& table, const std::string& uuid) {
    return !cloud::Caller::service().get(table + cloud::query({{"uuid", "eq." + uuid}})).data().empty();
  }

  Json sync_status() {
    web::RequestOptions o;
    o.headers.set("Accept", "application/json");
    return client().get("/sync/status", o).json()["status"];
  }

  sys::TestClock client_clock_{std::chrono::system_clock::now()};
};

struct RefusalCase {
  const char* name;
  int status;
  const char* reason;  // how the answer's reason and the status's last error begin
};

class EveryPushRefused : public RefusedPush, public ::testing::WithParamInterface<RefusalCase> {};

const RefusalCase kRefusals[] = {
    {"rate_limited", 429, "The cloud is busy and did not answer in time"},
    {"server_failing", 503, "The cloud has a fault of its own"},
};

TEST_P(EveryPushRefused, SyncNowFailsWithTheReasonAndTheChangesWaitUncountedUntilTheCloudTakesThem) {
  const RefusalCase& c = GetParam();
  ASSERT_EQ(sign_in(keeper_, "till-pass").location(), "/pos/");
  wait_until_idle();
  ASSERT_EQ(manager_->state().last_attempt_status, models::AttemptStatus::success)
      << manager_->state().last_error.value_or("");
  // Changes of two tables, so that the round has more than one push to be refused.
  const std::string tea = add_category("Tea");
  {
    orm::Session s = db();
    s.execute("UPDATE branch SET last_synced = NULL");
    s.commit();
    sync::engine::enqueue_unsynced(s, store_, device_, branch_);
  }
  const std::map<std::string, Queued> before = outbox();
  ASSERT_GE(before.size(), 2u);
  refuse_pushes(c.status);

  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const web::TestResponse r = sync_now();
    EXPECT_EQ(r.status, 500) << r.body;
    const Json body = r.json();
    EXPECT_EQ(body["success"], false) << r.body;
    EXPECT_EQ(body["error"], "Sync failed") << r.body;
    const std::string reason = body.value("reason", std::string());
    EXPECT_EQ(reason.find(c.reason), 0u) << r.body;
    EXPECT_EQ(reason.find("Server error"), std::string::npos) << "the cloud's answer goes to the log only";

    const Json status = sync_status();
    EXPECT_EQ(status["last_attempt_status"], "failed") << status.dump();
    EXPECT_EQ(status["last_error"], reason) << status.dump();
    EXPECT_EQ(status["consecutive_failures"], attempt + 1) << status.dump();
    EXPECT_EQ(status["status_label"], "Sync failing") << status.dump();

    // The rows as they were: pending, no try counted, no back-off, none given up.
    const std::map<std::string, Queued> now = outbox();
    ASSERT_EQ(now.size(), before.size());
    for (const auto& [uuid, row] : now) {
      SCOPED_TRACE(uuid);
      EXPECT_EQ(row.status, "PENDING");
      EXPECT_EQ(row.retry_count, before.at(uuid).retry_count);
      EXPECT_FALSE(row.waits);
    }
    EXPECT_FALSE(in_cloud("category", tea));
  }
  const cloud::json faults = cloud::control_delete("/faults" + cloud::query({{"name", store_}})).data();
  EXPECT_GT(faults["injected"]["status"].get<int>(), 0) << faults.dump();

  const web::TestResponse r = sync_now();
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["message"], "Bidirectional sync triggered successfully") << r.body;
  EXPECT_TRUE(outbox().empty());
  EXPECT_TRUE(in_cloud("category", tea));
  const Json status = sync_status();
  EXPECT_EQ(status["last_attempt_status"], "success") << status.dump();
  EXPECT_EQ(status["last_error"], nullptr) << status.dump();
}

INSTANTIATE_TEST_SUITE_P(RefusedPush, EveryPushRefused, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kov::auth_testing
