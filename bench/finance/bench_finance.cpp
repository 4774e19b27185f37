// The finance dashboard over a store seeded with two years of trading (100,000 sales by default),
// through the real server: p50/p99 of the page and of its JSON data for the month and for the year to
// date, and of the receivables register with 10,000 more instruments, then the parts of a year's page timed
// one by one in process, to show where its time goes. Usage: bench_finance [sales, default 100000] [requests
// per measure, default 30] To look further: KOV_BENCH_SETUP runs one statement on the seeded database first
// (an index to compare against), KOV_BENCH_PLAN prints the plan of a query, KOV_BENCH_QUERY times a query
// among the parts. Run it from the build folder (KOV_SOURCE_DIR names the source tree, default the parent
// folder).
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/crypto/password.h"
#include "platform/orm/orm.h"
#include "platform/web/server.h"
#include "routes/common/shop_clock.h"
#include "seed/seed_store.h"
#include "services/finance/dashboard.h"
#include "support/bench_till.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fd = kov::services::finance::dashboard;

using kov::bench::report;

// The median of n runs of one part of the page's work.
template <class F>
void part(const char* name, int n, F&& work) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    work();
    ms.push_back(kov::bench::ms_since(start));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("  %-44s p50 %7.1f ms\n", name, kov::bench::percentile(ms, 0.5));
}

}  // namespace

int main(int argc, char** argv) {
  kov::bench::SeedCounts counts;
  counts.products = 2000;
  counts.customers = 500;
  counts.sales = argc > 1 ? std::atoll(argv[1]) : 100000;
  counts.expenses = 2000;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 30;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // The till's bundle links the templates by this path, so it must not be relative.
  if (!std::getenv("KOV_SOURCE_DIR")) ::setenv("KOV_SOURCE_DIR", std::filesystem::absolute("..").c_str(), 0);
  spdlog::set_level(spdlog::level::warn);

  kov::bench::BenchTill till;
  const std::string owner = till.add_user(
      "owner", "owner", kov::crypto::generate_password_hash("bench-pass-1", "pbkdf2:sha256:1000"),
      till.store_uuid);
  const auto seed_start = Clock::now();
  kov::bench::seed_store([&till] { return till.db().session(); }, counts, owner);
  std::printf("seeded %lld sales of two years in %.1f s\n", static_cast<long long>(counts.sales),
              kov::bench::ms_since(seed_start) / 1000);

  if (const char* setup = std::getenv("KOV_BENCH_SETUP")) {
    // A change to the database to compare against, such as an index the schema does not have.
    kov::orm::Session s = till.db().session();
    s.execute(setup);
    s.commit();
  }
  if (std::getenv("KOV_BENCH_PLAN")) {
    // The plan of the daily takings read, to see how the lines meet their sales.
    kov::orm::Session s = till.db().session();
    for (const auto& row : s.execute(std::string("EXPLAIN QUERY PLAN ") + std::getenv("KOV_BENCH_PLAN")))
      std::printf("plan: %s\n", row[row.size() - 1].as_text().c_str());
  }
  kov::bench::Served served = kov::bench::serve(*till.app);
  httplib::Client c("127.0.0.1", served.port);
  c.set_read_timeout(600, 0);
  const auto signed_in = kov::bench::sign_in(c, "owner", "bench-pass-1");
  if (!signed_in.cookie) {
    std::printf("FAIL: could not sign in (%d %s)\n", signed_in.status, signed_in.body.c_str());
    return 1;
  }
  const httplib::Headers page = {{"Cookie", *signed_in.cookie}};
  std::size_t last_size = 0;
  std::vector<std::pair<std::string, double>> pages;
  // `goal`: the page is held to the dashboard's goal against the anchor below; else only reported.
  const auto measure = [&](const char* name, const std::string& path, bool goal = true) {
    const auto timed = kov::bench::time_gets(c, path, page, requests);
    if (!timed) return;
    last_size = timed->size;
    report(name, timed->ms);
    std::vector<double> ms = timed->ms;
    std::sort(ms.begin(), ms.end());
    if (goal) pages.emplace_back(name, kov::bench::percentile(ms, 0.99));
    std::printf("  answer of %zu bytes\n", last_size);
  };
  measure("dashboard page, month to date", "/finance/dashboard?filter=month");
  measure("dashboard page, year to date", "/finance/dashboard?filter=year");
  measure("dashboard JSON, month to date", "/finance/dashboard/api/data?filter=month");
  measure("dashboard JSON, year to date", "/finance/dashboard/api/data?filter=year");
  {
    // The register of receivables of a shop that sold on credit for years: 10,000 more instruments,
    // each naming a customer of the store and its recording owner.
    kov::orm::Session s = till.db().session();
    s.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO financial_instrument (uuid, store_uuid, type, amount, outstanding_balance, start_date, "
        "status, customer_uuid, recorded_by_user_uuid, is_system_generated, created_at, last_updated, "
        "deleted, vector_clock) SELECT 'bench-fi-' || i, :st, 'Receivable', i, i, '2026-01-01', "
        "'Outstanding', c.uuid, :owner, 0, '2026-01-01 00:00:00.000000+00:00', "
        "'2026-01-01 00:00:00.000000+00:00', 0, '{}' FROM n LEFT JOIN customer c ON c.rowid = 1 + i % "
        "(SELECT MAX(rowid) FROM customer)",
        {{"st", till.store_uuid}, {"owner", owner}});
    // The customers' balances are not what this measures: the rows go in without the money figures
    // brought up to date for them (the register reads the instruments' own columns).
    s.execute("DELETE FROM money_copies_due");
    const auto listed = s.execute(
                             "SELECT COUNT(*) FROM financial_instrument WHERE type = 'Receivable' AND "
                             "deleted IS NOT 1")
                            .at(0)[0]
                            .as_integer();
    s.commit();
    std::printf("register of %lld receivables:\n", static_cast<long long>(listed));
    measure("receivables register page", "/finance/financial_instruments", false);
    measure("receivables register, partial list", "/finance/financial_instruments?ajax=1", false);
  }
  served.server->stop();

  // The anchor: the sales figures of a year's page recomputed from every sale and line, as every
  // request did before the day totals.
  {
    kov::orm::Session s = till.db().session();
    const fd::Scope scope{till.store_uuid, kov::routes::common::shop_offset(*till.app)};
    const fd::Period year = fd::resolve_period("year", {}, {}, kov::routes::common::shop_today(*till.app));
    const std::vector<fd::DayWindow> windows = {year.window(), year.previous_window(),
                                                fd::trend_window(year.today)};
    std::vector<double> anchor;
    for (int i = 0; i < std::max(3, requests / 3); ++i) {
      const auto start = Clock::now();
      fd::SalesBook book(s, scope, windows, fd::SalesBook::Source::every_line);
      anchor.push_back(kov::bench::ms_since(start));
    }
    std::sort(anchor.begin(), anchor.end());
    const double anchor_p99 = kov::bench::percentile(anchor, 0.99);
    for (const auto& [name, p99] : pages)
      kov::bench::against_anchor(name, p99, "the year's sales figures from every line", anchor_p99, 150);
  }

  // Where a year's page spends its time: each part on its own, over the same database.
  std::printf("parts of a year-to-date page:\n");
  kov::orm::Session s = till.db().session();
  const fd::Scope scope{till.store_uuid, kov::routes::common::shop_offset(*till.app)};
  const fd::Period year = fd::resolve_period("year", {}, {}, kov::routes::common::shop_today(*till.app));
  const std::vector<fd::DayWindow> windows = {year.window(), year.previous_window(),
                                              fd::trend_window(year.today)};
  const int n = std::max(3, requests / 3);
  part("daily takings of both years (day totals)", n, [&] { fd::SalesBook book(s, scope, windows); });
  const fd::SalesBook book(s, scope, windows);
  if (const char* probe = std::getenv("KOV_BENCH_QUERY")) part("probe query", n, [&] { s.execute(probe); });
  std::printf("  (%lld sales in the year to date, %lld in the year before)\n",
              static_cast<long long>(book.takings(year.window()).sales),
              static_cast<long long>(book.takings(year.previous_window()).sales));
  part("takings of the year and the year before", n, [&] {
    book.takings(year.window());
    book.takings(year.previous_window());
  });
  part("twelve-month trend (sums, expenses query)", n,
       [&] { fd::monthly_trend(s, scope, book, year.today); });
  part("expense sums, missing stock, position", n, [&] {
    fd::expenses_between(s, scope, year.window());
    fd::expenses_between(s, scope, year.previous_window());
    fd::missing_between(s, scope, year.window());
    fd::total_assets(s, scope);
    fd::outstanding(s, scope, "Debt");
    fd::outstanding(s, scope, "Receivable");
  });
  part("breakdowns and latest shifts", n, [&] {
    fd::expense_breakdown(s, scope, year.window());
    fd::top_debtors(s, scope);
    fd::assets_breakdown(s, scope);
    fd::recent_shifts(s, scope);
  });

  // What keeping the day totals costs a write: sales of three lines, each in its own transaction as a
  // checkout commits, with the triggers and then, as the anchor, on the same database without them.
  {
    const std::string product = s.execute("SELECT uuid FROM product LIMIT 1").at(0)[0].as_text();
    const auto write_sales = [&](const std::string& tag) {
      const int sales = 300;
      const auto start = Clock::now();
      for (int i = 0; i < sales; ++i) {
        const std::string uuid = "bench-" + tag + "-" + std::to_string(i);
        const kov::orm::Params sale = {{"u", uuid},
                                       {"st", till.store_uuid},
                                       {"user", owner},
                                       {"d", fd::wall_bound(kov::routes::common::shop_today(*till.app))}};
        s.execute(
            "INSERT INTO sale (uuid, store_uuid, user_uuid, created_at, sale_date, total, amount_paid, "
            "balance, payment_mode, deleted, vector_clock) VALUES (:u, :st, :user, :d, :d, 30, 30, 0, "
            "'Cash', 0, '{}')",
            sale);
        for (int line = 0; line < 3; ++line)
          s.execute(
              "INSERT INTO sale_item (uuid, sale_uuid, product_uuid, store_uuid, created_at, unit_name, "
              "quantity, unit_price, discount, line_total, unit_cost_price, deleted, vector_clock) VALUES "
              "(:l, :u, :p, :st, :d, 'Piece', 1, 10, 0, 10, 6, 0, '{}')",
              {{"l", uuid + "-" + std::to_string(line)},
               {"u", uuid},
               {"p", product},
               {"st", till.store_uuid},
               {"d", fd::wall_bound(kov::routes::common::shop_today(*till.app))}});
        s.commit();
      }
      return kov::bench::ms_since(start) / sales;
    };
    const double with_totals = write_sales("kept");
    for (const auto& row : s.execute("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                                     "'money_total_%'"))
      s.execute("DROP TRIGGER " + row[0].as_text());
    s.commit();
    const double without = write_sales("bare");
    std::printf(
        "a sale of three lines written and committed: %.2f ms with the day totals, %.2f ms without "
        "(anchor): %.2f x\n",
        with_totals, without, without > 0 ? with_totals / without : 0.0);
  }
  return 0;
}
