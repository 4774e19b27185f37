// The shared sales figures and the missing-stock valuation over small sets of records built in memory,
// against figures worked out by hand.
#include <gtest/gtest.h>

#include "services/sales/stats.h"

namespace kov::services::sales::stats {
namespace {

std::shared_ptr<models::Product> product(const std::string& uuid, const std::string& name, double cost) {
  auto p = std::make_shared<models::Product>();
  p->uuid = uuid;
  p->name = name;
  p->sku = "SKU-" + name;
  p->cost_price = cost;
  return p;
}

struct LineSpec {
  std::string product;
  double quantity;
  double line_total;
  std::optional<double> unit_cost;
  double unit_price = 0;
  double discount = 0;
  std::string unit = "Piece";
  std::optional<double> base = std::nullopt;
  bool deleted = false;
};

SaleInput sale(std::optional<std::string> date, double total, double paid, double balance,
               const std::vector<LineSpec>& lines) {
  auto s = std::make_shared<models::Sale>();
  if (date) s->sale_date = orm::parse_timestamp(*date);
  s->total = total;
  s->amount_paid = paid;
  s->balance = balance;
  for (const auto& l : lines) {
    auto item = std::make_shared<models::SaleItem>();
    item->product_uuid = l.product;
    item->quantity = l.quantity;
    item->line_total = l.line_total;
    item->unit_cost_price = l.unit_cost;
    item->unit_price = l.unit_price;
    item->discount = l.discount;
    item->unit_name = l.unit;
    item->base_unit_quantity = l.base;
    item->deleted = l.deleted;
    s->sale_items.add(item);
  }
  return sale_input(*s);
}

TEST(SalesStats, FiguresOverASmallDayOfSales) {
  auto rice = product("rice", "Rice", 10);
  auto bag = std::make_shared<models::BulkPrice>();
  bag->unit_name = "Bag";
  bag->quantity_per_unit = 12;
  rice->bulk_prices.add(bag);
  const ProductIndex products = {{"rice", product_input(*rice)},
                                 {"oil", product_input(*product("oil", "Oil", 200))}};
  const std::vector<SaleInput> sales = {
      sale("2026-03-10 18:00:00", 500, 400, 100,
           {{"rice", 3, 450, 120.0, 150, 0, "Bag"},
            {"oil", 1, 100, 80.0, 100, 0, "Piece", std::nullopt, true},
            {"oil", 1, 50, 30.0, 50}}),
      // A line written before costs were captured: two bags cost 2 x 12 x 10, not 2 x 10.
      sale("2026-03-09 09:00:00", 300, 300, 0,
           {{"rice", 2, 300, std::nullopt, 150, 10, "Bag"}, {"ghost", 1, 20, 5.0}}),
      sale(std::nullopt, 0, 10, -10, {}),
  };
  const SalesStats s = compute_sales_stats(sales, products);
  EXPECT_DOUBLE_EQ(s.total_revenue, 820);
  EXPECT_DOUBLE_EQ(s.total_cogs, 635);
  EXPECT_DOUBLE_EQ(s.gross_profit, 185);
  EXPECT_DOUBLE_EQ(s.total_discounts, 30);
  EXPECT_DOUBLE_EQ(s.total_items_sold, 7);
  EXPECT_EQ(s.sales_count, 3);
  EXPECT_DOUBLE_EQ(s.total_amount_paid, 710);
  EXPECT_DOUBLE_EQ(s.total_balance, 90);
  ASSERT_EQ(s.top_products.size(), 2u);
  EXPECT_EQ(s.top_products[0].name, "Rice");
  EXPECT_DOUBLE_EQ(s.top_products[0].units_sold, 5);
  EXPECT_DOUBLE_EQ(s.top_products[0].cogs, 600);
  EXPECT_DOUBLE_EQ(s.top_products[0].margin, 20);
  EXPECT_EQ(s.top_products[1].name, "Oil");
  EXPECT_DOUBLE_EQ(s.top_products[1].margin, 40);
  ASSERT_EQ(s.daily_data.size(), 3u);
  EXPECT_EQ(s.daily_data[0].first, "2026-03-10");
  EXPECT_DOUBLE_EQ(s.daily_data[0].second.revenue, 500);
  EXPECT_DOUBLE_EQ(s.daily_data[0].second.profit, 110);
  EXPECT_EQ(s.daily_data[1].first, "2026-03-09");
  EXPECT_DOUBLE_EQ(s.daily_data[1].second.cogs, 245);
  EXPECT_EQ(s.daily_data[2].first, "unknown");
  EXPECT_EQ(s.daily_data[2].second.count, 1);
  EXPECT_EQ(s.day("2026-03-11"), nullptr);
  const Json j = s.to_json();
  EXPECT_EQ(j["daily_data"]["2026-03-09"]["count"], 1);
  EXPECT_EQ(j["top_products"][1]["sku"], "SKU-Oil");
}

TEST(SalesStats, LegacyCostsFollowTheLinesOwnSizeAndAZeroCostIsKept) {
  const ProductInput rice{"Rice", "SKU-Rice", 10.0, {{"Bag", 12.0}}};
  LineInput line;
  line.quantity = 2;
  line.base_unit_quantity = 48;  // a size the line carries wins over the unit's name
  line.unit_name = "Bag";
  EXPECT_DOUBLE_EQ(item_cost(line, &rice), 240);
  line.base_unit_quantity = std::nullopt;
  EXPECT_DOUBLE_EQ(item_cost(line, &rice), 120);  // else the size of its bulk unit of that name
  line.unit_name = "Crate";
  EXPECT_DOUBLE_EQ(item_cost(line, &rice), 10);  // no unit of that name: one base unit each
  line.unit_cost_price = 0.0;
  EXPECT_DOUBLE_EQ(item_cost(line, &rice), 0);
  line.unit_cost_price = std::nullopt;
  EXPECT_DOUBLE_EQ(item_cost(line, nullptr), 0);
  EXPECT_EQ(compute_sales_stats({}, {}).to_json()["top_products"], Json::array());
}

std::shared_ptr<models::MissingStock> missing(const std::string& status, const std::string& category,
                                              double remaining, double written_off, double unit_cost,
                                              double unit_price, const std::string& created,
                                              bool deleted = false) {
  auto m = std::make_shared<models::MissingStock>();
  m->status = status;
  m->shrinkage_category = category;
  m->remaining_quantity = remaining;
  m->writeoff_quantity = written_off;
  m->unit_cost_price = unit_cost;
  m->unit_selling_price = unit_price;
  m->created_at = orm::parse_timestamp(created);
  m->deleted = deleted;
  return m;
}

TEST(MissingImpact, OpenStockCountsWhatRemainsAndWrittenOffStockIsLost) {
  const MissingImpact m = calculate_missing_inventory_impact({
      missing("missing", "theft", 5, 0, 2.5, 4, "2026-05-31 10:00:00"),
      // Ten were missing: three found, three written off, four still missing.
      missing("missing", "damage", 4, 3, 1, 2, "2026-06-01 08:00:00"),
      missing("resolve:lost", "theft", 0, 2, 10, 15, "2026-06-01 09:00:00"),
      missing("found", "theft", 0, 0, 10, 15, "2026-06-01 09:00:00"),
      missing("missing", "theft", 7, 0, 10, 15, "2026-06-01 09:00:00", true),
  });
  EXPECT_DOUBLE_EQ(m.total_missing_cost, 16.5);
  EXPECT_DOUBLE_EQ(m.total_unresolved_loss, 16.5);
  EXPECT_DOUBLE_EQ(m.total_lost_value, 23);
  EXPECT_DOUBLE_EQ(m.total_missing_quantity, 9);
  const Json j = m.to_json();
  EXPECT_EQ(j["by_category"], Json::parse(R"({"theft": {"cost": 12.5, "retail": 20.0, "count": 1},
                                               "damage": {"cost": 4.0, "retail": 8.0, "count": 1}})"));
  EXPECT_EQ(j["daily_missing_data"]["2026-05-31"], Json::parse(R"({"cost": 12.5, "qty": 5.0, "count": 1})"));
  EXPECT_EQ(j["by_category"].begin().key(), "theft");

  const Json adjusted = calculate_adjusted_financial_metrics(
      {{"gross_profit", 1000.0}}, {{"total_missing_cost", 120.0}, {"total_lost_value", 30.0}});
  EXPECT_EQ(adjusted, Json::parse(R"({"adjusted_gross_profit": 850.0, "total_missing_deduction": 120.0,
                                     "total_lost_deduction": 30.0, "total_loss_impact": 150.0})"));
  EXPECT_DOUBLE_EQ(
      calculate_adjusted_financial_metrics({{"gross_profit", 5.0}}, Json::object())["adjusted_gross_profit"]
          .get<double>(),
      5.0);
}

}  // namespace
}  // namespace kov::services::sales::stats
