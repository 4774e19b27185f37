// Serves an App over HTTP with cpp-httplib: a fixed pool of workers, TCP_NODELAY, and short
// keep-alive and read limits so idle browsers cannot hold every worker.
#pragma once

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <thread>

namespace kov::web {

class App;

struct ServerOptions {
  std::string host = "0.0.0.0";
  int port = 8080;  // 0: any free port (see Server::start)
  std::size_t threads = 12;
  // httplib counts the keep-alive wait in whole seconds; 0 keeps a connection only while the next
  // request follows at once (~10 ms), so connections left open cost a worker almost nothing.
  std::time_t keep_alive_timeout_sec = 0;
  std::size_t keep_alive_max_count = 20;
  std::time_t read_timeout_sec = 1;
  std::time_t write_timeout_sec = 5;
  std::size_t payload_max_length = 64 * 1024 * 1024;
  // The kernel holds a connection until its first bytes arrive, so a socket that connects and
  // sends nothing never reaches a worker.
  int defer_accept_sec = 10;
  int listen_backlog = 512;
};

class Server {
 public:
  Server(App& app, ServerOptions options = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and serves on the calling thread until stop(). Throws std::runtime_error when the app
  // is not ready (no SECRET_KEY) or the address cannot be bound.
  void listen();
  // Binds (port 0: a free one), serves on a background thread, returns the port.
  int start();
  void stop();
  int port() const { return port_; }

 private:
  class Impl;
  void bind();

  App& app_;
  ServerOptions options_;
  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace kov::web
