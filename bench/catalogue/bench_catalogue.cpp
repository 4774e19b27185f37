// The catalogue at shop size: the upload of a 10,000-product CSV file (wall time and peak memory) on a
// fresh till, and the product list page and the product searches over the real HTTP server on a till
// seeded with 10,000 products (p50 and p99 of sequential requests).
// Usage: bench_catalogue [products, default 10000] [sales, default 2000] [requests per page, default 40]
// Run it from the build folder (KOV_SOURCE_DIR names the source tree, default the parent folder).
#include <httplib.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/crypto/password.h"
#include "platform/csv/csv.h"
#include "platform/orm/orm.h"
#include "platform/web/server.h"
#include "seed/seed_store.h"
#include "services/catalogue/csv_files.h"
#include "support/bench_till.h"

namespace {

using Clock = std::chrono::steady_clock;

// The highest resident size the process has reached so far, which Linux reports in KiB. It does
// not fall when memory is freed, so the upload has to be measured before the larger work of
// seeding and serving.
long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// An enrolled till with one admin, who signs in as "boss" with "bench-pass".
struct Till : kov::bench::BenchTill {
  // The uuid of the admin, used both as the actor of the upload and as the user given to the
  // seeding.
  std::string admin;

  Till() {
    admin = add_user("boss", "admin", kov::crypto::generate_password_hash("bench-pass", "pbkdf2:sha256:1000"),
                     store_uuid);
  }
};

// Builds the upload in memory, one row per product under the service's own template headings. The
// values are placed by position, so a change in the order of the headings needs the same change
// here.
std::string upload_file(long products) {
  kov::csv::Writer w;
  w.write_row(kov::services::catalogue::template_headers());
  for (long i = 0; i < products; ++i) {
    const std::string n = std::to_string(i);
    // The running number keeps names and codes distinct, while the remainders spread the rows over
    // 40 shelves, 25 aisles and 12 wholesalers: row 45 gets Shelf 5, Aisle 20 and Wholesaler 9.
    w.write_row(std::vector<std::string>{"Item " + n,
                                         "100",
                                         "125",
                                         "40",
                                         "UP-" + n,
                                         std::to_string(7000000000000L + i),
                                         "Imported item " + n,
                                         "",
                                         "5",
                                         "",
                                         "Shelf " + std::to_string(i % 40),
                                         "Aisle " + std::to_string(i % 25),
                                         "Wholesaler " + std::to_string(i % 12),
                                         "",
                                         "Piece",
                                         "TRUE",
                                         "Carton",
                                         "12",
                                         "1400",
                                         "",
                                         "",
                                         "",
                                         "",
                                         "",
                                         ""});
  }
  return w.take();
}

// Sends the requests one after another on a single client, so the times show latency without
// competing load. Each time runs until the whole body has been received.
void percentiles(int port, const std::string& cookie, const std::string& path, int requests) {
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(120);
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < requests; ++i) {
    const auto t0 = Clock::now();
    auto r = c.Get(path, {{"Cookie", cookie}});
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    // One bad answer ends the measurement of this path without any figures, since an error page
    // would distort them. The other paths are still measured.
    if (!r || r->status != 200) {
      std::printf("  FAIL %s: %d\n", path.c_str(), r ? r->status : -1);
      return;
    }
    bytes = r->body.size();
  }
  // The samples are put in ascending order for the percentile lookup. With 40 requests the p99
  // rests on the slowest one or two.
  std::sort(ms.begin(), ms.end());
  std::printf("  %-40s p50 %8.1f ms  p99 %8.1f ms  (%zu bytes)\n", path.c_str(),
              kov::bench::percentile(ms, 0.5), kov::bench::percentile(ms, 0.99), bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const long products = argc > 1 ? std::atol(argv[1]) : 10000;
  const long sales = argc > 2 ? std::atol(argv[2]) : 2000;
  const int requests = argc > 3 ? std::atoi(argv[3]) : 40;
  if (!std::getenv("KOV_SOURCE_DIR")) ::setenv("KOV_SOURCE_DIR", "..", 0);
  spdlog::set_level(spdlog::level::warn);
  // Line buffering shows each finished line at once, even when the output goes to a pipe or a
  // file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  {
    // The inner block ends the session and this till before the second one is made, so the pages
    // below are measured on seeded products and not on uploaded ones.
    Till fresh;
    const std::string file = upload_file(products);
    // Taken after the file text is built, so the memory of the text itself belongs to the baseline
    // and not to the import.
    const long rss_before = peak_rss_kib();
    const auto t0 = Clock::now();
    kov::orm::Session s = fresh.db().session();
    kov::services::Actor actor;
    actor.user_uuid = fresh.admin;
    // Calls the import service directly, so the time covers opening the session, parsing and
    // storing, but no HTTP transfer.
    auto result = kov::services::catalogue::import_products_csv(s, actor, file, "update");
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!result.ok) {
      std::printf("FAIL: upload refused: %s\n", result.message.c_str());
      return 1;
    }
    // A peak of 92160 KiB before and 153600 KiB after prints as 150.0 MiB, 60.0 MiB above the peak
    // before.
    std::printf(
        "upload of %ld products (%zu bytes): %.2f s, peak RSS %.1f MiB (%.1f MiB above the peak before)\n",
        products, file.size(), secs, peak_rss_kib() / 1024.0, (peak_rss_kib() - rss_before) / 1024.0);
  }

  Till till;
  const auto t0 = Clock::now();
  kov::bench::SeedCounts counts;
  counts.products = products;
  counts.customers = 500;
  counts.sales = sales;
  kov::bench::seed_store([&till] { return till.db().session(); }, counts, till.admin);
  std::printf("seeded %ld products, 500 customers, %ld sales in %.1f s\n", products, sales,
              std::chrono::duration<double>(Clock::now() - t0).count());

  kov::bench::Served served = kov::bench::serve(*till.app);
  const int port = served.port;
  httplib::Client c("127.0.0.1", port);
  const auto signed_in = kov::bench::sign_in(c, "boss", "bench-pass");
  if (!signed_in.cookie) {
    std::printf("FAIL: could not sign in\n");
    return 1;
  }
  // Refers into signed_in, which lives until main returns, so the cookie stays valid for all the
  // calls below.
  const std::string& cookie = *signed_in.cookie;
  std::printf("%d sequential requests each:\n", requests);
  percentiles(port, cookie, "/inventory/", requests);
  // Asks for up to 10,000 products on one page, so it gets a quarter of the requests but at least
  // five: 40 becomes 10, and 8 becomes 5 instead of 2.
  percentiles(port, cookie, "/inventory/?per_page=10000", std::max(5, requests / 4));
  percentiles(port, cookie, "/inventory/?search=Rice%20Large", requests);
  percentiles(port, cookie, "/inventory/api/products", requests);
  served.server->stop();
  return 0;
}
