// Outbound HTTP(S) client on libcurl: one request in, one response or a typed failure out.
// Thread-safe; keeps a small pool of connections per client for reuse across requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/headers.h"

namespace kov::http {

struct Timeouts {
  // Name resolution, TCP connect and TLS handshake together. Zero: libcurl's default, 300 s.
  std::chrono::milliseconds connect{3000};
  // Longest silence once the request is on its way: no byte sent or received for this long ends
  // the request with Failure::Timeout. Zero: no limit.
  std::chrono::milliseconds read{15000};
  // Whole request, connect included. Zero: no limit.
  std::chrono::milliseconds total{0};
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  // The client's defaults when absent.
  std::optional<Timeouts> timeouts;
  // Most bytes of answer (headers and decoded body, redirects included) kept for this request;
  // the client's max_response_bytes when absent.
  std::optional<std::size_t> max_response_bytes;
};

struct Response {
  int status = 0;
  Headers headers;  // of the final response (after redirects, without interim 1xx blocks)
  std::string body;
  // True when the request went over a connection kept from an earlier request.
  bool reused_connection = false;
};

// What went wrong. The line that matters for retries is whether the request may have reached
// the server: ConnectFailed means it certainly did not; Timeout and Transport mean it may have.
enum class Failure {
  ConnectFailed,     // name not resolved, connection refused, connect time-out, TLS handshake or
                     // certificate failure, proxy refusal: nothing was sent
  Timeout,           // the request was sent (or being sent) and the answer did not come in time
  Transport,         // other failure after the connection was made: reset, malformed answer, ...
  InvalidRequest,    // the request itself is unusable (bad URL, scheme, header text): never retried
  RetriesExhausted,  // send_with_retry only: the last attempt still got a retried status
};

const char* failure_name(Failure failure);

class Error : public std::runtime_error {
 public:
  // `message` must already be free of secrets: it names the method and the redacted URL only.
  Error(Failure failure, const std::string& message, int status = 0)
      : std::runtime_error(message), failure_(failure), status_(status) {}
  Failure failure() const { return failure_; }
  // Whether the server may have received the request.
  bool maybe_sent() const {
    return failure_ == Failure::Timeout || failure_ == Failure::Transport ||
           failure_ == Failure::RetriesExhausted;
  }
  // The status of the last answer, for RetriesExhausted; 0 otherwise.
  int status() const { return status_; }

 private:
  Failure failure_;
  int status_;
};

// The one operation that retries, callers and tests need: lets a fake stand in for the network.
class Sender {
 public:
  virtual ~Sender() = default;
  // Returns any answer the server gave (4xx and 5xx included); throws Error when there is none.
  virtual Response send(const Request& request) = 0;
};

struct ClientOptions {
  Timeouts timeouts;
  // Headers of every request; a request's own header of the same name wins.
  Headers default_headers;
  std::string user_agent = "kovrinda";
  // Connections kept open between requests. Concurrent requests beyond it get a connection of
  // their own, closed after use: no request ever waits for a free one.
  std::size_t max_idle_connections = 10;
  bool verify_tls = true;
  std::string ca_bundle;  // empty: the system's certificate store
  // Absent: libcurl's default, which honours the http_proxy / https_proxy / no_proxy environment
  // variables like other programs on the machine. Empty: never use a proxy. Else the proxy URL.
  std::optional<std::string> proxy;
  // Redirects are off by default: the callers talk to fixed API addresses, and a redirect should
  // show up as the 3xx it is. Only http and https targets are followed when on.
  bool follow_redirects = false;
  long max_redirects = 10;
  // An answer larger than this ends the request with Failure::Transport instead of filling memory.
  std::size_t max_response_bytes = 32 * 1024 * 1024;
};

class Client : public Sender {
 public:
  explicit Client(ClientOptions options = {});
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Response send(const Request& request) override;

  const ClientOptions& options() const { return options_; }
  // Connections currently kept for reuse.
  std::size_t idle_connections() const;

 private:
  struct Handle;  // one libcurl transfer handle and the connections it keeps
  std::unique_ptr<Handle> acquire();
  void release(std::unique_ptr<Handle> handle);

  ClientOptions options_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

}  // namespace kov::http
