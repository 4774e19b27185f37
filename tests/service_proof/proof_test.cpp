// Scale-out proof: two processes of the cloud service on two ports, one session store. An owner signed
// in on one is signed in on the other; signed out on the second, signed out on the first; a process
// killed in the middle of a request loses no session.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/crypto/crypto.h"
#include "service/scratch_database.h"
#include "support/temp_dir.h"

namespace kov::service_proof {
namespace {

using nlohmann::json;

class PortalProcess {
 public:
  PortalProcess(const std::string& dsn, const std::filesystem::path& folder) {
    const std::string port_file = (folder / ("port-" + crypto::token_hex(4))).string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The process's own temporary folders go inside the test's, which the test removes: a process
      // killed outright cannot remove its own.
      ::setenv("TMPDIR", folder.c_str(), 1);
      ::setenv("SESSION_DATABASE_URL", dsn.c_str(), 1);
      ::setenv("SECRET_KEY", "proof-shared-secret", 1);
      ::execl(PORTAL_PROCESS, PORTAL_PROCESS, port_file.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(port_file)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) throw std::runtime_error("the portal process ended");
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the portal process did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream(port_file) >> port_;
  }
  ~PortalProcess() { stop(SIGTERM); }
  void stop(int signal) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// A browser: one cookie jar, any process.
class Browser {
 public:
  httplib::Result send(int port, const std::string& method, const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    httplib::Headers headers;
    if (!cookie_.empty()) headers.emplace("Cookie", "session=" + cookie_);
    auto r = method == "POST" ? client.Post(path, headers, "", "text/plain") : client.Get(path, headers);
    if (r) {
      for (const auto& [name, value] : r->headers) {
        if (name != "Set-Cookie" || value.rfind("session=", 0) != 0) continue;
        cookie_ = value.substr(8, value.find(';') - 8);
      }
    }
    return r;
  }
  json whoami(int port) {
    auto r = send(port, "GET", "/proof/whoami");
    if (!r || r->status != 200) return json("no answer");
    return json::parse(r->body);
  }
  std::string cookie_;
};

class ScaleOut : public ::testing::Test {
 protected:
  kov::testing::TempDir dir_;
  service_testing::ScratchDatabase db_{"proof"};
  const std::string dsn_ = db_.dsn();
};

TEST_F(ScaleOut, TwoProcessesShareOneSessionStore) {
  PortalProcess first(dsn_, dir_.path()), second(dsn_, dir_.path());
  ASSERT_NE(first.port(), second.port());
  Browser owner;
  EXPECT_EQ(owner.whoami(first.port())["user"], nullptr);
  auto in = owner.send(first.port(), "POST", "/proof/login?user=owner-1");
  ASSERT_TRUE(in);
  ASSERT_EQ(json::parse(in->body)["signed_in"], true);
  EXPECT_EQ(owner.whoami(second.port())["user"], "owner-1") << "signed in on the other process";
  EXPECT_EQ(owner.whoami(first.port())["user"], "owner-1");

  const std::string before_sign_out = owner.cookie_;
  ASSERT_TRUE(owner.send(second.port(), "GET", "/proof/logout"));
  EXPECT_EQ(owner.whoami(first.port())["user"], nullptr) << "signed out on the first process too";
  Browser stale;  // whoever kept the cookie of before the sign-out
  stale.cookie_ = before_sign_out;
  EXPECT_EQ(stale.whoami(first.port())["user"], nullptr);
  EXPECT_EQ(stale.whoami(second.port())["user"], nullptr);
}

TEST_F(ScaleOut, AProcessKilledMidRequestLosesNoSession) {
  auto first = std::make_unique<PortalProcess>(dsn_, dir_.path());
  PortalProcess second(dsn_, dir_.path());
  Browser owner;
  ASSERT_TRUE(owner.send(first->port(), "POST", "/proof/login?user=owner-2"));
  ASSERT_EQ(owner.whoami(second.port())["user"], "owner-2");

  Browser during = owner;  // the same browser, its request in flight on the first process
  auto pending = std::async(std::launch::async,
                            [&] { return during.send(first->port(), "GET", "/proof/slow?ms=3000"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  first->stop(SIGKILL);
  auto cut = pending.get();
  EXPECT_FALSE(cut) << "the killed process never answered";

  const json after = owner.whoami(second.port());
  EXPECT_EQ(after["user"], "owner-2") << "the session lives on in the store";
  EXPECT_EQ(after["mark"], nullptr) << "the unfinished request changed nothing";
  PortalProcess restarted(dsn_, dir_.path());
  EXPECT_EQ(owner.whoami(restarted.port())["user"], "owner-2");
}

}  // namespace
}  // namespace kov::service_proof
