/*
 * Checks the portal's figure functions on hand-built JSON rows, with no cloud involved. The first
 * tests fix how loose values such as null, blank or numeric text are read, because the stock,
 * branch and sales sums build on such values. The later tests work whole results out by hand,
 * including rows that belong to no sale or branch. The last part feeds one set of sales to both
 * the portal's and the till's statistics, each in its own input form, and compares the results;
 * the cases where the two disagree are pinned separately.
 */
#include "services/portal/figures.h"

#include <gtest/gtest.h>

namespace {

using kov::services::portal::figures::Json;
namespace fig = kov::services::portal::figures;

// Missing, null, empty text and the number 0 all fall back to 5, but the text "0" is taken as a
// real minimum of 0. A negative minimum is kept as it is, and spaces around numeric text are
// ignored.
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
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(fig::safe_min_stock(c.row), c.expected) << c.row.dump();
}

// The comparison includes equality and uses the same fallback minimum: with no minimum given, a
// stock of 5 is low and 5.5 is not. A null stock counts as 0, so it is low against 3. A minimum of
// -1 is honoured, which keeps a stock of 0 from being low.
TEST(PortalFigures, AtOrBelowMinimum) {
  EXPECT_TRUE(fig::at_or_below_minimum({{"stock", 5}}));
  EXPECT_FALSE(fig::at_or_below_minimum({{"stock", 5.5}}));
  EXPECT_TRUE(fig::at_or_below_minimum({{"stock", 0}, {"min_stock_level", 0}}));
  EXPECT_TRUE(fig::at_or_below_minimum({{"stock", nullptr}, {"min_stock_level", 3}}));
  EXPECT_FALSE(fig::at_or_below_minimum({{"stock", 0}, {"min_stock_level", -1}}));
  // Numeric columns may come back as text.
  EXPECT_TRUE(fig::at_or_below_minimum({{"stock", "3.000"}, {"min_stock_level", 3}}));
}

// The change is divided by the previous value with its sign and rounded to one decimal: from 3 to
// 10 is 233.33, given as 233.3. From -100 to 50 is 150 / -100, so -150 although the value rose. A
// previous value of 0 gives 0 instead of a division by zero. The last case is 0.25 before rounding
// and must end at 0.2, not 0.3.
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

// An amount that cannot be read as a number counts as 0 and raises no error, so one bad cell
// cannot stop a whole sum.
TEST(PortalFigures, AmountsReadTolerantly) {
  const Json row = {{"a", "12.50"}, {"b", nullptr}, {"c", ""}, {"d", false}, {"e", 3}, {"f", "abc"}};
  EXPECT_DOUBLE_EQ(fig::amount(row, "a"), 12.5);
  for (const char* key : {"b", "c", "d", "f", "missing"}) EXPECT_DOUBLE_EQ(fig::amount(row, key), 0.0) << key;
  EXPECT_DOUBLE_EQ(fig::amount(row, "e"), 3.0);
}

TEST(PortalFigures, StockSumsAndLowCount) {
  const Json products = Json::array({
      {{"stock", 10}, {"cost_price", 2}, {"selling_price", 3}, {"min_stock_level", 4}},
      {{"stock", 10}},                                           // no prices: units only
      {{"stock", -2}, {"cost_price", 1}, {"selling_price", 5}},  // negative stock lowers every sum
      {{"stock", "4"}, {"cost_price", "1.5"}, {"selling_price", 2}, {"min_stock_level", 4}},
  });
  const fig::StockFigures f = fig::stock_figures(products);
  // Units are 10 + 10 - 2 + 4 = 22. The second product has no prices and so adds nothing to the
  // two values below.
  EXPECT_DOUBLE_EQ(f.units, 22);
  EXPECT_DOUBLE_EQ(f.cost_value, 20 - 2 + 6);
  EXPECT_DOUBLE_EQ(f.retail_value, 30 - 10 + 8);
  // The first two products hold 10, above their minimums of 4 and the fallback 5. The third has -2
  // against the fallback, and the fourth has 4 against 4.
  EXPECT_EQ(fig::low_count(products), 2);  // the negative one and the one at its minimum
  const fig::StockFigures none = fig::stock_figures(Json::array());
  EXPECT_EQ(none.units + none.cost_value + none.retail_value, 0);
  EXPECT_EQ(fig::low_count(Json::array()), 0);
}

// Revenue and count follow the branch of the sale, while cost follows the branch written on the
// item, so one sale can touch two branches. The result has one entry per given branch, in the
// given order, and a branch without sales stays in with zeros.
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
  EXPECT_EQ(f[0].branch["name"], "One");
  EXPECT_DOUBLE_EQ(f[0].revenue, 150);
  // The 60 is the cost of s1, 2 at 30. The 5 comes from the item of s3, although the revenue of s3
  // goes to the second branch, whose profit therefore stays at its full 20. The 999 of s4 appears
  // nowhere, as its branch is not in the list.
  EXPECT_DOUBLE_EQ(f[0].gross_profit, 150 - 60 - 5);
  EXPECT_EQ(f[0].count, 2);
  EXPECT_DOUBLE_EQ(f[1].revenue, 20);
  EXPECT_DOUBLE_EQ(f[1].gross_profit, 20);
  EXPECT_EQ(f[1].count, 1);
  EXPECT_DOUBLE_EQ(f[2].revenue + f[2].gross_profit + f[2].count, 0);
}

// Cost is 2 x 30 + 1 x 5 = 65, which leaves 35 of the sale's 100, a margin of 35 percent. Items
// sold adds quantities, not lines, so it is 3.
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
  EXPECT_DOUBLE_EQ(st.total_items_sold, 3);
  EXPECT_DOUBLE_EQ(st.total_discounts, 10);
  EXPECT_DOUBLE_EQ(st.avg_items_per_sale, 3);
  ASSERT_EQ(st.daily_data.size(), 1u);
  EXPECT_EQ(st.daily_data[0].day, "2024-03-05");
  EXPECT_DOUBLE_EQ(st.daily_data[0].profit, 35);
  ASSERT_EQ(st.top_products.size(), 2u);
  EXPECT_EQ(st.top_products[0].name, "Apple");
  // A product's revenue is its line total after discount: Apple has 90, not 2 x 50. Less the cost
  // of 60 that leaves 30, and 30 / 90 gives the margin of 33.33 percent. Bread keeps 5 of 10.
  EXPECT_DOUBLE_EQ(st.top_products[0].cogs, 60);
  EXPECT_DOUBLE_EQ(st.top_products[0].profit, 30);
  EXPECT_NEAR(st.top_products[0].profit_margin, 33.333333, 1e-5);
  EXPECT_DOUBLE_EQ(st.top_products[1].profit_margin, 50);
}

// Rows with gaps must neither break the sums nor vanish unnoticed. A sale with a null total adds 0
// to the revenue but still counts as a sale, so the three sales give 12.5 + 0 + 4 = 16.5.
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
  // 2 + 1 + 1. The two lines of quantity 9 are left out, one naming a sale that is not in the list
  // and the other naming none.
  EXPECT_DOUBLE_EQ(st.total_items_sold, 4);
  ASSERT_EQ(st.daily_data.size(), 2u);
  // s1 and s2 share a day. The undated s3 is not dropped but gets a bucket of its own under the
  // empty key.
  EXPECT_EQ(st.daily_data[0].tx, 2);
  EXPECT_EQ(st.daily_data[1].day, "");
  ASSERT_EQ(st.top_products.size(), 2u);
  EXPECT_EQ(st.top_products[0].product_uuid, "P");  // 6 beats 5
  // The name is settled by the first line met for a product. That line had none, so the name on
  // the second line is not taken up.
  EXPECT_EQ(st.top_products[0].name, "Unknown");
  EXPECT_EQ(st.top_products[1].product_uuid, "unknown");

  // Without sales every item is an orphan, so the product list is empty too, and the average and
  // the margin are 0 instead of a division by zero.
  const fig::SalesStats empty = fig::compute_portal_sales_stats(Json::array(), items);
  EXPECT_EQ(empty.total_tx, 0);
  EXPECT_DOUBLE_EQ(empty.total_revenue + empty.avg_sale + empty.profit_margin + empty.total_items_sold, 0);
  EXPECT_TRUE(empty.top_products.empty());
  EXPECT_TRUE(empty.daily_data.empty());
}

// p0 and p1 tie at 100 and must keep the order in which they were met. From p2 on the totals fall
// by one each, from 98 down to 76 for p24, so a cut at twenty ends with p19.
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

// The portal's figures and the till's own, over the same sales: equal where both compute the same
// thing; the cases where they are defined differently are named below.
#include "services/sales/stats.h"

namespace {

namespace till = kov::services::sales::stats;

// SAME_SALES fills this by position, so the order of the numbers matters: a new field in the
// middle would shift the values without a compile error. The flag comes last with a default, so
// only a deleted line has to name it.
struct Line {
  const char* product;
  double qty, price, cost, line_total, discount;
  bool deleted = false;
};
// The total is written by hand and not derived from the lines. The date has a space between day
// and time, the form given to the till's parser.
struct Sale {
  const char* uuid;
  const char* date;
  double total;
  std::vector<Line> lines;
};

// Each total equals the sum of the line totals that are not deleted, for example 90 + 10 = 100 in
// s1, and 35.5 in s3 without the deleted 9. The comparison below needs this, because the portal
// adds sale totals where the till adds line totals. A, B and C earn 130, 45.5 and 12, so no tie
// can affect the product order.
const std::vector<Sale> SAME_SALES = {
    {"s1", "2024-05-01 09:00:00", 100, {{"A", 2, 50, 30, 90, 10}, {"B", 1, 10, 5, 10, 0}}},
    {"s2", "2024-05-01 18:30:00", 40, {{"A", 1, 40, 30, 40, 0}}},
    {"s3", "2024-05-02 12:00:00", 35.5, {{"B", 3, 12, 5, 35.5, 1.3888}, {"C", 1, 9, 7, 9, 0, true}}},
    {"s4", "2024-05-03 08:00:00", 12, {{"C", 1, 12, 7, 12, 0}}},
};

TEST(SameFiguresOnBothSides, PortalStatisticsEqualTheTillsOverTheSameSales) {
  std::vector<till::SaleInput> local;
  Json sales = Json::array(), items = Json::array();
  for (const Sale& s : SAME_SALES) {
    till::SaleInput in{s.uuid, s.total, s.total, 0, kov::orm::parse_timestamp(s.date), {}};
    // Position 10 is the space after the date, so "2024-05-01 09:00:00" becomes
    // "2024-05-01T09:00:00", the form used in the cloud rows.
    sales.push_back(
        {{"uuid", s.uuid}, {"total", s.total}, {"sale_date", std::string(s.date).replace(10, 1, "T")}});
    for (const Line& l : s.lines) {
      // The deleted line is passed on with its flag, so the equal results also show that the till
      // skips it.
      in.lines.push_back({l.product, std::nullopt, l.qty, l.line_total, l.price, l.discount, l.cost,
                          std::nullopt, l.deleted});
      // The cloud read leaves deleted lines out; the till's figures leave them out themselves.
      if (!l.deleted)
        items.push_back({{"sale_uuid", s.uuid},
                         {"product_uuid", l.product},
                         {"product_name", l.product},
                         {"quantity", l.qty},
                         {"unit_price", l.price},
                         {"unit_cost_price", l.cost},
                         {"line_total", l.line_total},
                         {"discount", l.discount}});
    }
    local.push_back(std::move(in));
  }
  // The cost prices match those on the lines, so no difference in cost can come from here. The
  // names are in lower case, unlike the portal's items, which does no harm because products are
  // compared by uuid.
  till::ProductIndex products = {
      {"A", {"A", "a", 30, {}}}, {"B", {"B", "b", 5, {}}}, {"C", {"C", "c", 7, {}}}};
  const till::SalesStats mine = till::compute_sales_stats(local, products);
  const fig::SalesStats portal = fig::compute_portal_sales_stats(sales, items);

  EXPECT_DOUBLE_EQ(portal.total_revenue, mine.total_revenue);
  EXPECT_DOUBLE_EQ(portal.total_cogs, mine.total_cogs);
  EXPECT_DOUBLE_EQ(portal.gross_profit, mine.gross_profit);
  EXPECT_DOUBLE_EQ(portal.total_discounts, mine.total_discounts);
  EXPECT_DOUBLE_EQ(portal.total_items_sold, mine.total_items_sold);
  EXPECT_EQ(portal.total_tx, mine.sales_count);
  // Days are looked up by key, so the two sides may list them in different orders. The assertion
  // comes first because a day that was not found must not be dereferenced.
  for (const char* day : {"2024-05-01", "2024-05-02", "2024-05-03"}) {
    ASSERT_TRUE(portal.day(day) && mine.day(day)) << day;
    EXPECT_DOUBLE_EQ(portal.day(day)->revenue, mine.day(day)->revenue) << day;
    EXPECT_DOUBLE_EQ(portal.day(day)->profit, mine.day(day)->profit) << day;
    EXPECT_EQ(portal.day(day)->tx, mine.day(day)->count) << day;
  }
  // Equal sizes are required before the loop, which uses one index for both lists. Comparing by
  // position also checks that both sides rank the products alike.
  ASSERT_EQ(portal.top_products.size(), mine.top_products.size());
  for (std::size_t i = 0; i < portal.top_products.size(); ++i) {
    EXPECT_EQ(portal.top_products[i].product_uuid, mine.top_products[i].product_uuid);
    EXPECT_DOUBLE_EQ(portal.top_products[i].revenue, mine.top_products[i].revenue);
    EXPECT_DOUBLE_EQ(portal.top_products[i].cogs, mine.top_products[i].cogs);
    EXPECT_DOUBLE_EQ(portal.top_products[i].qty, mine.top_products[i].units_sold);
  }
}

// Pins the cases where the two sides are meant to disagree. If one side is changed to match the
// other, this test fails and the note beside the case has to change with it.
TEST(SameFiguresOnBothSides, NamedDifferences) {
  // A line written before its cost was captured: the till falls back to the product's cost price,
  // the portal (which has no product cost history in its item read) counts no cost.
  till::SaleInput in{"s", 10, 10, 0, kov::orm::parse_timestamp("2024-05-01 10:00:00"), {}};
  in.lines.push_back({"A", std::nullopt, 2, 10, 5, 0, std::nullopt, std::nullopt, false});
  const till::SalesStats mine = till::compute_sales_stats({in}, {{"A", {"A", "a", 3, {}}}});
  const fig::SalesStats portal = fig::compute_portal_sales_stats(
      Json::array({{{"uuid", "s"}, {"total", 10}, {"sale_date", "2024-05-01T10:00:00"}}}),
      Json::array({{{"sale_uuid", "s"}, {"product_uuid", "A"}, {"quantity", 2}, {"line_total", 10}}}));
  // The till takes 2 x the product's cost price of 3, while the item row given to the portal has
  // no unit_cost_price and so costs 0.
  EXPECT_DOUBLE_EQ(mine.total_cogs, 6);
  EXPECT_DOUBLE_EQ(portal.total_cogs, 0);
  // A sale whose total is not the sum of its live lines (here: no lines at all): the portal's store
  // and day revenue add sale totals, the till's store revenue and day profit add line totals.
  const till::SalesStats bare =
      till::compute_sales_stats({{"b", 12, 12, 0, kov::orm::parse_timestamp("2024-05-03 08:00:00"), {}}}, {});
  const fig::SalesStats bare_portal = fig::compute_portal_sales_stats(
      Json::array({{{"uuid", "b"}, {"total", 12}, {"sale_date", "2024-05-03T08:00:00"}}}), Json::array());
  EXPECT_DOUBLE_EQ(bare.total_revenue, 0);
  EXPECT_DOUBLE_EQ(bare_portal.total_revenue, 12);
  // With no lines the till has nothing to add up, whereas the portal starts from the sale's total
  // of 12 and takes off a cost of 0.
  EXPECT_DOUBLE_EQ(bare.day("2024-05-03")->profit, 0);
  EXPECT_DOUBLE_EQ(bare_portal.day("2024-05-03")->profit, 12);
  // A sale without a date: the till's day key is "unknown", the portal's the empty text.
  const till::SalesStats undated = till::compute_sales_stats({{"u", 5, 5, 0, std::nullopt, {}}}, {});
  EXPECT_TRUE(undated.day("unknown"));
  EXPECT_TRUE(
      fig::compute_portal_sales_stats(Json::array({{{"uuid", "u"}, {"total", 5}}}), Json::array()).day(""));
}

}  // namespace
