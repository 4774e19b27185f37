// What keeping the cached stock in step costs a pull: a store of the stand-in with 500 products and
// 10,000 stock movements over them; each round pulls the products into an empty till, then times the
// pull of the movements, once with the stock refresh switched off (the anchor: the same pull, the same
// rows, through the bench-only seam) and once with it on. Rounds alternate the order; medians and the
// ratio of the two medians are printed.
// Run: ./bench_pull_stock [movements] [products] [rounds]   (defaults 10000, 500, 5)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "cloud/cluster.h"
#include "cloud_client/supabase_client.h"
#include "config/logging_config.h"
#include "config/utils.h"
#include "migrations/read_indexes.h"
#include "models/registry.h"
#include "platform/web/settings.h"
#include "support/cloud_seed.h"
#include "support/psql.h"
#include "support/pull_till.h"
#include "support/temp_dir.h"
#include "sync/engine/pull.h"
#include "sync/engine/stock_cache.h"

namespace {

using Clock = std::chrono::steady_clock;

// The defaults serve both sides: `seed` enrols the till under these ids and key, and every later
// pull presents the same three, so the two must stay in agreement.
struct Store {
  std::string uuid = "50000001-0000-4000-8000-000000000000";
  std::string device = "d0000001-0000-4000-8000-000000000000";
  std::string key = "bench-stock-key";
};

// Movement i belongs to product 1 + i % products, which stays within the seeded 'p-1' to
// 'p-<products>'; with 500 products, i = 499 gives p-500 and i = 500 gives p-1. The product count
// must be at least 1, as it is the divisor. Every fourth movement takes 1 away and the others add
// 3, so four consecutive movements add 8 in all.
void seed(const std::string& dsn, const Store& s, long movements, long products) {
  const kov::bench::CloudTill till{
      .store = s.uuid, .device = s.device, .key = s.key, .stable_identifier = "bench-machine-" + s.device};
  // The doubled braces come out of fmt as the empty JSON object '{}', while the numbered ones are
  // filled in. Each movement gets a stamp of its own, 1 ms after the one before.
  kov::bench::run_psql(
      dsn, kov::bench::cloud_enrolment_sql(till) + fmt::format(R"(
INSERT INTO product (uuid, store_uuid, device_uuid, created_at, deleted, vector_clock, last_updated, name, sku,
                     cost_price, selling_price, active)
  SELECT 'p-' || i, '{0}', '{1}', now(), false, '{{}}'::jsonb, timestamptz '2024-05-01 00:00:00+00',
         'Product ' || i, 'SKU-' || i, 1.25, 2.5, true
  FROM generate_series(1, {2}) AS i;
INSERT INTO stock_movement (uuid, store_uuid, device_uuid, created_at, deleted, vector_clock, last_updated,
                            product_uuid, quantity, movement_type, previous_stock, current_stock)
  SELECT gen_random_uuid()::text, '{0}', '{1}', now(), false, '{{}}'::jsonb,
         timestamptz '2024-05-01 01:00:00+00' + i * interval '1 millisecond',
         'p-' || (1 + i % {2}), CASE WHEN i % 4 = 0 THEN -1 ELSE 3 END,
         CASE WHEN i % 4 = 0 THEN 'sale' ELSE 'restock' END, 0, 0
  FROM generate_series(1, {3}) AS i;
)",
                                                               s.uuid, s.device, products, movements));
}

// Seconds the movement pull takes into a fresh till holding the store's products.
double pull_movements(const kov::bench::CloudEnv& env, const Store& store, bool refresh, long expected) {
  // A new till for every call, because rows left by an earlier pull would change the work being
  // timed.
  kov::bench::PullTill till(env.url, env.anon_key, {store.uuid, store.device, store.key},
                            /*read_indexes=*/true);
  kov::orm::Session& session = till.session;
  kov::cloud_client::SupabaseClient& client = till.client;
  namespace engine = kov::sync::engine;
  // The store and its products go in first and outside the clock: the movements name these
  // products, and the refresh needs their rows to hold the stock.
  for (const kov::orm::Table* t : {&kov::models::Store::orm_table(), &kov::models::Product::orm_table()})
    engine::pull_table(client, session, *t, store.uuid);

  // The switch turns the refresh off, hence the negation: `refresh` = false passes true.
  engine::set_stock_refresh_off_for_bench(!refresh);
  const auto start = Clock::now();
  const auto result =
      engine::pull_table(client, session, kov::models::StockMovement::orm_table(), store.uuid);
  // The clock is read before the checks below, so their query is not part of the figure.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The switch is not tied to this till, so it is put back before the next call.
  engine::set_stock_refresh_off_for_bench(false);
  // A pull that brought fewer rows would look faster, so a wrong count ends the run instead of
  // entering the medians.
  if (result.pulled != expected || result.failed != 0)
    throw std::runtime_error(
        fmt::format("pulled {} movements ({} failed), expected {}", result.pulled, result.failed, expected));
  if (refresh) {
    // The seeded movements carry 0 as their own stock figures, so a positive total has to come
    // from the quantities; the default 10,000 sum to 7,500 * 3 - 2,500 = 20,000.
    const double total = session.execute("SELECT SUM(stock) FROM product").at(0).at(0).as_real();
    if (total <= 0) throw std::runtime_error("the refresh left no stock");
  }
  return seconds;
}

// Takes a copy, so the caller's order survives the sort. It needs at least one value; an even
// count gives the upper of the middle two, such as the third smallest of four.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long movements = argc > 1 ? std::atol(argv[1]) : 10000;
  const long products = argc > 2 ? std::atol(argv[2]) : 500;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 5;
  try {
    kov::bench::CloudCluster cluster(KOV_CLOUD_SCRIPT, KOV_CLOUD_GATEWAY, KOV_CLOUD_SCHEMA);
    const kov::bench::CloudEnv env = cluster.env();
    const Store store;
    seed(env.pg_dsn, store, movements, products);
    pull_movements(env, store, true, movements);  // warms the cloud's caches
    std::vector<double> off, on;
    for (int r = 0; r < rounds; ++r) {
      // Even rounds run the anchor first and odd rounds the refresh, so a steady drift in speed
      // does not always fall on the same side.
      if (r % 2 == 0) {
        off.push_back(pull_movements(env, store, false, movements));
        on.push_back(pull_movements(env, store, true, movements));
      } else {
        on.push_back(pull_movements(env, store, true, movements));
        off.push_back(pull_movements(env, store, false, movements));
      }
    }
    const double anchor = median(off), measured = median(on);
    std::printf("pull of %ld movements over %ld products, median of %d rounds\n", movements, products,
                rounds);
    std::printf("  anchor, stock refresh off: %.3f s = %.0f rows/s\n", anchor, movements / anchor);
    std::printf("  with the stock refresh:    %.3f s = %.0f rows/s\n", measured, movements / measured);
    // For example, 0.500 s without and 0.550 s with the refresh print as 1.100 (+10.0%).
    std::printf("  ratio to anchor: %.3f (+%.1f%%)\n", measured / anchor, (measured / anchor - 1) * 100);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "bench_pull_stock: " << e.what() << "\n";
    return 1;
  }
}
