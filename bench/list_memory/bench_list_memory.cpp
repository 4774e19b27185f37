// The till's memory around the pages that list every customer, through the real server, on a till
// grown in its own database to 100,000 customers and 100,000 sales:
//   - each big page's peak on a freshly started till: VmHWM after the one request minus VmRSS before
//     it, beside the till's resting memory and the page's own size (goal, for the customer list: at
//     most 3 times the page);
//   - the customer list's time (goal 2 s), beside a small page of the same till;
//   - what the till holds a minute after the last of the big pages (the customer lists, the segments,
//     receivables, debts and the whole sales history, each opened three times), beside its resting
//     memory (goal: within 150 MB of it).
// Every till is this program run again as a till over the grown database (`--till`), so that a figure
// is the till's own and no other till's requests have touched its heap; the grower only reads
// /proc/<till>/status.
// Usage: bench_list_memory [customers 100000] [sales 100000] [seconds to wait after the pages 60]
// Run it from the build folder (KOV_SOURCE_DIR names the source tree, default the parent folder).
#include <fcntl.h>
#include <httplib.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "models/tenancy.h"
#include "platform/crypto/password.h"
#include "platform/orm/orm.h"
#include "seed/seed_store.h"
#include "support/bench_till.h"
#include "support/grow_history.h"
#include "support/testing_till.h"

namespace {

namespace bench = kov::bench;
namespace orm = kov::orm;
using Clock = std::chrono::steady_clock;

constexpr const char* kPassword = "bench-pass-1";

// ---- the till, run as a process of its own ---------------------------------------------------------

// Serves the grown database as a till on a loopback port, printed on the first line of stdout, until
// stdin closes.
int run_till(const char* db, const char* store, const char* device) {
  spdlog::set_level(spdlog::level::warn);
  kov::testing::TestingTill till;
  till.facts.environment["LOCAL_DB"] = db;
  kov::app::CreateAppOptions o = till.options();
  o.settings["TESTING"] = true;
  o.services.blueprints = bench::blueprints_with_plain_pos;
  auto app = kov::app::create_app(true, o);
  app->settings().update({{"STORE_UUID", store}, {"DEVICE_UUID", device}});
  bench::Served served = bench::serve(*app);
  std::printf("%d\n", served.port);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  served.server->stop();
  return 0;
}

struct Till {
  pid_t pid = -1;
  int port = 0;
  int to_till = -1, from_till = -1;
};

Till start_till(const std::string& db, const std::string& store, const std::string& device) {
  int out[2], in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) std::exit(1);
  Till t;
  t.pid = ::fork();
  if (t.pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(in[0], 0);
    ::close(out[0]);
    ::close(out[1]);
    ::close(in[0]);
    ::close(in[1]);
    ::execl("/proc/self/exe", "bench_list_memory", "--till", db.c_str(), store.c_str(), device.c_str(),
            static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  t.to_till = in[1];
  t.from_till = out[0];
  std::string line;
  char c;
  while (::read(t.from_till, &c, 1) == 1 && c != '\n') line += c;
  t.port = std::atoi(line.c_str());
  if (t.port <= 0) {
    std::printf("FAIL: the till did not start\n");
    std::exit(1);
  }
  return t;
}

void stop_till(Till& t) {
  ::close(t.to_till);
  int status = 0;
  ::waitpid(t.pid, &status, 0);
  ::close(t.from_till);
}

// A line of /proc/<pid>/status in MB ("VmRSS", "VmHWM").
double status_mb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1)) * 1024.0 / 1e6;
  return -1;
}

// Sets the till's peak back to what it holds now, so that the next peak is the next request's.
void reset_peak(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// ---- the pages -------------------------------------------------------------------------------------

struct Page {
  const char* name;
  const char* path;
};

const Page kCustomerList{"the customer list", "/customer/"};
const Page kSmallPage{"the segment settings (a small page)", "/customer/analytics/rfm/settings"};
// The pages that list every customer.
const std::vector<Page> kCustomerPages = {
    kCustomerList,
    {"the customer list (JSON)", "/customer/ajax/list"},
    {"the segments dashboard", "/customer/analytics/rfm"},
    {"the receivables register (every customer a choice)", "/finance/financial_instruments?type=Receivable"},
};
// And those that list every sale or instrument, opened before the wait as well.
const std::vector<Page> kOtherBigPages = {
    {"the debts register", "/finance/financial_instruments?type=Debt"},
    {"the whole sales history", "/sales/"},
};

struct Client {
  httplib::Client http;
  httplib::Headers headers;
  explicit Client(int port) : http("127.0.0.1", port) {
    http.set_read_timeout(600, 0);
    const auto signed_in = bench::sign_in(http, "owner", kPassword);
    if (!signed_in.cookie) {
      std::printf("FAIL: the owner could not sign in (%d %s)\n", signed_in.status, signed_in.body.c_str());
      std::exit(1);
    }
    headers = {{"Cookie", *signed_in.cookie}};
  }
  // The time of one GET and the size of its answer.
  std::pair<double, std::size_t> get(const Page& page) {
    const auto start = Clock::now();
    auto r = http.Get(page.path, headers);
    const double ms = bench::ms_since(start);
    if (!r || r->status != 200) {
      std::printf("FAIL: %s answered %d\n", page.path, r ? r->status : -1);
      std::exit(1);
    }
    return {ms, r->body.size()};
  }
};

// The till after sign-in and one small page, given a moment to settle.
double resting(const Till& t, Client& c) {
  c.get(kSmallPage);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  return status_mb(t.pid, "VmRSS");
}

void verdict(bool met) { std::printf(": %s\n", met ? "met" : "NOT met"); }

// ---- the grown till --------------------------------------------------------------------------------

// 10,000 customers seeded with their sales, then copies of the first grown to `customers` in SQL, with
// names, phones and e-mails of their own and segments spread over them.
void grow_customers(orm::Database& db, long customers) {
  const long more = customers - 10000;
  if (more <= 0) return;
  bench::copy_first_row(
      db, kov::models::Customer::orm_table(), more, "5800",
      {{"name", "'Grown customer ' || k.i"},
       {"phone", "printf('07%09d', k.i)"},
       {"email", "CASE WHEN k.i % 4 = 0 THEN 'grown' || k.i || '@example.com' END"},
       {"rfm_segment",
        "CASE k.i % 5 WHEN 0 THEN 'champions' WHEN 1 THEN 'loyal' WHEN 2 THEN 'at_risk' WHEN 3 THEN 'lost' "
        "ELSE 'New' END"},
       {"recency_score", "1 + k.i % 5"},
       {"frequency_score", "1 + k.i % 4"},
       {"monetary_score", "1 + k.i % 3"},
       {"purchase_count", "k.i % 7"},
       {"total_spent", "(k.i % 1000) * 10.5"}});
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--till") return run_till(argv[2], argv[3], argv[4]);
  const long customers = argc > 1 ? std::atol(argv[1]) : 100000;
  bench::SeedCounts counts;
  counts.products = 1000;
  counts.customers = std::min(customers, 10000L);
  counts.sales = argc > 2 ? std::atol(argv[2]) : 100000;
  const int wait_s = argc > 3 ? std::atoi(argv[3]) : 60;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (!std::getenv("KOV_SOURCE_DIR")) ::setenv("KOV_SOURCE_DIR", std::filesystem::absolute("..").c_str(), 0);
  spdlog::set_level(spdlog::level::warn);

  bench::BenchTill grower;
  const std::string owner = grower.add_user(
      "owner", "owner", kov::crypto::generate_password_hash(kPassword, "pbkdf2:sha256:1000"), grower.store_uuid);
  auto start = Clock::now();
  bench::seed_store([&] { return grower.db().session(); }, counts, owner);
  grow_customers(grower.db(), customers);
  {
    orm::Session s = grower.db().session();
    std::printf("grown till: %lld customers, %lld sales, in %.1f s\n",
                static_cast<long long>(s.execute("SELECT COUNT(*) FROM customer").at(0)[0].as_integer()),
                static_cast<long long>(s.execute("SELECT COUNT(*) FROM sale").at(0)[0].as_integer()),
                bench::ms_since(start) / 1000);
  }
  const std::string db = (grower.till.dir.path() / "pos.db").string();
  const std::string store = grower.store_uuid, device = grower.device_uuid;
  grower.app.reset();  // the database is the tills' from here

  // Each page's peak, on a till of its own.
  for (const Page& page : kCustomerPages) {
    Till t = start_till(db, store, device);
    Client c(t.port);
    const double rest = resting(t, c);
    reset_peak(t.pid);
    const double before = status_mb(t.pid, "VmRSS");
    const auto [ms, size] = c.get(page);
    const double peak = status_mb(t.pid, "VmHWM") - before;
    const double page_mb = static_cast<double>(size) / 1e6;
    // The goal is the customer list's; the other pages' peaks are printed beside it to be compared.
    const bool has_goal = std::string(page.path) == kCustomerList.path;
    std::printf("%s peak of %s on a fresh till: +%.1f MB (%.1f ms) = %.2f x its page (%.1f MB); "
                "anchor: resting memory %.1f MB (peak %.2f x it)",
                has_goal ? "GOAL" : "    ", page.name, peak, ms, peak / page_mb, page_mb, rest, peak / rest);
    if (has_goal) {
      std::printf("; goal 3 x the page");
      verdict(peak <= 3 * page_mb);
    } else {
      std::printf("\n");
    }
    stop_till(t);
  }

  // The time of the pages and what the till holds a minute after them.
  Till t = start_till(db, store, device);
  Client c(t.port);
  const double rest = resting(t, c);
  std::vector<double> small;
  for (int i = 0; i < 3; ++i) small.push_back(c.get(kSmallPage).first);
  std::vector<Page> pages = kCustomerPages;
  pages.insert(pages.end(), kOtherBigPages.begin(), kOtherBigPages.end());
  pages.push_back(kCustomerList);  // the last big page of all
  double list_p50 = 0;
  std::size_t list_size = 0;
  for (const Page& page : pages) {
    std::vector<double> ms;
    std::size_t size = 0;
    for (int i = 0; i < 3; ++i) {
      const auto [one, bytes] = c.get(page);
      ms.push_back(one);
      size = bytes;
    }
    bench::report(std::string(page.name) + " (" + std::to_string(size / 1024) + " KiB)", ms);
    std::sort(ms.begin(), ms.end());
    if (page.path == kCustomerList.path) list_p50 = ms[1], list_size = size;
  }
  const double after_pages = status_mb(t.pid, "VmRSS");
  std::sort(small.begin(), small.end());
  std::printf("GOAL the customer list at %ld customers: p50 %.1f ms (%.1f MB) = %.1f x anchor (%s, p50 %.1f ms); "
              "goal 2000 ms",
              customers, list_p50, static_cast<double>(list_size) / 1e6, list_p50 / small[1],
              kSmallPage.name, small[1]);
  verdict(list_p50 <= 2000);
  std::this_thread::sleep_for(std::chrono::seconds(wait_s));
  const double held = status_mb(t.pid, "VmRSS");
  std::printf("  the till held %.1f MB right after the pages, peaked at %.1f MB\n", after_pages,
              status_mb(t.pid, "VmHWM"));
  std::printf("GOAL held %d s after the last big page: %.1f MB = +%.1f MB over the anchor (resting memory "
              "%.1f MB, %.2f x it); goal +150 MB",
              wait_s, held, held - rest, rest, held / rest);
  verdict(held - rest <= 150);
  stop_till(t);
  return 0;
}
