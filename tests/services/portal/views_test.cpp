// The data views' rules on small hand-made rows: which products and customers the filters list and
// in which order, that the figures cover every row whatever the filters, and the dashboard's tills,
// waiting staff and daily series.
#include "services/portal/views.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kov::services::portal {
namespace {

// Keeps the order of the rows, so a comparison with its result checks both which rows were listed
// and how they were sorted.
std::vector<std::string> names_of(const Json& rows) {
  std::vector<std::string> names;
  for (const Json& row : rows) names.push_back(row["name"]);
  return names;
}

TEST(InventoryView, SearchCategoryAndStatusNarrowTheListOnly) {
  // The rows are given out of name order and with mixed letter case. Cheese points to a category
  // missing from the list below, and each product has a different stock status.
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
  // The statuses follow from stock and minimum: bread has 2 against a minimum of 5 and is low,
  // Cheese has 0 and counts as out rather than low, and Apples has 10 against 2 and is ok.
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
    // The units are 2 + 10 + 0 = 12, even when the filter lists nothing.
    EXPECT_DOUBLE_EQ(v["inv_total_units"], 12);
    // The value at cost is 2×1 + 10×3 + 0×4 = 32.
    EXPECT_DOUBLE_EQ(v["inv_cost_value"], 32);
    // Unlike the figures above, this count follows the filter.
    EXPECT_EQ(v["shown_count"], c.names.size());
  }
  const Json all = inventory_view(products, categories, "", "", "")["products"];
  EXPECT_EQ(all[0]["category_name"], "Fruit");
  EXPECT_EQ(all[2]["category_name"], "Uncategorized");  // its category is not the store's
  // The margin is a share of the selling price: (5 − 3) / 5 = 40%. Taken over cost it would be
  // about 67%.
  EXPECT_DOUBLE_EQ(all[0]["margin_pct"], 40);
  EXPECT_DOUBLE_EQ(all[2]["margin_pct"], 0);
  EXPECT_EQ(all[1]["is_low"], true);
}

TEST(CustomersView, ListsAtMostAHundredBiggestSpendersFirst) {
  Json customers = Json::array();
  // Customer i has spent i, so the spending order is the reverse of the order of insertion. The
  // last 20 have no segment, and the odd-numbered ones have one purchase.
  for (int i = 0; i < 120; ++i)
    customers.push_back({{"name", "C" + std::to_string(i)},
                         {"phone", "07" + std::to_string(i)},
                         {"total_spent", i},
                         {"purchase_count", i % 2},
                         {"rfm_segment", i < 100 ? Json("Loyal") : Json(nullptr)},
                         {"current_credit_balance", 1}});
  const Json v = customers_view(customers, "", "");
  ASSERT_EQ(v["customers"].size(), 100u);
  // The limit cuts the small end: C119 down to C20 are listed and C19 to C0 are dropped.
  EXPECT_EQ(v["customers"][0]["name"], "C119");
  EXPECT_EQ(v["total_customers"], 120);
  // Active means having a purchase: the 60 odd numbers below 120. The count covers the customers
  // beyond the listed hundred too.
  EXPECT_EQ(v["active_customers"], 60);
  EXPECT_DOUBLE_EQ(v["total_credit_balance"], 120);
  // Segments in the order first met walking the biggest spenders first; none is "Unknown".
  EXPECT_EQ(v["segment_counts"],
            Json::parse(R"([{"segment":"Unknown","count":20},{"segment":"Loyal","count":100}])"));
  // The search ignores letter case and matches C11 and C110 to C119; the segment then leaves C11,
  // as the others have none.
  EXPECT_EQ(names_of(customers_view(customers, "c11", "Loyal")["customers"]),
            (std::vector<std::string>{"C11"}));
  EXPECT_EQ(customers_view(customers, "0711", "")["customers"].size(), 11u);  // 0711 and 07110..07119
}

TEST(DashboardView, CountsActiveTillsAndWaitingStaffAndFillsEveryDay) {
  Period period{{}, {}, "2024-05-01", "2024-05-03"};
  // The Period holds its bounds both as text and as parsed days, and both pairs must name the same
  // days. The parse result is dereferenced unchecked because these dates are valid.
  period.start = *day_window::parse_day("2024-05-01");
  period.end = *day_window::parse_day("2024-05-03");
  DashboardReads in;
  // Stock figures, devices and users are the only reads filled in; the sales side stays at its
  // defaults, which is what yields the zeros checked at the end.
  in.stock = {{"cost_value", 0}, {"skus", 4}, {"low", Json::array({{{"name", "Salt"}}})}, {"low_count", 1}};
  // The flag of t2 is the text "True", so it is the activation status that keeps it out of the
  // active tills; t3 is simply inactive.
  in.devices = Json::parse(R"([
    {"uuid": "t1", "is_active": true, "activation_status": "active", "device_key": "secret"},
    {"uuid": "t2", "is_active": "True", "activation_status": "portal", "device_key": "secret"},
    {"uuid": "t3", "is_active": false, "activation_status": "revoked"}])");
  // Flags may arrive as text, and u2 must still be read as inactive and not blocked. Of the
  // others, u3 is left out as an owner, u4 as blocked and u5 as already active.
  in.users = Json::parse(R"([
    {"uuid": "u1", "active": false, "blocked": false, "role": "cashier"},
    {"uuid": "u2", "active": "false", "blocked": "False", "role": "manager"},
    {"uuid": "u3", "active": false, "blocked": false, "role": "owner"},
    {"uuid": "u4", "active": false, "blocked": true, "role": "cashier"},
    {"uuid": "u5", "active": true, "blocked": false, "role": "cashier"}])");
  const Json v = dashboard_view(period, in);
  ASSERT_EQ(v["active_devices"].size(), 1u);  // a till the portal registered for itself is no till
  EXPECT_EQ(v["active_devices"][0]["uuid"], "t1");
  // The key is removed from the full device list, not just from the active tills.
  for (const Json& d : v["devices"]) EXPECT_FALSE(d.contains("device_key"));
  std::vector<std::string> waiting;
  for (const Json& u : v["pending_users"]) waiting.push_back(u["uuid"]);
  EXPECT_EQ(waiting, (std::vector<std::string>{"u1", "u2"}));
  // Both ends of the period count: 1, 2 and 3 May.
  ASSERT_EQ(v["daily_series"].size(), 3u);  // a day without sales is a zero, not a gap
  EXPECT_EQ(v["daily_series"][2], (Json{{"date", "2024-05-03"}, {"revenue", 0.0}, {"profit", 0.0}}));
  EXPECT_EQ(v["window_start"], "2024-05-01");
  EXPECT_EQ(v["low_stock_count"], 1);
  EXPECT_EQ(v["total_skus"], 4);
  EXPECT_EQ(v["inventory_turnover"], 0.0);  // no stock value: no turnover, never a division by zero
  EXPECT_EQ(v["sales_change"], 0.0);
}

TEST(SalesView, NamesEachSalesBranchAndListsPaymentModes) {
  const Json branches =
      Json::parse(R"([{"uuid": "b1", "name": "High Street"}, {"uuid": "b2", "name": null}])");
  const Json recent =
      Json::parse(R"([{"uuid": "s1", "branch_uuid": "b1"}, {"uuid": "s2", "branch_uuid": "b2"},
                                      {"uuid": "s3", "branch_uuid": "gone"}, {"uuid": "s4"}])");
  // The second total is text and has to come out as the number 3.
  const Json sums =
      Json::parse(R"({"payments": [{"mode": "Cash", "total": 12.5}, {"mode": "Card", "total": "3"}]})");
  const Json v = sales_view(sums, recent, branches);
  std::vector<std::string> names;
  for (const Json& sale : v["recent_sales"]) names.push_back(sale["branch_name"]);
  // A branch with a null name, a branch uuid that matches nothing and a sale without a branch all
  // get the same dash.
  EXPECT_EQ(names, (std::vector<std::string>{"High Street", "—", "—", "—"}));
  EXPECT_EQ(v["payment_totals"],
            Json::parse(R"([{"mode":"Cash","total":12.5},{"mode":"Card","total":3.0}])"));
  // The sums carry no daily figures, and the result is an empty array rather than null.
  EXPECT_EQ(v["daily_labels"], Json::array());
  EXPECT_EQ(v["branches"], branches);
}

}  // namespace
}  // namespace kov::services::portal
