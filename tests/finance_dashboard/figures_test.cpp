// The finance dashboard page and its JSON data over one small store whose every figure is worked out
// by hand below, with rows of other stores, deleted rows and rows just outside the period around it.
#include <gtest/gtest.h>

#include "finance_dashboard/finance_fixture.h"
#include "services/finance/dashboard.h"
#include "support/till_rows.h"

namespace kov::finance_testing {
namespace {

namespace fd = services::finance::dashboard;

const char* MARCH = "/finance/dashboard?filter=custom&start_date=2026-03-01&end_date=2026-03-31";
const char* MARCH_DATA =
    "/finance/dashboard/api/data?filter=custom&start_date=2026-03-01&end_date=2026-03-31";

// March 2026, compared with the 31 days before it (2026-01-29 to 2026-02-28):
//   sales       200 (2 x 100 at a captured cost of 30) on the first moment of March, beside a deleted line;
//               50 (cost from the product: 20) at the last microsecond of March; paid in full (270 + 50)
//   expenses    40 "Bills & Utilities" on the 1st, 20 without a category on the 31st, 5 of a deleted
//               category, and 7 whose deleted flag is unset (a live row)
//   missing     2 x 10 still missing, 1 x 5 written off; a deleted record counts nothing
//   before      a sale of 100 on 28 February and an expense of 30 on 29 January
//   position    assets 500 + 12000; receivables 300 (Ada) + 100 (Bob); a debt of 200
class DashboardFigures : public FinanceTill {
 protected:
  DashboardFigures() {
    ada_ = add_customer(false, 0);
    add_sale({.user = owner_->uuid,
              .lines = {{.product = product_, .quantity = 2, .unit_price = 100, .unit_cost = 30.0},
                        {.product = product_, .quantity = 1, .unit_price = 70, .deleted = true}},
              .paid = 270,
              .date = "2026-03-01 00:00:00",
              .customer = ada_});
    add_sale({.user = owner_->uuid,
              .lines = {{.product = product_, .quantity = 1, .unit_price = 50, .unit_cost = std::nullopt}},
              .paid = 50,
              .date = "2026-03-31 23:59:59.999999"});
    // Outside: the next midnight, a deleted sale, another store's sale, and sales before the windows.
    add_sale({.user = owner_->uuid,
              .lines = {{.product = product_, .unit_price = 1000}},
              .paid = 1000,
              .date = "2026-04-01 00:00:00"});
    const auto deleted = add_sale({.user = owner_->uuid,
                                   .lines = {{.product = product_, .unit_price = 500}},
                                   .paid = 500,
                                   .date = "2026-03-10 10:00:00"});
    set_deleted("sale", deleted, true);
    add_sale({.user = owner_->uuid,
              .lines = {{.product = product_, .unit_price = 800}},
              .paid = 800,
              .date = "2026-03-10 10:00:00",
              .store = OTHER_STORE});
    add_sale({.user = owner_->uuid,
              .lines = {{.product = product_, .unit_price = 100, .unit_cost = 50.0}},
              .paid = 100,
              .date = "2026-02-28 23:00:00"});
    add_sale({.user = owner_->uuid,
              .lines = {{.product = product_, .unit_price = 999}},
              .paid = 999,
              .date = "2026-01-28 12:00:00"});

    const auto bills = add_category("Bills & Utilities");
    const auto gone = add_category("Old Category", true);
    add_expense({.date = "2026-03-01", .amount = 40, .category = bills, .description = "Power"});
    add_expense({.date = "2026-03-31", .amount = 20, .description = "Taxi"});
    add_expense({.date = "2026-03-15", .amount = 5, .category = gone, .description = "Old"});
    add_expense({.date = "2026-03-16", .amount = 7, .deleted = std::nullopt, .description = "Legacy"});
    add_expense({.date = "2026-03-10", .amount = 300, .deleted = true});
    add_expense({.date = "2026-04-01", .amount = 500});
    add_expense({.date = "2026-03-10", .amount = 77, .store = OTHER_STORE});
    add_expense({.date = "2026-01-29", .amount = 30});
    add_expense({.date = "2026-01-28", .amount = 1000});

    add_missing({.created_at = "2026-03-12 10:00:00", .remaining = 2, .unit_cost = 10});
    add_missing({.created_at = "2026-03-13 10:00:00",
                 .status = "resolve:lost",
                 .unit_cost = 5,
                 .writeoff = 1,
                 .category = "damage"});
    add_missing({.created_at = "2026-03-14 10:00:00", .remaining = 100, .unit_cost = 10, .deleted = true});
    add_missing({.created_at = "2026-04-02 10:00:00", .remaining = 100, .unit_cost = 10});

    add_asset(500);
    add_asset(12000);
    add_asset(9999, true);
    add_asset(7777, false, OTHER_STORE);
    add_instrument({.balance = 300, .customer = ada_, .name = "Ada's nickname"});
    add_instrument({.balance = 100, .name = "Bob"});
    add_instrument({.balance = 999, .status = "Paid Off", .name = "Cleo"});
    add_instrument({.balance = 50, .name = "Dan", .deleted = true});
    add_instrument({.balance = 60, .name = "Eve", .store = OTHER_STORE});
    add_instrument({.type = "Debt", .balance = 200, .name = "Bank"});
    add_instrument({.type = "Debt", .balance = 400, .status = "Settled", .name = "Bank"});
  }
  std::string ada_;
};

TEST_F(DashboardFigures, PageShowsEveryFigureOfThePeriod) {
  const auto r = owner().get(MARCH);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json& v = r.last_template().values;
  EXPECT_EQ(r.last_template().name, "finance/dashboard.html");
  EXPECT_EQ(v["active_page"], "dashboard");
  EXPECT_EQ(v["current_filter"], "custom");
  EXPECT_EQ(v["start_date"], "2026-03-01");
  EXPECT_EQ(v["end_date"], "2026-03-31");
  EXPECT_DOUBLE_EQ(v["total_revenue"].get<double>(), 250);
  EXPECT_DOUBLE_EQ(v["cogs"].get<double>(), 80);
  EXPECT_DOUBLE_EQ(v["gross_profit"].get<double>(), 170);
  EXPECT_DOUBLE_EQ(v["total_expenses"].get<double>(), 72);
  EXPECT_DOUBLE_EQ(v["cash_received"].get<double>(), 320);
  EXPECT_DOUBLE_EQ(v["total_missing_cost"].get<double>(), 20);
  EXPECT_DOUBLE_EQ(v["unresolved_loss"].get<double>(), 20);
  EXPECT_DOUBLE_EQ(v["lost_value"].get<double>(), 5);
  EXPECT_DOUBLE_EQ(v["net_profit"].get<double>(), 170 - 72 - 25);
  EXPECT_DOUBLE_EQ(v["profit_margin"].get<double>(), 73.0 / 250 * 100);
  EXPECT_DOUBLE_EQ(v["revenue_change"].get<double>(), 150.0);  // 250 against 100
  EXPECT_DOUBLE_EQ(v["expense_change"].get<double>(), 140.0);  // 72 against 30
  EXPECT_EQ(v["missing_by_category"].size(), 1u);
  EXPECT_DOUBLE_EQ(v["missing_by_category"]["theft"]["cost"].get<double>(), 20);
  EXPECT_DOUBLE_EQ(v["total_assets"].get<double>(), 12500);
  EXPECT_DOUBLE_EQ(v["outstanding_receivables"].get<double>(), 400);
  EXPECT_DOUBLE_EQ(v["outstanding_debts"].get<double>(), 200);
  EXPECT_DOUBLE_EQ(v["net_financial_position"].get<double>(), 200);
  EXPECT_DOUBLE_EQ(v["current_ratio"].get<double>(), 2.0);
  EXPECT_EQ(v["expense_breakdown"], Json::parse(R"([{"name":"Bills & Utilities","value":40.0},
      {"name":"Uncategorized","value":27.0},{"name":"Old Category","value":5.0}])"));
  EXPECT_EQ(v["top_debtors_data"],
            Json::parse(R"([{"name":"Ada","amount":300.0},{"name":"Bob","amount":100.0}])"));
  EXPECT_EQ(v["assets_breakdown"], Json::parse(R"([{"type":"Medium Value","count":1,"value":12000.0},
      {"type":"Low Value","count":1,"value":500.0}])"));
  EXPECT_EQ(v["monthly_data"]["labels"].size(), 12u);
  EXPECT_EQ(v.size(), 27u);
}

TEST_F(DashboardFigures, JsonCarriesTheSameFiguresWithItsOwnRatiosAndAlerts) {
  const auto r = owner().get(MARCH_DATA);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json d = r.json();
  EXPECT_FALSE(d.contains("success"));
  EXPECT_EQ(d["period"],
            Json({{"start_date", "2026-03-01"}, {"end_date", "2026-03-31"}, {"filter_type", "custom"}}));
  EXPECT_EQ(d["balance_sheet"], Json({{"total_assets", 12500.0},
                                      {"outstanding_receivables", 400.0},
                                      {"outstanding_debts", 200.0},
                                      {"net_position", 200.0}}));
  EXPECT_DOUBLE_EQ(d["financial_health"]["current_ratio"].get<double>(), 2.0);
  EXPECT_DOUBLE_EQ(d["financial_health"]["collection_rate"].get<double>(), 128.0);  // 320 paid on 250
  EXPECT_DOUBLE_EQ(d["financial_health"]["debt_to_asset_ratio"].get<double>(), 1.6);
  EXPECT_EQ(d["expense_breakdown"], owner().get(MARCH).last_template().values["expense_breakdown"]);
  EXPECT_EQ(d["monthly_trend"], d["monthly_data"]);
  EXPECT_EQ(d["top_debtors"], d["top_debtors_data"]);
  ASSERT_EQ(d["alerts"].size(), 1u);  // receivables 400 above half of 250
  EXPECT_EQ(d["alerts"][0]["message"], "High outstanding receivables - consider following up");
  EXPECT_EQ(d["alerts"][0]["action_url"], "/finance/financial_instruments?type=Receivable");

  const Json& sales = d["recent_activity"]["sales"];
  ASSERT_EQ(sales.size(), 2u);  // latest first; the deleted and other store's sales are not there
  EXPECT_DOUBLE_EQ(sales[0]["total"].get<double>(), 50);
  EXPECT_EQ(sales[0]["customer"], "Walk-in Customer");
  EXPECT_EQ(sales[0]["date"].get<std::string>().substr(0, 19), "2026-03-31T23:59:59");
  EXPECT_EQ(sales[1]["customer"], "Ada");
  const Json& expenses = d["recent_activity"]["expenses"];
  ASSERT_EQ(expenses.size(), 4u);  // bounded by the period: April's expense is not listed
  EXPECT_EQ(expenses[0]["date"], "2026-03-31");
  EXPECT_EQ(expenses[0]["category"], "Uncategorized");
  EXPECT_EQ(expenses[3]["date"], "2026-03-01");
  EXPECT_EQ(expenses[3]["category"], "Bills & Utilities");
}

TEST_F(DashboardFigures, TrendCountsEachMonthByTheSalesFiguresRule) {
  orm::Session s = db();
  const fd::Scope scope{std::string(STORE), std::chrono::seconds(0)};
  const fd::Date today = *orm::parse_date("2026-03-15");
  const fd::SalesBook book(s, scope, {fd::trend_window(today)});
  const Json t = fd::monthly_trend(s, scope, book, today);
  ASSERT_EQ(t["labels"].size(), 12u);
  EXPECT_EQ(t["labels"][0], "Apr 2025");
  EXPECT_EQ(t["labels"][11], "Mar 2026");
  // March: line totals 250 (the deleted line and the deleted sale left out), cost 80 with the product's
  // cost for the line without one; expenses 72. April's sale lies after the window.
  EXPECT_DOUBLE_EQ(t["revenue"][11].get<double>(), 250);
  EXPECT_DOUBLE_EQ(t["cogs"][11].get<double>(), 80);
  EXPECT_DOUBLE_EQ(t["gross_profit"][11].get<double>(), 170);
  EXPECT_DOUBLE_EQ(t["expenses"][11].get<double>(), 72);
  EXPECT_DOUBLE_EQ(t["profit"][11].get<double>(), 98);
  EXPECT_DOUBLE_EQ(t["revenue"][10].get<double>(), 100);              // February
  EXPECT_DOUBLE_EQ(t["revenue"][9].get<double>(), 999);               // January
  EXPECT_DOUBLE_EQ(t["expenses"][9].get<double>(), 1030);             // January
  EXPECT_DOUBLE_EQ(t["profit"][9].get<double>(), (999 - 50) - 1030);  // its line cost 50
  for (int i = 0; i < 9; ++i) EXPECT_DOUBLE_EQ(t["revenue"][i].get<double>(), 0) << i;
}

// Lines written before their cost was captured take the product's cost of a base unit times their size:
// from their base units, else from the product's bulk unit of that name. The dashboard sums them in the
// database; the sales figures, line by line; both must agree.
TEST_F(DashboardFigures, TrendAndPeriodAgreeWithTheSalesFiguresOnLegacyBulkLines) {
  add_bulk(product_, "Carton", 12, 1000);
  const auto carton = add_sale({.user = owner_->uuid,
                                .lines = {{.product = product_,
                                           .quantity = 2,
                                           .unit_price = 1000,
                                           .unit = "Carton",
                                           .per_unit = 12,
                                           .unit_cost = std::nullopt}},
                                .paid = 2000,
                                .date = "2026-03-20 10:00:00"});
  add_sale({.user = owner_->uuid,
            .lines = {{.product = product_,
                       .quantity = 3,
                       .unit_price = 500,
                       .unit = "Pack",
                       .per_unit = 6,
                       .unit_cost = std::nullopt}},
            .paid = 1500,
            .date = "2026-03-21 10:00:00"});
  {
    orm::Session s = db();
    s.execute("UPDATE sale_item SET base_unit_quantity = NULL WHERE sale_uuid = :s", {{"s", carton}});
    s.commit();
  }
  orm::Session s = db();
  const fd::Scope scope{std::string(STORE), std::chrono::seconds(0)};
  const fd::Date today = *orm::parse_date("2026-03-15");
  const fd::SalesBook book(s, scope, {fd::trend_window(today)});
  const Json t = fd::monthly_trend(s, scope, book, today);
  const auto march = services::sales::stats::load_sales(
      s, "deleted IS NOT 1 AND store_uuid = :s AND sale_date >= '2026-03' AND sale_date < '2026-04'",
      {{"s", std::string(STORE)}}, true);
  const auto stats = services::sales::stats::compute_sales_stats(march.sales, march.products);
  EXPECT_DOUBLE_EQ(stats.total_cogs, 80 + 2 * 12 * 20 + 3 * 6 * 20);
  EXPECT_DOUBLE_EQ(t["revenue"][11].get<double>(), stats.total_revenue);
  EXPECT_DOUBLE_EQ(t["cogs"][11].get<double>(), stats.total_cogs);
  const Json page = owner().get(MARCH).last_template().values;
  EXPECT_DOUBLE_EQ(page["total_revenue"].get<double>(), stats.total_revenue);
  EXPECT_DOUBLE_EQ(page["cogs"].get<double>(), stats.total_cogs);
}

TEST_F(DashboardFigures, TrendWindowEdges) {
  add_sale({.user = owner_->uuid,
            .lines = {{.product = product_, .unit_price = 11}},
            .paid = 11,
            .date = "2025-04-01 00:00:00"});
  add_sale({.user = owner_->uuid,
            .lines = {{.product = product_, .unit_price = 13}},
            .paid = 13,
            .date = "2025-03-31 23:59:59"});
  add_expense({.date = "2025-04-01", .amount = 3});
  add_expense({.date = "2025-03-31", .amount = 4});
  orm::Session s = db();
  const fd::Scope scope{std::string(STORE), std::chrono::seconds(0)};
  const fd::Date today = *orm::parse_date("2026-03-15");
  const Json t = fd::monthly_trend(s, scope, fd::SalesBook(s, scope, {fd::trend_window(today)}), today);
  EXPECT_DOUBLE_EQ(t["revenue"][0].get<double>(), 11);
  EXPECT_DOUBLE_EQ(t["expenses"][0].get<double>(), 3);
}

TEST_F(DashboardFigures, EmptyPreviousWindowGivesWholeNumberChanges) {
  // Nothing on 30 March: 100 where the day after has sales and expenses, 0 where the day has none.
  const Json last = owner()
                        .get("/finance/dashboard?filter=custom&start_date=2026-03-31&end_date=2026-03-31")
                        .last_template()
                        .values;
  EXPECT_DOUBLE_EQ(last["total_expenses"].get<double>(), 20);
  EXPECT_EQ(last["expense_change"], Json(100));
  EXPECT_EQ(last["revenue_change"], Json(100));
  const Json quiet = owner()
                         .get("/finance/dashboard?filter=custom&start_date=2026-03-30&end_date=2026-03-30")
                         .last_template()
                         .values;
  EXPECT_EQ(quiet["expense_change"], Json(0));
  EXPECT_EQ(quiet["revenue_change"], Json(0));
  EXPECT_EQ(quiet["profit_margin"], Json(0));
}

TEST_F(DashboardFigures, WithoutDebtsTheRatioIsUnboundedOnThePageAndZeroInJson) {
  orm::Session s = db();
  s.execute("UPDATE financial_instrument SET status = 'Settled' WHERE type = 'Debt'");
  s.commit();
  EXPECT_TRUE(owner().get(MARCH).last_template().values["current_ratio"].is_null());
  EXPECT_EQ(owner().get(MARCH).body.find("∞") != std::string::npos, true);
  EXPECT_EQ(owner().get(MARCH_DATA).json()["financial_health"]["current_ratio"], Json(0));
}

TEST_F(DashboardFigures, RecentShiftsAreTheStoresFiveLatestLiveOnes) {
  for (int day = 1; day <= 6; ++day) add_shift({.start = "2026-03-0" + std::to_string(day) + " 08:00:00"});
  add_shift({.start = "2026-03-09 08:00:00", .deleted = true});
  add_shift({.start = "2026-03-09 09:00:00", .store = OTHER_STORE});
  const Json shifts = owner().get("/finance/dashboard").last_template().values["recent_shifts"];
  ASSERT_EQ(shifts.size(), 5u);
  EXPECT_EQ(shifts[0]["start_time"].get<std::string>().substr(0, 10), "2026-03-06");
  EXPECT_EQ(shifts[4]["start_time"].get<std::string>().substr(0, 10), "2026-03-02");
  EXPECT_EQ(shifts[0]["cashier"], "cashier");
}

TEST_F(DashboardFigures, UnreadableDatesShowTheMonthToDateWithAWarning) {
  // An unreadable day is refused even when the other is missing.
  const char* queries[] = {"filter=custom&start_date=2026-02-30&end_date=2026-03-05",
                           "filter=custom&start_date=03/01/2026&end_date=2026-03-05",
                           "filter=custom&start_date=2026-13-01", "filter=custom&start_date=&end_date=x"};
  const fd::Period month = fd::resolve_period("month", {}, {}, routes::common::shop_today(app()));
  for (const char* q : queries) {
    SCOPED_TRACE(q);
    const auto page = owner().get(std::string("/finance/dashboard?") + q);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.last_template().values["start_date"], orm::format_date(month.start_date));
    EXPECT_EQ(kov::testing::flashes(owner(), page)[0],
              Json({"warning", "Invalid date; showing the default period."}));
    const auto data = owner().get(std::string("/finance/dashboard/api/data?") + q);
    EXPECT_EQ(data.status, 400);
    EXPECT_EQ(data.json(), Json({{"error", "Invalid date format."}}));
  }
  // Without both dates "custom" quietly means the month to date, and the text is reported as sent.
  const auto partial = owner().get("/finance/dashboard/api/data?filter=custom&start_date=2026-03-01");
  ASSERT_EQ(partial.status, 200);
  EXPECT_EQ(partial.json()["period"]["filter_type"], "custom");
  EXPECT_EQ(partial.json()["period"]["start_date"], orm::format_date(month.start_date));
}

// An end before the start is a range like any other: it holds no day, so every figure of the period
// (and of the window before it) is empty, without a warning. The store's position is not a period's.
TEST_F(DashboardFigures, AReversedRangeSelectsNothing) {
  const char* reversed = "filter=custom&start_date=2026-03-31&end_date=2026-03-01";
  const auto page = owner().get(std::string("/finance/dashboard?") + reversed);
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(kov::testing::flashes(owner(), page).empty());
  const Json& v = page.last_template().values;
  EXPECT_EQ(v["start_date"], "2026-03-31");
  EXPECT_EQ(v["end_date"], "2026-03-01");
  for (const char* name : {"total_revenue", "total_expenses", "cogs", "net_profit", "cash_received",
                           "total_missing_cost", "revenue_change", "expense_change"})
    EXPECT_EQ(v[name].get<double>(), 0.0) << name;
  EXPECT_EQ(v["expense_breakdown"], Json::array());
  EXPECT_DOUBLE_EQ(v["outstanding_receivables"].get<double>(), 400);
  // The page says why it is empty; a range in order is compared with the days before it.
  EXPECT_NE(page.body.find("the end comes before the start, so no day is in it"), std::string::npos);
  const auto march = owner().get(MARCH);
  EXPECT_EQ(march.body.find("the end comes before the start"), std::string::npos);
  EXPECT_NE(march.body.find("compared with the same number of days before"), std::string::npos);

  const auto data = owner().get(std::string("/finance/dashboard/api/data?") + reversed);
  ASSERT_EQ(data.status, 200) << data.body;
  const Json j = data.json();
  EXPECT_EQ(j["period"]["start_date"], "2026-03-31");
  EXPECT_EQ(j["period"]["end_date"], "2026-03-01");
  EXPECT_EQ(j["expense_breakdown"], Json::array());
  EXPECT_EQ(j["recent_activity"]["sales"], Json::array());
  EXPECT_EQ(j["recent_activity"]["expenses"], Json::array());
  EXPECT_EQ(j["financial_health"]["collection_rate"], Json(0));
}

TEST_F(DashboardFigures, OnlyOwnersAndAdminsGetIn) {
  auto admin = client_of("admin");
  EXPECT_EQ(admin->get(MARCH).status, 200);
  EXPECT_EQ(admin->get(MARCH_DATA).status, 200);
  // A cashier is sent to the till with a flash; a JSON request is refused with 403.
  const auto page = client().get(MARCH_DATA);
  EXPECT_EQ(page.status, 302);
  EXPECT_NE(page.location().find("/pos"), std::string::npos);
  web::RequestOptions json;
  json.json = Json::object();
  const auto refused = client().post("/finance/cash_drawers/x/settle", json);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json(), Json({{"error", "Admin access required."}}));
  EXPECT_EQ(owner().post("/finance/dashboard").status, 405);
  EXPECT_EQ(owner().get("/finance/cash_drawers/x/settle").status, 405);
  web::TestClient anonymous(app());
  EXPECT_EQ(anonymous.get(MARCH).status, 302);
}

// The shared filters and `datetime` reach a page of any blueprint.
TEST_F(DashboardFigures, EveryTemplateGetsTheFinanceFiltersAndTheDate) {
  app().add_template("probe.html",
                     "{{ -50|currency }} {{ 'Vehicles'|assets_category_color }} "
                     "{{ 'Salary & Wages'|expenses_category_color }} {{ datetime.year > 2000 }}");
  app().add_url_rule("/_probe", "probe", [](web::Request&) { return web::render("probe.html"); });
  const auto r = owner().get("/_probe");
  EXPECT_EQ(r.body, "(50.00) warning warning True");
}

}  // namespace
}  // namespace kov::finance_testing
