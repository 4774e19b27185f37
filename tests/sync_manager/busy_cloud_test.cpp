// A till whose cloud is slow (up, but late to answer) is told the truth in time: "Sync now" answers
// within its own wait and says whether the cycle completed, still runs in the background, or failed
// because the cloud is busy; sign-in goes on within its wait and the cycle it started finishes in the
// background; a manual sync that meets a running cycle waits for it only within its own wait. The
// stand-in is made slow for real by its delay faults on this store's requests.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "sync/engine/queue.h"
#include "sync_manager/known_till.h"

namespace kov::auth_testing {
namespace {

using Seconds = std::chrono::duration<double>;
constexpr const char* kPushPath = "/rest/v1/rpc/sync_bulk_upsert";

class BusyCloud : public KnownTill {
 protected:
  void SetUp() override {
    enrol("Busy Shop");
    orm::Session s = db();
    ASSERT_GT(sync::engine::enqueue_unsynced(s, store_, device_, branch_), 0);
  }
  void TearDown() override {
    slow_down(0);
    // A cycle left running in the background ends before the till goes.
    wait_until_idle();
  }

  // Every request of this store answered `delay_ms` late (only the pushes, with `push_only`); 0 stops it.
  void slow_down(int delay_ms, bool push_only = false) {
    if (delay_ms == 0) {
      cloud::control_delete("/faults" + cloud::query({{"name", store_}}));
      return;
    }
    cloud::json fault = {{"name", store_},
                         {"rate", 1.0},
                         {"kinds", {"delay"}},
                         {"delay_ms", delay_ms},
                         {"match_headers", {{"x-store-uuid", store_}}}};
    if (push_only) fault["path_prefix"] = kPushPath;
    ASSERT_EQ(cloud::control_post("/faults", fault).status, 200);
  }

  std::int64_t pending() {
    orm::Session s = db();
    return sync::engine::pending_count(s, store_);
  }
  std::string last_cycle_status() {
    orm::Session s = db();
    const orm::Rows rows =
        s.execute("SELECT status FROM sync_log ORDER BY start_time DESC, rowid DESC LIMIT 1");
    return rows.empty() ? "" : rows[0][0].as_text();
  }

  // Runs `call` and returns how long it took.
  template <class F>
  static double timed(F call) {
    const auto started = std::chrono::steady_clock::now();
    call();
    return Seconds(std::chrono::steady_clock::now() - started).count();
  }
};

struct SyncNowCase {
  const char* name;
  int delay_ms;
  bool push_only;
  double wait_seconds;  // SYNC_NOW_WAIT_SECONDS
  int http;
  const char* says;       // in the answer's message, or its error and reason
  double answers_within;  // seconds
  bool finishes_in_background;
};

class SyncNowOnABusyCloud : public BusyCloud, public ::testing::WithParamInterface<SyncNowCase> {};

const SyncNowCase kSyncNowCases[] = {
    // The pushes come back after 6 s: past the wait, the answer says the cycle goes on, and it does.
    {"slow_push_goes_on_in_the_background", 6000, true, 2, 202, "The sync is still running", 4.5, true},
    // Every request of the store late: the device check gives up after its 5 s and the cycle fails,
    // saying the cloud is busy, not that it cannot be reached.
    {"silent_cloud_is_busy", 8000, false, 15, 500,
     "Sync failed: The cloud is busy and did not answer in time", 9, false},
    // A healthy cloud within the wait: the cycle completes and the answer says so.
    {"healthy_cloud_completes", 0, false, 15, 200, "Bidirectional sync triggered successfully", 15, false},
};

TEST_P(SyncNowOnABusyCloud, AnswersWithinItsWaitAndSaysWhatHappened) {
  const SyncNowCase& c = GetParam();
  ASSERT_EQ(sign_in(keeper_, "till-pass").location(), "/pos/");
  wait_until_idle();
  // The sign-in's own cycle sent the outbox; queue it again so the next one has pushes to make.
  {
    orm::Session s = db();
    s.execute("UPDATE branch SET last_synced = NULL");
    s.commit();
    sync::engine::enqueue_unsynced(s, store_, device_, app().settings().get_string("BRANCH_UUID"));
  }
  ASSERT_GT(pending(), 0);
  app().settings().set("SYNC_NOW_WAIT_SECONDS", c.wait_seconds);
  slow_down(c.delay_ms, c.push_only);

  web::TestResponse r;
  const double took = timed([&] { r = sync_now(); });
  EXPECT_LT(took, c.answers_within) << r.body;
  EXPECT_EQ(r.status, c.http) << r.body;
  const Json body = r.json();
  const std::string said = body.value(
      "message", body.value("error", std::string()) +
                     (body.contains("reason") ? ": " + body["reason"].get<std::string>() : std::string()));
  EXPECT_NE(said.find(c.says), std::string::npos) << said;
  EXPECT_EQ(said.find("cannot be reached"), std::string::npos) << said;

  if (c.finishes_in_background) {
    EXPECT_EQ(body["running"], true);
    EXPECT_TRUE(manager_->state().is_syncing) << "the answer came while the cycle ran";
    wait_until_idle();
    EXPECT_EQ(manager_->state().last_attempt_status, models::AttemptStatus::success)
        << manager_->state().last_error.value_or("");
    EXPECT_EQ(pending(), 0) << "the background cycle sent what the request did not wait for";
  }
  if (c.http == 500) {
    EXPECT_EQ(manager_->state().last_error.value_or("").find("The cloud is busy"), 0u);
    EXPECT_GT(pending(), 0) << "the outbox is kept for the next cycle";
  }
}

INSTANTIATE_TEST_SUITE_P(BusyCloud, SyncNowOnABusyCloud, ::testing::ValuesIn(kSyncNowCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A background cycle holds the manager, its pushes answered 5 s late. "Sync now" waits for it only
// within its own wait: with room for it, it then runs a cycle of its own and completes; with too little,
// it answers "Sync busy" at its wait's end, saying the other cycle goes on.
TEST_F(BusyCloud, SyncNowMeetingARunningCycleWaitsOnlyWithinItsOwnWait) {
  ASSERT_EQ(sign_in(keeper_, "till-pass").location(), "/pos/");
  wait_until_idle();
  struct Case {
    double wait_seconds;
    int http;
    double answers_within;
  };
  for (const Case& c : {Case{1, 409, 2.5}, Case{20, 200, 15}}) {
    SCOPED_TRACE(c.wait_seconds);
    {
      orm::Session s = db();
      s.execute("UPDATE branch SET last_synced = NULL");
      s.commit();
      sync::engine::enqueue_unsynced(s, store_, device_, app().settings().get_string("BRANCH_UUID"));
    }
    slow_down(5000, true);
    auto background = std::async(std::launch::async, [this] { return manager_->sync(false, false); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!manager_->state().is_syncing && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(manager_->state().is_syncing);
    app().settings().set("SYNC_NOW_WAIT_SECONDS", c.wait_seconds);

    web::TestResponse r;
    const double took = timed([&] { r = sync_now(); });
    EXPECT_LT(took, c.answers_within);
    EXPECT_EQ(r.status, c.http) << r.body;
    if (c.http == 409) {
      EXPECT_EQ(r.json()["error"], "Sync busy");
      EXPECT_NE(r.json()["reason"].get<std::string>().find("goes on in the background"), std::string::npos);
    }
    EXPECT_TRUE(background.get()) << manager_->state().last_error.value_or("");
    wait_until_idle();
    slow_down(0);
  }
}

// Sign-in on a till whose pushes come back 4 s late goes on to the till after its wait, and the forced
// cycle it started finishes in the background; with every request late the sign-in ends as soon as the
// cycle gives up, and the status says the cloud is busy.
TEST_F(BusyCloud, SignInGoesOnWithinItsWaitAndTheCycleFinishesInTheBackground) {
  app().settings().set("SYNC_SIGN_IN_WAIT_SECONDS", 1);
  slow_down(4000, true);
  web::TestResponse r;
  const double took = timed([&] { r = sign_in(keeper_, "till-pass"); });
  EXPECT_EQ(r.location(), "/pos/");
  EXPECT_LT(took, 3);
  EXPECT_TRUE(manager_->state().is_syncing);
  wait_until_idle();
  EXPECT_EQ(manager_->state().last_attempt_status, models::AttemptStatus::success)
      << manager_->state().last_error.value_or("");
  EXPECT_EQ(last_cycle_status(), "success");
  EXPECT_EQ(pending(), 0);

  sign_out();
  // Every request of the store late: the default wait, and the sign-in still ends in seconds.
  app().settings().erase("SYNC_SIGN_IN_WAIT_SECONDS");
  slow_down(8000);
  {
    orm::Session s = db();
    s.execute("UPDATE branch SET last_synced = NULL");
    s.commit();
    sync::engine::enqueue_unsynced(s, store_, device_, app().settings().get_string("BRANCH_UUID"));
  }
  const double again = timed([&] { r = sign_in(keeper_, "till-pass"); });
  EXPECT_EQ(r.location(), "/pos/");
  EXPECT_LT(again, 9);
  EXPECT_EQ(manager_->state().last_attempt_status, models::AttemptStatus::failed);
  EXPECT_EQ(manager_->state().last_error.value_or("").find("The cloud is busy and did not answer in time"),
            0u)
      << manager_->state().last_error.value_or("");
  EXPECT_GT(pending(), 0);
}

}  // namespace
}  // namespace kov::auth_testing
