// Serves an HttpHandler (the app) over HTTP/1.1. Accepting, reading and writing are asynchronous on a small I/O pool,
// so an idle or slow connection holds no thread; complete requests go to a fixed pool of handler
// workers. Deadlines, size limits and connection caps keep slow or hostile clients from starving
// the others, and requests are read strictly (anything ambiguous is answered 400 and closed).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace kov::web {

class HttpHandler;

struct ServerOptions {
  std::string host = "0.0.0.0";
  int port = 8080;           // 0: any free port (see Server::start)
  std::size_t threads = 12;  // handler workers
  std::size_t io_threads = 2;
  // The whole request head must arrive within this, counted from the connection's start or, on a
  // kept-alive connection, from the first byte of the request.
  std::chrono::milliseconds head_timeout{5000};
  // A body must arrive at body_min_rate bytes per second on average, after a grace period.
  std::chrono::milliseconds body_grace{5000};
  std::size_t body_min_rate = 4096;
  // An idle kept-alive connection is closed after this; answers announce it ("Keep-Alive: timeout=").
  std::chrono::milliseconds keep_alive_timeout{30000};
  // An answer must be taken by the client within this, plus its size at body_min_rate.
  std::chrono::milliseconds write_timeout{10000};
  // Beyond a cap the oldest idle connection (overall, or of that peer) is closed to make room; with
  // none idle the new connection is closed.
  std::size_t max_connections = 512;
  std::size_t max_connections_per_peer = 64;
  std::size_t max_head_bytes = 16 * 1024;             // 431 beyond
  std::size_t max_header_fields = 100;                // 431 beyond
  std::size_t max_target_length = 8192;               // 414 beyond
  // Checked as chunked bodies arrive. A request past it goes to the app without its body, marked
  // (RawRequest::body_over_limit): reading the body answers 413, a page may say so in its own words.
  std::size_t payload_max_length = 64 * 1024 * 1024;
  int listen_backlog = 512;
};

class Server {
 public:
  Server(HttpHandler& app, ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves until stop(), blocking the calling thread. Throws std::runtime_error when the
  // app is not ready (no SECRET_KEY) or the address cannot be bound.
  void listen();
  // Binds (port 0: a free one), serves in the background, returns the port.
  int start();
  void stop();
  int port() const { return port_; }

  class Impl;

 private:
  void bind();

  HttpHandler& app_;
  ServerOptions options_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace kov::web
