// Fills a till's database with a realistic store through the data layer, for the benchmarks: products
// with categories, suppliers and bulk units and their opening stock, customers, sales with their items
// and stock movements spread over two years, purchases from suppliers and expenses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/orm/orm.h"

namespace kov::bench {

struct SeedCounts {
  std::int64_t products = 1000;
  std::int64_t customers = 100;
  std::int64_t sales = 1000;
  std::int64_t purchases = 50;
  std::int64_t expenses = 200;
  std::uint32_t seed = 42;  // the same counts and seed give the same store
};

// Writes the store in batches, each committed. The till's settings must name its store and device
// (the tenant columns come from them); `user_uuid` is the seller and recorder of every row.
void seed_store(const std::function<orm::Session()>& session, const SeedCounts& counts,
                const std::string& user_uuid);

}  // namespace kov::bench
