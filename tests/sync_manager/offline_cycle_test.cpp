// A cycle whose cloud gives no answer (refused connections, or a cloud that accepts and never replies)
// ends after a bounded number of requests and keeps the whole outbox queued for the next cycle.
#include <gtest/gtest.h>

#include <map>

#include "sync_manager/support.h"

namespace kov::sync::engine::testing {
namespace {

// Fails the requests `fails` picks like a cloud that cannot be reached and answers the others as the
// scripted server clock does; counts what it was asked, by path.
class SilentCloud : public http::Sender {
 public:
  SilentCloud(sys::TestClock& clock, http::Failure failure) : clock_(clock), failure_(failure) {}

  http::Response send(const http::Request& request) override {
    const std::string path = request.url.substr(0, request.url.find('?'));
    ++requests[path.substr(path.find("/rest/v1/") + 9)];
    if (!fails || fails(path)) throw http::Error(failure_, "no answer");
    http::Response r;
    r.status = 200;
    r.body = path.find("rpc/sync_server_time") != std::string::npos
                 ? nlohmann::json{{"server_time",
                                   models::log_iso_text(
                                       std::chrono::floor<std::chrono::microseconds>(clock_.now()))}}
                       .dump()
                 : "[]";
    return r;
  }
  int asked(const std::string& endpoint) const {
    auto it = requests.find(endpoint);
    return it == requests.end() ? 0 : it->second;
  }
  int asked_in_all() const {
    int n = 0;
    for (const auto& [_, count] : requests) n += count;
    return n;
  }

  std::function<bool(const std::string& path)> fails;  // empty: every request
  std::map<std::string, int> requests;

 private:
  sys::TestClock& clock_;
  http::Failure failure_;
};

class OfflineCycle : public ManagerTest {
 protected:
  // A manager running the real tick over a client whose every request goes to `cloud`.
  std::unique_ptr<SyncManager> manager_over(const std::shared_ptr<SilentCloud>& cloud) {
    cloud_client::SupabaseClientOptions o;
    o.settings = &app.settings();
    o.transport = cloud;
    o.clock = &clock;
    o.logger = log;
    auto silent_client = std::make_shared<cloud_client::SupabaseClient>("http://127.0.0.1:9", "anon-key", o);
    SyncManagerOptions options = this->options();
    options.tick = {};
    return std::make_unique<SyncManager>(app, silent_client, options);
  }
  // Read afresh: the cycle wrote through its own connection.
  std::int64_t count(const std::string& sql) {
    return till.open_session()->execute(sql).at(0)[0].as_integer();
  }
  std::int64_t outbox(const std::string& condition) {
    return count("SELECT COUNT(*) FROM operation_log WHERE " + condition);
  }
};

TEST_F(OfflineCycle, ACloudThatGivesNoAnswerEndsTheCycleAndKeepsTheOutbox) {
  struct Case {
    const char* name;
    http::Failure failure;
    int probes;  // a refused connection is tried again, a probe that timed out is not
  };
  for (const Case& c :
       {Case{"refused", http::Failure::ConnectFailed, 2}, Case{"never replies", http::Failure::Timeout, 1}}) {
    SCOPED_TRACE(c.name);
    auto cloud = std::make_shared<SilentCloud>(clock, c.failure);
    auto manager = manager_over(cloud);
    const std::int64_t queued = manager->force_upsert_all();
    ASSERT_GT(queued, 1) << "the store and its branch are queued";

    EXPECT_FALSE(manager->sync(true, true));
    const auto s = manager->state();
    EXPECT_EQ(s.last_attempt_status, models::AttemptStatus::failed);
    EXPECT_EQ(s.is_online, false);
    EXPECT_EQ(s.clock_status, models::ClockStatus::unavailable);
    // The clock probe found the cloud silent; nothing else was asked of it.
    EXPECT_EQ(cloud->asked("rpc/sync_bulk_upsert"), 0);
    EXPECT_EQ(cloud->asked_in_all(), cloud->asked("rpc/sync_server_time"));
    EXPECT_EQ(cloud->asked_in_all(), c.probes);
    EXPECT_EQ(outbox("status = 'PENDING' AND retry_count = 0"), queued) << "every row queued, uncharged";
    const auto rows = cycle_rows();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back()->status, "failed");

    auto session = till.open_session();
    session->execute("DELETE FROM operation_log");
    session->execute("DELETE FROM sync_log");
    session->commit();
  }
}

TEST_F(OfflineCycle, APushThatGetsNoAnswerStopsThePushAndThePull) {
  auto cloud = std::make_shared<SilentCloud>(clock, http::Failure::ConnectFailed);
  // The clock answers; the cloud goes silent before the push.
  cloud->fails = [](const std::string& path) {
    return path.find("rpc/sync_server_time") == std::string::npos;
  };
  auto manager = manager_over(cloud);
  const std::int64_t queued = manager->force_upsert_all();
  ASSERT_GT(queued, 1);
  ASSERT_GT(count("SELECT COUNT(DISTINCT table_name) FROM operation_log"), 1)
      << "rows of more than one table are queued";

  EXPECT_FALSE(manager->sync(true, true));
  EXPECT_EQ(manager->state().last_attempt_status, models::AttemptStatus::failed);
  // One bulk upsert of the first table, its three attempts each sent once, and no other request at all.
  EXPECT_EQ(cloud->asked("rpc/sync_bulk_upsert"), 3);
  EXPECT_EQ(cloud->asked_in_all(), cloud->asked("rpc/sync_server_time") + 3) << "no pull was tried";
  // A push that got no answer is the cloud's failure, not the data's: no row is charged (they used to
  // be, so that an outage long enough turned a till's sales into dead letters).
  EXPECT_EQ(outbox("status = 'PENDING' AND retry_count = 0 AND next_retry_at IS NULL"), queued)
      << "nothing lost, charged or dead-lettered";
  // The page says what it means for the shop; the client's account of the attempts goes to the log.
  EXPECT_NE(manager->state().last_error.value_or("").find("The cloud cannot be reached"), std::string::npos)
      << manager->state().last_error.value_or("");
  EXPECT_EQ(manager->get_status()["status_label"], "Offline") << "no cloud at all, not a failing one";
}

}  // namespace
}  // namespace kov::sync::engine::testing
