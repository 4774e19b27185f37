// What the stock pages read, called without a server: the movement history, the newest movements, the
// product search, the stock report and the inventory report.
#include <gtest/gtest.h>

#include "services/stock/inventory_report.h"
#include "services/stock/ledger.h"
#include "services/stock/movements.h"
#include "stock_operation_test.h"

namespace kov::testing {
namespace {

namespace stock = services::stock;
using Json = nlohmann::json;

using StockReads = StockOperationTest;

// Checks the read side of stock: each test seeds products, movements or missing records and
// compares the rows or sums that the reading functions return. Most of the seeds include something
// that must stay out, such as a deleted movement or another store's product, so a lost filter
// shows up as an extra row or a wrong total. The report figures at the end are computed from
// products built in memory, without a database.
TEST_F(StockReads, HistoryListsTheLiveLedgerNewestFirst) {
  const std::string rice = stocked("Rice", 5);
  movement(rice, 5);
  movement(rice, -2, kAnnex, "sale");
  movement(rice, 9, kBranch, "adjustment", kStore, true);
  const Json rows = stock::product_movement_rows(session(), rice);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["movement_type"], "sale");
  EXPECT_EQ(rows[0]["branch_uuid"], kAnnex);
  EXPECT_EQ(rows[0]["quantity"], -2.0);
  EXPECT_EQ(rows[1]["quantity"], 5.0);
  EXPECT_EQ(rows[1]["reference_type"], nullptr);
  EXPECT_TRUE(rows[1]["created_at"].is_string());
}

TEST_F(StockReads, NewestMovementsAndSearchStayInTheStore) {
  const std::string rice = stocked("Rice", 5), foreign = stocked("Rice Foreign", 5, 1.0, kOtherStore);
  movement(rice, 5);
  movement(foreign, 1, kElsewhere, "adjustment", kOtherStore);
  const auto recent = stock::recent_movements(session(), std::string(kStore));
  ASSERT_EQ(recent.movements.size(), 1u);
  EXPECT_EQ(recent.product_names, Json({{rice, "Rice"}}));
  // Both products have names starting with "Rice", so the single hit depends on the store filter
  // and not on the search text.
  const auto found = stock::search_products(session(), std::string(kStore), "SKU-Ri");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->uuid, rice);
  // Without a store the search returns nothing, although matching products exist.
  EXPECT_TRUE(stock::search_products(session(), std::nullopt, "Rice").empty());
}

TEST_F(StockReads, InventoryReportCountsTheStoresLiveProducts) {
  const std::string rice = stocked("Rice", 4, 2.0);
  stocked("Tea", 0, 3.0);
  stocked("Salt", 100, 1.0, kOtherStore);
  missing_record(rice, 1, actor());
  const Json v = stock::inventory_report(session(), std::string(kStore), orm::utc_now());
  // Rice is worth 4 x 2.0 = 8 and tea adds 0; salt would add 100 but belongs to another store.
  EXPECT_DOUBLE_EQ(v["stock_value"].get<double>(), 8);
  EXPECT_EQ(v["total_products"], 2);
  EXPECT_EQ(v["zero_stock_count"], 1);
  EXPECT_EQ(v["pending_missing_count"], 1);
  EXPECT_DOUBLE_EQ(v["pending_missing_value"].get<double>(), 2);
  // One missing rice at 2.0 is worth 2, and 2 / (8 + 2) gives 20 percent.
  EXPECT_DOUBLE_EQ(v["missing_rate"].get<double>(), 20);
  EXPECT_EQ(v["top_missing_products"].size(), 1u);
}

TEST(StockReportFigures, OrderAndTotals) {
  using stock::StockReportRow;
  // Builds an unsaved product, leaving cost and limits unset where a case needs them absent.
  const auto row = [](const char* name, double stock, std::optional<double> cost, std::optional<int> min,
                      std::optional<int> max = std::nullopt) {
    auto p = std::make_shared<models::Product>();
    p->name = name;
    p->stock = stock;
    p->cost_price = cost;
    p->min_stock_level = min;
    p->max_stock_level = max;
    return stock::stock_report_row(p);
  };
  auto empty = stock::stock_report_figures({});
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_EQ(empty.total_value, 0);
  EXPECT_EQ(empty.low_stock_count, 0);

  // Rows are sorted by stock, lowest first: B at -4, D at 0, then A and C at 5. C has no cost and
  // adds nothing to the value, and negative stock counts against it: 50 - 400 = -350.
  auto report =
      stock::stock_report_figures({row("A", 5, 10.0, 5, 10), row("B", -4, 100.0, std::nullopt),
                                   row("C", 5, std::nullopt, 0, 5), row("D", 0, 1.0, std::nullopt)});
  ASSERT_EQ(report.rows.size(), 4u);
  EXPECT_EQ(*report.rows[0].product->name, "B");
  EXPECT_EQ(*report.rows[1].product->name, "D");
  EXPECT_EQ(*report.rows[2].product->name, "A");  // equal stocks keep their order
  EXPECT_EQ(*report.rows[3].product->name, "C");
  EXPECT_DOUBLE_EQ(report.total_value, 50 - 400);
  // B and D have no minimum and count as low at 0 or below; C, at 5 over a minimum of 0, does not.
  EXPECT_EQ(report.low_stock_count, 3);  // A at its minimum, B below 0, D at 0
  // A holds 5 of at most 10. C holds 5 with a maximum of 5, so reaching the maximum already counts
  // as overstock.
  EXPECT_FALSE(report.rows[2].is_overstock);
  EXPECT_TRUE(report.rows[3].is_overstock);
}

}  // namespace
}  // namespace kov::testing
