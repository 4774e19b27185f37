// The start-up integrity check (PRAGMA quick_check) on a busy store's database, against its anchor:
// opening the encrypted database (keying included) and reading its catalogue, as start-up does anyway.
// Seeds the store with the seeding tool's default counts, closes it, then times both in the same run.
// Usage: bench_integrity [rounds, default 5]
// Run it from the build folder (KOV_SOURCE_DIR names the source tree, default the parent folder).
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/damaged_database.h"
#include "seed/seed_store.h"
#include "support/bench_till.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (!std::getenv("KOV_SOURCE_DIR")) setenv("KOV_SOURCE_DIR", "..", 0);
  kov::bench::BenchTill till;
  const std::string seller = till.add_user("bench-owner", "owner", "x");
  const auto t0 = Clock::now();
  const kov::bench::SeedCounts counts;  // the tool's default busy store
  kov::bench::seed_store([&till] { return till.db().session(); }, counts, seller);
  std::printf("seeded the default store in %.1f s\n",
              std::chrono::duration<double>(Clock::now() - t0).count());
  const auto open = till.till.load_config().engine_creator;
  const std::filesystem::path path = till.till.dir.path() / "pos.db";
  till.app.reset();  // every connection closed: what a till finds at start
  std::printf("database: %.1f MB\n", static_cast<double>(std::filesystem::file_size(path)) / 1e6);

  std::vector<double> opens, checks;
  for (int i = 0; i < rounds; ++i) {
    auto a = Clock::now();
    {
      kov::orm::SqliteHandle db = open();
      sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    opens.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    a = Clock::now();
    const kov::app::IntegrityResult r = kov::app::quick_check(open);
    checks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    if (!r.sound) {
      std::printf("the check found damage: %s\n", r.detail.c_str());
      return 1;
    }
  }
  const double o = median(opens), c = median(checks);
  std::printf("open (anchor): %.1f ms median of %d\n", o, rounds);
  std::printf("quick_check (its own open included): %.1f ms median of %d\n", c, rounds);
  std::printf("ratio check/open: %.2f\n", c / o);
  return 0;
}
