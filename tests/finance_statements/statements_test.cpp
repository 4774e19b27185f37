// The profit and loss statement and the shrinkage analysis over one small store whose figures are
// worked out by hand below, with deleted rows, other stores' rows and rows just outside the period.
#include <gtest/gtest.h>

#include "finance_dashboard/finance_fixture.h"
#include "services/finance/dashboard.h"
#include "services/finance/statements.h"
#include "support/till_rows.h"

namespace kov::finance_testing {
namespace {

namespace fd = services::finance::dashboard;
namespace fs = services::finance::statements;

// Both dates count in full: the fixture puts a sale on the first moment of March 1st and another
// on the last microsecond of March 31st, and the totals below need both.
const char* MARCH_PL = "/finance/reports/profit_loss?start_date=2026-03-01&end_date=2026-03-31";
// Unlike the profit and loss address, this one names filter=custom next to its two dates.
const char* MARCH_SHRINK =
    "/finance/reports/shrinkage_analysis?filter=custom&start_date=2026-03-01&end_date=2026-03-31";
const char* BALANCE = "/finance/reports/balance_sheet?as_of_date=2026-03-31";

// March 2026:
//   sales     2 x 100 at a captured cost of 30 at the first moment of March (beside a deleted line of 70)
//             and 1 x 50 costed from the product (20) at its last microsecond: revenue 250, cost 80
//   expenses  "Bills & Utilities" 40 (1st) + 10 (15th), 20 without a category (31st): 70
//   missing   2 x 10 still open (theft), 1 x 5 written off as lost: open 20, lost 5
//   net       250 - 80 - 70 - (20 + 5) = 75
// Around it: April's first midnight, February's last second, a deleted sale, expense and missing
// record, and another store's rows, none of which count.
class Statements : public FinanceTill {
 protected:
  // GoogleTest constructs the fixture anew for each test, so these rows are written before every
  // test body. Several tests assert totals built from them, so a changed amount or date here has
  // to be carried into the March figures above and into each test that uses them.
  Statements() {
    // Only the live line counts: 2 x 100 is 200 of revenue, matching the amount paid, and 2 x 30
    // is 60 of cost. Counting the deleted line would raise revenue to 270.
    add_sale({.user = owner_->uuid,
              .lines = {{.product = product_, .quantity = 2, .unit_price = 100, .unit_cost = 30.0},
                        {.product = product_, .quantity = 1, .unit_price = 70, .deleted = true}},
              .paid = 200,
              .date = "2026-03-01 00:00:00"});
    // With no captured cost the product's own cost of 20 is used, which takes the cost of goods
    // from 60 to 80.
    add_sale({.user = owner_->uuid,
              .lines = {{.product = product_, .quantity = 1, .unit_price = 50, .unit_cost = std::nullopt}},
              .paid = 50,
              .date = "2026-03-31 23:59:59.999999"});
    // The next two sales lie directly outside the period. An end bound that let in April's first
    // midnight would add 1000 to revenue, and a start bound reaching one microsecond too far back
    // would add 900.
    add_sale({.user = owner_->uuid,
              .lines = {{.product = product_, .unit_price = 1000}},
              .paid = 1000,
              .date = "2026-04-01 00:00:00"});
    add_sale({.user = owner_->uuid,
              .lines = {{.product = product_, .unit_price = 900}},
              .paid = 900,
              .date = "2026-02-28 23:59:59.999999"});
    // The sale is written first and then flagged through the identifier add_sale returns, so the
    // whole sale is deleted here, whereas the first sale above has only one deleted line.
    set_deleted(
        "sale",
        add_sale({.user = owner_->uuid, .lines = {{.product = product_, .unit_price = 500}}, .paid = 500}),
        true);
    add_sale({.user = owner_->uuid,
              .lines = {{.product = product_, .unit_price = 800}},
              .paid = 800,
              .store = OTHER_STORE});

    const auto bills = add_category("Bills & Utilities");
    // The two expenses of this category are added on either side of the uncategorized one and must
    // still be grouped: 40 + 10 = 50.
    add_expense({.date = "2026-03-01", .amount = 40, .category = bills});
    // Dated on the period's last day and given no category, this tests the inclusive end and the
    // "Uncategorized" heading together.
    add_expense({.date = "2026-03-31", .amount = 20});
    add_expense({.date = "2026-03-15", .amount = 10, .category = bills});
    add_expense({.date = "2026-03-10", .amount = 300, .deleted = true});
    add_expense({.date = "2026-03-10", .amount = 77, .store = OTHER_STORE});
    add_expense({.date = "2026-04-01", .amount = 500});
    add_expense({.date = "2026-02-28", .amount = 30});

    // The status and category are left to the helper's defaults, which the shrinkage test reads
    // back as an open record under "theft" worth 2 x 10 = 20.
    add_missing({.created_at = "2026-03-12 10:00:00", .remaining = 2, .unit_cost = 10});
    // A written-off record is valued by its writeoff quantity, 1 x 5 = 5. Its category differs
    // from the open record's so that the test can tell whether written-off stock enters the
    // breakdown by category.
    add_missing({.created_at = "2026-03-13 10:00:00",
                 .status = "resolve:lost",
                 .unit_cost = 5,
                 .writeoff = 1,
                 .category = "damage"});
    add_missing({.created_at = "2026-03-14 10:00:00", .remaining = 100, .unit_cost = 10, .deleted = true});
    add_missing({.created_at = "2026-03-14 10:00:00", .remaining = 7, .unit_cost = 10, .store = OTHER_STORE});
    // Outside March, so it adds nothing to the statement, but the twelve-month trend does count
    // it: 2 x 4 = 8 in February.
    add_missing(
        {.created_at = "2026-02-27 10:00:00", .status = "resolve:lost", .unit_cost = 4, .writeoff = 2});
  }

  // One open record of `quantity` x `unit_cost` of another product.
  void add_open_missing(const std::string& product, double unit_cost, const std::string& category = "theft") {
    // The record is created first and then pointed at the wanted product by the update below,
    // which is committed before the test requests the page. With a remaining quantity of 1, the
    // loss equals unit_cost.
    const auto uuid = add_missing(
        {.created_at = "2026-03-20 10:00:00", .remaining = 1, .unit_cost = unit_cost, .category = category});
    orm::Session s = db();
    s.execute("UPDATE missing_stock SET product_uuid = :p WHERE uuid = :u", {{"p", product}, {"u", uuid}});
    s.commit();
  }
};

TEST_F(Statements, ProfitAndLossOfThePeriod) {
  const auto r = owner().get(MARCH_PL);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.last_template().name, "finance/profit_loss.html");
  const Json& v = r.last_template().values;
  EXPECT_EQ(v["active_page"], "profit_loss");
  EXPECT_EQ(v["start_date"], "2026-03-01");
  EXPECT_EQ(v["end_date"], "2026-03-31");
  EXPECT_DOUBLE_EQ(v["total_revenue"].get<double>(), 250);
  EXPECT_DOUBLE_EQ(v["total_cogs"].get<double>(), 80);
  EXPECT_DOUBLE_EQ(v["gross_profit"].get<double>(), 170);
  EXPECT_DOUBLE_EQ(v["total_expenses"].get<double>(), 70);
  // The whole object is compared, so a category brought in by the deleted, foreign or
  // out-of-period expenses would fail here, as would a changed sum.
  EXPECT_EQ(v["expenses_by_category"], Json({{"Bills & Utilities", 50.0}, {"Uncategorized", 20.0}}));
  EXPECT_DOUBLE_EQ(v["total_missing_cost"].get<double>(), 20);
  EXPECT_DOUBLE_EQ(v["unresolved_loss"].get<double>(), 20);
  EXPECT_DOUBLE_EQ(v["lost_value"].get<double>(), 5);
  EXPECT_DOUBLE_EQ(v["net_profit"].get<double>(), 75);
  // Pins the number of values handed to the template; adding or removing one means updating this
  // count.
  EXPECT_EQ(v.size(), 12u);
  // The page writes the statement as an accountant reads it: deductions in parentheses.
  EXPECT_NE(r.body.find("id=\"pl-cogs\">(80.00)"), std::string::npos);
  EXPECT_NE(r.body.find("id=\"pl-net\">75.00"), std::string::npos);
  EXPECT_NE(r.body.find("@media print"), std::string::npos);
}

TEST_F(Statements, ProfitAndLossAgreesWithTheFinanceDashboardOverTheSameDays) {
  // Both pages are asked for the same days over the same rows, and the values are compared
  // exactly, without a tolerance. The cost of goods is called total_cogs on one page and cogs on
  // the other.
  const Json pl = owner().get(MARCH_PL).last_template().values;
  const Json dash = owner()
                        .get("/finance/dashboard?filter=custom&start_date=2026-03-01&end_date=2026-03-31")
                        .last_template()
                        .values;
  EXPECT_EQ(pl["total_revenue"], dash["total_revenue"]);
  EXPECT_EQ(pl["total_cogs"], dash["cogs"]);
  EXPECT_EQ(pl["total_expenses"], dash["total_expenses"]);
  EXPECT_EQ(pl["net_profit"], dash["net_profit"]);
}

TEST_F(Statements, ALossShowsInParenthesesAndAReversedPeriodIsEmpty) {
  // Expenses rise from 70 to 1070, which turns the profit of 75 into a loss of 925.
  add_expense({.date = "2026-03-20", .amount = 1000});
  const auto loss = owner().get(MARCH_PL);
  EXPECT_DOUBLE_EQ(loss.last_template().values["net_profit"].get<double>(), 75 - 1000);
  EXPECT_NE(loss.body.find("id=\"pl-net\">(925.00)"), std::string::npos);
  EXPECT_NE(loss.body.find("Net loss"), std::string::npos);

  // An end before the start is answered as an ordinary page with zero totals and an empty object
  // of categories, not as an error.
  const auto reversed = owner().get("/finance/reports/profit_loss?start_date=2026-03-31&end_date=2026-03-01");
  ASSERT_EQ(reversed.status, 200);
  const Json& v = reversed.last_template().values;
  for (const char* key : {"total_revenue", "total_cogs", "total_expenses", "lost_value", "net_profit"})
    EXPECT_DOUBLE_EQ(v[key].get<double>(), 0) << key;
  EXPECT_EQ(v["expenses_by_category"], Json::object());
}

TEST_F(Statements, DefaultPeriodRunsFromTheFirstOfJanuaryToToday) {
  const fd::Date today = routes::common::shop_today(app());
  // The expected year comes from the shop's own today, so the test does not depend on the year it
  // is run in.
  const std::string year = orm::format_date(today).substr(0, 4);
  // Parameters that are present but blank must act like absent ones.
  for (const char* q : {"", "?start_date=&end_date="}) {
    const Json v = owner().get(std::string("/finance/reports/profit_loss") + q).last_template().values;
    EXPECT_EQ(v["start_date"], year + "-01-01") << q;
    EXPECT_EQ(v["end_date"], orm::format_date(today)) << q;
  }
  // Month and day may be given with one digit; the page hands the date back padded to two.
  const Json single = owner().get("/finance/reports/profit_loss?start_date=2026-3-5").last_template().values;
  EXPECT_EQ(single["start_date"], "2026-03-05");
}

// An unreadable date is no server error: the default period is shown, with a warning.
TEST_F(Statements, UnreadableDatesShowTheDefaultPeriodWithAWarning) {
  const fd::Date today = routes::common::shop_today(app());
  // The cases cover a month that does not exist, a day that does not exist and dates written day
  // first. Where the other date is readable, as in the window ending 2026-03-05, it is dropped
  // too, since the end shown must be today.
  const char* cases[] = {
      "/finance/reports/profit_loss?start_date=2026-13-01",
      "/finance/reports/profit_loss?start_date=2026-03-01&end_date=2026-02-30",
      "/finance/reports/profit_loss?end_date=30/01/2026",
      "/finance/reports/balance_sheet?as_of_date=2026-02-30",
      "/finance/reports/balance_sheet?as_of_date=05/03/2026",
      "/finance/reports/shrinkage_analysis?filter=custom&start_date=2026-13-01&end_date=2026-03-05",
      // One unreadable day is refused even without the other.
      "/finance/reports/shrinkage_analysis?filter=custom&start_date=2026-13-01",
      "/finance/reports/shrinkage_analysis?filter=custom&end_date=31/03/2026"};
  for (const char* url : cases) {
    SCOPED_TRACE(url);
    const auto r = owner().get(url);
    ASSERT_EQ(r.status, 200);
    const Json& v = r.last_template().values;
    // The balance sheet has a single date while the other two pages have a period, so the key that
    // is present decides which value must be today.
    if (v.contains("as_of_date")) {
      EXPECT_EQ(v["as_of_date"], orm::format_date(today));
    } else {
      EXPECT_EQ(v["end_date"], orm::format_date(today));
    }
    EXPECT_EQ(kov::testing::flashes(owner(), r)[0],
              Json({"warning", "Invalid date; showing the default period."}));
  }
}

TEST_F(Statements, OnlySignedInOwnersAndAdminsReadTheStatements) {
  auto admin = client_of("admin");
  web::TestClient anonymous(app());
  web::RequestOptions json;
  // A JSON body makes the same request count as an API call, which is refused with a status and an
  // error object instead of a redirect.
  json.json = Json::object();
  for (const char* url : {MARCH_PL, MARCH_SHRINK, BALANCE}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(owner().get(url).status, 200);
    EXPECT_EQ(admin->get(url).status, 200);
    // A signed-in cashier is sent to the till with a message, whereas a visitor who is not signed
    // in goes to the login page.
    const auto cashier = client().get(url);
    EXPECT_EQ(cashier.status, 302);
    EXPECT_NE(cashier.location().find("/pos"), std::string::npos);
    EXPECT_EQ(kov::testing::flashes(client(), cashier)[0],
              Json({"danger", "Access Denied! Admin privileges required."}));
    const auto refused = client().get(url, json);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.json(), Json({{"error", "Admin access required."}}));
    const auto visitor = anonymous.get(url);
    EXPECT_EQ(visitor.status, 302);
    EXPECT_NE(visitor.location().find("/login"), std::string::npos);
    // Even an owner may only read these addresses; a post is refused with 405.
    EXPECT_EQ(owner().post(url).status, 405);
  }
}

TEST_F(Statements, ShrinkageOfTheWindowWithItsProductsAndTrend) {
  const auto r = owner().get(MARCH_SHRINK);
  ASSERT_EQ(r.status, 200) << r.body;
  const Json& v = r.last_template().values;
  EXPECT_EQ(r.last_template().name, "finance/shrinkage_analysis.html");
  EXPECT_EQ(v["active_page"], "shrinkage_analysis");
  EXPECT_EQ(v["current_filter"], "custom");
  EXPECT_EQ(v["start_date"], "2026-03-01");
  EXPECT_EQ(v["end_date"], "2026-03-31");
  const Json& impact = v["missing_impact"];
  EXPECT_DOUBLE_EQ(impact["total_missing_cost"].get<double>(), 20);
  EXPECT_DOUBLE_EQ(impact["total_unresolved_loss"].get<double>(), 20);
  EXPECT_DOUBLE_EQ(impact["total_lost_value"].get<double>(), 5);
  // The breakdown holds open records only: the written-off one, filed under "damage", has no
  // entry.
  EXPECT_EQ(impact["by_category"].size(), 1u);
  EXPECT_DOUBLE_EQ(impact["by_category"]["theft"]["cost"].get<double>(), 20);
  // One product holds both counted records: 20 open and 5 written off.
  ASSERT_EQ(v["top_products"].size(), 1u);
  EXPECT_EQ(v["top_products"][0]["name"], "Soap");
  EXPECT_DOUBLE_EQ(v["top_products"][0]["total_loss"].get<double>(), 25);
  EXPECT_EQ(v["top_products"][0]["loss_count"], 2);
  // The trend keeps its twelve months although the window covers one.
  EXPECT_EQ(v["monthly_shrinkage"].size(), 12u);
  EXPECT_EQ(v.size(), 7u);
}

// An end before the start holds no day: nothing is missing in it, no product is listed, and no
// warning is shown; the trend is the twelve months' whatever the window.
TEST_F(Statements, AReversedShrinkageWindowSelectsNothing) {
  const auto r = owner().get(
      "/finance/reports/shrinkage_analysis?filter=custom&start_date=2026-03-31&end_date=2026-03-01");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(kov::testing::flashes(owner(), r).empty());
  const Json& v = r.last_template().values;
  EXPECT_EQ(v["start_date"], "2026-03-31");
  EXPECT_EQ(v["end_date"], "2026-03-01");
  EXPECT_EQ(v["missing_impact"]["total_missing_cost"].get<double>(), 0.0);
  EXPECT_EQ(v["missing_impact"]["total_lost_value"].get<double>(), 0.0);
  EXPECT_EQ(v["top_products"], Json::array());
  EXPECT_EQ(v["monthly_shrinkage"], owner().get(MARCH_SHRINK).last_template().values["monthly_shrinkage"]);
}

TEST_F(Statements, TrendRunsTwelveMonthsOldestFirstWhateverTheWindow) {
  // The service is called directly with a fixed date, so the expected month names do not depend on
  // the day the test runs.
  orm::Session s = db();
  // With a zero offset the shop's days are UTC days.
  const fd::Scope scope{std::string(STORE), std::chrono::seconds(0)};
  const fd::Period day = fd::resolve_period("day", {}, {}, *orm::parse_date("2026-03-15"));
  const fs::Shrinkage sh = fs::shrinkage_analysis(s, scope, day);
  const Json& m = sh.monthly_shrinkage;
  ASSERT_EQ(m.size(), 12u);
  EXPECT_EQ(m[0]["month"], "Apr 2025");
  EXPECT_EQ(m[11]["month"], "Mar 2026");
  EXPECT_DOUBLE_EQ(m[11]["unresolved_loss"].get<double>(), 20);
  // The month's total_loss stays at the open 20; the 5 written off is reported only in lost_value.
  EXPECT_DOUBLE_EQ(m[11]["total_loss"].get<double>(), 20);
  EXPECT_DOUBLE_EQ(m[11]["lost_value"].get<double>(), 5);
  EXPECT_DOUBLE_EQ(m[10]["lost_value"].get<double>(), 8);                      // February: 2 x 4 written off
  EXPECT_DOUBLE_EQ(sh.missing_impact["total_missing_cost"].get<double>(), 0);  // nothing on the 15th
  EXPECT_TRUE(sh.top_products.empty());

  // Twelve months ending in January 2026 reach back over the turn of the year to February 2025.
  const fs::Shrinkage january =
      fs::shrinkage_analysis(s, scope, fd::resolve_period("month", {}, {}, *orm::parse_date("2026-01-20")));
  EXPECT_EQ(january.monthly_shrinkage[0]["month"], "Feb 2025");
  EXPECT_EQ(january.monthly_shrinkage[11]["month"], "Jan 2026");
}

TEST_F(Statements, TopProductsCountOpenAndLostRecordsOnlyAndStopAtTen) {
  // Neither this found record nor the partly resolved one below may count. Both have a unit cost
  // of 1000, so a counted write-off of the partial one would put its product at the top of the
  // list.
  add_missing(
      {.created_at = "2026-03-20 10:00:00", .status = "resolve:found", .unit_cost = 1000, .writeoff = 0});
  add_missing(
      {.created_at = "2026-03-20 10:00:00", .status = "resolve:partial", .unit_cost = 1000, .writeoff = 1});
  // Eleven products with losses of 100 to 110 join Soap's 25, making twelve candidates for ten
  // places, sorted by loss from the highest.
  for (int i = 0; i < 11; ++i) {
    const auto p = add_product({.name = "Item " + std::to_string(i), .cost = 1, .stock = 10});
    add_open_missing(p, 100.0 + i);
  }
  const Json top = owner().get(MARCH_SHRINK).last_template().values["top_products"];
  ASSERT_EQ(top.size(), 10u);
  EXPECT_EQ(top[0]["name"], "Item 10");
  EXPECT_DOUBLE_EQ(top[0]["total_loss"].get<double>(), 110);
  EXPECT_EQ(top[9]["name"], "Item 1");  // Item 0 (100) and Soap (25) are left out
}

TEST_F(Statements, AnEmptyStoreGivesZerosAndTwelveEmptyMonths) {
  auto other = client_of("admin");
  orm::Session s = db();
  // The fixture's rows are still in the database, so zeros here also show that the store in the
  // scope is respected.
  const fd::Scope nobody{std::string("store-without-rows"), std::chrono::seconds(0)};
  const fs::Shrinkage sh =
      fs::shrinkage_analysis(s, nobody, fd::resolve_period("year", {}, {}, routes::common::shop_today(app())));
  EXPECT_DOUBLE_EQ(sh.missing_impact["total_missing_cost"].get<double>(), 0);
  EXPECT_EQ(sh.missing_impact["by_category"], Json::object());
  EXPECT_TRUE(sh.top_products.empty());
  ASSERT_EQ(sh.monthly_shrinkage.size(), 12u);
  for (const auto& m : sh.monthly_shrinkage) EXPECT_DOUBLE_EQ(m["total_loss"].get<double>(), 0);
  const fs::ProfitLoss pl =
      fs::profit_loss(s, nobody, *orm::parse_date("2026-01-01"), *orm::parse_date("2026-12-31"));
  EXPECT_DOUBLE_EQ(pl.net_profit, 0);
  EXPECT_EQ(pl.expenses_by_category, Json::object());
  // The seeded store is asked for a period without rows, which must still render through the page.
  EXPECT_EQ(other->get("/finance/reports/profit_loss?start_date=2030-01-01&end_date=2030-01-31").status, 200);
}

// Names are shown as text and embedded JSON cannot end its script.
TEST_F(Statements, ProductAndCategoryNamesCannotBreakThePage) {
  const auto p = add_product({.name = "</script><b>\"Bad\" 'n'", .cost = 5, .stock = 5});
  add_open_missing(p, 5, "</script>");
  // Dated inside March so that the category name appears on the profit and loss page requested
  // below.
  add_expense({.date = "2026-03-05", .amount = 1, .category = add_category("</script><i>")});
  for (const char* url : {MARCH_SHRINK, MARCH_PL}) {
    const auto r = owner().get(url);
    ASSERT_EQ(r.status, 200) << url;
    // The search includes the tag that follows, because a bare closing script tag would also match
    // the end of a script element belonging to the page.
    EXPECT_EQ(r.body.find("</script><b>"), std::string::npos) << url;
    EXPECT_EQ(r.body.find("</script><i>"), std::string::npos) << url;
  }
}

}  // namespace
}  // namespace kov::finance_testing
