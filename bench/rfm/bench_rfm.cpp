// The customer scoring run ("Calculate" on the segments page) of a grown shop, through the real till
// over HTTP: the first run and a repeat with nothing new, at 10,000 and at 100,000 customers (each with
// one sale in two on average, grown in SQL, the till writing its outbox rows as it does in a shop). The
// first run is timed alone, then again with a checkout on another signed-in session sent every 200 ms,
// as is the repeat; each checkout's wait is printed beside the anchor of the same run, a checkout with
// no run beside it (the median of five).
// Usage: bench_rfm [small 10000] [big 100000] [sales per customer 1] [ms between checkouts 200]
// Run it from the build folder (KOV_SOURCE_DIR names the source tree, default the parent folder).
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/crypto/password.h"
#include "platform/orm/orm.h"
#include "seed/seed_store.h"
#include "support/bench_till.h"
#include "support/grow_history.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace bench = kov::bench;
namespace orm = kov::orm;
namespace models = kov::models;
using Json = nlohmann::json;

constexpr const char* kPassword = "bench-pass-1";
constexpr const char* kForm = "application/x-www-form-urlencoded";

[[noreturn]] void fail(const std::string& what, const httplib::Result& r) {
  std::printf("FAIL: %s answered %d %s\n", what.c_str(), r ? r->status : -1,
              r ? r->body.substr(0, 400).c_str() : "");
  std::exit(1);
}

// A signed-in session of the owner, on a client of its own.
struct Seat {
  std::unique_ptr<httplib::Client> client;
  httplib::Headers headers;

  explicit Seat(int port) : client(std::make_unique<httplib::Client>("127.0.0.1", port)) {
    client->set_read_timeout(900, 0);
    const auto signed_in = bench::sign_in(*client, "owner", kPassword);
    if (!signed_in.cookie) {
      std::printf("FAIL: could not sign in (%d %s)\n", signed_in.status, signed_in.body.c_str());
      std::exit(1);
    }
    headers = {{"Cookie", *signed_in.cookie},
               {"X-Requested-With", "XMLHttpRequest"},
               {"Origin", "http://127.0.0.1:" + std::to_string(port)}};
  }
};

// One line in the cart (not timed), then the checkout, timed: its wait in ms.
double checkout(Seat& seat, const std::string& product) {
  auto added = seat.client->Post("/pos/add_to_cart", seat.headers, "product_uuid=" + product + "&quantity=1", kForm);
  if (!added || added->status != 200) fail("add to cart", added);
  const auto start = Clock::now();
  auto r = seat.client->Post("/pos/checkout", seat.headers, "payment_mode=Cash&amount_paid=10", kForm);
  const double ms = bench::ms_since(start);
  if (!r || r->status != 200) fail("checkout", r);
  const Json body = Json::parse(r->body, nullptr, false);
  if (body.is_discarded() || !body.value("success", false)) fail("checkout", r);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Customers up to `n` in all, each a copy of the first with its own name and phone and no scores yet,
// and `sales` sales a customer on average, copies of the first sale spread over the customers, the
// last year and totals of 5 to 500.
void grow(orm::Database& db, long n, long sales) {
  orm::Session s = db.session();
  const long have = s.execute("SELECT COUNT(*) FROM customer").at(0)[0].as_integer();
  const long base = s.execute("SELECT COALESCE(MAX(rowid), 0) FROM customer").at(0)[0].as_integer();
  s.rollback();
  if (n <= have) return;
  const std::string b = std::to_string(base);
  bench::copy_first_row(db, models::Customer::orm_table(), n - have, "6100",
                        {{"uuid", bench::uuid_of("k.i + " + b, "6100")},
                         {"name", "'Customer ' || (k.i + " + b + ")"},
                         {"phone", "printf('07%09d', k.i + " + b + ")"},
                         {"email", "NULL"},
                         {"recency_score", "0"},
                         {"frequency_score", "0"},
                         {"monetary_score", "0"},
                         {"rfm_segment", "'New'"},
                         {"purchase_count", "0"},
                         {"total_spent", "0"},
                         {"last_purchase_date", "NULL"}});
  orm::Session m = db.session();
  const long sales_base = m.execute("SELECT COALESCE(MAX(rowid), 0) FROM sale").at(0)[0].as_integer();
  m.rollback();
  const std::string sb = std::to_string(sales_base);
  // A customer by a spread of the sale's number: some buy often, some never.
  const std::string who = "(SELECT uuid FROM customer WHERE rowid = 1 + ((k.i + " + sb +
                          ") * 7919) % (SELECT MAX(rowid) FROM customer))";
  bench::copy_first_row(
      db, models::Sale::orm_table(), (n - have) * sales, "6200",
      {{"uuid", bench::uuid_of("k.i + " + sb, "6200")},
       {"customer_uuid", who},
       {"sale_date", "strftime('%Y-%m-%d %H:%M:%S', 'now', '-' || ((k.i * 37) % 525600) || ' minutes')"},
       {"total", "5 + (k.i * 13) % 496"}});
}

struct Run {
  double seconds = 0;
  std::vector<std::pair<double, double>> checkouts;  // (moment into the run in s, wait in ms)
};

// "Calculate" on one session while the other checks out every `gap_ms`.
Run calculate(Seat& runner, Seat& seller, const std::string& product, int gap_ms) {
  Run out;
  std::atomic<bool> done{false};
  const auto start = Clock::now();
  std::thread run([&] {
    auto r = runner.client->Post("/customer/analytics/rfm/calculate", runner.headers, "", kForm);
    out.seconds = bench::ms_since(start) / 1000;
    if (!r || r->status != 302) fail("calculate", r);
    done = true;
  });
  while (!done && gap_ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    if (done) break;
    const double at = bench::ms_since(start) / 1000;
    out.checkouts.emplace_back(at, checkout(seller, product));
  }
  run.join();
  return out;
}

// Every customer back to never scored, and no change of theirs waiting: the next run is a first run.
void unscore(orm::Database& db) {
  bench::exec_and_commit(db,
                         "UPDATE customer SET recency_score = 0, frequency_score = 0, monetary_score = 0, "
                         "rfm_segment = 'New', purchase_count = 0, total_spent = 0, last_purchase_date = NULL");
  bench::exec_and_commit(db, "DELETE FROM operation_log WHERE table_name = 'customer'");
}

struct Tally {
  long scored = 0, queued = 0;
};
Tally tally(orm::Database& db) {
  orm::Session s = db.session();
  Tally t;
  t.scored = s.execute("SELECT COUNT(*) FROM customer WHERE recency_score > 0").at(0)[0].as_integer();
  t.queued = s.execute("SELECT COUNT(*) FROM operation_log WHERE table_name = 'customer' AND status = 'PENDING'")
                 .at(0)[0]
                 .as_integer();
  return t;
}

void print_run(const char* what, long customers, const Run& r, double goal_s, double anchor_ms) {
  std::printf("GOAL %s at %ld customers: %.2f s; goal %.0f s: %s\n", what, customers, r.seconds, goal_s,
              r.seconds <= goal_s ? "met" : "NOT met");
  double worst = 0;
  for (const auto& [at, ms] : r.checkouts) {
    std::printf("  checkout sent %.1f s into it: %.1f ms = %.1f x anchor (a checkout alone: %.1f ms)\n", at, ms,
                anchor_ms > 0 ? ms / anchor_ms : 0.0, anchor_ms);
    worst = std::max(worst, ms);
  }
  std::printf("GOAL a checkout beside %s at %ld customers: worst %.1f ms of %zu = %.1f x anchor (%.1f ms); "
              "goal 1000 ms: %s\n",
              what, customers, worst, r.checkouts.size(), anchor_ms > 0 ? worst / anchor_ms : 0.0, anchor_ms,
              worst <= 1000 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  const long small = argc > 1 ? std::atol(argv[1]) : 10000;
  const long big = argc > 2 ? std::atol(argv[2]) : 100000;
  const long sales = argc > 3 ? std::atol(argv[3]) : 1;
  const int gap_ms = argc > 4 ? std::atoi(argv[4]) : 200;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // The till links the source tree's templates by this path, so it must not be relative.
  const char* source = std::getenv("KOV_SOURCE_DIR");
  ::setenv("KOV_SOURCE_DIR", std::filesystem::absolute(source ? source : "..").c_str(), 1);
  spdlog::set_level(spdlog::level::err);

  bench::BenchTill till;
  const std::string owner = till.add_user(
      "owner", "owner", kov::crypto::generate_password_hash(kPassword, "pbkdf2:sha256:1000"), till.store_uuid);
  bench::SeedCounts counts;
  counts.products = 100;
  counts.customers = 100;
  counts.sales = 100;
  counts.purchases = 10;
  counts.expenses = 10;
  bench::seed_store([&till] { return till.db().session(); }, counts, owner);
  std::string product;
  {
    orm::Session s = till.db().session();
    auto p = std::make_shared<models::Product>();
    p->uuid = models::new_uuid();
    p->name = "Bench checkout line";
    p->sku = "BENCH-RFM";
    p->selling_price = 10;
    p->cost_price = 5;
    p->stock = 1e7;
    p->active = true;
    p->store_uuid = till.store_uuid;
    s.add(p);
    s.commit();
    product = p->uuid;
  }
  // A till writes its outbox rows with every change; testing mode would leave them out.
  till.app->settings().set("TESTING", false);

  bench::Served served = bench::serve(*till.app);
  Seat runner(served.port), seller(served.port);

  for (const long n : {small, big}) {
    const auto grow_start = Clock::now();
    grow(till.db(), n, sales);
    std::printf("grown to %ld customers and %ld sales a customer in %.1f s\n", n, sales,
                bench::ms_since(grow_start) / 1000);
    std::vector<double> alone;
    for (int i = 0; i < 5; ++i) alone.push_back(checkout(seller, product));
    const double anchor = median(alone);
    // The first run by itself, then again (every customer unscored) with the checkouts beside it.
    unscore(till.db());
    const Run first_alone = calculate(runner, seller, product, 0);
    unscore(till.db());
    const Run first = calculate(runner, seller, product, gap_ms);
    const Tally after_first = tally(till.db());
    const Run repeat = calculate(runner, seller, product, gap_ms);
    const Tally after_repeat = tally(till.db());
    std::printf("GOAL the first run alone at %ld customers: %.2f s; goal %d s: %s\n", n, first_alone.seconds,
                n <= small ? 1 : 10, first_alone.seconds <= (n <= small ? 1 : 10) ? "met" : "NOT met");
    print_run("the first run", n, first, n <= small ? 1 : 10, anchor);
    std::printf("  scored %ld customers, %ld customer changes waiting in the outbox\n", after_first.scored,
                after_first.queued);
    print_run("a repeat with nothing new", n, repeat, 2, anchor);
    std::printf("  scored %ld customers, %ld customer changes waiting in the outbox\n", after_repeat.scored,
                after_repeat.queued);
  }
  served.server->stop();
  return 0;
}
