// The sales dashboard over a store seeded with two years of trading (100,000 sales and 10,000 products
// by default), through the real server: p50/p99 of the page for today, a month and a year, for the
// owner (every sale) and a cashier (their own), with the page's size; and the catalogue its stock table
// loads from its own address, in full and as the "not modified" answer to a browser that holds it; then
// the year's page in its parts, read as the page reads them.
// Usage: bench_dashboard [sales, default 100000] [products, default 10000] [requests per measure, default 30]
// Run it from the build folder (KOV_SOURCE_DIR names the source tree, default the parent folder).
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "filters/filters.h"
#include "platform/crypto/password.h"
#include "platform/orm/orm.h"
#include "seed/seed_store.h"
#include "services/day_window.h"
#include "services/sales/totals.h"
#include "support/bench_till.h"

namespace {

using Clock = std::chrono::steady_clock;

// A day from today on the shop's clock at the offset the bench's till runs with (the setting left unset).
std::string day(int days_from_today) {
  namespace dw = kov::services::day_window;
  const dw::Date today = dw::shop_today(kov::filters::shop_offset(nullptr));
  return kov::orm::format_date(dw::add_days(today, days_from_today));
}

}  // namespace

int main(int argc, char** argv) {
  kov::bench::SeedCounts counts;
  counts.sales = argc > 1 ? std::atoll(argv[1]) : 100000;
  counts.products = argc > 2 ? std::atoll(argv[2]) : 10000;
  counts.customers = 2000;
  const int requests = argc > 3 ? std::atoi(argv[3]) : 30;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (!std::getenv("KOV_SOURCE_DIR")) ::setenv("KOV_SOURCE_DIR", "..", 0);
  spdlog::set_level(spdlog::level::warn);

  kov::bench::BenchTill till;
  const std::string hash = kov::crypto::generate_password_hash("bench-pass-1", "pbkdf2:sha256:1000");
  const std::string owner = till.add_user("owner", "owner", hash, till.store_uuid);
  const std::string cashier = till.add_user("cashier", "cashier", hash, till.store_uuid);
  auto seed_start = Clock::now();
  kov::bench::seed_store([&till] { return till.db().session(); }, counts, owner);
  std::printf("seeded %lld sales and %lld products in %.1f s\n", static_cast<long long>(counts.sales),
              static_cast<long long>(counts.products), kov::bench::ms_since(seed_start) / 1000);

  kov::bench::Served served = kov::bench::serve(*till.app);
  std::vector<std::pair<const char*, double>> year_pages, today_pages;
  for (const char* who : {"owner", "cashier"}) {
    httplib::Client c("127.0.0.1", served.port);
    c.set_read_timeout(600, 0);
    const auto signed_in = kov::bench::sign_in(c, who, "bench-pass-1");
    if (!signed_in.cookie) {
      std::printf("FAIL: %s could not sign in (%d %s)\n", who, signed_in.status, signed_in.body.c_str());
      return 1;
    }
    const httplib::Headers page = {{"Cookie", *signed_in.cookie}};
    const auto measure = [&](const std::string& name, const std::string& path,
                             const httplib::Headers& headers, int status) {
      auto timed = kov::bench::time_gets(c, path, headers, requests, status);
      if (!timed) std::exit(1);
      std::vector<double>& ms = timed->ms;
      const std::size_t size = timed->size;
      std::sort(ms.begin(), ms.end());
      std::printf("%s, %s: n=%zu p50 %.1f ms, p99 %.1f ms, page of %zu KiB\n", who, name.c_str(), ms.size(),
                  kov::bench::percentile(ms, 0.5), kov::bench::percentile(ms, 0.99), size / 1024);
      return kov::bench::percentile(ms, 0.99);
    };
    const double today_p99 = measure("today", "/dashboard/", page, 200);
    measure("a month", "/dashboard/?start_date=" + day(-30) + "&end_date=" + day(0), page, 200);
    const double year_p99 =
        measure("a year", "/dashboard/?start_date=" + day(-365) + "&end_date=" + day(0), page, 200);
    measure("the catalogue in full", "/dashboard/products", page, 200);
    const auto listed = c.Get("/dashboard/products", page);
    if (!listed || !listed->has_header("ETag")) {
      std::printf("FAIL: the catalogue carries no tag\n");
      return 1;
    }
    httplib::Headers held = page;
    held.emplace("If-None-Match", listed->get_header_value("ETag"));
    measure("the catalogue held (304)", "/dashboard/products", held, 304);
    year_pages.emplace_back(who, year_p99);
    today_pages.emplace_back(who, today_p99);
  }
  served.server->stop();
  {
    // The year's page in its parts, as the page reads them, to show which one its time goes to.
    namespace totals = kov::services::sales::totals;
    namespace day_window = kov::services::day_window;
    const auto today = day_window::shop_today(kov::filters::shop_offset(nullptr));
    for (const auto& [who, user] :
         {std::pair<const char*, std::optional<std::string>>{"owner", std::nullopt}, {"cashier", cashier}}) {
      totals::Filter year;
      year.store = kov::orm::Value(till.store_uuid);
      year.user = user;
      year.first = day_window::add_days(today, -365);
      year.after = day_window::add_days(today, 1);
      totals::Filter before = year;
      before.first = day_window::add_days(*year.first, -366);
      before.after = year.first;
      std::vector<double> figures, sellers, count;
      for (int i = 0; i < requests; ++i) {
        kov::orm::Session s = till.db().session();
        auto start = Clock::now();
        totals::sum(s, year);
        totals::sum(s, before);
        figures.push_back(kov::bench::ms_since(start));
        start = Clock::now();
        totals::most_units(s, year, 10);
        sellers.push_back(kov::bench::ms_since(start));
        start = Clock::now();
        s.execute(
            "SELECT COUNT(uuid) FROM product WHERE deleted IS NOT 1 AND (+store_uuid IS NULL OR "
            "+store_uuid = :st)",
            {{"st", till.store_uuid}});
        count.push_back(kov::bench::ms_since(start));
      }
      kov::bench::report(std::string(who) + ", a year's part: revenue, count and the year before", figures);
      kov::bench::report(std::string(who) + ", a year's part: best sellers", sellers);
      kov::bench::report(std::string(who) + ", a year's part: product count", count);
    }
  }
  {
    // The anchor: a year's figures of the page read from the sales and every line of the year, as
    // every request did before the day totals (the takings and the best sellers, bare queries).
    kov::orm::Session s = till.db().session();
    const kov::orm::Params window = {{"a", day(-365) + " 00:00:00.000000+00:00"},
                                     {"b", day(1) + " 00:00:00.000000+00:00"}};
    std::vector<double> ms;
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      s.execute(
          "SELECT SUM(total), COUNT(uuid) FROM sale INDEXED BY ix_sale_sale_date WHERE deleted IS NOT 1 "
          "AND sale_date >= :a AND sale_date < :b",
          window);
      s.execute(
          "SELECT product_uuid, SUM(quantity) AS q FROM sale_item WHERE sale_uuid IN (SELECT uuid FROM sale "
          "INDEXED BY ix_sale_sale_date WHERE deleted IS NOT 1 AND sale_date >= :a AND sale_date < :b) "
          "GROUP BY product_uuid ORDER BY q DESC LIMIT 10",
          window);
      ms.push_back(kov::bench::ms_since(start));
    }
    std::sort(ms.begin(), ms.end());
    const double anchor = kov::bench::percentile(ms, 0.99);
    for (std::size_t i = 0; i < year_pages.size(); ++i) {
      kov::bench::against_anchor(std::string(year_pages[i].first) + ", a year", year_pages[i].second,
                                 "the year's takings and best sellers read bare", anchor, 150);
      kov::bench::against_anchor(std::string(today_pages[i].first) + ", a year beside today",
                                 year_pages[i].second, "the same page for today", today_pages[i].second, 150);
    }
  }
  return 0;
}
