// The sales history over a store seeded with two years of trading (100,000 sales by default), through
// the real server: p50/p99 of the list page with its default filter (the last seven days) and with a
// one-month filter, of the CSV export of every sale with the memory the export adds at its peak, and of
// a year's statistics (the day series the page's chart asks for, and the summary).
// Usage: bench_sales [sales, default 100000] [requests per measure, default 30]
// Run it from the build folder (KOV_SOURCE_DIR names the source tree, default the parent folder).
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "filters/filters.h"
#include "platform/crypto/password.h"
#include "platform/orm/orm.h"
#include "platform/web/server.h"
#include "seed/seed_store.h"
#include "services/day_window.h"
#include "services/sales/stats.h"
#include "support/bench_till.h"

namespace {

using Clock = std::chrono::steady_clock;

using kov::bench::report;

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

// Starts a new peak: the kernel's high-water mark of resident memory is set back to the current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A day from today on the shop's clock at the offset the bench's till runs with (the setting left unset).
std::string day(int days_from_today) {
  namespace dw = kov::services::day_window;
  const dw::Date today = dw::shop_today(kov::filters::shop_offset(nullptr));
  return kov::orm::format_date(dw::add_days(today, days_from_today));
}

}  // namespace

int main(int argc, char** argv) {
  kov::bench::SeedCounts counts;
  counts.products = 2000;
  counts.customers = 500;
  counts.sales = argc > 1 ? std::atoll(argv[1]) : 100000;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 30;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (!std::getenv("KOV_SOURCE_DIR")) ::setenv("KOV_SOURCE_DIR", "..", 0);
  spdlog::set_level(spdlog::level::warn);

  kov::bench::BenchTill till;
  const std::string owner = till.add_user(
      "owner", "owner", kov::crypto::generate_password_hash("bench-pass-1", "pbkdf2:sha256:1000"),
      till.store_uuid);
  auto seed_start = Clock::now();
  kov::bench::seed_store([&till] { return till.db().session(); }, counts, owner);
  std::printf("seeded %lld sales of two years in %.1f s\n", static_cast<long long>(counts.sales),
              kov::bench::ms_since(seed_start) / 1000);

  kov::bench::Served served = kov::bench::serve(*till.app);
  const int port = served.port;
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(600, 0);
  const auto signed_in = kov::bench::sign_in(c, "owner", "bench-pass-1");
  if (!signed_in.cookie) {
    std::printf("FAIL: could not sign in (%d %s)\n", signed_in.status, signed_in.body.c_str());
    return 1;
  }
  const httplib::Headers page = {{"Cookie", *signed_in.cookie}};
  const httplib::Headers scripted = {{"Cookie", *signed_in.cookie}, {"X-Requested-With", "XMLHttpRequest"}};

  std::size_t last_size = 0;
  const auto measure = [&](const char* name, const std::string& path, const httplib::Headers& headers,
                           int n) {
    const auto timed = kov::bench::time_gets(c, path, headers, n);
    if (!timed) return 0.0;
    last_size = timed->size;
    report(name, timed->ms);
    std::vector<double> ms = timed->ms;
    std::sort(ms.begin(), ms.end());
    return kov::bench::percentile(ms, 0.99);
  };
  measure("sales list, default filter (7 days)", "/sales/", page, requests);
  std::printf("  page of %zu bytes\n", last_size);
  measure("sales list, one month", "/sales/?start_date=" + day(-30) + "&end_date=" + day(0), page, requests);
  std::printf("  page of %zu bytes\n", last_size);
  const double series_p99 = measure("a year's statistics (day series)",
                                    "/sales/?group_by=day&start_date=" + day(-365) + "&end_date=" + day(0),
                                    scripted, std::max(1, requests / 3));
  const double products_p99 =
      measure("a year's statistics (product series)",
              "/sales/?group_by=product&start_date=" + day(-365) + "&end_date=" + day(0), scripted,
              std::max(1, requests / 3));
  const double summary_p99 = measure(
      "a year's summary", "/sales/summary?start_date=" + day(-365) + "&end_date=" + day(0), page, requests);
  {
    // The anchor: the year's sales, lines and products read and summed by the shared computation, as the
    // statistics did on every request before the day totals.
    kov::orm::Session s = till.db().session();
    std::vector<double> ms;
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      const auto w = kov::services::day_window::window_over(*kov::services::day_window::parse_day(day(-365)),
                                                            *kov::services::day_window::parse_day(day(0)));
      const auto input =
          kov::services::sales::stats::load_sales(s, "deleted IS NOT 1 AND " + w.sql, w.params, true);
      kov::services::sales::stats::compute_sales_stats(input.sales, input.products);
      ms.push_back(kov::bench::ms_since(start));
    }
    std::sort(ms.begin(), ms.end());
    const double anchor = kov::bench::percentile(ms, 0.99);
    const char* what = "the year's sales and lines summed one by one";
    kov::bench::against_anchor("a year's statistics (day series)", series_p99, what, anchor, 150);
    kov::bench::against_anchor("a year's statistics (product series)", products_p99, what, anchor, 150);
    kov::bench::against_anchor("a year's summary", summary_p99, what, anchor, 150);
  }

  // The export's own peak: the high-water mark is started again from the current size before it runs,
  // and the client counts the bytes it receives instead of keeping them (it shares this process).
  const long rss_before = status_kib("VmRSS");
  reset_peak();
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < std::max(1, requests / 3); ++i) {
    bytes = 0;
    auto start = Clock::now();
    auto r = c.Get("/sales/?start_date=&end_date=&export=csv", page, [&bytes](const char*, std::size_t n) {
      bytes += n;
      return true;
    });
    ms.push_back(kov::bench::ms_since(start));
    if (!r || r->status != 200) {
      std::printf("FAIL: the export answered %d\n", r ? r->status : -1);
      return 1;
    }
  }
  report("CSV export of every sale", ms);
  std::printf("  file of %zu bytes; resident memory %.1f MiB before, peak %.1f MiB during the exports\n",
              bytes, rss_before / 1024.0, status_kib("VmHWM") / 1024.0);
  served.server->stop();
  return 0;
}
