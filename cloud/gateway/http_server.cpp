#include "gateway/http_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "platform/text/text.h"

namespace kov::cloud {
namespace {

constexpr std::size_t kChunk = 16384;
constexpr std::size_t kMaxHead = 64 * 1024;

bool wait_for(socket_t sock, short events, time_t sec, time_t usec) {
  pollfd p{sock, events, 0};
  int timeout = static_cast<int>(sec * 1000 + usec / 1000);
  int r;
  do {
    r = poll(&p, 1, timeout);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

bool starts_with_nocase(std::string_view line, std::string_view prefix) {
  return line.size() >= prefix.size() && text::iequals(line.substr(0, prefix.size()), prefix);
}

void address_of(const sockaddr_storage& addr, std::string& ip, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    port = ntohs(a->sin6_port);
  }
  ip = buf;
}

// A connection's byte stream with each request head's "Range:" line renamed. It follows request
// boundaries by Content-Length; after a chunked request body it passes the rest through unchanged.
class RenamingStream : public httplib::Stream {
 public:
  RenamingStream(socket_t sock, time_t read_sec, time_t read_usec, time_t write_sec, time_t write_usec)
      : sock_(sock),
        read_sec_(read_sec),
        read_usec_(read_usec),
        write_sec_(write_sec),
        write_usec_(write_usec) {}

  bool is_readable() const override {
    return pos_ < out_.size() || wait_for(sock_, POLLIN, read_sec_, read_usec_);
  }
  bool is_writable() const override { return wait_for(sock_, POLLOUT, write_sec_, write_usec_); }
  bool has_buffered() const { return pos_ < out_.size() || !pending_.empty(); }

  // The current request's answer is discarded (the loop then closes the connection), or held.
  void drop() { dropped_ = true; }
  bool dropped() const { return dropped_; }
  void hold(std::chrono::milliseconds delay) { hold_ = delay; }

  // After a request: drops what the library left unread of it (a body it answered without reading, as
  // for a scripted answer), so those bytes are never taken for the next request. False when they cannot
  // be had, and the connection must close.
  bool finish_request() {
    hold_ = std::chrono::milliseconds(0);
    if (passthrough_) return true;
    out_.clear();
    pos_ = 0;
    std::size_t from_pending = std::min<std::size_t>(pending_.size(), body_left_);
    pending_.erase(0, from_pending);
    body_left_ -= from_pending;
    while (body_left_ > 0) {
      std::string skipped;
      ssize_t r = receive(skipped, std::min<std::size_t>(kChunk, body_left_));
      if (r <= 0) return false;
      body_left_ -= static_cast<std::size_t>(r);
    }
    return true;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == out_.size()) {
      ssize_t got = fill();
      if (got <= 0) return got;
    }
    std::size_t n = std::min(size, out_.size() - pos_);
    std::memcpy(ptr, out_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    // The library takes a dropped answer as sent; nothing reaches the socket.
    if (dropped_) return static_cast<ssize_t>(size);
    if (hold_.count() > 0) std::this_thread::sleep_for(std::exchange(hold_, std::chrono::milliseconds(0)));
    if (!is_writable()) return -1;
    ssize_t r;
    do {
      r = send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return r;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_of(addr, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_of(addr, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  ssize_t receive(std::string& into, std::size_t max) {
    if (!wait_for(sock_, POLLIN, read_sec_, read_usec_)) return -1;
    char buf[kChunk];
    ssize_t r;
    do {
      r = recv(sock_, buf, std::min(max, kChunk), 0);
    } while (r < 0 && errno == EINTR);
    if (r > 0) into.append(buf, static_cast<std::size_t>(r));
    return r;
  }

  // Refills out_ with the next piece of the stream: body bytes as they come, a request head whole.
  ssize_t fill() {
    out_.clear();
    pos_ = 0;
    if (!pending_.empty() && (passthrough_ || body_left_ > 0)) {
      std::size_t n = passthrough_ ? pending_.size() : std::min<std::size_t>(pending_.size(), body_left_);
      out_ = pending_.substr(0, n);
      pending_.erase(0, n);
      if (!passthrough_) body_left_ -= n;
      return static_cast<ssize_t>(n);
    }
    if (passthrough_ || body_left_ > 0) {
      ssize_t r = receive(out_, passthrough_ ? kChunk : std::min<std::size_t>(kChunk, body_left_));
      if (r > 0 && !passthrough_) body_left_ -= static_cast<std::size_t>(r);
      return r;
    }
    std::size_t end;
    while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (pending_.size() > kMaxHead) {  // not ours to judge: the library refuses it
        passthrough_ = true;
        out_ = std::exchange(pending_, std::string());
        return static_cast<ssize_t>(out_.size());
      }
      ssize_t r = receive(pending_, kChunk);
      if (r <= 0) {
        if (pending_.empty()) return r;
        passthrough_ = true;
        out_ = std::exchange(pending_, std::string());
        return static_cast<ssize_t>(out_.size());
      }
    }
    std::string head = pending_.substr(0, end + 4);
    pending_.erase(0, end + 4);
    std::size_t start = 0;
    while (start < head.size()) {
      std::size_t eol = head.find("\r\n", start);
      if (eol == std::string::npos || eol == start) break;
      std::string_view line(head.data() + start, eol - start);
      if (starts_with_nocase(line, "range:")) {
        out_ += kItemsRangeHeader;
        out_ += line.substr(5);
      } else {
        if (starts_with_nocase(line, "content-length:")) {
          try {
            body_left_ = std::stoull(std::string(line.substr(15)));
          } catch (const std::exception&) {
            passthrough_ = true;
          }
        }
        if (starts_with_nocase(line, "transfer-encoding:")) passthrough_ = true;
        out_ += line;
      }
      out_ += "\r\n";
      start = eol + 2;
    }
    out_ += "\r\n";
    return static_cast<ssize_t>(out_.size());
  }

  socket_t sock_;
  time_t read_sec_, read_usec_, write_sec_, write_usec_;
  std::string out_;  // what read() hands out next
  std::size_t pos_ = 0;
  std::string pending_;  // read from the socket, not yet handed out
  std::size_t body_left_ = 0;
  bool passthrough_ = false;
  bool dropped_ = false;
  std::chrono::milliseconds hold_{0};
};

// The stream of the request this thread is handling: the library runs a request's handlers on the
// thread that reads it, inside process_request.
thread_local RenamingStream* current_stream = nullptr;

struct CurrentStream {
  explicit CurrentStream(RenamingStream& stream) { current_stream = &stream; }
  ~CurrentStream() { current_stream = nullptr; }
  CurrentStream(const CurrentStream&) = delete;
  CurrentStream& operator=(const CurrentStream&) = delete;
};

RenamingStream& current() {
  if (!current_stream) throw std::logic_error("no request of the gateway's server is being handled here");
  return *current_stream;
}

}  // namespace

void RestServer::drop_answer() { current().drop(); }
void RestServer::hold_answer(std::chrono::milliseconds delay) { current().hold(delay); }

bool RestServer::process_and_close_socket(socket_t sock) {
  bool ret = false;
  {
    RenamingStream stream(sock, read_timeout_sec_, read_timeout_usec_, write_timeout_sec_,
                          write_timeout_usec_);
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      if (svr_sock_ == INVALID_SOCKET) break;
      if (!stream.has_buffered() && !wait_for(sock, POLLIN, keep_alive_timeout_sec_, 0)) break;
      bool closed = false;
      {
        CurrentStream handling(stream);
        ret = process_request(stream, left == 1 || svr_sock_ == INVALID_SOCKET, closed, nullptr);
      }
      if (!ret || closed || stream.dropped() || !stream.finish_request()) break;
    }
  }
  shutdown(sock, SHUT_RDWR);
  close(sock);
  return ret;
}

}  // namespace kov::cloud
