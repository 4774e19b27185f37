// The two loopback peers of the recovery tests: the SMTP peer (Debian's aiosmtpd, in a child process)
// whose delivered messages the test reads, and a stand-in of the cloud service's two routes
// (/api/device/register, /api/password_reset/send) that records what it was sent and answers from a
// script, one row per request.
#pragma once

#include <httplib.h>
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
#include <vector>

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

class PortalStandIn {
 public:
  struct Seen {
    std::string path, authorization;
    nlohmann::json body;
  };

  PortalStandIn() {
    for (const char* path : {"/api/device/register", "/api/password_reset/send"}) {
      server_.Post(path, [this, path](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mutex_);
        seen_.push_back(
            {path, req.get_header_value("Authorization"), nlohmann::json::parse(req.body, nullptr, false)});
        auto& queue = script_[path];
        if (queue.empty()) {
          res.status = 500;
          res.set_content("unscripted", "text/plain");
          return;
        }
        auto [status, body] = queue.front();
        queue.pop_front();
        res.status = status;
        res.set_content(body, "application/json");
      });
    }
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~PortalStandIn() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mutex_);
    script_[path].emplace_back(status, std::move(body));
  }
  void answer_register(const std::string& token) {
    answer("/api/device/register", 200, nlohmann::json{{"device_token", token}}.dump());
  }
  void answer_relay(int status, const nlohmann::json& body) {
    answer("/api/password_reset/send", status, body.dump());
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<Seen> seen(const std::string& path) const {
    std::vector<Seen> out;
    for (auto& s : seen())
      if (s.path == path) out.push_back(s);
    return out;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<std::pair<int, std::string>>> script_;
  std::vector<Seen> seen_;
};

}  // namespace kov::auth_testing
