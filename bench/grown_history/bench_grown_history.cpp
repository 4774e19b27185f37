// A grown shop's lists and history, through the real server. The shop is the seeding tool's (10,000
// products, 10,000 customers, 100,000 sales), then grown in its own database as each row needs: 10,000
// purchase orders of 10,000 suppliers (one in ten deleted), 10,000 expense categories with an expense
// each, 100,000 more stock movements, 100,000 events and 100,000 sync cycles of history, and at last
// 100,000 changes waiting in the outbox. Each row is timed beside its anchor of the same run: the same
// page on a small shop (the seeding tool's defaults), the outbox figures on an empty outbox.
// Usage: bench_grown_history [sales, default 100000] [requests per page, default 5] [timeout s, default 600]
// Run it from the build folder (KOV_SOURCE_DIR names the source tree, default the parent folder).
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "models/catalogue.h"
#include "models/finance.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/crypto/password.h"
#include "platform/orm/orm.h"
#include "seed/seed_store.h"
#include "services/sync_admin/outbox_counts.h"
#include "support/bench_till.h"
#include "support/grow_history.h"
#include "sync/engine/queue.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace bench = kov::bench;
namespace orm = kov::orm;

constexpr const char* kPassword = "bench-pass-1";

using bench::copy_first_row;
using bench::exec_and_commit;
using bench::minutes_ago;
using bench::numbers;
using bench::uuid_of;

// 10,000 suppliers (every tenth deleted, as the list names them all the same) with an order each, and
// 10,000 expense categories with an expense each.
void grow_lists(orm::Database& db, long n) {
  copy_first_row(db, kov::models::Supplier::orm_table(), n, "5000",
            {{"name", "'Supplier ' || k.i"}, {"deleted", "k.i % 10 = 0"}});
  copy_first_row(db, kov::models::PurchaseExpense::orm_table(), n, "5100", {{"supplier_uuid", uuid_of("k.i", "5000")}});
  copy_first_row(db, kov::models::ExpenseCategory::orm_table(), n, "5200", {{"name", "'Category ' || k.i"}});
  copy_first_row(db, kov::models::Expense::orm_table(), n, "5300", {{"category_uuid", uuid_of("k.i", "5200")}});
}

// Waiting changes: one in a hundred refused on a try, one in a thousand held for the clock.
void grow_outbox(orm::Database& db, long n, const std::string& store, const std::string& device) {
  exec_and_commit(db, numbers(n) +
               "INSERT INTO operation_log (uuid, table_name, record_uuid, operation, timestamp, status, "
               "device_uuid, store_uuid, retry_count, last_error, error_kind, next_retry_at, deleted) SELECT " +
               uuid_of("k.i", "5700") + ", 'product', " + uuid_of("k.i", "5701") + ", 'UPDATE', " +
               minutes_ago("k.i") + ", 'PENDING', '" + device + "', '" + store +
               "', CASE WHEN k.i % 100 = 0 THEN 1 ELSE 0 END, CASE WHEN k.i % 100 = 0 THEN 'refused' END, "
               "CASE WHEN k.i % 1000 = 0 THEN 'clock_skew' WHEN k.i % 100 = 0 THEN 'transport' END, "
               "CASE WHEN k.i % 100 = 0 THEN " +
               minutes_ago("-k.i") + " END, 0 FROM k");
}

struct Shop {
  std::unique_ptr<bench::BenchTill> till = std::make_unique<bench::BenchTill>();
  bench::Served served;
  std::string cookie;
};

std::string sign_in_or_die(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(600, 0);
  const auto signed_in = bench::sign_in(c, "owner", kPassword);
  if (!signed_in.cookie) {
    std::printf("FAIL: the owner could not sign in (%d %s)\n", signed_in.status, signed_in.body.c_str());
    std::exit(1);
  }
  return *signed_in.cookie;
}

void open_shop(Shop& shop, const bench::SeedCounts& counts, const char* what) {
  const std::string hash = kov::crypto::generate_password_hash(kPassword, "pbkdf2:sha256:1000");
  const std::string owner = shop.till->add_user("owner", "owner", hash, shop.till->store_uuid);
  const auto start = Clock::now();
  bench::seed_store([&shop] { return shop.till->db().session(); }, counts, owner);
  std::printf("%s: seeded %lld sales, %lld products, %lld customers in %.1f s\n", what,
              static_cast<long long>(counts.sales), static_cast<long long>(counts.products),
              static_cast<long long>(counts.customers), bench::ms_since(start) / 1000);
}

void serve(Shop& shop) {
  shop.served = bench::serve(*shop.till->app);
  shop.cookie = sign_in_or_die(shop.served.port);
}

// How long a request may wait for its answer, in seconds (the third argument).
int g_timeout_s = 600;

// The p99 of `n` GETs of the page, the shop's owner signed in; a page that does not answer within the
// timeout counts as the timeout, and the run goes on.
double page_p99(Shop& shop, const std::string& path, int n, const std::string& name) {
  httplib::Client c("127.0.0.1", shop.served.port);
  c.set_read_timeout(g_timeout_s, 0);
  auto timed = bench::time_gets(c, path, {{"Cookie", shop.cookie}}, n);
  if (!timed) {
    std::printf("%s: no answer within %d s\n", name.c_str(), g_timeout_s);
    return g_timeout_s * 1000.0;
  }
  bench::report(name + " (" + std::to_string(timed->size / 1024) + " KiB)", timed->ms);
  std::sort(timed->ms.begin(), timed->ms.end());
  return bench::percentile(timed->ms, 0.99);
}

// The p99 of `n` sign-ins through the form, each in a client of its own.
double sign_in_p99(Shop& shop, int n, const std::string& name) {
  auto ms = bench::time_sign_ins(shop.served.port, "owner", kPassword, n);
  if (!ms) std::exit(1);
  bench::report(name, *ms);
  std::sort(ms->begin(), ms->end());
  return bench::percentile(*ms, 0.99);
}

// The p99 of `n` reads of the outbox figures every page shows.
double counts_p99(Shop& shop, int n, const std::string& name) {
  std::vector<double> ms;
  kov::services::sync_admin::OutboxCounts counts;
  for (int i = 0; i < n; ++i) {
    orm::Session s = shop.till->db().session();
    const auto start = Clock::now();
    counts = kov::services::sync_admin::count_outbox(s, shop.till->store_uuid);
    ms.push_back(bench::ms_since(start));
  }
  bench::report(name + " (pending " + std::to_string(counts.pending) + ", refused " +
                    std::to_string(counts.refused) + ", held " + std::to_string(counts.held_for_clock.count) + ")",
                ms);
  std::sort(ms.begin(), ms.end());
  return bench::percentile(ms, 0.99);
}

// The p99 of `n` looks of a sync cycle for rows to queue, every table's, with nothing to send: the step
// of each cycle (a sign-in's, a "Sync now", the scheduled ones) that the history could make grow.
double queue_look_p99(Shop& shop, int n, const std::string& name) {
  std::vector<double> ms;
  std::int64_t queued = 0;
  for (int i = 0; i < n; ++i) {
    orm::Session s = shop.till->db().session();
    const auto start = Clock::now();
    queued += kov::sync::engine::enqueue_unsynced(s, shop.till->store_uuid, shop.till->device_uuid);
    ms.push_back(bench::ms_since(start));
  }
  bench::report(name + " (" + std::to_string(queued) + " queued)", ms);
  std::sort(ms.begin(), ms.end());
  return bench::percentile(ms, 0.99);
}

}  // namespace

int main(int argc, char** argv) {
  bench::SeedCounts grown_counts;
  grown_counts.sales = argc > 1 ? std::atoll(argv[1]) : 100000;
  grown_counts.products = 10000;
  grown_counts.customers = 10000;
  const int n = argc > 2 ? std::atoi(argv[2]) : 5;
  if (argc > 3) g_timeout_s = std::atoi(argv[3]);
  constexpr long kRows = 10000, kHistory = 100000;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (!std::getenv("KOV_SOURCE_DIR")) ::setenv("KOV_SOURCE_DIR", std::filesystem::absolute("..").c_str(), 0);
  spdlog::set_level(spdlog::level::warn);

  struct Row {
    const char* name;
    std::string path;
  };
  const std::vector<Row> pages = {
      {"the purchase list (10,000 orders of 10,000 suppliers)", "/inventory/purchases"},
      {"the expense categories (10,000)", "/finance/expense_categories"},
      {"the owner dashboard (100,000 more movements, events, cycles)", "/owner/"},
      {"the sync page (100,000 more movements, events, cycles)", "/sync/dashboard"},
  };
  // The small shop first and on its own: a till's defaults (its store and device) are the process's.
  std::vector<double> anchors;
  double sign_in_anchor = 0, queue_anchor = 0, expenses_anchor = 0;
  {
    Shop small;
    open_shop(small, bench::SeedCounts{}, "small shop");
    serve(small);
    for (const Row& row : pages) anchors.push_back(page_p99(small, row.path, n, std::string("small shop, ") + row.name));
    sign_in_anchor = sign_in_p99(small, n, "small shop, sign-in");
    queue_anchor = queue_look_p99(small, 10, "small shop, a cycle's look for rows to send");
    expenses_anchor = page_p99(small, "/finance/expenses", n, "small shop, the expense register");
    small.served.server->stop();
  }
  Shop grown;
  open_shop(grown, grown_counts, "grown shop");
  auto start = Clock::now();
  grow_lists(grown.till->db(), kRows);
  bench::grow_history(grown.till->db(), kHistory, grown.till->store_uuid, grown.till->device_uuid);
  std::printf("grown shop: 10,000 orders, suppliers, categories and 100,000 rows of history added in %.1f s\n",
              bench::ms_since(start) / 1000);
  serve(grown);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const double page = page_p99(grown, pages[i].path, n, std::string("grown shop, ") + pages[i].name);
    bench::against_anchor(pages[i].name, page, "the same page on the small shop", anchors[i], 1000);
  }
  const double grown_sign_in = sign_in_p99(grown, n, "grown shop, sign-in (100,000 rows of history)");
  bench::against_anchor("sign-in (100,000 rows of history)", grown_sign_in, "sign-in on the small shop",
                        sign_in_anchor, 1000);
  const double grown_queue = queue_look_p99(grown, 10, "grown shop, a cycle's look for rows to send");
  bench::against_anchor("a cycle's look for rows to send (100,000 rows of history)", grown_queue,
                        "the same on the small shop", queue_anchor, 100);

  // The outbox figures of every page, at an empty outbox and then at 100,000 waiting changes, with a page
  // whose own content stays the same (the expense categories) to show what they add to every page.
  const std::string plain_page = "/finance/expense_categories";
  const double empty_counts = counts_p99(grown, 30, "grown shop, outbox figures, empty outbox");
  const double empty_page = page_p99(grown, plain_page, n, "grown shop, the expense categories, empty outbox");
  start = Clock::now();
  grow_outbox(grown.till->db(), kHistory, grown.till->store_uuid, grown.till->device_uuid);
  std::printf("grown shop: 100,000 waiting changes added in %.1f s\n", bench::ms_since(start) / 1000);
  const double full_counts = counts_p99(grown, 30, "grown shop, outbox figures, 100,000 waiting");
  const double full_page = page_p99(grown, plain_page, n, "grown shop, the expense categories, 100,000 waiting");
  bench::against_anchor("the outbox figures at 100,000 waiting changes", full_counts,
                        "the same figures on an empty outbox", empty_counts, 50);
  bench::against_anchor("a page at 100,000 waiting changes", full_page, "the same page on an empty outbox",
                        empty_page, empty_page + 50);

  // The lists shown whole stay linear: their cost per row, from the same page before and after 10,000
  // more rows (the expense register against the small shop's, which has 10,000 fewer expenses).
  struct Whole {
    const char* name;
    std::string path;
    const orm::Table* grown_by;  // null: grown above
  };
  {
    orm::Session s = grown.till->db().session();
    auto asset = std::make_shared<kov::models::Asset>();
    asset->name = "Freezer";
    asset->purchase_date = std::chrono::year{2025} / 1 / 1;
    asset->purchase_price = 1000;
    asset->current_value = 1000;
    s.add(asset);
    s.commit();
  }
  const std::vector<Whole> whole = {
      {"the users page", "/user/manage", &kov::models::User::orm_table()},
      {"the fixed assets register", "/finance/assets", &kov::models::Asset::orm_table()},
  };
  const double expenses_small = expenses_anchor;
  const double expenses_grown = page_p99(grown, "/finance/expenses", n, "grown shop, the expense register");
  std::printf("PER ROW the expense register: %.3f ms a row (%.1f ms at %ld more expenses)\n",
              (expenses_grown - expenses_small) / kRows, expenses_grown - expenses_small, kRows);
  for (const Whole& w : whole) {
    const double before = page_p99(grown, w.path, n, std::string("grown shop, ") + w.name);
    if (w.grown_by == &kov::models::User::orm_table())
      copy_first_row(grown.till->db(), *w.grown_by, kRows - 1, "5800",
                {{"username", "'member' || k.i"}, {"role", "'cashier'"}});
    else
      copy_first_row(grown.till->db(), *w.grown_by, kRows - 1, "5900", {{"name", "'Asset ' || k.i"}});
    const double after = page_p99(grown, w.path, n, std::string("grown shop, ") + w.name + " with 10,000 more");
    std::printf("PER ROW %s: %.3f ms a row (%.1f ms at %ld more rows)\n", w.name, (after - before) / kRows,
                after - before, kRows);
  }
  const double dashboard_users = page_p99(grown, "/owner/", n, "grown shop, the owner dashboard with 10,000 users");
  std::printf("the owner dashboard with 10,000 users: p99 %.1f ms\n", dashboard_users);
  grown.served.server->stop();
  return 0;
}
