// Fills a till's database with a realistic store through the data layer, for the benchmarks: products
// with categories, suppliers and bulk units and their opening stock, customers, two years of trading
// (sales with their items and stock movements, purchases from suppliers restocking what runs low, and
// expenses), in time order, so that every movement's stock snapshots follow from the one before and
// each product's stock equals the sum of its ledger.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/orm/orm.h"

namespace kov::bench {

struct SeedCounts {
  std::int64_t products = 1000;
  std::int64_t customers = 100;
  std::int64_t sales = 1000;
  std::int64_t purchases = 312;  // three a week over the two years, to the wholesalers in turn
  std::int64_t expenses = 500;
  std::uint32_t seed = 42;  // the same counts and seed give the same store (but for the uuids)
  // True: a till that has traded and synchronised for two years, every row pushed (last_synced equal
  // to last_updated) and the outbox empty. False: nothing pushed yet, every row with its waiting
  // "INSERT" row in the outbox.
  bool synchronised = true;
  // Sale dates are the till's wall clock, UTC plus the APP_TIMEZONE_OFFSET setting (one hour unset).
  std::chrono::seconds timezone_offset = std::chrono::hours(1);
};

// What a run wrote: rows per table, and the wall time of each phase in order.
struct SeedReport {
  std::map<std::string, std::int64_t> rows;
  std::vector<std::pair<std::string, double>> phase_seconds;
};

// Writes the store in transactions of some twenty thousand rows, each committed. The till's settings must
// name its store and device (the tenant columns come from them); `user_uuid` is the seller and
// recorder of every row.
SeedReport seed_store(const std::function<orm::Session()>& session, const SeedCounts& counts,
                      const std::string& user_uuid);

}  // namespace kov::bench
