// Cost of an outbound request over loopback with kept connections against a new connection per
// request, alone and from several threads sharing one client.
#include <benchmark/benchmark.h>

#include "platform/http/client.h"
#include "support/loopback.h"

namespace {

// Shared by all benchmarks; made before any client, so it is destroyed after them.
kov::testing::HttpServer& server() {
  static kov::testing::HttpServer s;
  static const bool started = [] {
    s.server().Get("/ping", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ok\":true}", "application/json");
    });
    s.start();
    return true;
  }();
  (void)started;
  return s;
}

kov::http::ClientOptions direct(std::size_t max_idle) {
  kov::http::ClientOptions o;
  o.proxy = "";
  o.max_idle_connections = max_idle;
  return o;
}

kov::http::Request ping() {
  kov::http::Request r;
  r.url = server().url("/ping");
  return r;
}

void BM_KeptConnection(benchmark::State& state) {
  static kov::http::Client client(direct(10));
  const kov::http::Request request = ping();
  for (auto _ : state) benchmark::DoNotOptimize(client.send(request).status);
}
BENCHMARK(BM_KeptConnection)->Threads(1)->Threads(4)->UseRealTime();

void BM_NewConnectionEachTime(benchmark::State& state) {
  kov::http::Client client(direct(0));
  const kov::http::Request request = ping();
  for (auto _ : state) benchmark::DoNotOptimize(client.send(request).status);
}
BENCHMARK(BM_NewConnectionEachTime)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
