// Reconciling cached stock with the ledger, for a store and on the interval, called without a server.
#include "services/stock/reconcile.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <vector>

#include "models/logs.h"
#include "stock_operation_test.h"

namespace kov::testing {
namespace {

namespace stock = services::stock;
using Json = nlohmann::json;

using StoreReconcile = StockOperationTest;

// Checks that a product's cached stock is brought back to the sum of its live movements, both on
// request for one store and on a timed run. Tests create drift by seeding a stock figure that
// differs from the movements, reconcile, and compare the report with the stored products. Products
// without live movements keep their stock, and a negative sum ends as stock 0. The timed run also
// depends on a stamp in the settings: a successful run sets it, and a later one does nothing until
// the interval has passed.
TEST_F(StoreReconcile, FixesTheStoresDriftAndLeavesOtherStoresAndPreLedgerStock) {
  const std::string legacy = stocked("Legacy", 4);
  const std::string drift = stocked("Drift", 9);
  movement(drift, 7);
  const std::string oversold = stocked("Oversold", 3);
  // The ledger sums to -2, which stock cannot show: it becomes 0 and the 2 oversold are recorded
  // as missing.
  movement(oversold, -2);
  const std::string foreign = stocked("Foreign", 9, 1.0, kOtherStore);
  movement(foreign, 1);
  const auto r = stock::reconcile_all_products(session(), std::string(kStore));
  // Legacy is counted in the total though it has no ledger, so of three products two are fixed and
  // one is reported as matched.
  EXPECT_EQ(r.total, 3);
  EXPECT_EQ(r.fixed, 2);
  std::map<std::string, Json> by_name;
  for (const Json& d : r.details) by_name[d["product_name"]] = d;
  // Looked up with count() because the [] operator would insert an empty entry for the absent
  // name.
  EXPECT_EQ(by_name.count("Foreign"), 0u);
  EXPECT_EQ(by_name["Legacy"]["fixed"], false);
  EXPECT_EQ(by_name["Drift"]["before"], 9.0);
  EXPECT_EQ(by_name["Drift"]["after"], 7.0);
  EXPECT_DOUBLE_EQ(product(legacy)->stock, 4);
  EXPECT_DOUBLE_EQ(product(drift)->stock, 7);
  EXPECT_DOUBLE_EQ(product(oversold)->stock, 0);
  EXPECT_DOUBLE_EQ(product(foreign)->stock, 9);
  EXPECT_DOUBLE_EQ(*missing(oversold).at(0)->missing_quantity, 2);
  auto s = open_session();
  EXPECT_EQ(
      s->query<models::Log>()
          .where("message = :m", {{"m", "Stock reconciliation completed: 2 product(s) fixed, 1 matched"}})
          .count(),
      1);
}

TEST_F(StoreReconcile, WithoutAStoreOnlyProductsWithoutOneAreReconciled) {
  const std::string mine = stocked("Mine", 9);
  movement(mine, 7);
  // No store means products that have no store, not all stores, so this one keeps its drift of 9
  // against 7.
  const auto r = stock::reconcile_all_products(session(), std::nullopt);
  EXPECT_EQ(r.total, 0);
  EXPECT_DOUBLE_EQ(product(mine)->stock, 9);
}

class AutoReconcile : public StockOperationTest {
 protected:
  // Taken once per test, so the expected stamps and the shifted times below start from the same
  // moment.
  orm::Timestamp now_ = orm::utc_now();
  // Empty until a run has succeeded. It reads through a new session, so it shows the committed
  // stamp.
  std::optional<orm::Timestamp> stamp() {
    auto s = open_session();
    return models::Settings::get_settings(*s)->last_stock_reconciliation_time;
  }
  // Changes the cached figure without writing a movement, which is what makes it drift from the
  // ledger.
  void set_stock(const std::string& uuid, double stock) {
    auto s = open_session();
    s->get<models::Product>(orm::Value(uuid))->stock = stock;
    s->commit();
  }
};

TEST_F(AutoReconcile, RunsOncePerIntervalOverEveryProductWithMovements) {
  // A gap of 0.002 is already enough to count as drift.
  const std::string drift = stocked("Drift", 5.002);
  movement(drift, 5);
  const std::string oversold = stocked("Oversold", 1);
  movement(oversold, -1);
  const std::string legacy = stocked("Legacy", 8);
  auto r = stock::auto_reconcile_stock(session(), now_, std::nullopt);
  ASSERT_FALSE(r.error);
  // Unlike the store-wide run, this one leaves Legacy out of the total, because it starts from
  // products that have movements.
  EXPECT_EQ(r.total, 2);
  EXPECT_EQ(r.fixed, 2);
  std::map<std::string, std::string> reasons;
  // The reason tells a cache that merely differed from a ledger whose sum fell below zero.
  for (const Json& d : r.details) reasons[d["name"]] = d["reason"];
  EXPECT_EQ(reasons, (std::map<std::string, std::string>{{"Drift", "cache_drift"},
                                                         {"Oversold", "cross_device_oversell"}}));
  EXPECT_DOUBLE_EQ(product(drift)->stock, 5);
  EXPECT_DOUBLE_EQ(product(oversold)->stock, 0);
  EXPECT_DOUBLE_EQ(product(legacy)->stock, 8);
  EXPECT_EQ(stamp(), now_);

  // Within the interval nothing runs, even though the cache drifted again; a shorter one lets it run.
  set_stock(drift, 9);
  // With no interval given, 59 minutes after the last run is still too early. The stamp must stay
  // as it was, or repeated calls would keep pushing the next run back.
  r = stock::auto_reconcile_stock(session(), now_ + std::chrono::minutes(59), std::nullopt);
  EXPECT_EQ(r.fixed, 0);
  EXPECT_DOUBLE_EQ(product(drift)->stock, 9);
  EXPECT_EQ(stamp(), now_);
  // The interval is text in minutes and may have spaces around it. Since 59 is past 15, the run
  // goes ahead, mends the stock and moves the stamp.
  r = stock::auto_reconcile_stock(session(), now_ + std::chrono::minutes(59), std::string(" 15 "));
  EXPECT_EQ(r.fixed, 1);
  EXPECT_DOUBLE_EQ(product(drift)->stock, 5);
  EXPECT_EQ(stamp(), now_ + std::chrono::minutes(59));
}

// Only a product whose cache left its live ledger is written: one that agrees keeps its sync stamp, a
// movement pulled without a deleted flag counts, a deleted one does not, and a product whose every
// movement is deleted has no ledger to follow.
TEST_F(AutoReconcile, MendsOnlyTheProductsWhoseCacheLeftTheLedger) {
  const std::string agrees = stocked("Agrees", 5);
  movement(agrees, 5);
  const std::string unflagged = stocked("Unflagged", 3);
  movement(unflagged, 3);
  const std::string drift = stocked("Drift", 9);
  movement(drift, 4);
  // This movement is deleted, so the ledger gives 4 and not 6.
  movement(drift, 2, kBranch, "adjustment", kStore, true);
  const std::string emptied = stocked("Emptied", 6);
  movement(emptied, 1, kBranch, "adjustment", kStore, true);
  {
    auto s = open_session();
    // Clears the flag directly, as the movement helper writes a definite value; a filter for
    // "deleted = false" alone would miss such a row.
    s->execute("UPDATE stock_movement SET deleted = NULL WHERE product_uuid = :p", {{"p", unflagged}});
    // Gives every product a sync stamp, so that afterwards a missing one shows which products were
    // written. The commit must come before the run for its session to see this.
    s->execute("UPDATE product SET last_synced = '2026-01-01 00:00:00.000000+00:00'");
    s->commit();
  }
  const auto r = stock::auto_reconcile_stock(session(), now_, std::nullopt);
  ASSERT_FALSE(r.error);
  // Agrees, Unflagged and Drift have live movements; Emptied has none and is not counted.
  EXPECT_EQ(r.total, 3);
  EXPECT_EQ(r.fixed, 1);
  ASSERT_EQ(r.details.size(), 1u);
  EXPECT_EQ(r.details[0]["name"], "Drift");
  EXPECT_EQ(r.details[0]["before"], 9.0);
  EXPECT_EQ(r.details[0]["after"], 4.0);
  struct Case {
    std::string uuid;
    double stock;
    bool synced;
  };
  // Drift alone loses its sync stamp, because it was changed. Emptied keeps its 6 and does not
  // drop to 0.
  for (const Case& c : std::vector<Case>{{agrees, 5, true}, {unflagged, 3, true}, {drift, 4, false}, {emptied, 6, true}}) {
    const auto p = product(c.uuid);
    EXPECT_DOUBLE_EQ(p->stock, c.stock) << *p->name;
    EXPECT_EQ(p->last_synced.has_value(), c.synced) << *p->name;
  }
  EXPECT_EQ(stamp(), now_);
}

TEST_F(AutoReconcile, AnUnreadableIntervalFailsAndLeavesNoStamp) {
  const std::string drift = stocked("Drift", 6);
  movement(drift, 5);
  // Text, a fraction, an empty value and a number that is too large are refused alike, and the
  // failure comes back in the result instead of being thrown.
  for (const char* bad : {"abc", "1.5", "", "99999999999"}) {
    const auto r = stock::auto_reconcile_stock(session(), now_, std::string(bad));
    ASSERT_TRUE(r.error) << bad;
    EXPECT_EQ(*r.error,
              "Auto-reconcile failed: The stock reconciliation interval must be a whole number of minutes.");
    EXPECT_EQ(r.fixed, 0);
  }
  EXPECT_DOUBLE_EQ(product(drift)->stock, 6);
  // With no stamp left, a failed run does not hold back the next one.
  EXPECT_FALSE(stamp());
}

TEST_F(AutoReconcile, AnEmptyLedgerOnlyStampsTheRun) {
  // Stock without any movement gives the run nothing to compare. It still counts as a run, so the
  // stamp is set and the next one waits its interval.
  stocked("Legacy", 8);
  const auto r = stock::auto_reconcile_stock(session(), now_, std::nullopt);
  EXPECT_EQ(r.total, 0);
  EXPECT_EQ(stamp(), now_);
}

}  // namespace
}  // namespace kov::testing
