// The inventory and customer pages' rules on small hand-made rows: which products and customers the
// filters list and in which order, and that the figures cover every row whatever the filters.
#include "services/portal/views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kov::services::portal {
namespace {

std::vector<std::string> names_of(const Json& rows) {
  std::vector<std::string> names;
  for (const Json& row : rows) names.push_back(row["name"]);
  return names;
}

TEST(InventoryView, SearchCategoryAndStatusNarrowTheListOnly) {
  const Json products = Json::parse(R"([
    {"name": "bread", "barcode": "500111", "category_uuid": "c-bakery", "stock": 2, "min_stock_level": 5,
     "cost_price": 1, "selling_price": 2},
    {"name": "Apples", "barcode": "400222", "category_uuid": "c-fruit", "stock": 10, "min_stock_level": 2,
     "cost_price": 3, "selling_price": 5},
    {"name": "Cheese", "barcode": "600333", "category_uuid": "c-gone", "stock": 0, "min_stock_level": 1,
     "cost_price": 4, "selling_price": 4}])");
  const Json categories =
      Json::parse(R"([{"uuid": "c-bakery", "name": "Bakery"}, {"uuid": "c-fruit", "name": "Fruit"}])");
  struct Case {
    std::string q, category, status;
    std::vector<std::string> names;
  };
  for (const Case& c : {Case{"", "", "", {"Apples", "bread", "Cheese"}},  // name order, letter case aside
                        {"4002", "", "", {"Apples"}},                     // a barcode matches too
                        {"", "c-bakery", "", {"bread"}},
                        {"", "", "low", {"bread"}},
                        {"", "", "out", {"Cheese"}},
                        {"", "", "ok", {"Apples"}},
                        {"zzz", "", "", {}}}) {
    const Json v = inventory_view(products, categories, c.q, c.category, c.status);
    EXPECT_EQ(names_of(v["products"]), c.names) << c.q << c.category << c.status;
    EXPECT_EQ(v["inv_total_skus"], 3);
    EXPECT_DOUBLE_EQ(v["inv_total_units"], 12);
    EXPECT_DOUBLE_EQ(v["inv_cost_value"], 32);
    EXPECT_EQ(v["shown_count"], c.names.size());
  }
  const Json all = inventory_view(products, categories, "", "", "")["products"];
  EXPECT_EQ(all[0]["category_name"], "Fruit");
  EXPECT_EQ(all[2]["category_name"], "Uncategorized");  // its category is not the store's
  EXPECT_DOUBLE_EQ(all[0]["margin_pct"], 40);
  EXPECT_DOUBLE_EQ(all[2]["margin_pct"], 0);
  EXPECT_EQ(all[1]["is_low"], true);
}

TEST(CustomersView, ListsAtMostAHundredBiggestSpendersFirst) {
  Json customers = Json::array();
  for (int i = 0; i < 120; ++i)
    customers.push_back({{"name", "C" + std::to_string(i)},
                         {"phone", "07" + std::to_string(i)},
                         {"total_spent", i},
                         {"purchase_count", i % 2},
                         {"rfm_segment", i < 100 ? Json("Loyal") : Json(nullptr)},
                         {"current_credit_balance", 1}});
  const Json v = customers_view(customers, "", "");
  ASSERT_EQ(v["customers"].size(), 100u);
  EXPECT_EQ(v["customers"][0]["name"], "C119");
  EXPECT_EQ(v["total_customers"], 120);
  EXPECT_EQ(v["active_customers"], 60);
  EXPECT_DOUBLE_EQ(v["total_credit_balance"], 120);
  // Segments in the order first met walking the biggest spenders first; none is "Unknown".
  EXPECT_EQ(v["segment_counts"],
            Json::parse(R"([{"segment":"Unknown","count":20},{"segment":"Loyal","count":100}])"));
  EXPECT_EQ(names_of(customers_view(customers, "c11", "Loyal")["customers"]),
            (std::vector<std::string>{"C11"}));
  EXPECT_EQ(customers_view(customers, "0711", "")["customers"].size(), 11u);  // 0711 and 07110..07119
}

}  // namespace
}  // namespace kov::services::portal
