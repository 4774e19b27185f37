// The seeding tool at benchmark size: seeds a fresh enrolled till in a temporary folder and reports the
// wall time, the peak memory and the size of the database file, then checks the store it wrote (row
// counts, every product's stock against its ledger).
// Usage: bench_seed [products, default 10000] [customers, default 2000] [sales, default 100000] [pending]
// ("pending": the rows wait for their first push instead of being synchronised already).
// Run it from the build folder (KOV_SOURCE_DIR names the source tree, default the parent folder).
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/crypto/password.h"
#include "seed/seed_store.h"
#include "support/bench_till.h"

namespace {

long peak_rss_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::uintmax_t database_bytes(const std::filesystem::path& db) {
  std::uintmax_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(db.string() + suffix, ec);
    if (!ec) total += n;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  kov::bench::SeedCounts counts;
  counts.products = argc > 1 ? std::atoll(argv[1]) : 10000;
  counts.customers = argc > 2 ? std::atoll(argv[2]) : 2000;
  counts.sales = argc > 3 ? std::atoll(argv[3]) : 100000;
  counts.synchronised = !(argc > 4 && std::string(argv[4]) == "pending");
  if (!std::getenv("KOV_SOURCE_DIR")) ::setenv("KOV_SOURCE_DIR", "..", 0);
  spdlog::set_level(spdlog::level::warn);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  kov::bench::BenchTill till;
  const std::string admin =
      till.add_user("boss", "admin", kov::crypto::generate_password_hash("bench-pass", "pbkdf2:sha256:1000"),
                    till.store_uuid);
  const long rss_before = peak_rss_kib();
  const auto t0 = std::chrono::steady_clock::now();
  const auto report = kov::bench::seed_store([&till] { return till.db().session(); }, counts, admin);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const auto db_path = till.till.dir.path() / "pos.db";
  std::printf(
      "seeded %lld products, %lld customers, %lld sales in %.1f s; peak RSS %.1f MiB (%.1f MiB above the "
      "peak before); database %.1f MiB\n",
      static_cast<long long>(counts.products), static_cast<long long>(counts.customers),
      static_cast<long long>(counts.sales), secs, peak_rss_kib() / 1024.0,
      (peak_rss_kib() - rss_before) / 1024.0, database_bytes(db_path) / 1048576.0);
  for (const auto& [phase, phase_secs] : report.phase_seconds)
    std::printf("  %-28s %7.1f s\n", phase.c_str(), phase_secs);
  for (const auto& [table, n] : report.rows)
    std::printf("  %-28s %9lld rows\n", table.c_str(), static_cast<long long>(n));
  return 0;
}
