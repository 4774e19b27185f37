// The cost of the request guard and the other before-request hooks: the same client load against a
// bare framework route, against `/` of an enrolled till (a signed-out visitor, answered with a
// redirect) and against a signed-in page, 12 server workers each.
// Usage: bench_app [seconds per round, default 3] [client threads, default 8]
// Run it from the build folder (KOV_SOURCE_DIR names the source tree, default the parent folder).
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/data_model.h"
#include "app/factory.h"
#include "platform/web/app.h"
#include "platform/web/login.h"
#include "platform/web/server.h"
#include "support/bench_till.h"

namespace {

using Clock = std::chrono::steady_clock;
using kov::web::Request;
using kov::web::Response;

// One kind of request to load: the path, the status that counts as success, and the session
// cookie. An empty cookie stands for a signed-out visitor, and no Cookie header is sent then.
struct Target {
  std::string path;
  int status;
  std::string cookie;
};

// Each client thread sends its next request as soon as the last one is answered, over its own
// kept-alive connection, until a shared deadline. The result is the number of expected answers
// divided by the time really taken.
double requests_per_second(int port, const Target& target, double seconds, int clients) {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  // The deadline is tested before a request and not during it, so a request begun just in time
  // still runs to its end. That is why the rate divides by the measured time and not by the
  // seconds asked for.
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      httplib::Headers headers;
      if (!target.cookie.empty()) headers.emplace("Cookie", target.cookie);
      while (Clock::now() < end) {
        auto r = c.Get(target.path, headers);
        // A result without a response is a transport failure. httplib does not follow redirects by
        // default, so a 302 target is counted on the redirect itself.
        if (r && r->status == target.status) {
          ++done;
        } else {
          ++failed;
        }
      }
    });
  }
  const auto start = Clock::now();
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) std::printf("  (%ld failed requests on %s)\n", failed.load(), target.path.c_str());
  return static_cast<double>(done) / elapsed;
}

// An enrolled till with a sign-in route, a portal entry and a point-of-sale page, one active device
// record and one cashier.
std::vector<kov::web::Blueprint> plain_blueprints(const kov::routes::network::LocalIp& ip) {
  auto blueprints = kov::app::default_blueprints(ip);
  for (auto& bp : blueprints) {
    // The auth blueprint keeps its own routes and gains two, while portal and pos are replaced
    // whole through the reference, which drops their default routes.
    if (bp.name() == "auth") {
      bp.route(
          "/login", {"GET"},
          [](Request& req) {
            // Signs in whoever `as` names, with no password. Without `as` the answer is still 200,
            // so a caller has to look for the session cookie to know that it is signed in.
            if (auto id = req.value("as")) kov::web::login_user(req, kov::app::load_user(req, *id));
            return Response::text("login");
          },
          "login");
      bp.route(
          "/landing", {"GET"}, [](Request&) { return Response::text("landing"); }, "landing");
    } else if (bp.name() == "portal") {
      bp = kov::web::Blueprint("portal", "/portal");
      bp.route(
          "/", {"GET"}, [](Request&) { return Response::text("portal"); }, "index");
    } else if (bp.name() == "pos") {
      bp = kov::web::Blueprint("pos", "/pos");  // a plain page: this measures the hooks, not the till
      bp.route(
          "/", {"GET"}, [](Request&) { return Response::text("pos"); }, "pos_page");
    }
  }
  return blueprints;
}

// Hands the function above to the base, which builds the app with these blueprints. The uuid kept
// here is what the login route expects in `as`, so the stored password hash plays no part in the
// sign-in.
struct Till : kov::bench::BenchTill {
  std::string user_uuid;

  Till() : BenchTill(plain_blueprints) { user_uuid = add_user("cashier", "cashier", "not-a-real-hash"); }
};

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int clients = argc > 2 ? std::atoi(argv[2]) : 8;
  if (!std::getenv("KOV_SOURCE_DIR")) ::setenv("KOV_SOURCE_DIR", "..", 0);
  spdlog::set_level(spdlog::level::warn);

  kov::web::App bare;
  bare.settings().set("SECRET_KEY", "bench-key");
  bare.add_url_rule("/ping", "ping", [](Request&) { return Response::text("pong"); });
  kov::web::ServerOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, and start() returns the one chosen. Both servers
  // share these options, so they differ in the app behind them.
  options.port = 0;
  kov::web::Server bare_server(bare, options);
  const int bare_port = bare_server.start();

  Till till;
  kov::web::Server till_server(*till.app, options);
  const int till_port = till_server.start();

  httplib::Client c("127.0.0.1", till_port);
  auto signed_in = c.Get("/auth/login?as=" + till.user_uuid);
  if (!signed_in || signed_in->status != 200 || !signed_in->has_header("Set-Cookie")) {
    std::printf("FAIL: could not sign in\n");
    return 1;
  }
  const std::string cookie = kov::bench::session_cookie(signed_in->get_header_value("Set-Cookie"));
  auto probe = c.Get("/", {{"Cookie", cookie}});
  // The Location matters as much as the status: the signed-out request to the same path is also
  // expected to answer 302, so the status alone would not show that the cookie was accepted.
  if (!probe || probe->status != 302 || probe->get_header_value("Location") != "/pos/") {
    std::printf("FAIL: a signed-in till should be sent to /pos/\n");
    return 1;
  }

  const Target bare_route{"/ping", 200, ""};
  const Target root{"/", 302, ""};
  const Target page{"/pos/", 200, cookie};
  double best_bare = 0, best_root = 0, best_page = 0;
  // The three targets take turns within a round, so a slow spell of the machine is less likely to
  // fall on one of them alone. The better of the two rounds is kept for each.
  for (int round = 0; round < 2; ++round) {
    const double b = requests_per_second(bare_port, bare_route, seconds, clients);
    const double r = requests_per_second(till_port, root, seconds, clients);
    const double p = requests_per_second(till_port, page, seconds, clients);
    std::printf("round %d: bare route %.0f req/s, / (redirect) %.0f req/s, signed-in page %.0f req/s\n",
                round + 1, b, r, p);
    best_bare = std::max(best_bare, b);
    best_root = std::max(best_root, r);
    best_page = std::max(best_page, p);
  }
  // With 20000 req/s on the bare route and 5000 on the page, the page is printed as 25% of bare.
  std::printf("best: bare %.0f, / %.0f (%.0f%% of bare), signed-in page %.0f (%.0f%% of bare)\n", best_bare,
              best_root, 100 * best_root / best_bare, best_page, 100 * best_page / best_bare);
  till_server.stop();
  bare_server.stop();
  return 0;
}
