// The portal's finance page over a small store in the cloud stand-in, with figures worked out by hand:
// deleted rows never count, every read uses the same half-open window of whole days, the branch narrows
// sales, expenses and purchases but not the instruments, long windows go by month, a bad date falls back
// for every read alike, and the lists are cut while the totals count every row.
#include <string>

#include "platform/web/url_codec.h"
#include "routes/common/shop_clock.h"
#include "services/day_window.h"
#include "views_fixture.h"

namespace kov::portal_testing {
namespace {

namespace dw = services::day_window;

// Adds the rows only the finance page needs to the sales, items and products of ViewsSite. Every
// helper writes through put(), which fills in the store and the other common columns.
class Finance : public ViewsSite {
 protected:
  // Gives back the new uuid so that expenses can refer to the category, a deleted one included.
  std::string category(const std::string& name, bool deleted = false) {
    const std::string uuid = cloud::new_uuid();
    put("expense_category",
        Json::array({{{"uuid", uuid}, {"name", name}, {"color", "primary"}, {"deleted", deleted}}}));
    return uuid;
  }
  // An empty category_uuid is written as null, meaning no category, not as an empty text. The
  // description is made from the date.
  void expense(const std::string& date, double amount, const std::string& category_uuid,
               const std::string& branch, bool deleted = false) {
    put("expense", Json::array({{{"date", date},
                                 {"amount", amount},
                                 {"description", "Paid " + date},
                                 {"category_uuid", category_uuid.empty() ? Json() : Json(category_uuid)},
                                 {"branch_uuid", branch},
                                 {"deleted", deleted}}}));
  }
  // A purchase paid in full: amount_paid is the same as total_amount.
  void purchase(const std::string& date, double total, const std::string& branch, bool deleted = false) {
    put("purchase_expense", Json::array({{{"date", date},
                                          {"total_amount", total},
                                          {"amount_paid", total},
                                          {"payment_status", "paid"},
                                          {"branch_uuid", branch},
                                          {"deleted", deleted}}}));
  }
  // Only builds the row, so that a test can collect many and write them in one put(). Amount and
  // balance are equal here.
  static Json instrument(const std::string& type, double balance, const std::string& status,
                         bool deleted = false) {
    return {{"type", type},      {"amount", balance},          {"outstanding_balance", balance},
            {"status", status},  {"start_date", "2024-01-01"}, {"lender_or_debtor_name", type + " party"},
            {"deleted", deleted}};
  }

  // The week of 1 to 7 May 2024 in two branches, with rows on and just past every edge.
  void small_store() {
    // One product is sold in both branches, so a figure split by branch can only come from the
    // rows' own branch. The sale uuids end in the store's uuid, which keeps the short names apart
    // from those of other stores.
    const std::string tea = cloud::new_uuid();
    product(tea, "Tea", 10, 30, 50, 3);
    sale("f1-" + o.store, "2024-05-01T00:00:00", 100, o.branch);
    // The first moment of the window: 100 of revenue and 2 * 30 = 60 of cost, in the owner's
    // branch.
    item("f1-" + o.store, tea, 2, 50, 30, 100, 0, o.branch);
    item("f1-" + o.store, tea, 5, 100, 100, 500, 0, o.branch, true);  // deleted line
    // The last second of the window, in the other branch: 40 of revenue and 30 of cost.
    sale("f2-" + o.store, "2024-05-07T23:59:59", 40, market, "card");
    item("f2-" + o.store, tea, 1, 40, 30, 40, 0, market);
    sale("f3-" + o.store, "2024-05-03T12:00:00", 1000, o.branch, "cash", true);  // deleted sale
    // The line itself is not deleted; it must drop out because its sale is. Counted by mistake, it
    // would add 900 to the cost.
    item("f3-" + o.store, tea, 30, 30, 30, 900, 0, o.branch);
    // Exactly the end of the half-open window, so a comparison that includes the end would take it
    // in.
    sale("f4-" + o.store, "2024-05-08T00:00:00", 500, o.branch);  // the day after the window
    sale("f5-" + o.store, "2024-04-30T23:59:59", 70, o.branch);   // the day before it

    // Expenses can still point at the uuid of a deleted category, which is what "Old" is for.
    const std::string rent = category("Rent"), old = category("Old", true);
    expense("2024-05-01", 20, rent, o.branch);
    // No category at all, which also ends up under "General": 5 + 8 = 13 there, beside 20 for
    // Rent.
    expense("2024-05-07", 5, "", market);
    expense("2024-05-04", 8, old, o.branch);  // its category is deleted: "General"
    // The 999 rows lie one day past each edge or are deleted, so one of them slipping in is plain
    // from the size of the total.
    expense("2024-05-08", 999, rent, o.branch);
    expense("2024-04-30", 999, rent, o.branch);
    expense("2024-05-03", 999, rent, o.branch, true);

    purchase("2024-05-02", 300, o.branch);
    purchase("2024-05-07", 50, market);
    purchase("2024-05-08", 999, o.branch);
    purchase("2024-05-03", 999, o.branch, true);

    // Only the first two count: "Settled" closes an instrument, and the last one is deleted.
    put("financial_instrument",
        Json::array({instrument("Debt", 200, "Outstanding"), instrument("Receivable", 50, "Outstanding"),
                     instrument("Debt", 999, "Settled"), instrument("Receivable", 77, "Outstanding", true)}));
  }
};

// Gross profit is 140 - 90 = 50, and the expenses of 33 bring it to 17. The purchases of 350 are
// shown beside it but are not taken off the operating or net profit.
TEST_F(Finance, FiguresOfAWeekInEveryBranch) {
  small_store();
  const Json v = page("/portal/finance?start=2024-05-01&end=2024-05-07");
  // page() gives an empty object when the request fails; stopping here avoids a run of lookups for
  // keys that are not there.
  ASSERT_FALSE(v.empty());
  EXPECT_EQ(v["start"], "2024-05-01");
  EXPECT_EQ(v["end"], "2024-05-07");
  EXPECT_EQ(v["branch_filter"], "");
  EXPECT_EQ(v["branches"].size(), 2u);
  EXPECT_DOUBLE_EQ(v["total_revenue"], 140);
  EXPECT_DOUBLE_EQ(v["total_cogs"], 60 + 30);
  EXPECT_DOUBLE_EQ(v["gross_profit"], 50);
  EXPECT_DOUBLE_EQ(v["gross_margin"], 50.0 / 140 * 100);
  EXPECT_EQ(v["expenses_by_category"], Json::parse(R"({"Rent": 20.0, "General": 13.0})"));
  EXPECT_DOUBLE_EQ(v["total_opex"], 33);
  EXPECT_DOUBLE_EQ(v["total_purchase_expenses"], 350);
  EXPECT_DOUBLE_EQ(v["operating_profit"], 17);
  EXPECT_DOUBLE_EQ(v["net_profit"], 17);
  EXPECT_DOUBLE_EQ(v["profit_margin"], 17.0 / 140 * 100);
  EXPECT_DOUBLE_EQ(v["outstanding_debts"], 200);
  EXPECT_DOUBLE_EQ(v["outstanding_receivables"], 50);
  EXPECT_EQ(v["open_instruments"].size(), 2u);
  ASSERT_EQ(v["expenses"].size(), 3u);
  // The trend has a point only for days with a sale or an expense. The 4th has an expense alone,
  // and its revenue and cost are filled with 0 to keep the lists the same length.
  EXPECT_EQ(v["chart_labels"], Json::parse(R"(["2024-05-01", "2024-05-04", "2024-05-07"])"));
  EXPECT_EQ(v["chart_revenue"], Json::parse("[100.0, 0.0, 40.0]"));
  EXPECT_EQ(v["chart_cogs"], Json::parse("[60.0, 0.0, 30.0]"));
  EXPECT_EQ(v["chart_expense"], Json::parse("[20.0, 8.0, 5.0]"));
  EXPECT_EQ(v["chart_gross"], Json::parse("[40.0, 0.0, 10.0]"));
  // Each day is gross less expense: 40 - 20, 0 - 8 and 10 - 5. They add up to the net profit of
  // 17.
  EXPECT_EQ(v["chart_net"], Json::parse("[20.0, -8.0, 5.0]"));

  // An empty first argument gives way to the second name.
  const Json same = page("/portal/finance?start=&start_date=2024-05-01&end_date=2024-05-07");
  EXPECT_EQ(same["start"], "2024-05-01");
  EXPECT_DOUBLE_EQ(same["total_revenue"], 140);
  EXPECT_DOUBLE_EQ(same["total_opex"], 33);
}

// The two branches must share out the totals of the week: 100 + 40 of revenue, 60 + 30 of cost, 28
// + 5 of expenses and 300 + 50 of purchases. Debts and receivables stay at 200 and 50 for any
// branch, even one that does not exist.
TEST_F(Finance, ABranchNarrowsWhatHappenedButNotTheInstruments) {
  small_store();
  struct Case {
    std::string branch;
    double revenue, cogs, opex, purchases;
    Json by_category;
  };
  const std::vector<Case> cases = {
      {market, 40, 30, 5, 50, Json::parse(R"({"General": 5.0})")},
      {o.branch, 100, 60, 28, 300, Json::parse(R"({"Rent": 20.0, "General": 8.0})")},
      {"no-such-branch", 0, 0, 0, 0, Json::object()},
      {"x,deleted.eq.true", 0, 0, 0, 0, Json::object()},  // filter syntax is one value
  };
  for (const Case& c : cases) {
    // Quoting keeps the comma and other special characters of the last case inside the one branch
    // argument.
    const Json v = page("/portal/finance?start=2024-05-01&end=2024-05-07&branch=" + web::url_quote(c.branch));
    EXPECT_EQ(v["branch_filter"], c.branch);
    EXPECT_DOUBLE_EQ(v["total_revenue"], c.revenue) << c.branch;
    EXPECT_DOUBLE_EQ(v["total_cogs"], c.cogs) << c.branch;
    EXPECT_DOUBLE_EQ(v["total_opex"], c.opex) << c.branch;
    EXPECT_DOUBLE_EQ(v["total_purchase_expenses"], c.purchases) << c.branch;
    EXPECT_EQ(v["expenses_by_category"], c.by_category) << c.branch;
    EXPECT_DOUBLE_EQ(v["outstanding_debts"], 200) << c.branch;
    EXPECT_DOUBLE_EQ(v["outstanding_receivables"], 50) << c.branch;
    // The list of branches is not narrowed by the chosen one.
    EXPECT_EQ(v["branches"].size(), 2u) << c.branch;
  }
}

// January and February 2024 make 31 + 29 = 60 days with both ends counted, the longest window
// shown by day. One day more switches the labels to months.
TEST_F(Finance, AWindowOfMoreThanSixtyDaysGoesByMonth) {
  sale(cloud::new_uuid(), "2024-02-29T12:00:00", 10, o.branch);
  sale(cloud::new_uuid(), "2024-03-01T08:00:00", 4, o.branch);
  expense("2024-01-15", 3, "", o.branch);
  Json v = page("/portal/finance?start=2024-01-01&end=2024-02-29");  // 60 days
  EXPECT_EQ(v["chart_labels"], Json::parse(R"(["2024-01-15", "2024-02-29"])"));
  // The January expense stands alone as -3; the sale has no items, so its 10 is all profit.
  EXPECT_EQ(v["chart_net"], Json::parse("[-3.0, 10.0]"));
  v = page("/portal/finance?start=2024-01-01&end=2024-03-01");  // 61 days
  EXPECT_EQ(v["chart_labels"], Json::parse(R"(["2024-01", "2024-02", "2024-03"])"));
  // January had only an expense, so its revenue is 0 and not left out.
  EXPECT_EQ(v["chart_revenue"], Json::parse("[0.0, 10.0, 4.0]"));
  // A start after the end selects nothing.
  v = page("/portal/finance?start=2024-03-01&end=2024-01-01");
  EXPECT_DOUBLE_EQ(v["total_revenue"], 0);
  EXPECT_DOUBLE_EQ(v["total_opex"], 0);
  EXPECT_EQ(v["chart_labels"], Json::array());
}

// Month 13 cannot be read, and then the readable end date is not used either: sales, expenses and
// purchases all take the default window. A read that still used the given end would miss today's
// rows.
TEST_F(Finance, AnUnreadableDateGivesTheDefaultWindowToEveryReadAndSaysSo) {
  // The shop's day, which is what the page goes by, not the computer's.
  const dw::Date today = routes::common::shop_today(app());
  // One day before the default window, which starts 30 days back. Rows that must stay out carry
  // 900, against 25, 4 and 6 for those that count.
  const std::string day = orm::format_date(today), long_ago = orm::format_date(dw::add_days(today, -31));
  sale(cloud::new_uuid(), day + "T09:00:00", 25, o.branch);
  sale(cloud::new_uuid(), long_ago + "T09:00:00", 900, o.branch);
  expense(day, 4, "", o.branch);
  expense(long_ago, 900, "", o.branch);
  expense("2024-05-07", 900, "", o.branch);
  purchase(day, 6, o.branch);
  purchase("2024-05-07", 900, o.branch);
  web::TestResponse r = client().get("/portal/finance?start=2024-13-01&end=2024-05-07");
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 2000);
  EXPECT_NE(r.body.find("Invalid date; showing the default period."), std::string::npos);
  const Json v = r.last_template().values;
  // The form gets back the text as it was typed, although the figures are for another window.
  EXPECT_EQ(v["start"], "2024-13-01");
  EXPECT_EQ(v["end"], "2024-05-07");
  EXPECT_DOUBLE_EQ(v["total_revenue"], 25);
  EXPECT_DOUBLE_EQ(v["total_opex"], 4);
  EXPECT_DOUBLE_EQ(v["total_purchase_expenses"], 6);
  EXPECT_EQ(v["chart_labels"], Json::array({day}));

  // Without any date the window is the same: today and the 30 days before it.
  const Json plain = page("/portal/finance");
  EXPECT_EQ(plain["start"], orm::format_date(dw::add_days(today, -30)));
  EXPECT_EQ(plain["end"], day);
  EXPECT_DOUBLE_EQ(plain["total_revenue"], 25);
}

// The totals must be taken over every row and not over the lists: 1005 expenses of 1 give 1005
// with 50 listed, and 25 debts of 2 give 50 with 20 listed.
TEST_F(Finance, ListsShowTheFirstRowsWhileTheTotalsCountEveryRow) {
  // More expenses than a page of the cloud holds, and more instruments than the page lists.
  Json expenses = Json::array(), instruments = Json::array();
  for (int i = 0; i < 1005; ++i)
    expenses.push_back({{"date", "2024-06-01"}, {"amount", 1}, {"description", "Line " + std::to_string(i)}});
  for (int i = 0; i < 25; ++i) instruments.push_back(instrument("Debt", 2, "Outstanding"));
  put("expense", expenses);
  put("financial_instrument", instruments);
  const Json v = page("/portal/finance?start=2024-06-01&end=2024-06-01");
  EXPECT_DOUBLE_EQ(v["total_opex"], 1005);
  EXPECT_EQ(v["expenses"].size(), 50u);
  // These expenses were written without a branch, which the page names so.
  EXPECT_EQ(v["expenses"][0]["branch_name"], "All Branches");
  EXPECT_DOUBLE_EQ(v["outstanding_debts"], 50);
  EXPECT_EQ(v["open_instruments"].size(), 20u);
  EXPECT_EQ(v["chart_expense"], Json::array({1005.0}));
}

// A refused call must not fail the page: it answers 200 with a notice, and the figures of the
// refused call are 0.
TEST_F(Finance, AFailedReadLeavesItsFiguresOutAndSaysSo) {
  small_store();
  struct Case {
    std::string function;
    double revenue, opex, purchases, debts;
    std::size_t expenses;
    Json chart_expense;
  };
  // The sales' sums and the other sums are two calls: either one failing leaves only its own figures
  // out, and the trend keeps the days of the other.
  const std::vector<Case> cases = {
      {"portal_finance_figures", 140, 0, 0, 0, 0, Json::parse("[0.0, 0.0]")},
      {"portal_sales_figures", 0, 33, 350, 200, 3, Json::parse("[20.0, 8.0, 5.0]")}};
  for (const Case& c : cases) {
    // The scripted answer applies to this one function and, through the store header, to this
    // test's store, so other requests are answered as usual.
    const Json refused = {{"status", 400},
                          {"body", {{"code", "PGRST000"}, {"message", "refused for the test"}}},
                          {"method", "POST"},
                          {"path_prefix", "/rest/v1/rpc/" + c.function},
                          {"match_headers", {{"x-store-uuid", o.store}}}};
    ASSERT_EQ(cloud::control_post("/script", {{"answers", Json::array({refused})}}).status, 200);
    web::TestResponse r = client().get("/portal/finance?start=2024-05-01&end=2024-05-07");
    // Removed before anything is asserted: a failed ASSERT leaves the test at once and would
    // otherwise leave the refusal in place. It also keeps the first case's refusal out of the
    // second.
    cloud::control_delete("/script" + cloud::query({{"x-store-uuid", o.store}}));
    ASSERT_EQ(r.status, 200) << c.function;
    EXPECT_NE(r.body.find("Some figures could not be read from the cloud and are left out."),
              std::string::npos)
        << c.function;
    const Json v = r.last_template().values;
    EXPECT_DOUBLE_EQ(v["total_revenue"], c.revenue) << c.function;
    EXPECT_DOUBLE_EQ(v["total_opex"], c.opex) << c.function;
    EXPECT_DOUBLE_EQ(v["total_purchase_expenses"], c.purchases) << c.function;
    EXPECT_DOUBLE_EQ(v["outstanding_debts"], c.debts) << c.function;
    EXPECT_EQ(v["expenses"].size(), c.expenses) << c.function;
    EXPECT_EQ(v["chart_expense"], c.chart_expense) << c.function;
  }
}

// Looks at the HTML itself, where the other tests read the values handed to the template. The
// texts cover the figures, the chart and its script, a category, an instrument's party and a date.
TEST_F(Finance, ThePageShowsTheFiguresAndTheTrendChart) {
  small_store();
  web::TestResponse r = client().get("/portal/finance?start=2024-05-01&end=2024-05-07");
  ASSERT_EQ(r.status, 200);
  for (const char* shown : {"data-testid=\"net-profit\"", "finance-trend", "chart.umd.js", "Rent",
                            "Debt party", "2024-05-04", "/portal/finance"})
    EXPECT_NE(r.body.find(shown), std::string::npos) << shown;
}

}  // namespace
}  // namespace kov::portal_testing
