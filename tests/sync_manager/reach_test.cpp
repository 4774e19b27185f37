// A cycle that reached nothing is a failed cycle, and no cloud holds a cycle or a request without end:
// the till talks to the real stand-in, once with the stand-in scripted to answer every push with a
// proxy's HTML page, once through a loopback proxy that passes every request on except the pushes,
// whose answer it trickles back a byte at a time.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>

#include "cloud/support.h"
#include "routes/sync/blueprint.h"
#include "services/sync_admin/cycle.h"
#include "sync/engine/queue.h"
#include "sync_manager/standin_fixture.h"

namespace kov::sync::engine::testing {
namespace {

namespace cloud = kov::cloud::testing;
using Seconds = std::chrono::duration<double>;
constexpr const char* kPushPath = "/rest/v1/rpc/sync_bulk_upsert";

// A loopback proxy in front of the stand-in: every request is passed on as it is, except those whose
// path is `trickled`, answered 200 with a JSON body that comes a byte every 100 ms and never ends.
class TricklingProxy {
 public:
  explicit TricklingProxy(std::string trickled) : trickled_(std::move(trickled)) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(8); };
    server_.set_keep_alive_max_count(1);
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == trickled_) {
        ++trickled_requests;
        res.status = 200;
        // Not a type the proxy would compress: a compressor would hold the bytes back, and they must
        // reach the till one by one.
        res.set_chunked_content_provider("application/octet-stream", [this](size_t, httplib::DataSink& sink) {
          if (stop_) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (sink.write(" ", 1)) ++trickled_bytes;
          return !stop_;
        });
        return;
      }
      pass_on(req, res);
    };
    server_.Get(".*", handle);
    server_.Post(".*", handle);
    server_.Patch(".*", handle);
    server_.Delete(".*", handle);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ~TricklingProxy() {
    stop_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::atomic<int> trickled_requests{0};
  std::atomic<int> trickled_bytes{0};

 private:
  void pass_on(const httplib::Request& req, httplib::Response& res) {
    httplib::Client upstream(cloud::cloud_env().url);
    httplib::Headers headers;
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (lower == "host" || lower == "content-length" || lower == "connection" ||
          lower == "accept-encoding" || lower.rfind("remote_", 0) == 0 || lower.rfind("local_", 0) == 0)
        continue;
      headers.emplace(name, value);
    }
    std::string target = req.path;
    if (!req.params.empty()) target += "?" + httplib::detail::params_to_query_str(req.params);
    const std::string type = req.get_header_value("Content-Type");
    httplib::Result r = req.method == "GET"     ? upstream.Get(target, headers)
                        : req.method == "POST"  ? upstream.Post(target, headers, req.body, type)
                        : req.method == "PATCH" ? upstream.Patch(target, headers, req.body, type)
                                                : upstream.Delete(target, headers, req.body, type);
    if (!r) {
      res.status = 502;
      return;
    }
    res.status = r->status;
    for (const char* name : {"Content-Range", "Preference-Applied"})
      if (r->has_header(name)) res.set_header(name, r->get_header_value(name));
    res.set_content(r->body, r->get_header_value("Content-Type").c_str());
  }

  std::string trickled_;
  httplib::Server server_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CloudReach : public StandInTill {
 protected:
  void SetUp() override {
    StandInTill::SetUp();
    category = std::make_shared<models::Category>();
    category->name = "Beverages";
    session().add(category);
    session().commit();
  }
  void TearDown() override {
    manager.reset();
    cloud::control_delete("/script" + cloud::query({{"x-store-uuid", store}}));
    StandInTill::TearDown();
  }

  std::int64_t count(const std::string& sql) { return open_session()->execute(sql).at(0)[0].as_integer(); }
  std::shared_ptr<models::SyncLog> last_cycle_row() {
    return open_session()->query<models::SyncLog>().order_by("start_time DESC").first();
  }
  bool category_in_cloud() {
    return !cloud::Caller::anon(store)
                .get("category" + cloud::query({{"uuid", "eq." + category->uuid}}))
                .data()
                .empty();
  }
  // Every outbox row is still queued as it was made: none sent, none charged.
  void expect_outbox_untouched(std::int64_t rows) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_log"), rows);
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_log WHERE status = 'PENDING' AND retry_count = 0 AND "
                    "last_error IS NULL"),
              rows);
  }

  std::shared_ptr<models::Category> category;
};

TEST_F(CloudReach, PushAnswersThatCannotBeReadFailTheCycleAndSendNothing) {
  make_manager(cloud::cloud_env().url);
  {
    auto s = open_session();
    enqueue_unsynced(*s, store, kov::testing::kDevice, branch);
  }
  const std::int64_t queued = count("SELECT COUNT(*) FROM operation_log");
  ASSERT_GT(queued, 0);
  // A proxy's page in the cloud's place, for every push this test could send.
  cloud::json answers = cloud::json::array();
  for (int i = 0; i < 40; ++i)
    answers.push_back({{"status", 200},
                       {"body", "<html><body>Welcome to the hotel network</body></html>"},
                       {"content_type", "text/html"},
                       {"path_prefix", kPushPath},
                       {"match_headers", {{"x-store-uuid", store}}}});
  ASSERT_EQ(cloud::control_post("/script", {{"answers", answers}}).status, 200);

  // The sync pages' own view of the manager, as the "Sync now" action reads it (not owning it).
  const auto pages = routes::sync::manager_control(
      std::shared_ptr<SyncManager>(std::shared_ptr<void>(), manager.get()));
  auto s = open_session();
  const services::sync_admin::CycleResult sync_now = services::sync_admin::run_cycle(*s, *pages, true, false);
  EXPECT_EQ(sync_now.kind, services::sync_admin::CycleResult::Kind::failed)
      << "\"Sync now\" answers a failure";

  auto row = last_cycle_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "failed");
  EXPECT_NE(row->error_message.value_or("").find("could not be read"), std::string::npos)
      << row->error_message.value_or("");
  const SyncManager::State state = manager->state();
  EXPECT_EQ(state.last_attempt_status, models::AttemptStatus::failed);
  EXPECT_EQ(state.consecutive_failures, 1);
  EXPECT_NE(state.last_error.value_or("").find("could not be read"), std::string::npos);
  const auto status = manager->get_status();
  EXPECT_EQ(status["status_label"], "Sync failing");
  EXPECT_EQ(status["last_synced"], nullptr);
  expect_outbox_untouched(queued);
  EXPECT_FALSE(category_in_cloud());

  // The same outbox goes through whole once the cloud's answers can be read again.
  cloud::control_delete("/script" + cloud::query({{"x-store-uuid", store}}));
  ASSERT_TRUE(manager->sync(true)) << manager->state().last_error.value_or("");
  EXPECT_EQ(last_cycle_row()->status, "success");
  EXPECT_TRUE(category_in_cloud());
  EXPECT_EQ(count("SELECT COUNT(*) FROM operation_log"), 0);
}

TEST_F(CloudReach, ATricklingAnswerEndsByTheRequestsDeadline) {
  TricklingProxy proxy(kPushPath);
  make_manager(proxy.url(), {.request = std::chrono::milliseconds(1500)});
  const auto started = std::chrono::steady_clock::now();
  cloud_client::RequestOptions push;  // as the push sends its batches: three attempts, 60 s to read
  push.data = cloud::json{{"payload", {{"batches", cloud::json::array()}}}};
  push.retries = 2;
  push.timeout = cloud_client::CloudTimeout{60, 60};
  EXPECT_THROW(client->make_request("POST", "rpc/sync_bulk_upsert", push), cloud_client::APIConnectionError);
  const Seconds took = std::chrono::steady_clock::now() - started;
  // Its 60-second read time-out never trips while bytes keep coming: only the deadline ends it. Three
  // attempts of 1.5 s at most, the waits between them taking no time on the test clock.
  EXPECT_EQ(proxy.trickled_requests, 3);
  EXPECT_GE(proxy.trickled_bytes, 3 * 5) << "the answers did trickle in";
  EXPECT_GE(took.count(), 3 * 1.4);
  EXPECT_LT(took.count(), 3 * 1.5 + 5.0);
}

TEST_F(CloudReach, ATricklingCloudEndsTheCycleByItsDeadlineWithNothingApplied) {
  TricklingProxy proxy(kPushPath);
  // The push's own bound (two minutes an attempt) would hold the cycle far longer than its deadline.
  make_manager(proxy.url(), {.cycle = std::chrono::milliseconds(3000)});
  {
    auto s = open_session();
    enqueue_unsynced(*s, store, kov::testing::kDevice, branch);
  }
  const std::int64_t queued = count("SELECT COUNT(*) FROM operation_log");
  const std::int64_t meta_before = count("SELECT COUNT(*) FROM sync_meta");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(manager->sync(true));
  const Seconds took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took.count(), 2.5);
  EXPECT_LT(took.count(), 3.0 + 5.0);
  EXPECT_EQ(proxy.trickled_requests, 1) << "no request is started once the deadline has passed";
  EXPECT_GE(proxy.trickled_bytes, 10) << "the answer did trickle in";

  EXPECT_EQ(manager->state().clock_status, models::ClockStatus::verified)
      << "the clock probe went through the proxy";
  auto row = last_cycle_row();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "failed");
  EXPECT_NE(row->error_message.value_or("").find("ran out"), std::string::npos)
      << row->error_message.value_or("");
  EXPECT_EQ(manager->state().last_attempt_status, models::AttemptStatus::failed);
  expect_outbox_untouched(queued);
  EXPECT_FALSE(category_in_cloud());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sync_meta"), meta_before) << "no pull checkpoint moved";
}

}  // namespace
}  // namespace kov::sync::engine::testing
