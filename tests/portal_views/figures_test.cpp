/*
 * Checks the portal's figure functions on JSON rows built in memory and compares the results with
 * values worked out by hand. The first tests pin down how one row or one pair of numbers is read:
 * the minimum stock level, the low-stock comparison, the percentage change and amounts that may be
 * text, null or missing. The later ones pass whole arrays of products, branches, sales and sale
 * items, where an item is tied to its sale by sale_uuid. Each test builds its own rows, so they
 * share no state and may run in any order.
 */
#include <gtest/gtest.h>

#include "services/portal_figures.h"

namespace {

using kov::services::portal_figures::Json;
namespace fig = kov::services::portal_figures;

// A missing, null, numeric zero or empty level counts as not set and gives 5. The text "0" is a
// level that was set and stays 0, so the zero check must come before the text is turned into a
// number. Negative levels are kept, and spaces around a number in text are ignored.
TEST(PortalFigures, MinimumStockLevel) {
  struct Case {
    Json row;
    double expected;
  };
  const std::vector<Case> cases = {
      {Json::object(), 5.0},
      {{{"min_stock_level", nullptr}}, 5.0},
      {{{"min_stock_level", 0}}, 5.0},
      {{{"min_stock_level", ""}}, 5.0},
      {{{"min_stock_level", 12}}, 12.0},
      {{{"min_stock_level", "0"}}, 0.0},
      {{{"min_stock_level", -2}}, -2.0},
      {{{"min_stock_level", " 7.5 "}}, 7.5},
  };
  // The row is printed on failure because the cases have no names of their own.
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(fig::safe_min_stock(c.row), c.expected) << c.row.dump();
}

TEST(PortalFigures, AtOrBelowMinimum) {
  // With no level the limit is 5, and a stock equal to the limit already counts as low; 5.5 on the
  // next line is just above it.
  EXPECT_TRUE(fig::at_or_below_minimum({{"stock", 5}}));
  EXPECT_FALSE(fig::at_or_below_minimum({{"stock", 5.5}}));
  // True under either reading of the level, since 0 is not above 0 and not above the default 5.
  EXPECT_TRUE(fig::at_or_below_minimum({{"stock", 0}, {"min_stock_level", 0}}));
  // A null stock reads as 0, which is below 3.
  EXPECT_TRUE(fig::at_or_below_minimum({{"stock", nullptr}, {"min_stock_level", 3}}));
  // A negative level is used as it stands: 0 is above -1, so even an empty shelf is not low here.
  EXPECT_FALSE(fig::at_or_below_minimum({{"stock", 0}, {"min_stock_level", -1}}));
  // Numeric columns may come back as text.
  EXPECT_TRUE(fig::at_or_below_minimum({{"stock", "3.000"}, {"min_stock_level", 3}}));
}

// The change is (curr - prev) / prev * 100 at one decimal: 10 after 3 is 233.33 and gives 233.3. A
// previous value of 0 gives 0 instead of a division by zero. A negative previous value keeps its
// sign in the divisor, so 50 after -100 is 150 / -100, or -150. A change of 0.25 must come out as
// 0.2, not 0.3.
TEST(PortalFigures, ChangeInPercent) {
  struct Case {
    double curr, prev, expected;
  };
  const std::vector<Case> cases = {{150, 100, 50.0}, {50, 100, -50.0},  {0, 100, -100.0},
                                   {100, 0, 0.0},    {10, 3, 233.3},    {50, -100, -150.0},
                                   {1, 8, -87.5},    {100.25, 100, 0.2}};
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(fig::pct_change(c.curr, c.prev), c.expected) << c.curr << " " << c.prev;
}

TEST(PortalFigures, AmountsReadTolerantly) {
  const Json row = {{"a", "12.50"}, {"b", nullptr}, {"c", ""}, {"d", false}, {"e", 3}, {"f", "abc"}};
  EXPECT_DOUBLE_EQ(fig::amount(row, "a"), 12.5);
  // Null, empty text, false, text that is no number and a key the row lacks all read as 0 and must
  // not throw.
  for (const char* key : {"b", "c", "d", "f", "missing"}) EXPECT_DOUBLE_EQ(fig::amount(row, key), 0.0) << key;
  EXPECT_DOUBLE_EQ(fig::amount(row, "e"), 3.0);
}

// Sums are stock times price per row, with text read as numbers and a missing price as 0. The
// units are 10 + 10 - 2 + 4 = 22; the second row adds to them but to neither value.
TEST(PortalFigures, StockSumsAndLowCount) {
  const Json products = Json::array({
      {{"stock", 10}, {"cost_price", 2}, {"selling_price", 3}, {"min_stock_level", 4}},
      {{"stock", 10}},                                           // no prices: units only
      {{"stock", -2}, {"cost_price", 1}, {"selling_price", 5}},  // negative stock lowers every sum
      {{"stock", "4"}, {"cost_price", "1.5"}, {"selling_price", 2}, {"min_stock_level", 4}},
  });
  const fig::StockFigures f = fig::stock_figures(products);
  EXPECT_DOUBLE_EQ(f.units, 22);
  EXPECT_DOUBLE_EQ(f.cost_value, 20 - 2 + 6);
  EXPECT_DOUBLE_EQ(f.retail_value, 30 - 10 + 8);
  // The second row is not low: it has no level, so its 10 is held against 5.
  EXPECT_EQ(fig::low_count(products), 2);  // the negative one and the one at its minimum
  const fig::StockFigures none = fig::stock_figures(Json::array());
  EXPECT_EQ(none.units + none.cost_value + none.retail_value, 0);
  EXPECT_EQ(fig::low_count(Json::array()), 0);
}

// Revenue and count follow the branch on the sale, while cost follows the branch on the item. The
// item of s3 therefore lowers the profit of b1 to 150 - 65 = 85 and leaves b2 with its full 20.
// The sale of "gone" matches no listed branch, so its 999 appears nowhere.
TEST(PortalFigures, BranchFiguresCountItemsForTheirOwnBranch) {
  const Json branches = Json::array({{{"uuid", "b1"}, {"name", "One"}},
                                     {{"uuid", "b2"}, {"name", "Two"}},
                                     {{"uuid", "b3"}, {"name", "Quiet"}}});
  const Json sales = Json::array({{{"uuid", "s1"}, {"branch_uuid", "b1"}, {"total", 100}},
                                  {{"uuid", "s2"}, {"branch_uuid", "b1"}, {"total", 50}},
                                  {{"uuid", "s3"}, {"branch_uuid", "b2"}, {"total", 20}},
                                  {{"uuid", "s4"}, {"branch_uuid", "gone"}, {"total", 999}}});
  // The item of s3 is written on b1: it counts for b1.
  const Json items =
      Json::array({{{"sale_uuid", "s1"}, {"branch_uuid", "b1"}, {"unit_cost_price", 30}, {"quantity", 2}},
                   {{"sale_uuid", "s3"}, {"branch_uuid", "b1"}, {"unit_cost_price", 5}, {"quantity", 1}}});
  const auto f = fig::branch_figures(branches, sales, items);
  ASSERT_EQ(f.size(), 3u);
  // Results come in the order of the branches passed in, which the fixed indexes below rely on.
  EXPECT_EQ(f[0].branch["name"], "One");
  EXPECT_DOUBLE_EQ(f[0].revenue, 150);
  EXPECT_DOUBLE_EQ(f[0].gross_profit, 150 - 60 - 5);
  EXPECT_EQ(f[0].count, 2);
  EXPECT_DOUBLE_EQ(f[1].revenue, 20);
  EXPECT_DOUBLE_EQ(f[1].gross_profit, 20);
  EXPECT_EQ(f[1].count, 1);
  // A branch without sales still gets an entry, with zeros.
  EXPECT_DOUBLE_EQ(f[2].revenue + f[2].gross_profit + f[2].count, 0);
}

// Cost is quantity times unit cost, 2 * 30 + 1 * 5 = 65, which leaves 35 of the sale's 100. A
// product's revenue is its line_total, already net of the discount: Apple has 90 - 60 = 30 of
// profit, a margin of 33.33 percent.
TEST(PortalSalesStats, OneSaleTwoProducts) {
  const Json sales =
      Json::array({{{"uuid", "s1"}, {"total", 100}, {"sale_date", "2024-03-05T10:00:00+00:00"}}});
  const Json items = Json::array({{{"sale_uuid", "s1"},
                                   {"product_uuid", "A"},
                                   {"product_name", "Apple"},
                                   {"quantity", 2},
                                   {"unit_price", 50},
                                   {"unit_cost_price", 30},
                                   {"line_total", 90},
                                   {"discount", 10}},
                                  {{"sale_uuid", "s1"},
                                   {"product_uuid", "B"},
                                   {"product_name", "Bread"},
                                   {"quantity", 1},
                                   {"unit_price", 10},
                                   {"unit_cost_price", 5},
                                   {"line_total", 10},
                                   {"discount", 0}}});
  const fig::SalesStats st = fig::compute_portal_sales_stats(sales, items);
  EXPECT_DOUBLE_EQ(st.total_revenue, 100);
  EXPECT_DOUBLE_EQ(st.total_cogs, 65);
  EXPECT_DOUBLE_EQ(st.gross_profit, 35);
  EXPECT_DOUBLE_EQ(st.profit_margin, 35);
  EXPECT_EQ(st.total_tx, 1);
  EXPECT_DOUBLE_EQ(st.avg_sale, 100);
  // Items sold add up quantities, not lines: 2 + 1.
  EXPECT_DOUBLE_EQ(st.total_items_sold, 3);
  EXPECT_DOUBLE_EQ(st.total_discounts, 10);
  EXPECT_DOUBLE_EQ(st.avg_items_per_sale, 3);
  ASSERT_EQ(st.daily_data.size(), 1u);
  EXPECT_EQ(st.daily_data[0].day, "2024-03-05");
  EXPECT_DOUBLE_EQ(st.daily_data[0].profit, 35);
  ASSERT_EQ(st.top_products.size(), 2u);
  EXPECT_EQ(st.top_products[0].name, "Apple");
  EXPECT_DOUBLE_EQ(st.top_products[0].cogs, 60);
  EXPECT_DOUBLE_EQ(st.top_products[0].profit, 30);
  EXPECT_NEAR(st.top_products[0].profit_margin, 33.333333, 1e-5);
  EXPECT_DOUBLE_EQ(st.top_products[1].profit_margin, 50);
}

// Revenue comes from the sales alone, 12.50 + 0 + 4, so a null total still counts as a
// transaction. Items whose sale is not in the list, or that name no sale, are left out: 2 + 1 + 1
// = 4 sold, without either 9.
TEST(PortalSalesStats, EdgeRows) {
  const Json sales = Json::array({{{"uuid", "s1"}, {"total", "12.50"}, {"sale_date", "2024-03-05T09:00:00"}},
                                  {{"uuid", "s2"}, {"total", nullptr}, {"sale_date", "2024-03-05T18:00:00"}},
                                  {{"uuid", "s3"}, {"total", 4}}});
  const Json items = Json::array(
      {{{"sale_uuid", "s1"}, {"quantity", 2}, {"line_total", 5}},  // no product: "unknown"
       {{"sale_uuid", "s2"}, {"product_uuid", "P"}, {"quantity", 1}, {"line_total", 3}},  // first has no name
       {{"sale_uuid", "s2"},
        {"product_uuid", "P"},
        {"product_name", "Later"},
        {"quantity", 1},
        {"line_total", 3}},
       {{"sale_uuid", "nowhere"}, {"product_uuid", "X"}, {"quantity", 9}, {"line_total", 90}},
       {{"product_uuid", "Y"}, {"quantity", 9}, {"line_total", 90}}});
  const fig::SalesStats st = fig::compute_portal_sales_stats(sales, items);
  EXPECT_DOUBLE_EQ(st.total_revenue, 16.5);
  EXPECT_EQ(st.total_tx, 3);
  EXPECT_DOUBLE_EQ(st.total_items_sold, 4);
  ASSERT_EQ(st.daily_data.size(), 2u);
  EXPECT_EQ(st.daily_data[0].tx, 2);
  // A sale without a date is not dropped; it goes to a day with an empty name.
  EXPECT_EQ(st.daily_data[1].day, "");
  ASSERT_EQ(st.top_products.size(), 2u);
  EXPECT_EQ(st.top_products[0].product_uuid, "P");  // 6 beats 5
  // The name is settled by the first line met for a product, so "Later" on the second line does
  // not replace it.
  EXPECT_EQ(st.top_products[0].name, "Unknown");
  EXPECT_EQ(st.top_products[1].product_uuid, "unknown");

  // The same items without any sales: none has a sale to belong to, and the averages and the
  // margin must be 0 rather than a division by zero.
  const fig::SalesStats empty = fig::compute_portal_sales_stats(Json::array(), items);
  EXPECT_EQ(empty.total_tx, 0);
  EXPECT_DOUBLE_EQ(empty.total_revenue + empty.avg_sale + empty.profit_margin + empty.total_items_sold, 0);
  EXPECT_TRUE(empty.top_products.empty());
  EXPECT_TRUE(empty.daily_data.empty());
}

// p0 and p1 both have 100 and must keep the order in which they were met, so the sort by revenue
// has to be stable. From p2 on revenue falls by one each, from 98 to 76, so p19 with 81 is the
// twentieth and p20 to p24 are cut.
TEST(PortalSalesStats, TopProductsKeepFirstMetOrderAndStopAtTwenty) {
  Json sales = Json::array(), items = Json::array();
  sales.push_back({{"uuid", "s"}, {"total", 1}, {"sale_date", "2024-01-01"}});
  for (int i = 0; i < 25; ++i)
    items.push_back({{"sale_uuid", "s"},
                     {"product_uuid", "p" + std::to_string(i)},
                     {"quantity", 1},
                     {"line_total", i < 2 ? 100 : 100 - i}});
  const fig::SalesStats st = fig::compute_portal_sales_stats(sales, items);
  ASSERT_EQ(st.top_products.size(), 20u);
  EXPECT_EQ(st.top_products[0].product_uuid, "p0");
  EXPECT_EQ(st.top_products[1].product_uuid, "p1");
  EXPECT_EQ(st.top_products[19].product_uuid, "p19");
}

}  // namespace
