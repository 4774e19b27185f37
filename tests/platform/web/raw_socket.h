// A raw loopback connection for tests that speak HTTP byte by byte: it sends exactly what a test
// gives and reads answers one at a time, so malformed, slow and pipelined requests can be made.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web/datastructures.h"

namespace kov::testing {

// A test that writes to a connection the server has just closed gets EPIPE, not a signal that ends
// the whole test program.
inline const bool kSigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

struct RawAnswer {
  int status = 0;
  web::Headers headers;
  std::string body;
};

class RawSocket {
 public:
  // `from`: the loopback address to connect from (127.0.0.2, ...), to stand for another device.
  explicit RawSocket(int port, const char* from = nullptr) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return connected_; }
  // False once the server has closed or reset the connection.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Sends what fits without waiting; false once the server has closed or reset the connection.
  bool send_some(std::string_view data) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  // The next answer (a 1xx counts as one); nothing when the connection closes or the wait ends first.
  std::optional<RawAnswer> read_answer(int wait_ms = 3000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(until)) return std::nullopt;
    }
    RawAnswer a;
    std::string head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    if (head.rfind("HTTP/1.1 ", 0) != 0 || head.size() < 12) return std::nullopt;
    a.status = std::atoi(head.c_str() + 9);
    std::size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
      std::size_t eol = head.find("\r\n", pos);
      std::string line = head.substr(pos, eol - pos);
      auto colon = line.find(':');
      std::size_t value = line.find_first_not_of(' ', colon + 1);
      a.headers.add(line.substr(0, colon), value == std::string::npos ? "" : line.substr(value));
      pos = eol + 2;
    }
    std::size_t length = std::stoul(a.headers.get("Content-Length", "0"));
    if (head_only_) length = 0;
    head_only_ = false;
    while (buffer_.size() < length) {
      if (!fill(until)) return std::nullopt;
    }
    a.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return a;
  }
  // The next answer is to a HEAD request: it carries no body whatever its Content-Length says.
  void expect_head() { head_only_ = true; }

  // True when the server closes the connection within the wait; what it still sends is dropped.
  bool closed_within(int wait_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (true) {
      buffer_.clear();
      if (!wait_readable(until)) return false;
      char buf[16384];
      if (::recv(fd_, buf, sizeof(buf), 0) <= 0) return true;
    }
  }

 private:
  bool wait_readable(std::chrono::steady_clock::time_point until) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
  }

  bool fill(std::chrono::steady_clock::time_point until) {
    if (!wait_readable(until)) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool connected_ = false;
  bool head_only_ = false;
  std::string buffer_;
};

}  // namespace kov::testing
