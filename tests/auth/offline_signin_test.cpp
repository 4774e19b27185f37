// An enrolled till whose cloud cannot be reached signs its cashier in at once: the sync that sign-in
// runs gives up after a few connection attempts (or one silent check) and leaves the outbox queued,
// uncharged.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "auth/auth_fixture.h"
#include "sync/engine/queue.h"

namespace kov::auth_testing {
namespace {

// A loopback port that accepts connections and never answers; counts the connections. Stops with the
// object.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0) continue;
        held_.push_back(client);  // held open, unanswered, until the end
        ++accepted;
      }
    });
  }
  ~SilentPort() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(fd_);
  }
  int port() const { return port_; }
  std::atomic<int> accepted{0};

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// A loopback port nothing listens on: bound for a moment to learn a free number, then closed.
int closed_port() {
  SilentPort probe;
  return probe.port();
}

class OfflineSignIn : public AuthTill {
 protected:
  OfflineSignIn() { real_sync_ = true; }

  // Enrols the till, gives it a cashier and a queued outbox, signs in with the cloud at `port`, and
  // checks the outcome; returns how long the sign-in took.
  std::chrono::duration<double> signs_in_with_cloud_at(int port) {
    app().settings().update(
        {{"SUPABASE_URL", "http://127.0.0.1:" + std::to_string(port)}, {"SUPABASE_ANON_KEY", "anon-key"}});
    // The manager as start-up makes it, over the application's database, without its loop.
    cloud_client::SupabaseClientOptions client_options;
    client_options.settings = &app().settings();
    sync::engine::SyncManagerOptions manager_options;
    manager_options.database = app().extension<orm::Database>(app::DB_EXTENSION);
    manager_options.check_own_device = true;
    app().set_extension(
        app::SYNC_MANAGER_EXTENSION,
        std::make_shared<app::SyncManager>(
            app(), std::make_shared<cloud_client::SupabaseClient>(std::nullopt, std::nullopt, client_options),
            manager_options));
    const std::string device = enrol_locally("store-1", "branch-1");
    add_user("cashier", "till-pass", "cashier", "store-1");
    std::int64_t queued = 0;
    {
      orm::Session s = db();
      queued = sync::engine::enqueue_unsynced(s, "store-1", device, std::string("branch-1"));
    }
    EXPECT_GT(queued, 0);

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(sign_in("cashier", "till-pass").location(), "/pos/");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;

    orm::Session s = db();
    const auto count = [&](const std::string& sql) { return s.execute(sql).at(0)[0].as_integer(); };
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_log WHERE status = 'PENDING' AND retry_count = 0"),
              count("SELECT COUNT(*) FROM operation_log"))
        << "every outbox row stays queued and uncharged";
    EXPECT_GE(count("SELECT COUNT(*) FROM operation_log"), queued);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_log WHERE status = 'failed'"), 1) << "one offline attempt";
    return took;
  }
};

TEST_F(OfflineSignIn, ARefusedCloudDoesNotHoldUpTheSignIn) {
  // Two short probes, each sent once more at once; the push is never tried.
  EXPECT_LT(signs_in_with_cloud_at(closed_port()).count(), 5.0);
}

TEST_F(OfflineSignIn, ACloudThatNeverAnswersCostsTheSignInOneCheckNotTwo) {
  SilentPort cloud;
  const double took = signs_in_with_cloud_at(cloud.port()).count();
  // The own-device read waits out its 5 seconds once; the clock probe after it is not sent, since the
  // cloud has just shown it is silent. Both in a row would take 10 seconds.
  EXPECT_EQ(cloud.accepted, 1);
  EXPECT_GE(took, 4.5);
  EXPECT_LT(took, 8.5);
  auto manager = app().extension<app::SyncManager>(app::SYNC_MANAGER_EXTENSION);
  ASSERT_TRUE(manager);
  EXPECT_EQ(manager->state().clock_status, models::ClockStatus::unavailable);
  EXPECT_EQ(manager->state().last_attempt_status, models::AttemptStatus::failed);
}

}  // namespace
}  // namespace kov::auth_testing
