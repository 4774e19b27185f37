// The customer pages over a store of 50,000 customers with 100,000 sales (by default): p50/p99 of the
// till's scored customer search through the real server, for queries that match everyone, some, one
// or no customer, and the wall time of a full scoring run of every customer (the first run writes
// every customer's scores; a second one finds them unchanged).
// Usage: bench_customer [customers, default 50000] [sales, default 100000] [requests per query, default 50]
// Run it from the build folder (KOV_SOURCE_DIR names the source tree, default the parent folder).
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/crypto/password.h"
#include "platform/orm/orm.h"
#include "seed/seed_store.h"
#include "services/customers/rfm.h"
#include "support/bench_till.h"

namespace {

using Clock = std::chrono::steady_clock;

using kov::bench::report;

std::string encoded(const std::string& q) {
  std::string out;
  for (unsigned char ch : q) {
    if (std::isalnum(ch) || ch == '-') {
      out += static_cast<char>(ch);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", ch);
      out += buf;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  kov::bench::SeedCounts counts;
  counts.products = 500;
  counts.customers = argc > 1 ? std::atoll(argv[1]) : 50000;
  counts.sales = argc > 2 ? std::atoll(argv[2]) : 100000;
  counts.purchases = 100;
  counts.expenses = 100;
  const int requests = argc > 3 ? std::atoi(argv[3]) : 50;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (!std::getenv("KOV_SOURCE_DIR")) ::setenv("KOV_SOURCE_DIR", "..", 0);
  spdlog::set_level(spdlog::level::warn);

  kov::bench::BenchTill till;
  const std::string owner = till.add_user(
      "owner", "owner", kov::crypto::generate_password_hash("bench-pass-1", "pbkdf2:sha256:1000"),
      till.store_uuid);
  auto seed_start = Clock::now();
  kov::bench::seed_store([&till] { return till.db().session(); }, counts, owner);
  std::printf("seeded %lld customers and %lld sales in %.1f s\n", static_cast<long long>(counts.customers),
              static_cast<long long>(counts.sales), kov::bench::ms_since(seed_start) / 1000);
  std::string some_uuid;
  {
    kov::orm::Session s = till.db().session();
    some_uuid = s.execute("SELECT uuid FROM customer ORDER BY rowid DESC LIMIT 1").at(0)[0].as_text();
  }

  kov::bench::Served served = kov::bench::serve(*till.app);
  httplib::Client c("127.0.0.1", served.port);
  c.set_read_timeout(600, 0);
  const auto signed_in = kov::bench::sign_in(c, "owner", "bench-pass-1");
  if (!signed_in.cookie) {
    std::printf("FAIL: could not sign in (%d %s)\n", signed_in.status, signed_in.body.c_str());
    return 1;
  }
  const httplib::Headers headers = {{"Cookie", *signed_in.cookie}, {"X-Requested-With", "XMLHttpRequest"}};

  struct Query {
    const char* what;
    std::string q;
    int status;
  } queries[] = {
      {"every customer matches", "customer", 200},
      {"a name prefix of a few", "Customer 4999", 200},
      {"a phone fragment", "0702001", 200},
      {"digits in names and phones", "12345", 200},
      {"a uuid", some_uuid, 200},
      {"no one", "nobody at all", 404},
  };
  std::vector<double> all;
  for (const Query& query : queries) {
    const auto timed = kov::bench::time_gets(c, "/customer/ajax/search_customer?q=" + encoded(query.q),
                                             headers, requests, query.status);
    if (!timed) return 1;
    const std::vector<double>& ms = timed->ms;
    all.insert(all.end(), ms.begin(), ms.end());
    report(std::string("search, ") + query.what + " (\"" + query.q + "\")", ms);
  }
  report("search, all queries", all);
  served.server->stop();

  for (const char* run : {"first", "second"}) {
    kov::orm::Session s = till.db().session();
    auto start = Clock::now();
    kov::services::customers::RFMService::calculate_rfm_for_all_customers(
        s, kov::orm::utc_now() + counts.timezone_offset, till.store_uuid);
    std::printf("scoring run of every customer (%s): %.2f s\n", run, kov::bench::ms_since(start) / 1000);
  }
  {
    kov::orm::Session s = till.db().session();
    for (const auto& row : s.execute("SELECT rfm_segment, COUNT(*) FROM customer GROUP BY rfm_segment "
                                     "ORDER BY COUNT(*) DESC"))
      std::printf("  %s: %lld\n", row[0].as_text().c_str(), static_cast<long long>(row[1].as_integer()));
  }
  return 0;
}
