// What the sync manager's tests start from: a till database of its own, an application whose settings
// hold the tenant identifiers, a cloud client whose only answer is a server clock the test sets, a test
// clock, a manual scheduler for the loop, and a scripted tick.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/utils.h"
#include "models/logs.h"
#include "platform/http/client.h"
#include "platform/sys/testing.h"
#include "support/log_capture.h"
#include "sync/engine/manager.h"
#include "sync_pull/support.h"

namespace kov::sync::engine::testing {

// Builds a sync manager whose surroundings are all under the test's control. ManagerTest puts the
// same three identifiers into the till database and the application settings, and wires one test
// clock into the cloud client, the fake server and the manager. The manager is created on the
// first manager() call; from then on its ticks go through `tick` and are recorded in `ticks`, its
// log lines land in `log_sink`, and its scheduler, once made, is reachable through `loop`. Data
// moves between the test and the manager through the database file, so it must be committed.
inline constexpr const char* kStoreA = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kBranchA = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* kDeviceA = "33333333-3333-4333-8333-333333333333";

// Answers rpc/sync_server_time with the test clock's time less `offset_seconds` (so the till's clock
// is that far ahead) and every other request with an empty list; or fails them all like an
// unreachable cloud.
class ServerClockTransport : public http::Sender {
 public:
  // Only a reference is kept, so the clock must outlive the transport.
  explicit ServerClockTransport(sys::TestClock& clock) : clock_(clock) {}

  http::Response send(const http::Request& request) override {
    // Checked before anything else, so a refused time request is not counted in `time_requests`.
    if (unreachable) throw http::Error(http::Failure::ConnectFailed, "connection refused");
    if (request.url.find("rpc/sync_server_time") == std::string::npos) return answer(200, "[]");
    ++time_requests;
    // An offset of 300 gives a server time five minutes before the till's, and -300 one five
    // minutes after it. The offset is turned into whole microseconds first, so fractions work: 0.5
    // becomes 500000.
    const auto server = std::chrono::floor<std::chrono::microseconds>(clock_.now()) -
                        std::chrono::microseconds(static_cast<long long>(offset_seconds * 1e6));
    return answer(200, nlohmann::json{{"server_time", models::log_iso_text(server)}}.dump());
  }

  // The three controls are atomic, so a test may change or read them while another thread is
  // sending.
  std::atomic<double> offset_seconds{0.0};
  std::atomic<bool> unreachable{false};
  std::atomic<int> time_requests{0};

 private:
  static http::Response answer(int status, std::string body) {
    http::Response r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  sys::TestClock& clock_;
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() : till(kStoreA, kBranchA, kDeviceA) {
    app.settings().update({{"STORE_UUID", kStoreA}, {"DEVICE_UUID", kDeviceA}, {"BRANCH_UUID", kBranchA}});
    const std::string path = till.path();
    // Opens further connections to the till's own file. The path is captured by value because the
    // callback outlives this constructor.
    database = std::make_shared<orm::Database>([path] { return config::create_encrypted_connection(path); },
                                               models::make_events());
    cloud_client::SupabaseClientOptions o;
    o.settings = &app.settings();
    o.transport = transport;
    o.clock = &clock;
    // The client logs to a sink of its own, so its lines cannot satisfy a logged() check meant for
    // the manager.
    o.logger = std::make_shared<spdlog::logger>("manager-test-client",
                                                std::make_shared<kov::testing::CaptureSink>());
    client = std::make_shared<cloud_client::SupabaseClient>("http://127.0.0.1:9", "anon-key", o);
    log = std::make_shared<spdlog::logger>("manager-test", log_sink);
    // Lets every level through, so a test can look for debug lines as well as errors.
    log->set_level(spdlog::level::trace);
  }

  SyncManagerOptions options() {
    SyncManagerOptions o;
    o.database = database;
    o.clock = &clock;
    o.tick = [this](orm::Session& session, const TenantIds& ids, bool force_full) {
      // Recorded before the tick runs, so a scripted tick that throws still counts as called.
      ticks.push_back({ids, force_full});
      // `tick` is looked up at each call, so a test can set or replace it after the manager was
      // built.
      return tick ? tick(session, ids, force_full) : drained_tick();
    };
    o.loop.make_scheduler = [this] {
      auto s = std::make_unique<scheduler::ManualScheduler>("UTC", clock.now());
      // The scheduler is handed over to the caller and `loop` only points at it, so it must not be
      // used after its owner has destroyed it.
      loop = s.get();
      return s;
    };
    o.loop.logger = log;
    o.logger = log;
    return o;
  }
  SyncManager& manager() {
    // options() is read only on the first call; later changes to what it returns have no effect on
    // the manager.
    if (!manager_) manager_ = std::make_unique<SyncManager>(app, client, options());
    return *manager_;
  }

  // The full form of a tick that pushed and pulled everything.
  static TickResult drained_tick(std::int64_t pushed = 0, std::int64_t pulled = 0) {
    // `rounds` follows from `pushed`: 250 pushed rows give 1 round, none give 0.
    return TickResult{{"pushed", pushed},        {"pulled", pulled}, {"conflicts", 0},
                      {"backlog_drained", true}, {"remaining", 0},   {"pending_before", 0},
                      {"enqueued", 0},           {"deduped", 0},     {"rounds", pushed ? 1 : 0},
                      {"force_full", false}};
  }

  std::vector<std::shared_ptr<models::SyncLog>> cycle_rows() {
    auto s = till.open_session();
    // Cycles run without moving the test clock share a start time, so rowid keeps them in the
    // order they were written.
    return s->query<models::SyncLog>().order_by("start_time ASC, rowid ASC").all();
  }
  bool has_marker(const std::string& store = kStoreA) {
    auto s = till.open_session();
    return s->query<models::SyncMeta>()
               .filter_by("store_uuid", orm::Value(store))
               .filter_by("table_name", orm::Value(LWW_RECONCILIATION_MARKER))
               .first() != nullptr;
  }
  void add_marker() {
    auto s = till.open_session();
    models::SyncMeta::touch_verified(*s, kStoreA, LWW_RECONCILIATION_MARKER);
    s->commit();
  }
  // A store row as enrolment writes it, without an outbox row.
  void add_store(const std::string& uuid) {
    auto s = till.open_session();
    // Set on a session that ends with this function, so it needs no clearing.
    s->info()[models::kIsSyncOperation] = true;
    auto store = std::make_shared<models::Store>();
    store->uuid = uuid;
    store->store_uuid = uuid;
    store->name = "Second Shop";
    s->add(store);
    s->commit();
  }
  bool logged(spdlog::level::level_enum level, const std::string& prefix) {
    // rfind with position 0 matches only at the start of the line, so a prefix found further in
    // does not count.
    for (const auto& line : log_sink->lines())
      if (line.level == level && line.text.rfind(prefix, 0) == 0) return true;
    return false;
  }

  struct TickCall {
    TenantIds ids;
    bool force_full;
  };

  TillDatabase till;
  web::App app;
  std::shared_ptr<orm::Database> database;
  // 20440 days after the epoch, in December 2025: a fixed start, later than the 2024 timestamps
  // given to seeded outbox rows.
  sys::TestClock clock{sys::Clock::time_point(std::chrono::hours(24 * 365 * 56))};
  // Members are initialised in the order declared, so `clock` has to stay above this line.
  std::shared_ptr<ServerClockTransport> transport = std::make_shared<ServerClockTransport>(clock);
  std::shared_ptr<cloud_client::SupabaseClient> client;
  std::shared_ptr<kov::testing::CaptureSink> log_sink = std::make_shared<kov::testing::CaptureSink>();
  std::shared_ptr<spdlog::logger> log;
  std::function<TickResult(orm::Session&, const TenantIds&, bool)> tick;
  std::vector<TickCall> ticks;
  // Null until the manager has asked for a scheduler; check it before use.
  scheduler::ManualScheduler* loop = nullptr;

 private:
  // Declared last and so destroyed first, while the application, client, database and clock it was
  // given still exist.
  std::unique_ptr<SyncManager> manager_;
};

}  // namespace kov::sync::engine::testing
