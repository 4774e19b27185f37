// The financial statements and the owner dashboard over a store seeded with two years of trading
// (100,000 sales by default), through the real server: p50/p99 of the profit and loss for a year, the
// shrinkage analysis of a year, the balance sheet as of today, a year and two years back and as of days
// across two years, and the owner dashboard (a till in testing mode has no sync manager, so the
// dashboard's sync is skipped). Then the balance sheet's difference (assets less liabilities and
// equity) as of several dates of the seeded store, and what keeping the stock movements' monthly sums costs
// a write of the ledger and the first movement of a new month.
// Usage: bench_statements [sales, default 100000] [products, default 10000] [requests per measure, default
// 20] Run it from the build folder (KOV_SOURCE_DIR names the source tree, default the parent folder).
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "filters/filters.h"
#include "models/base.h"
#include "models/stock_totals.h"
#include "platform/crypto/password.h"
#include "platform/orm/orm.h"
#include "routes/common/shop_clock.h"
#include "seed/seed_store.h"
#include "services/finance/figures.h"
#include "services/finance/statements.h"
#include "services/sales/totals.h"
#include "support/bench_till.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fd = kov::services::finance::dashboard;
namespace fs = kov::services::finance::statements;

// Today on the shop's clock at the offset the bench's till runs with (the setting left unset).
fd::Date shop_today() { return fd::shop_today(kov::filters::shop_offset(nullptr)); }

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

std::string day(int days_from_today) {
  return kov::orm::format_date(fd::add_days(shop_today(), days_from_today));
}

}  // namespace

int main(int argc, char** argv) {
  kov::bench::SeedCounts counts;
  counts.sales = argc > 1 ? std::atoll(argv[1]) : 100000;
  counts.products = argc > 2 ? std::atoll(argv[2]) : 10000;
  counts.customers = 2000;
  const int requests = argc > 3 ? std::atoi(argv[3]) : 20;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (!std::getenv("KOV_SOURCE_DIR")) ::setenv("KOV_SOURCE_DIR", "..", 0);
  spdlog::set_level(spdlog::level::warn);

  kov::bench::BenchTill till;
  const std::string hash = kov::crypto::generate_password_hash("bench-pass-1", "pbkdf2:sha256:1000");
  const std::string owner = till.add_user("owner", "owner", hash, till.store_uuid);
  auto seed_start = Clock::now();
  kov::bench::seed_store([&till] { return till.db().session(); }, counts, owner);
  std::printf("seeded %lld sales and %lld products in %.1f s\n", static_cast<long long>(counts.sales),
              static_cast<long long>(counts.products), kov::bench::ms_since(seed_start) / 1000);

  kov::bench::Served served = kov::bench::serve(*till.app);
  httplib::Client c("127.0.0.1", served.port);
  c.set_read_timeout(600, 0);
  const auto signed_in = kov::bench::sign_in(c, "owner", "bench-pass-1");
  if (!signed_in.cookie) {
    std::printf("FAIL: the owner could not sign in (%d %s)\n", signed_in.status, signed_in.body.c_str());
    return 1;
  }
  const httplib::Headers page = {{"Cookie", *signed_in.cookie}};
  const auto measure = [&](const std::string& name, const std::string& path) {
    auto timed = kov::bench::time_gets(c, path, page, requests);
    if (!timed) std::exit(1);
    std::vector<double>& ms = timed->ms;
    const std::size_t size = timed->size;
    std::sort(ms.begin(), ms.end());
    std::printf("%s: n=%zu p50 %.1f ms, p99 %.1f ms, page of %zu KiB\n", name.c_str(), ms.size(),
                kov::bench::percentile(ms, 0.5), kov::bench::percentile(ms, 0.99), size / 1024);
    return kov::bench::percentile(ms, 0.99);
  };
  const double pl_p99 =
      measure("profit and loss, a year",
              "/finance/reports/profit_loss?start_date=" + day(-365) + "&end_date=" + day(0));
  measure("shrinkage analysis, a year", "/finance/reports/shrinkage_analysis?filter=year");
  const double bs_p99 = measure("balance sheet, today", "/finance/reports/balance_sheet");
  const double owner_p99 = measure("owner dashboard, 30 days (no sync)", "/owner/");
  const double bs_year_p99 =
      measure("balance sheet, a year back", "/finance/reports/balance_sheet?as_of_date=" + day(-365));
  const double bs_two_p99 =
      measure("balance sheet, two years back", "/finance/reports/balance_sheet?as_of_date=" + day(-730));
  // As of days across two years, every 15 days back from today: a year's edge, months' edges and days
  // inside months among them.
  std::vector<int> backs;
  for (int back = 0; back <= 730; back += 15) backs.push_back(back);
  std::vector<double> across_ms;
  for (int round = 0; round < 2; ++round) {
    for (int back : backs) {
      auto timed =
          kov::bench::time_gets(c, "/finance/reports/balance_sheet?as_of_date=" + day(-back), page, 1);
      if (!timed) return 1;
      across_ms.push_back(timed->ms[0]);
    }
  }
  std::sort(across_ms.begin(), across_ms.end());
  std::printf("balance sheet, %zu days across two years: n=%zu p50 %.1f ms, p99 %.1f ms\n", backs.size(),
              across_ms.size(), kov::bench::percentile(across_ms, 0.5),
              kov::bench::percentile(across_ms, 0.99));
  const double bs_across_p99 = kov::bench::percentile(across_ms, 0.99);
  served.server->stop();

  // The anchors, in process over the same database: each statement's figures recomputed from every
  // sale and line, as every request did before the day totals; for the owner dashboard, the bare read
  // of its window's sales, lines and products.
  {
    kov::orm::Session s = till.db().session();
    const fd::Scope scope{till.store_uuid, kov::routes::common::shop_offset(*till.app)};
    const auto anchor = [&](auto&& work) {
      std::vector<double> ms;
      for (int i = 0; i < std::max(3, requests / 3); ++i) {
        const auto start = Clock::now();
        work();
        ms.push_back(kov::bench::ms_since(start));
      }
      std::sort(ms.begin(), ms.end());
      return kov::bench::percentile(ms, 0.99);
    };
    const auto every_line = fd::SalesBook::Source::every_line;
    const fd::Date today = shop_today();
    kov::bench::against_anchor(
        "profit and loss, a year", pl_p99, "the year's figures from every line",
        anchor([&] { fs::profit_loss(s, scope, fd::add_days(today, -365), today, every_line); }), 150);
    kov::bench::against_anchor(
        "balance sheet, today", bs_p99, "its sales sums from every sale and line", anchor([&] {
          fs::balance_sheet(s, scope, today, every_line);
          kov::services::finance::figures::sales_revenue(
              s, scope.store_uuid, std::nullopt,
              kov::orm::Timestamp(std::chrono::sys_days(fd::add_days(today, 1))), true);
        }),
        150);
    // A past day's stock value as the sheet read it before: the movements since grouped by product by
    // the database, joined to the products.
    const auto stock_value_grouped = [&](int back) {
      return anchor([&] {
        s.execute(
            "SELECT SUM((p.stock - COALESCE(q.since, 0)) * p.cost_price) FROM product p LEFT JOIN (SELECT "
            "product_uuid, SUM(quantity) AS since FROM stock_movement INDEXED BY read_stock_movement_created "
            "WHERE deleted IS NOT 1 AND created_at >= :e GROUP BY product_uuid) q ON q.product_uuid = p.uuid "
            "WHERE p.deleted IS NOT 1 AND (+p.store_uuid IS NULL OR +p.store_uuid = :st)",
            {{"e", fd::utc_bound(fd::add_days(today, -back + 1), scope.shop_offset)},
             {"st", till.store_uuid}});
      });
    };
    kov::bench::against_anchor("balance sheet, a year back", bs_year_p99,
                               "its stock value alone grouped by the database", stock_value_grouped(365),
                               150);
    kov::bench::against_anchor("balance sheet, two years back", bs_two_p99,
                               "its stock value alone grouped by the database", stock_value_grouped(730),
                               150);
    {
      // The same days' stock values, grouped by the database, each read once.
      std::vector<double> ms;
      for (int back : backs) ms.push_back(stock_value_grouped(back));
      std::sort(ms.begin(), ms.end());
      kov::bench::against_anchor("balance sheet, days across two years", bs_across_p99,
                                 "its stock value alone grouped by the database, the same days",
                                 kov::bench::percentile(ms, 0.99), 150);
    }
    kov::bench::against_anchor(
        "owner dashboard, 30 days (no sync)", owner_p99, "its 60 days of sales read bare", anchor([&] {
          kov::services::sales::stats::load_sales(s, "deleted IS NOT 1 AND sale_date >= :a AND sale_date < :b",
                                                 {{"a", fd::wall_bound(fd::add_days(today, -61))},
                                                  {"b", fd::wall_bound(fd::add_days(today, 1))}},
                                                 true);
        }),
        150);
  }

  kov::orm::Session s = till.db().session();
  const fd::Scope scope{till.store_uuid, kov::routes::common::shop_offset(*till.app)};
  {
    // Where the owner dashboard's time goes: its reads one by one, as the page makes them.
    namespace totals = kov::services::sales::totals;
    const auto part = [&](const char* name, auto&& work) {
      std::vector<double> ms;
      for (int i = 0; i < 5; ++i) {
        const auto start = Clock::now();
        work();
        ms.push_back(kov::bench::ms_since(start));
      }
      std::sort(ms.begin(), ms.end());
      std::printf("  owner dashboard part %-40s p50 %7.1f ms\n", name, kov::bench::percentile(ms, 0.5));
    };
    totals::Filter window;
    window.store = kov::orm::Value(till.store_uuid);
    window.first = fd::add_days(shop_today(), -30);
    window.after = fd::add_days(shop_today(), 1);
    part("window sums (day totals)", [&] { totals::sum(s, window); });
    part("sales by day (day totals)", [&] { totals::by_day(s, window); });
    part("top 50 products (day totals)", [&] { totals::by_product(s, window, 50); });
    const kov::orm::Params store = {{"scope_store", kov::orm::Value(till.store_uuid)}};
    part("stock sums over the products", [&] {
      s.execute(
          "SELECT COUNT(uuid), SUM(stock), SUM(stock * cost_price), SUM(stock * selling_price) FROM product "
          "WHERE deleted IS NOT 1 AND (+store_uuid IS NULL OR +store_uuid = :scope_store)",
          store);
    });
    part("low stock products", [&] {
      s.execute(
          "SELECT * FROM product WHERE deleted IS NOT 1 AND stock <= 5 AND (+store_uuid IS NULL OR "
          "+store_uuid = :scope_store) ORDER BY stock, name",
          store);
    });
    part("latest events", [&] {
      s.execute(
          "SELECT * FROM log WHERE deleted IS NOT 1 AND (store_uuid IS NULL OR store_uuid = :scope_store) "
          "ORDER BY timestamp DESC LIMIT 20",
          store);
    });
  }
  for (int back : {730, 365, 180, 30}) {
    // The stock held at a past day both ways the sheet may read it, the best of three each.
    const auto best = [&](fs::StockRead how) {
      double ms = 1e300;
      for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        fs::stock_value_as_of(s, scope, fd::add_days(shop_today(), -back), how);
        ms = std::min(ms, kov::bench::ms_since(start));
      }
      return ms;
    };
    std::printf("stock %d days back: from the monthly sums %.1f ms, the movements one by one %.1f ms\n", back,
                best(fs::StockRead::sums), best(fs::StockRead::one_by_one));
  }
  for (int back : {730, 365, 180, 30, 0}) {
    const auto start = Clock::now();
    const fs::BalanceSheet b = fs::balance_sheet(s, scope, fd::add_days(shop_today(), -back));
    const double ms = kov::bench::ms_since(start);
    std::printf(
        "balance sheet as of %s (%.1f ms): assets %.2f, liabilities %.2f, equity %.2f, difference %.2f\n",
        kov::orm::format_date(b.as_of).c_str(), ms, b.total_assets, b.total_liabilities, b.total_equity,
        b.difference());
  }
  {
    // What the monthly sums cost a write of the ledger: the same movements written bare, with prepared
    // inserts, and then with the sums kept: folded into them every 10 movements (a checkout's lines, one
    // flush) and every 1,000 (a pull's page), each run in a savepoint rolled back after. The bare run
    // drops the sums' triggers, which inserts never fire.
    std::vector<std::string> products;
    for (const auto& row : s.execute("SELECT uuid FROM product ORDER BY rowid LIMIT 2000"))
      products.push_back(row[0].as_text());
    const int n = 20000;
    double folding = 0;  // of the last run, the time its folds took
    const auto write = [&](int fold_every) {
      s.execute("SAVEPOINT bench_write");
      if (fold_every == 0)
        for (const char* t : {"stock_total_update", "stock_total_delete"})
          s.execute(std::string("DROP TRIGGER IF EXISTS ") + t);
      kov::orm::Statement insert(
          s.connection().raw(),
          "INSERT INTO stock_movement (uuid, product_uuid, quantity, movement_type, previous_stock, "
          "current_stock, created_at, deleted, store_uuid, last_updated, vector_clock) VALUES (:u, :p, -1, "
          "'sale', 5, 4, :t, 0, :s, :t, '{}')");
      const std::string now = kov::orm::format_timestamp(kov::models::utcnow());
      const double cpu_start = thread_cpu_ms();
      folding = 0;
      for (int i = 0; i < n; ++i) {
        insert.bind({{"u", "bench-write-" + std::to_string(i)},
                     {"p", products[static_cast<std::size_t>(i) % products.size()]},
                     {"t", now},
                     {"s", till.store_uuid}});
        insert.step();
        insert.reset();
        if (fold_every > 0 && (i + 1) % fold_every == 0) {
          const double fold_start = thread_cpu_ms();
          kov::models::stock_totals::fold(s.connection());
          folding += thread_cpu_ms() - fold_start;
        }
      }
      const double ms = thread_cpu_ms() - cpu_start;
      s.execute("ROLLBACK TO bench_write");
      s.execute("RELEASE bench_write");
      return ms;
    };
    // Processor time of this thread, the best of five rounds that take the three ways in turn: other
    // work on the machine moves a wall-clock figure of this size by more than the difference.
    const int ways[] = {0, 10, 1000};
    double best[3] = {1e300, 1e300, 1e300}, best_folding[3] = {0, 1e300, 1e300};
    write(10);  // warms the pages every run writes
    for (int round = 0; round < 5; ++round)
      for (int k = 0; k < 3; ++k) {
        const int way = (round + k) % 3;
        best[way] = std::min(best[way], write(ways[way]));
        best_folding[way] = std::min(best_folding[way], folding);
      }
    for (int way : {1, 2})
      std::printf(
          "writing %d movements bare: %.1f ms of processor time; with the monthly sums folded every %d: %.1f "
          "ms "
          "= %.3f x, %.1f us more a movement, of which the folds %.1f us\n",
          n, best[0], ways[way], best[way], best[way] / best[0], (best[way] - best[0]) * 1000 / n,
          best_folding[way] * 1000 / n);
  }
  {
    // The first movement of a month no movement is in yet: every product's row of the latest month is
    // copied into it, once a month; the best of three, each rolled back after.
    const std::string product =
        s.execute("SELECT uuid FROM product ORDER BY rowid LIMIT 1").at(0)[0].as_text();
    const auto mark = kov::models::stock_totals::mark(s.connection());
    if (mark && mark->latest) {
      const std::string month = kov::models::stock_totals::next_month(*mark->latest);
      double ms = 1e300;
      for (int i = 0; i < 3; ++i) {
        s.execute("SAVEPOINT bench_month");
        s.execute(
            "INSERT INTO stock_movement (uuid, product_uuid, quantity, movement_type, previous_stock, "
            "current_stock, created_at, deleted, store_uuid, last_updated, vector_clock) VALUES "
            "('bench-month', "
            ":p, 1, 'restock', 0, 1, :t, 0, :s, :t, '{}')",
            {{"p", product}, {"t", month + "-01 00:00:00.000000"}, {"s", till.store_uuid}});
        const auto start = Clock::now();
        kov::models::stock_totals::fold(s.connection());
        ms = std::min(ms, kov::bench::ms_since(start));
        s.execute("ROLLBACK TO bench_month");
        s.execute("RELEASE bench_month");
      }
      std::printf("the first movement of a new month (%s): its fold copies %lld rows in %.1f ms\n",
                  month.c_str(),
                  static_cast<long long>(s.execute("SELECT COUNT(*) FROM stock_month_end WHERE period = :m",
                                                   {{"m", *mark->latest}})
                                             .at(0)[0]
                                             .as_integer()),
                  ms);
    }
  }
  // Where the balance sheet's time goes: the owners' equity (its profit of all time) on its own.
  auto equity_start = Clock::now();
  kov::services::finance::figures::calculate_owners_equity_as_of_date(s, scope.store_uuid, shop_today());
  const double equity_ms = kov::bench::ms_since(equity_start);
  auto sheet_start = Clock::now();
  fs::balance_sheet(s, scope, shop_today());
  std::printf("balance sheet computed in %.1f ms, of which the owners' equity %.1f ms\n",
              kov::bench::ms_since(sheet_start), equity_ms);
  return 0;
}
