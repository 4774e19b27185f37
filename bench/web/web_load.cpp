// Load driver for the web layer, in one run:
// - requests per second of a trivial route through the framework against a bare Boost.Beast server
//   with the same pools (I/O threads and 12 handler workers), the same client load for both;
// - the answer time of a normal client's requests while 200 connections trickle one byte every half
//   second and 200 more send half a request and stop (both reconnecting when cut, as an attacker
//   would), with the default caps and with caps raised so that all 400 stay connected;
// - a new request while idle and kept-alive connections are open.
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
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "platform/web/app.h"
#include "platform/web/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The server's defaults; KOV_BENCH_IO_THREADS tries another I/O pool size.
kov::web::ServerOptions bench_options() {
  kov::web::ServerOptions o;
  if (const char* io = std::getenv("KOV_BENCH_IO_THREADS")) o.io_threads = std::strtoul(io, nullptr, 10);
  return o;
}

// The same shape as web::Server without the framework: asynchronous reads on the I/O pool, each
// complete request answered on a handler worker.
class BareSession : public std::enable_shared_from_this<BareSession> {
 public:
  BareSession(tcp::socket socket, asio::thread_pool& workers)
      : stream_(std::move(socket)), workers_(workers) {}
  void read() {
    request_ = {};
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return;
                       asio::post(self->workers_, [self] {
                         auto res = std::make_shared<http::response<http::string_body>>(
                             http::status::ok, self->request_.version());
                         res->set(http::field::content_type, "text/plain; charset=utf-8");
                         res->body() = "pong";
                         res->keep_alive(self->request_.keep_alive());
                         res->prepare_payload();
                         // Written on the worker as web::Server does (a small answer always fits the socket
                         // buffer here), then back to the connection's strand for the next read.
                         beast::error_code wec;
                         http::write(self->stream_.socket(), *res, wec);
                         if (!wec && res->keep_alive())
                           asio::post(self->stream_.get_executor(), [self] { self->read(); });
                       });
                     });
  }

 private:
  beast::tcp_stream stream_;
  asio::thread_pool& workers_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
};

struct BareServer {
  kov::web::ServerOptions o = bench_options();
  asio::io_context ioc{static_cast<int>(o.io_threads)};
  tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  asio::thread_pool workers{o.threads};
  std::vector<std::thread> io;
  int port = 0;

  BareServer() {
    port = acceptor.local_endpoint().port();
    accept();
    for (std::size_t i = 0; i < o.io_threads; ++i) io.emplace_back([this] { ioc.run(); });
  }
  ~BareServer() {
    ioc.stop();
    for (auto& t : io) t.join();
    workers.join();
  }
  void accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
      if (ec) return;
      s.set_option(tcp::no_delay(true));
      std::make_shared<BareSession>(std::move(s), workers)->read();
      accept();
    });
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

int raw_connect(int port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (from) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &local.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local));
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  return fd;
}

bool closed_by_peer(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char buf[4096];
  return ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT) <= 0;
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

struct Latency {
  double p50 = -1;
  double p99 = -1;
  double max = -1;
  int failed = 0;
  int held = 0;  // hostile connections open at the end
};

// 200 trickling and 200 half-request connections (from 127.0.0.2 and 127.0.0.3), kept up for
// `seconds`; meanwhile a normal client (127.0.0.1) makes one request on a new connection every
// 20 ms.
Latency under_attack(int port, double seconds) {
  constexpr int kEach = 200;
  std::atomic<bool> stop{false};
  std::atomic<int> trickles_open{0};
  std::thread trickle([&] {
    const std::string head = "GET /ping HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    std::vector<int> fds;
    std::vector<std::size_t> sent(kEach, 0);
    for (int i = 0; i < kEach; ++i) {
      fds.push_back(raw_connect(port, "127.0.0.2"));
      ::send(fds.back(), head.data(), 1, MSG_NOSIGNAL);
    }
    std::fill(sent.begin(), sent.end(), 1);
    while (!stop) {
      int alive = 0;
      for (int i = 0; i < kEach; ++i) {
        char byte = sent[i] < head.size() ? head[sent[i]] : 'a';
        if (closed_by_peer(fds[i]) || ::send(fds[i], &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT) <= 0) {
          ::close(fds[i]);
          fds[i] = raw_connect(port, "127.0.0.2");
          ::send(fds[i], head.data(), 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          sent[i] = 1;
        } else {
          ++sent[i];
          ++alive;
        }
      }
      trickles_open = alive;
      for (int t = 0; t < 5 && !stop; ++t) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : fds) ::close(fd);
  });
  std::atomic<int> halves_open{0};
  std::thread halves([&] {
    const std::string half = "POST /ping HTTP/1.1\r\nHost: x\r\nContent-Len";
    std::vector<int> fds;
    for (int i = 0; i < kEach; ++i) {
      fds.push_back(raw_connect(port, "127.0.0.3"));
      ::send(fds.back(), half.data(), half.size(), MSG_NOSIGNAL);
    }
    while (!stop) {
      int alive = 0;
      for (int i = 0; i < kEach; ++i) {
        if (closed_by_peer(fds[i])) {
          ::close(fds[i]);
          fds[i] = raw_connect(port, "127.0.0.3");
          ::send(fds[i], half.data(), half.size(), MSG_NOSIGNAL);
        } else {
          ++alive;
        }
      }
      halves_open = alive;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (int fd : fds) ::close(fd);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::vector<double> ms;
  Latency out;
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (Clock::now() < end) {
    auto start = Clock::now();
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(30, 0);
    auto r = c.Get("/ping");
    if (r && r->status == 200) {
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    } else {
      ++out.failed;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  out.held = trickles_open.load() + halves_open.load();
  stop = true;
  trickle.join();
  halves.join();
  if (!ms.empty()) {
    std::sort(ms.begin(), ms.end());
    out.p50 = ms[ms.size() / 2];
    out.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    out.max = ms.back();
  }
  return out;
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

  kov::web::ServerOptions options = bench_options();
  options.host = "127.0.0.1";
  options.port = 0;
  kov::web::Server framework(app, options);
  int framework_port = framework.start();
  BareServer bare;

  double best_bare = 0;
  double best_framework = 0;
  for (int round = 0; round < 3; ++round) {
    double b = requests_per_second(bare.port, seconds, clients);
    double f = requests_per_second(framework_port, seconds, clients);
    std::printf("round %d: bare Beast %.0f req/s, framework %.0f req/s\n", round + 1, b, f);
    best_bare = std::max(best_bare, b);
    best_framework = std::max(best_framework, f);
  }
  double ratio = best_framework / best_bare;
  std::printf("best: bare %.0f req/s, framework %.0f req/s, ratio %.1f%% (goal >= 80%%), %d clients\n",
              best_bare, best_framework, 100 * ratio, clients);

  double idle_ms = idle_check_ms(framework_port, 50, 50);
  std::printf("new request with 50 idle + 50 kept-alive connections open: %.1f ms (goal < 1000 ms)\n",
              idle_ms);

  bool attack_ok = true;
  auto report = [&](const char* name, const Latency& l) {
    std::printf(
        "%s: normal client p50 %.2f ms, p99 %.2f ms, max %.2f ms, %d failed; %d hostile connections "
        "open at the end (goal p99 < 50 ms)\n",
        name, l.p50, l.p99, l.max, l.failed, l.held);
    attack_ok = attack_ok && l.failed == 0 && l.p99 >= 0 && l.p99 < 50;
  };
  report("200 trickling + 200 half requests, default caps", under_attack(framework_port, seconds * 3));
  framework.stop();

  kov::web::ServerOptions open_caps = options;
  open_caps.max_connections = 2048;
  open_caps.max_connections_per_peer = 2048;
  kov::web::Server uncapped(app, open_caps);
  int uncapped_port = uncapped.start();
  report("200 trickling + 200 half requests, caps raised", under_attack(uncapped_port, seconds * 3));
  uncapped.stop();

  bool ok = ratio >= 0.8 && idle_ms >= 0 && idle_ms < 1000 && attack_ok;
  std::printf("%s\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
