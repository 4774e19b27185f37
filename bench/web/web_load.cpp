// Load driver for the web layer: the same client load against a bare cpp-httplib handler and
// against a trivial route of the framework, in one run; then the idle-connections check.
// Usage: bench_web [seconds per round, default 3] [client threads, default 8]
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "platform/web/app.h"
#include "platform/web/server.h"

namespace {

using Clock = std::chrono::steady_clock;

// A bare server with the same pool, socket and keep-alive settings as web::Server.
struct BareServer {
  httplib::Server svr;
  std::thread thread;
  int port = 0;

  BareServer() {
    kov::web::ServerOptions o;
    svr.new_task_queue = [n = o.threads] { return new httplib::ThreadPool(n); };
    svr.set_socket_options([defer = o.defer_accept_sec](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
      setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof(defer));
    });
    svr.set_keep_alive_timeout(o.keep_alive_timeout_sec);
    svr.set_keep_alive_max_count(o.keep_alive_max_count);
    svr.set_read_timeout(o.read_timeout_sec, 0);
    svr.Get("/ping",
            [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) std::this_thread::yield();
  }
  ~BareServer() {
    svr.stop();
    thread.join();
  }
};

double requests_per_second(int port, double seconds, int clients) {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      while (Clock::now() < end) {
        auto r = c.Get("/ping");
        if (r && r->status == 200 && r->body == "pong") {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  auto start = Clock::now();
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::printf("  (%ld failed requests)\n", failed.load());
  return static_cast<double>(done) / elapsed;
}

int raw_connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return fd;
}

// Opens `idle` silent connections and `kept` keep-alive connections left open after one request,
// then times one new request.
double idle_check_ms(int port, int idle, int kept) {
  std::vector<int> fds;
  for (int i = 0; i < idle; ++i) fds.push_back(raw_connect(port));
  const std::string req = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < kept; ++i) {
    int fd = raw_connect(port);
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    if (::poll(&p, 1, 5000) > 0) (void)::recv(fd, buf, sizeof(buf), 0);
    fds.push_back(fd);
  }
  auto start = Clock::now();
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10, 0);
  auto r = c.Get("/ping");
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  for (int fd : fds) ::close(fd);
  return r && r->status == 200 ? ms : -1;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  spdlog::set_level(spdlog::level::warn);

  kov::web::App app;
  app.settings().set("SECRET_KEY", "bench-key");
  // A rule table of the till's size, so that matching is not measured on an empty map.
  for (int b = 0; b < 13; ++b) {
    kov::web::Blueprint bp("bp" + std::to_string(b), "/bp" + std::to_string(b));
    for (int r = 0; r < 25; ++r) {
      bp.route(
          "/page" + std::to_string(r) + "/<int:id>", {"GET", "POST"},
          [](kov::web::Request&) { return kov::web::Response::text("x"); }, "page" + std::to_string(r));
    }
    app.register_blueprint(bp);
  }
  app.add_url_rule("/ping", "ping", [](kov::web::Request&) { return kov::web::Response::text("pong"); });
  // In-process dispatch cost: the first rule of the table and the last dynamic one.
  for (const char* target : {"/ping", "/bp12/page24/7"}) {
    constexpr int kCalls = 100000;
    auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      kov::web::RawRequest raw;
      raw.method = "GET";
      raw.target = target;
      raw.headers.add("Host", "localhost");
      if (app.handle(std::move(raw)).status != 200) return 1;
    }
    double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCalls;
    std::printf("in-process dispatch of %s: %.2f us\n", target, us);
  }

  kov::web::ServerOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  kov::web::Server framework(app, options);
  int framework_port = framework.start();
  BareServer bare;

  double best_bare = 0;
  double best_framework = 0;
  for (int round = 0; round < 2; ++round) {
    double b = requests_per_second(bare.port, seconds, clients);
    double f = requests_per_second(framework_port, seconds, clients);
    std::printf("round %d: bare httplib %.0f req/s, framework %.0f req/s\n", round + 1, b, f);
    best_bare = std::max(best_bare, b);
    best_framework = std::max(best_framework, f);
  }
  double ratio = best_framework / best_bare;
  std::printf("best: bare %.0f req/s, framework %.0f req/s, ratio %.1f%% (goal >= 80%%)\n", best_bare,
              best_framework, 100 * ratio);

  double idle_ms = idle_check_ms(framework_port, 50, 50);
  std::printf("new request with 50 idle + 50 kept-alive connections open: %.1f ms (goal < 1000 ms)\n",
              idle_ms);
  framework.stop();
  bool ok = ratio >= 0.8 && idle_ms >= 0 && idle_ms < 1000;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
