// The peers of the recovery tests: the SMTP peer (Debian's aiosmtpd, in a child process) whose delivered
// messages the test reads, and a scripted transport for the answers of the cloud service that the real
// service (tests/service/service_peer.h) never gives.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/http/client.h"
#include "support/temp_dir.h"

namespace kov::auth_testing {

class SmtpPeer {
 public:
  explicit SmtpPeer(bool refuse = false) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const std::string script =
        std::string(std::getenv("KOV_SOURCE_DIR") ? std::getenv("KOV_SOURCE_DIR") : ".") +
        "/tests/auth/smtp_peer.py";
    const std::string folder = dir_.path().string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[1]);
      ::execl("/usr/bin/python3", "python3", script.c_str(), folder.c_str(), refuse ? "refuse" : "accept",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    stdin_ = fds[1];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(dir_.path() / "port")) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the SMTP peer did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::ifstream(dir_.path() / "port") >> port_;
  }
  ~SmtpPeer() {
    ::close(stdin_);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  SmtpPeer(const SmtpPeer&) = delete;
  SmtpPeer& operator=(const SmtpPeer&) = delete;

  int port() const { return port_; }
  // The decoded messages delivered so far, oldest first.
  std::vector<nlohmann::json> messages() const {
    std::vector<nlohmann::json> out;
    for (int n = 1;; ++n) {
      std::ifstream in(dir_.path() / (std::to_string(n) + ".json"));
      if (!in) break;
      out.push_back(nlohmann::json::parse(in));
    }
    return out;
  }

 private:
  kov::testing::TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// The cloud service's answers scripted in memory, for the client's reading of answers the real service
// never gives (a proxy's 502, a 201, a body of the wrong shape): records what it was sent and answers
// one scripted row per request, by path.
class ScriptedPortal : public http::Sender {
 public:
  struct Seen {
    std::string path, authorization;
    nlohmann::json body;
  };
  static constexpr const char* BASE = "http://portal.test";

  void answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    script_[path].emplace_back(status, std::move(body));
  }
  http::Response send(const http::Request& request) override {
    std::lock_guard lock(mutex_);
    const std::string path = request.url.substr(std::string(BASE).size());
    seen_.push_back({path, request.headers.get("Authorization").value_or(""),
                     nlohmann::json::parse(request.body, nullptr, false)});
    auto& queue = script_[path];
    if (queue.empty()) throw std::runtime_error("unscripted request " + path);
    http::Response r;
    std::tie(r.status, r.body) = queue.front();
    queue.pop_front();
    return r;
  }
  std::vector<Seen> seen(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::vector<Seen> out;
    for (const auto& s : seen_)
      if (s.path == path) out.push_back(s);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<std::pair<int, std::string>>> script_;
  std::vector<Seen> seen_;
};

}  // namespace kov::auth_testing
