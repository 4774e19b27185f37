// The stock pages over a large ledger, through the real server: p50/p99 of the movement history of one
// product with 100,000 movements and of the all-movements page over 1,000,000 movements, and the wall
// time of reconciling 10,000 products (a hundred of them drifted), each beside its anchor: the bare
// statements of the same rows on the same file. The ledger is seeded with SQL straight into the till's
// database.
// Usage: bench_stock [requests per page, default 50]
// Run it from the build folder (KOV_SOURCE_DIR names the source tree, default the parent folder).
#include <httplib.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/crypto/password.h"
#include "platform/orm/orm.h"
#include "platform/web/server.h"
#include "support/bench_till.h"

namespace {

using Clock = std::chrono::steady_clock;

using kov::bench::report;

// Inserts `count` movements of one product, or of products "p-<n % products>", in one statement.
void seed_movements(kov::orm::Session& s, const std::string& store, const std::string& device, long count,
                    const std::string& product, long offset) {
  s.execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < :count) "
      "INSERT INTO stock_movement (uuid, product_uuid, quantity, movement_type, previous_stock, "
      "current_stock, "
      "store_uuid, device_uuid, created_at, last_updated, deleted, vector_clock) "
      "SELECT lower(hex(randomblob(16))), :product, 1.0, 'adjustment', i, i + 1, :store, :device, "
      "strftime('%Y-%m-%d %H:%M:%S', '2026-01-01', '+' || (i + :offset) || ' seconds') || '.000000+00:00', "
      "strftime('%Y-%m-%d %H:%M:%S', '2026-01-01') || '.000000+00:00', 0, '{}' FROM n",
      {{"count", count}, {"product", product}, {"store", store}, {"device", device}, {"offset", offset}});
}

}  // namespace

int main(int argc, char** argv) {
  const int requests = argc > 1 ? std::atoi(argv[1]) : 50;
  // A smaller ledger for a quick look: the other products' movement count is divided by this.
  const long scale = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  // Absolute: the till's bundle links the templates from a folder of its own.
  if (!std::getenv("KOV_SOURCE_DIR")) ::setenv("KOV_SOURCE_DIR", std::filesystem::absolute("..").c_str(), 0);
  spdlog::set_level(spdlog::level::warn);

  kov::bench::BenchTill till;
  till.add_user("owner", "owner", kov::crypto::generate_password_hash("bench-pass-1", "pbkdf2:sha256:1000"),
                till.store_uuid);
  kov::orm::Session session = till.db().session();

  auto seed_start = Clock::now();
  // Seeding a million rows under random keys through the default 2 MB page cache costs minutes.
  session.execute("PRAGMA cache_size=-400000");
  // 10,000 products (the reconcile-all set), then 100,000 movements of the first and 900,000 spread
  // over the others.
  session.execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 10000) "
      "INSERT INTO product (uuid, name, sku, base_unit, cost_price, selling_price, stock, missing_quantity, "
      "store_uuid, device_uuid, active, created_at, last_updated, deleted, vector_clock, min_stock_level) "
      "SELECT 'p-' || i, 'Product ' || i, 'SKU-' || i, 'Piece', 10, 15, 95, 0, :store, :device, 1, "
      "strftime('%Y-%m-%d %H:%M:%S', '2026-01-01') || '.000000+00:00', "
      "strftime('%Y-%m-%d %H:%M:%S', '2026-01-01') || '.000000+00:00', 0, '{}', 5 FROM n",
      {{"store", till.store_uuid}, {"device", till.device_uuid}});
  seed_movements(session, till.store_uuid, till.device_uuid, 100000, "p-0", 0);
  session.execute(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < :count) "
      "INSERT INTO stock_movement (uuid, product_uuid, quantity, movement_type, previous_stock, "
      "current_stock, "
      "store_uuid, device_uuid, created_at, last_updated, deleted, vector_clock) "
      "SELECT lower(hex(randomblob(16))), 'p-' || (1 + i % 9999), 1.0, 'adjustment', 0, 1, :store, :device, "
      "strftime('%Y-%m-%d %H:%M:%S', '2026-01-01', '+' || (i + 100000) || ' seconds') || '.000000+00:00', "
      "strftime('%Y-%m-%d %H:%M:%S', '2026-01-01') || '.000000+00:00', 0, '{}' FROM n",
      {{"store", till.store_uuid}, {"device", till.device_uuid}, {"count", 900000 / scale}});
  // The cache follows the ledger, except for one product in a hundred, which drifted.
  session.execute(
      "CREATE TEMP TABLE bench_sums AS SELECT product_uuid, SUM(quantity) AS total FROM stock_movement "
      "GROUP BY product_uuid");
  session.execute("CREATE INDEX temp.bench_sums_product ON bench_sums (product_uuid)");
  session.execute(
      "UPDATE product SET stock = COALESCE((SELECT total FROM bench_sums WHERE bench_sums.product_uuid = "
      "product.uuid), 0) + CASE WHEN CAST(substr(uuid, 3) AS INTEGER) % 100 = 7 THEN 3 ELSE 0 END");
  session.commit();
  session.execute("PRAGMA cache_size=-2000");
  std::printf("seeded 10,000 products and %ld movements in %.1f s\n", 100000 + 900000 / scale,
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
  const httplib::Headers headers = {{"Cookie", *signed_in.cookie}};

  const auto measure = [&](const std::string& name, const std::string& path, int n) -> double {
    auto timed = kov::bench::time_gets(c, path, headers, n);
    if (!timed) return 0;
    report(name, timed->ms);
    std::sort(timed->ms.begin(), timed->ms.end());
    return kov::bench::percentile(timed->ms, 0.5);
  };
  // Anchors, measured on the same file in this run: the bare statements that any way of answering
  // must run, read through a session of the till's own database.
  const auto bare = [&](const std::string& sql, int n) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
      kov::orm::Session s = till.db().session();
      const auto t = Clock::now();
      const auto rows = s.execute(sql);
      ms.push_back(kov::bench::ms_since(t));
      if (rows.empty()) std::printf("FAIL: the anchor read no row\n");
    }
    std::sort(ms.begin(), ms.end());
    return kov::bench::percentile(ms, 0.5);
  };
  const int history_runs = std::max(3, requests / 5);
  const double history = measure("movement history of a product with 100,000 movements",
                                 "/inventory/stock-movements/p-0", history_runs);
  const double history_anchor = bare(
      "SELECT uuid, branch_uuid, movement_type, reference_type, notes, quantity, previous_stock, current_stock, "
      "created_at FROM stock_movement WHERE product_uuid = 'p-0' AND (deleted IS NULL OR deleted = 0) "
      "ORDER BY created_at DESC, rowid DESC",
      history_runs);
  std::printf("  anchor, the bare read of its rows: p50 %.1f ms; page/anchor %.1fx; goal: page <= 1000 ms\n",
              history_anchor, history / history_anchor);
  measure("all movements (the 100 newest) over " + std::to_string(100000 + 900000 / scale) + " movements",
          "/inventory/stock-movements/", requests);

  auto start = Clock::now();
  auto r = c.Post("/inventory/reconcile_all", headers, "", "application/x-www-form-urlencoded");
  const double reconcile = kov::bench::ms_since(start);
  std::printf("reconcile all over 10,000 products: %.2f s (status %d)\n", reconcile / 1000, r ? r->status : -1);
  const double reconcile_anchor =
      bare("SELECT product_uuid, SUM(quantity) FROM stock_movement NOT INDEXED WHERE deleted IS NULL OR "
           "deleted = 0 GROUP BY product_uuid",
           3);
  std::printf(
      "  anchor, one grouped pass over the ledger: %.2f s; reconcile/anchor %.1fx; goal: reconcile <= 5 s\n",
      reconcile_anchor / 1000, reconcile / reconcile_anchor);
  served.server->stop();
  return 0;
}
