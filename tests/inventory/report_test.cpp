/*
 * Seeds products and missing-stock records, requests the inventory reports page and checks the
 * figures handed to its template. A helper completes each product with what decides whether it
 * counts: level, expiry, category, flags and store. The expected figures are worked out from those
 * seeds, so changing one seed shifts several of them. A second test requests the same page with
 * nothing seeded.
 */
#include <chrono>

#include "purchase_fixture.h"
#include "routes/inventory/missing.h"

// A record is described by the fields its test sets; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kov::inventory_testing {
namespace {

// Flooring to midnight UTC first makes day(0) today's date at any hour; adding days before the
// conversion carries over month ends.
std::string day(int from_today) {
  const auto today = std::chrono::floor<std::chrono::days>(orm::utc_now());
  return orm::format_date(std::chrono::year_month_day{today + std::chrono::days(from_today)});
}

class InventoryReports : public MissingStockTill {
 protected:
  // min_level < 0: none; expiry: days from today, or none.
  std::string stocked(const std::string& name, double stock, double cost, int min_level,
                      std::optional<int> expiry, const std::optional<std::string>& cat, bool active = true,
                      bool deleted = false, const std::string& store = kStore) {
    // add_product takes no level, expiry, category or flags, so the row is loaded again by uuid
    // and completed in a second commit.
    const std::string uuid = add_product(name, stock, cost, store);
    orm::Session s = db();
    auto p = s.get<models::Product>(orm::Value(uuid));
    p->min_stock_level = min_level < 0 ? std::nullopt : std::optional<int>(min_level);
    if (expiry) p->expiry_date = orm::parse_date(day(*expiry));
    p->category_uuid = cat;
    p->active = active;
    p->deleted = deleted;
    s.commit();
    return uuid;
  }
};

// A small shop: three active products, one inactive, one deleted and one of another store; open,
// partly resolved and written-off missing stock over three branches groups.
TEST_F(InventoryReports, FiguresOverTheStoresLiveRows) {
  const std::string grains = add_category("Grains");
  add_category("Empty");
  add_category("Theirs", "store-2");
  const std::string rice = stocked("Rice", 10, 100, 5, 30, grains);
  const std::string beans = stocked("Beans", 5, 20, 5, 0, grains);
  const std::string salt = stocked("Salt", 0, 10, -1, 31, std::nullopt);
  stocked("Old", 2, 50, 5, 0, grains, false);
  stocked("Gone", 100, 100, 500, 0, grains, true, true);
  stocked("Foreign", 100, 1, 500, 0, std::nullopt, true, false, "store-2");

  add_missing({.product = rice, .quantity = 2, .created = "2024-03-31 23:30:00"});
  add_missing({.product = beans,
               .quantity = 4,
               .resolution = "partial",
               .branch = std::string(kAnnex),
               .unit_cost = 20,
               .created = "2024-04-15 10:00:00",
               .source = "sale",
               .remaining = 2.0});
  add_missing({.product = salt,
               .quantity = 3,
               .status = "resolve:lost",
               .resolution = "complete",
               .branch = std::nullopt,
               .unit_cost = 10,
               .created = "2024-04-15 11:00:00",
               .source = "sale",
               .remaining = 0.0});
  add_missing({.product = rice, .quantity = 50, .deleted = true});
  add_missing({.product = rice,
               .quantity = 1,
               .branch = std::string("branch-gone"),
               .created = "2024-05-01 09:00:00"});

  auto r = client().get("/inventory/reports");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
  ASSERT_EQ(r.last_template().name, "product/inventory_reports.html");
  const Json& v = r.last_template().values;
  EXPECT_EQ(v.size(), 18u);
  // Rice 10 x 100, Beans 5 x 20, Salt 0 and the inactive Old 2 x 50 make 1200; deleted and foreign
  // rows add nothing.
  EXPECT_DOUBLE_EQ(v["stock_value"].get<double>(), 1200);
  EXPECT_EQ(v["total_products"], 3);
  // Stock equal to the level is already low: Beans has 5 of 5. Old is below its level but
  // inactive, and Salt has no level.
  ASSERT_EQ(v["low_stock"].size(), 1u);
  EXPECT_EQ(v["low_stock"][0]["name"], "Beans");
  EXPECT_EQ(v["zero_stock_count"], 1);
  // Today and day 30 both count, so Beans and Rice are in; Salt at day 31 is out.
  EXPECT_EQ(v["expiring_soon"], 2);
  // Inactive products count here, so Old makes Grains 3. A category without products stays listed,
  // with a null value.
  EXPECT_EQ(v["category_counts"], Json::parse(R"([{"name": "Empty", "product_count": 0, "value": null},
                            {"name": "Grains", "product_count": 3, "value": 1200.0}])"))
      << v["category_counts"];

  EXPECT_EQ(v["pending_missing_count"], 3);
  EXPECT_DOUBLE_EQ(v["pending_missing_quantity"].get<double>(), 5);
  // Only what remains open is priced: 2 x 100 + 2 x 20 + 1 x 100 = 340.
  EXPECT_DOUBLE_EQ(v["pending_missing_value"].get<double>(), 340);
  EXPECT_DOUBLE_EQ(v["writeoff_value"].get<double>(), 30);
  EXPECT_EQ(v["lost_value"], v["writeoff_value"]);
  // The base is stock plus pending value, 1200 + 340.
  EXPECT_DOUBLE_EQ(v["missing_rate"].get<double>(), 340.0 / 1540.0 * 100);
  // 100 less the rate of about 22.08, rounded to one decimal.
  EXPECT_DOUBLE_EQ(v["health_score"].get<double>(), 77.9);
  EXPECT_EQ(v["missing_by_category"], Json::parse(R"([[null, 30.0]])"));
  // Trends price the full quantity, resolved or not: the middle month is 4 x 20 + 3 x 10 = 110.
  EXPECT_EQ(v["missing_trends"],
            Json::parse(R"([["2024-03", 200.0, 1], ["2024-04", 110.0, 2], ["2024-05", 100.0, 1]])"));

  ASSERT_EQ(v["top_missing_products"].size(), 2u);
  EXPECT_EQ(v["top_missing_products"][0]["name"], "Rice");
  EXPECT_DOUBLE_EQ(v["top_missing_products"][0]["pending_qty"].get<double>(), 3);
  EXPECT_DOUBLE_EQ(v["top_missing_products"][0]["pending_cost"].get<double>(), 300);
  EXPECT_EQ(v["top_missing_products"][0]["record_count"], 2);
  EXPECT_EQ(v["top_missing_products"][1]["name"], "Beans");

  std::map<std::string, std::pair<double, double>> branches;
  for (const auto& b : v["branch_missing"]) branches[b["name"]] = {b["cost"], b["pct"]};
  // Shares are of the pending 340, such as 200 / 340 = 58.8. A branch uuid without a branch row
  // lands in Unassigned.
  EXPECT_EQ(branches, (std::map<std::string, std::pair<double, double>>{
                          {"Main", {200, 58.8}}, {"Annex", {40, 11.8}}, {"Unassigned", {100, 29.4}}}));

  std::map<std::string, std::pair<int, double>> sources;
  for (const auto& s : v["source_breakdown"])
    sources[s["source_type"]] = {s["record_count"], s["pending_cost"]};
  // The written-off Salt still counts as a sale record but adds no pending cost.
  EXPECT_EQ(sources, (std::map<std::string, std::pair<int, double>>{{"manual_adjustment", {2, 300}},
                                                                    {"sale", {2, 40}}}));
}

// With no stock and nothing missing the rate would be 0 / 0; the page must answer 0 and full
// health.
TEST_F(InventoryReports, AnEmptyShopIsHealthy) {
  auto r = client().get("/inventory/reports");
  ASSERT_EQ(r.status, 200);
  const Json& v = r.last_template().values;
  for (const char* zero :
       {"stock_value", "total_products", "zero_stock_count", "expiring_soon", "pending_missing_count",
        "pending_missing_value", "writeoff_value", "missing_rate"})
    EXPECT_EQ(v[zero], 0) << zero;
  EXPECT_EQ(v["health_score"], 100.0);
  for (const char* list : {"low_stock", "category_counts", "missing_trends", "top_missing_products",
                           "branch_missing", "source_breakdown"})
    EXPECT_EQ(v[list], Json::array()) << list;
}

}  // namespace
}  // namespace kov::inventory_testing
