// The till's checkout under load: 12 client threads, each with its own signed-in session, fill a
// 10-line cart and check it out through the real server (12 workers: guard, session store, write gate,
// checkout, commit with its outbox rows), against 12 threads writing the same rows (sale, lines,
// movements, guarded stock updates, log, outbox) as one bare transaction per sale on the same database.
// Then the till page's render time over 10,000 products, and the time of the product list that its
// script loads, first in full and then as a browser that holds the current version asks for it.
// Usage: bench_pos [seconds per round, default 3] [pages]. Run it from the build folder (KOV_SOURCE_DIR names
// the source tree, default the parent folder).
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/factory.h"
#include "models/base.h"
#include "models/catalogue.h"
#include "models/tenancy.h"
#include "platform/crypto/password.h"
#include "platform/orm/orm.h"
#include "platform/web/app.h"
#include "platform/web/server.h"
#include "support/testing_till.h"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
// Both kinds of round start this many threads, and checkouts gives thread i the cookie at index i,
// so main has to sign in at least as many sessions. The server's worker count is a separate
// literal 12 in main.
constexpr int kClients = 12;
// Tied to the payment: ten lines of quantity 1 at 10.0 come to 100, the amount that checkouts
// posts. Changing this count means changing that amount, and the 10,010 in the page report.
constexpr int kLines = 10;

// Holds the till, the application built on it and the ten products that get sold. The fill route
// captures `this`, so an instance must stay at one address for as long as the application can
// serve requests. The application is declared after the till and is therefore destroyed before it.
struct Bench {
  kov::testing::TestingTill till;
  std::unique_ptr<kov::web::App> app;
  std::vector<std::string> products;

  // The order matters: the extra route goes into the options before the application is created,
  // the rows are written through that application's own database, and testing mode is switched off
  // last.
  Bench() {
    kov::app::CreateAppOptions o = till.options();
    o.settings["TESTING"] = true;
    // A bench-only page that puts the same ten lines into the active cart, so that the load measures
    // checkout and not ten add-to-cart requests.
    o.services.blueprints = [this](const kov::routes::network::LocalIp& ip) {
      auto blueprints = kov::app::default_blueprints(ip);
      kov::web::Blueprint fill("bench_fill", "/_bench");
      fill.route(
          "/fill", {"POST"},
          [this](kov::web::Request& req) {
            Json lines = Json::array();
            // `products` is still empty when this handler is registered. It is read on each
            // request, and the constructor has filled it before main starts the server, so the
            // workers only ever read it.
            for (const auto& p : products)
              lines.push_back({{"product_uuid", p},
                               {"quantity", 1.0},
                               {"discount", 0.0},
                               {"unit_price", 10.0},
                               {"unit_name", "Piece"}});
            // Assigns the lines instead of appending them, so a cart left over from a failed
            // checkout holds ten lines again and not twenty. The session must already name an
            // active cart, because get<std::string>() throws on anything but a string.
            req.session()["carts"][req.session().get("active_cart_uuid").get<std::string>()] = lines;
            return kov::web::Response::text("ok");
          },
          "fill");
      blueprints.push_back(std::move(fill));
      return blueprints;
    };
    app = kov::app::create_app(true, o);
    kov::orm::Session s = db();
    auto store = kov::models::Store::create({{"uuid", "bench-store"}, {"name", "Bench shop"}});
    s.add(store);
    auto device = std::make_shared<kov::models::DeviceRegistry>();
    device->stable_identifier = "bench-till";
    device->store_uuid = "bench-store";
    device->activation_status = "active";
    device->is_active = true;
    s.add(device);
    s.commit();
    // The uuid is taken from the device object after its commit, since nothing above sets it by
    // hand. The settings tie the application to the store and device rows just written.
    app->settings().update({{"STORE_UUID", "bench-store"}, {"DEVICE_UUID", device->uuid}});
    auto user = std::make_shared<kov::models::User>();
    user->username = "cashier";
    user->name = "cashier";
    user->role = "cashier";
    user->active = true;
    user->blocked = false;
    user->store_uuid = "bench-store";
    // The plain text must match the form that sign_in posts. At 1000 PBKDF2 iterations the twelve
    // sign-ins cost little before the load begins.
    user->password_hash = kov::crypto::generate_password_hash("bench-pass", "pbkdf2:sha256:1000");
    s.add(user);
    // Each sale, real or bare, takes one piece from each of these ten products. A stock of 1e9
    // keeps the `stock >= 1` guard from ever running out during the rounds.
    for (int i = 0; i < kLines; ++i) products.push_back(add_product(s, "Line " + std::to_string(i), 1e9));
    s.commit();
    // Outbox rows are part of what a sale writes; testing mode would leave them out.
    app->settings().set("TESTING", false);
  }

  // Opens a session on the application's own database, which is what makes the bare writer compete
  // for the same file and tables as the request path.
  kov::orm::Session db() { return app->extension<kov::orm::Database>(kov::app::DB_EXTENSION)->session(); }

  // Only adds the product to the session; the caller commits, so thousands can share one
  // transaction. SKU and barcode are built from the fresh uuid and so stay distinct even where
  // names repeat.
  static std::string add_product(kov::orm::Session& s, const std::string& name, double stock) {
    auto p = std::make_shared<kov::models::Product>();
    p->uuid = kov::models::new_uuid();
    p->name = name;
    p->sku = "SKU-" + p->uuid;
    p->barcode = "BC-" + p->uuid;
    p->selling_price = 10;
    p->cost_price = 5;
    p->stock = stock;
    p->active = true;
    p->store_uuid = "bench-store";
    s.add(p);
    return p->uuid;
  }
};

// Success is the redirect, status 302; anything else, or no answer, gives an empty string. Only
// the name and value of the cookie are kept: "a=b; Path=/" becomes "a=b", ready to be sent back as
// a Cookie header.
std::string sign_in(int port) {
  httplib::Client c("127.0.0.1", port);
  auto r = c.Post("/auth/login", "username=cashier&password=bench-pass", "application/x-www-form-urlencoded");
  if (!r || r->status != 302) return "";
  std::string cookie = r->get_header_value("Set-Cookie");
  return cookie.substr(0, cookie.find(';'));
}

// Latencies cover successful checkouts only. The bare writer fills in just the rate and leaves the
// other two at their defaults.
struct Result {
  double per_second = 0;
  std::vector<double> latencies_ms;
  long failed = 0;
};

// Takes a copy because it sorts. The index is p times the count, rounded down and capped at the
// last element: of 100 values, 0.5 picks index 50 and 0.99 picks index 99, the slowest. An empty
// list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Each thread sends its next request only after the last one was answered, so at most kClients
// requests are open at once. The latency covers the checkout alone, while the rate is taken over
// wall time and so includes the fill requests.
Result checkouts(int port, const std::vector<std::string>& cookies, double seconds) {
  Result result;
  std::mutex mutex;
  std::atomic<long> done{0}, failed{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    // `i` is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because all threads are joined before these locals go away.
    threads.emplace_back([&, i] {
      httplib::Client c("127.0.0.1", port);
      c.set_keep_alive(true);
      const httplib::Headers headers = {{"Cookie", cookies[static_cast<std::size_t>(i)]},
                                        {"X-Requested-With", "XMLHttpRequest"}};
      std::vector<double> mine;
      while (Clock::now() < end) {
        auto f = c.Post("/_bench/fill", headers, "", "text/plain");
        const auto t0 = Clock::now();
        auto r = c.Post("/pos/checkout", headers, "payment_mode=Cash&amount_paid=100",
                        "application/x-www-form-urlencoded");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // A failed fill counts as a failed checkout too, since the cart was then not the intended
        // one. The results are tested before their status because a broken connection yields no
        // response.
        if (f && f->status == 200 && r && r->status == 200) {
          ++done;
          mine.push_back(ms);
        } else {
          // The post-increment returns 0 to a single thread, so a round prints at most one failure
          // however many there are.
          if (failed++ == 0 && r) std::printf("  a checkout failed: %d %s\n", r->status, r->body.c_str());
        }
      }
      // Each thread gathers its times in its own vector and merges them once at the end, so this
      // lock never delays a measured request.
      std::lock_guard lock(mutex);
      result.latencies_ms.insert(result.latencies_ms.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  // Divides by the time that really passed, not by `seconds`: the deadline is checked only between
  // checkouts, so the last ones finish after it.
  result.per_second = static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
  result.failed = failed;
  return result;
}

// The rows one real checkout wrote, to be written again as copies by the bare writer.
struct Template {
  // The order is relied on: outbox rows come last, after every record they point to, so that the
  // bare writer already knows the new uuid of each.
  std::vector<std::pair<std::string, kov::orm::Row>> rows;  // table, row (in writing order)
};

// Needs at least one sale in the database, or at(0) has no row to give; the warm-up round in main
// provides it. The newest sale is taken, and its other rows are found through its uuid.
Template capture(Bench& bench) {
  Template t;
  kov::orm::Session s = bench.db();
  const auto sale = s.execute("SELECT * FROM sale ORDER BY created_at DESC LIMIT 1");
  const std::string sale_uuid = sale.at(0)["uuid"].as_text();
  t.rows.emplace_back("sale", sale.at(0));
  for (const auto& r : s.execute("SELECT * FROM sale_item WHERE sale_uuid = :s", {{"s", sale_uuid}}))
    t.rows.emplace_back("sale_item", r);
  for (const auto& r :
       s.execute("SELECT * FROM stock_movement WHERE reference_uuid = :s", {{"s", sale_uuid}}))
    t.rows.emplace_back("stock_movement", r);
  for (const auto& r :
       s.execute("SELECT * FROM log WHERE message LIKE :m", {{"m", "Sale " + sale_uuid + "%"}}))
    t.rows.emplace_back("log", r);
  // The count is fixed before outbox rows are appended, so those are not searched in turn. The
  // loop goes by index because appending may move the vector's elements.
  std::size_t records = t.rows.size();
  for (std::size_t i = 0; i < records; ++i) {
    for (const auto& r : s.execute("SELECT * FROM operation_log WHERE record_uuid = :u",
                                   {{"u", t.rows[i].second["uuid"].as_text()}}))
      t.rows.emplace_back("operation_log", r);
  }
  return t;
}

// Names each parameter after its column, as the bare writer binds them: columns uuid and total
// give ("uuid", "total") VALUES (:uuid, :total).
std::string insert_sql(const std::string& table, const kov::orm::Row& row) {
  std::string cols, marks;
  for (const auto& c : row.columns()) {
    cols += (cols.empty() ? "\"" : ", \"") + c + "\"";
    marks += (marks.empty() ? ":" : ", :") + c;
  }
  return "INSERT INTO \"" + table + "\" (" + cols + ") VALUES (" + marks + ")";
}

// Writes the captured rows again under new uuids, with no HTTP, session or checkout logic, and
// repeats until the deadline. One transaction per sale holds the copies and the stock updates.
Result bare(Bench& bench, const Template& t, const std::vector<std::string>& products, double seconds) {
  Result result;
  std::atomic<long> done{0};
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&] {
      while (Clock::now() < end) {
        kov::orm::Session s = bench.db();
        // Takes the write lock before the first statement, so the threads queue here. Nothing in
        // the thread catches the exception, so it would end the whole program.
        if (!s.begin_write()) throw std::logic_error("a fresh session cannot take the write lock");
        std::map<std::string, std::string> renamed;
        const std::string sale_uuid = kov::models::new_uuid();
        for (const auto& [table, row] : t.rows) {
          kov::orm::Params params;
          const std::string old_uuid = row["uuid"].as_text();
          std::string uuid = table == "sale" ? sale_uuid : kov::models::new_uuid();
          // Maps each captured uuid to its copy's, for this sale only. If sale A is copied as X,
          // an outbox row whose record_uuid is A is written with X. Outbox rows get new uuids as
          // well but are not entered, as no captured row is looked up by them.
          if (table != "operation_log") renamed[old_uuid] = uuid;
          for (std::size_t c = 0; c < row.columns().size(); ++c) {
            const std::string& name = row.columns()[c];
            kov::orm::Value v = row.at(c);
            if (name == "uuid") v = uuid;
            if (name == "sale_uuid" || name == "reference_uuid") v = sale_uuid;
            if (name == "record_uuid") v = renamed[v.as_text()];
            params.emplace_back(name, v);
          }
          s.execute(insert_sql(table, row), params);
        }
        for (const auto& p : products)
          s.execute("UPDATE product SET stock = stock - 1 WHERE uuid = :u AND stock >= 1", {{"u", p}});
        s.commit();
        ++done;
      }
    });
  }
  for (auto& t2 : threads) t2.join();
  result.per_second = static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  // Absolute: the till's bundle links the templates from a folder of its own.
  if (!std::getenv("KOV_SOURCE_DIR")) ::setenv("KOV_SOURCE_DIR", std::filesystem::absolute("..").c_str(), 0);
  spdlog::set_level(spdlog::level::off);
  std::setvbuf(stdout, nullptr, _IONBF, 0);

  Bench bench;
  kov::web::ServerOptions options;
  options.host = "127.0.0.1";
  // Port 0 lets the system pick a free port; start() returns the one actually bound.
  options.port = 0;
  options.threads = 12;
  kov::web::Server server(*bench.app, options);
  const int port = server.start();
  std::vector<std::string> cookies;
  // One sign-in per client gives each its own session and so its own cart; with a shared one, a
  // thread could refill or empty the cart another is checking out.
  for (int i = 0; i < kClients; ++i) cookies.push_back(sign_in(port));
  std::printf("signed in %zu sessions\n", cookies.size());
  if (cookies[0].empty()) {
    std::printf("FAIL: could not sign in\n");
    return 1;
  }
  // "pages" as the second argument: the page figures alone, without the checkout rounds.
  const bool pages_only = argc > 2 && std::string(argv[2]) == "pages";
  if (!pages_only) {
    // Its figures are thrown away. It warms up the server and leaves behind the sale that capture
    // copies.
    Result warm = checkouts(port, cookies, 0.5);
    if (warm.per_second == 0) {
      std::printf("FAIL: no checkout went through\n");
      return 1;
    }
  }
  if (!pages_only) {
  const Template t = capture(bench);
  std::printf("one sale writes %zu rows besides the %d stock updates\n", t.rows.size(), kLines);
  // The best rate of each side is kept on its own, so the final ratio may pair different rounds:
  // 400 against 900, then 420 against 880, is reported as 420 of 900, or 47%.
  double best_path = 0, best_bare = 0;
  Result best_result;
  for (int round = 0; round < 2; ++round) {
    Result path = checkouts(port, cookies, seconds);
    Result raw = bare(bench, t, bench.products, seconds);
    std::printf(
        "round %d: request path %.0f checkouts/s (p50 %.1f ms, p99 %.1f ms, %ld failed), bare %.0f sales/s\n",
        round + 1, path.per_second, percentile(path.latencies_ms, 0.5), percentile(path.latencies_ms, 0.99),
        path.failed, raw.per_second);
    // Keeps the whole result, so that the latencies in the summary belong to the same round as its
    // rate.
    if (path.per_second > best_path) {
      best_path = path.per_second;
      best_result = path;
    }
    best_bare = std::max(best_bare, raw.per_second);
  }
  std::printf("best: request path %.0f/s = %.0f%% of bare %.0f/s; p50 %.1f ms, p99 %.1f ms\n", best_path,
              100 * best_path / best_bare, best_bare, percentile(best_result.latencies_ms, 0.5),
              percentile(best_result.latencies_ms, 0.99));

  }

  // The till page over 10,000 products.
  {
    // Added only after the checkout rounds, which therefore run against a catalogue of ten
    // products. One commit covers all 10,000.
    kov::orm::Session s = bench.db();
    for (int i = 0; i < 10000; ++i) Bench::add_product(s, "Product " + std::to_string(i), 20);
    s.commit();
  }
  httplib::Client c("127.0.0.1", port);
  const httplib::Headers headers = {{"Cookie", cookies[0]}};
  // One GET of `path` `n` times over: its median, 99th percentile and slowest time, and the size and
  // tag of the first answer. With `tag`, asks as a browser holding that version does.
  struct Timed {
    double p50 = 0, p99 = 0, max = 0;
    std::size_t bytes = 0;
    std::string etag;
    int status = 0;
  };
  // Sends the requests one after another. At the first answer that is neither 200 nor 304 it
  // returns with that status, or 0 for no answer, and with all times left at 0, so the status has
  // to be checked before the times mean anything. With 30 requests the 99th percentile is index
  // 29, the slowest.
  auto timed = [&](const std::string& path, const std::string& tag, int n) {
    Timed t;
    httplib::Headers h = headers;
    if (!tag.empty()) h.emplace("If-None-Match", tag);
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
      const auto t0 = Clock::now();
      auto r = c.Get(path, h);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!r || (r->status != 200 && r->status != 304)) {
        t.status = r ? r->status : 0;
        return t;
      }
      if (i == 0) {
        t.status = r->status;
        t.bytes = r->body.size();
        t.etag = r->get_header_value("ETag");
      }
    }
    std::sort(ms.begin(), ms.end());
    t.p50 = percentile(ms, 0.5);
    t.p99 = percentile(ms, 0.99);
    t.max = ms.back();
    return t;
  };
  // The anchor: the cheapest answer of the same request path (guard, session, user), the active cart.
  const Timed floor = timed("/pos/get_cart_data", "", 100);
  std::printf("anchor, the cart answer on the same path: p50 %.1f ms, p99 %.1f ms\n", floor.p50, floor.p99);
  const Timed page = timed("/pos/", "", 100);
  if (page.status != 200) {
    std::printf("FAIL: the till page answered %d\n", page.status);
    return 1;
  }
  std::printf("till page over 10,010 products: %zu bytes, p50 %.1f ms, p99 %.1f ms (%.1fx the anchor); goal: p99 "
              "<= 150 ms\n",
              page.bytes, page.p50, page.p99, page.p99 / floor.p99);
  const Timed list = timed("/pos/products", "", 30);
  // If the list had come without a tag, no If-None-Match would be sent and the answer would be a
  // full 200, which the check below reports as a failure.
  const Timed again = timed("/pos/products", list.etag, 100);
  if (list.status != 200 || again.status != 304) {
    std::printf("FAIL: the product list answered %d, then %d to its own tag\n", list.status, again.status);
    return 1;
  }
  std::printf("its product list: %zu bytes, p50 %.1f ms, p99 %.1f ms (%.1fx the anchor); goal: <= 150 ms\n",
              list.bytes, list.p50, list.p99, list.p50 / floor.p50);
  std::printf("unchanged (304): p50 %.2f ms, p99 %.2f ms (%.1fx the anchor); goal: <= 10 ms\n", again.p50,
              again.p99, again.p50 / floor.p50);
  server.stop();
  return 0;
}
