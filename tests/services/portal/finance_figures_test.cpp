// The portal's finance figures on a few hand-made cloud rows, with every figure worked out by hand:
// category and branch names and their fallbacks, open instruments, the trend by day and by month, and
// the lists cut for the page while the totals count everything.
#include <gtest/gtest.h>

#include "services/portal/finance.h"

namespace {

using kov::services::portal::finance::Json;
namespace pf = kov::services::portal::finance;

// Three days of May and one of June. Sale s3 has no date; one line names no sale.
pf::FinanceRows small_store() {
  pf::FinanceRows r;
  r.sales = Json::parse(R"([
    {"uuid": "s1", "total": 100, "sale_date": "2024-05-01T10:00:00"},
    {"uuid": "s2", "total": 40, "sale_date": "2024-05-02T09:00:00+00:00"},
    {"uuid": "s3", "total": 25, "sale_date": null},
    {"uuid": "s4", "total": "12.5", "sale_date": "2024-06-03T00:00:00"}])");
  r.sale_items = Json::parse(R"([
    {"sale_uuid": "s1", "quantity": 2, "unit_cost_price": 30},
    {"sale_uuid": "s1", "quantity": 1, "unit_cost_price": 5},
    {"sale_uuid": "s2", "quantity": 1, "unit_cost_price": "20"},
    {"sale_uuid": "s3", "quantity": 1, "unit_cost_price": 10},
    {"sale_uuid": "", "quantity": 1, "unit_cost_price": 1},
    {"sale_uuid": "s4", "quantity": 3, "unit_cost_price": null}])");
  r.expenses = Json::parse(R"([
    {"uuid": "e1", "amount": 30, "date": "2024-05-01", "category_uuid": "rent", "branch_uuid": "high"},
    {"uuid": "e2", "amount": 10, "date": "2024-05-04", "category_uuid": "", "branch_uuid": ""},
    {"uuid": "e3", "amount": 5, "date": "2024-05-02", "category_uuid": "gone", "branch_uuid": "unnamed"},
    {"uuid": "e4", "amount": 7, "date": "2024-05-02", "category_uuid": "rent2", "branch_uuid": "elsewhere"},
    {"uuid": "e5", "amount": 3, "date": null, "category_uuid": "nameless"}])");
  r.categories = Json::parse(R"([
    {"uuid": "rent", "name": "Rent"}, {"uuid": "rent2", "name": "Rent"}, {"uuid": "nameless", "name": null}])");
  r.branches = Json::parse(R"([{"uuid": "high", "name": "High Street"}, {"uuid": "unnamed"}])");
  r.purchases = Json::parse(R"([{"total_amount": 200}, {"total_amount": "50"}, {"total_amount": null}])");
  r.instruments = Json::parse(R"([
    {"type": "Debt", "outstanding_balance": 200, "status": "Outstanding"},
    {"type": "debt", "outstanding_balance": 50},
    {"type": "RECEIVABLE", "outstanding_balance": 30, "status": "Outstanding"},
    {"type": "Receivable", "outstanding_balance": 999, "status": "Settled"},
    {"type": "Debt", "outstanding_balance": 999, "status": "Cancelled"},
    {"type": "Loan", "outstanding_balance": 70, "status": "Outstanding"}])");
  return r;
}

TEST(PortalFinance, FiguresOfASmallStore) {
  const pf::FinanceFigures f = pf::compute_portal_finance(small_store(), false);
  EXPECT_DOUBLE_EQ(f.total_revenue, 177.5);
  // Every line counts in the cost of goods, the one without a sale too; a line without a cost is 0.
  EXPECT_DOUBLE_EQ(f.total_cogs, 60 + 5 + 20 + 10 + 1);
  EXPECT_DOUBLE_EQ(f.gross_profit, 81.5);
  EXPECT_DOUBLE_EQ(f.gross_margin, 81.5 / 177.5 * 100);
  // Keyed by name: the two "Rent" categories share an entry; an empty, unknown or nameless category is
  // "General".
  const std::vector<std::pair<std::string, double>> by_category = {{"Rent", 37}, {"General", 18}};
  EXPECT_EQ(f.expenses_by_category, by_category);
  EXPECT_DOUBLE_EQ(f.total_opex, 55);
  EXPECT_DOUBLE_EQ(f.total_purchase_expenses, 250);
  EXPECT_DOUBLE_EQ(f.operating_profit, 26.5);
  EXPECT_DOUBLE_EQ(f.net_profit, 26.5) << "purchases are shown, not deducted";
  EXPECT_DOUBLE_EQ(f.profit_margin, 26.5 / 177.5 * 100);
  // Types matched ignoring case; no status is open; another type is listed but in neither total.
  EXPECT_DOUBLE_EQ(f.outstanding_debts, 250);
  EXPECT_DOUBLE_EQ(f.outstanding_receivables, 30);
  ASSERT_EQ(f.open_instruments.size(), 4u);
  EXPECT_EQ(f.open_instruments[3]["type"], "Loan");

  struct Named {
    std::string category;
    Json branch_name;
  };
  const std::vector<Named> named = {{"Rent", "High Street"},
                                    {"General", "All Branches"},
                                    {"General", nullptr},  // the branch row has no name
                                    {"Rent", "All Branches"},
                                    {"General", "All Branches"}};
  ASSERT_EQ(f.expenses.size(), named.size());
  for (std::size_t i = 0; i < named.size(); ++i) {
    EXPECT_EQ(f.expenses[i]["category"], named[i].category) << i;
    EXPECT_EQ(f.expenses[i]["branch_name"], named[i].branch_name) << i;
  }
}

TEST(PortalFinance, TrendByDayAndByMonth) {
  struct Bucket {
    std::string key;
    double revenue, cogs, expenses, gross, net;
  };
  const auto check = [](const std::vector<pf::TrendBucket>& got, const std::vector<Bucket>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].key, want[i].key);
      EXPECT_DOUBLE_EQ(got[i].revenue, want[i].revenue) << want[i].key;
      EXPECT_DOUBLE_EQ(got[i].cogs, want[i].cogs) << want[i].key;
      EXPECT_DOUBLE_EQ(got[i].expenses, want[i].expenses) << want[i].key;
      EXPECT_DOUBLE_EQ(got[i].gross_profit, want[i].gross) << want[i].key;
      EXPECT_DOUBLE_EQ(got[i].net_profit, want[i].net) << want[i].key;
    }
  };
  // The undated sale and expense stay out; a day with only an expense has its own bucket; purchases
  // never enter the trend.
  check(pf::compute_portal_finance(small_store(), false).trend, {{"2024-05-01", 100, 65, 30, 35, 5},
                                                                 {"2024-05-02", 40, 20, 12, 20, 8},
                                                                 {"2024-05-04", 0, 0, 10, 0, -10},
                                                                 {"2024-06-03", 12.5, 0, 0, 12.5, 12.5}});
  check(pf::compute_portal_finance(small_store(), true).trend,
        {{"2024-05", 140, 85, 52, 55, 3}, {"2024-06", 12.5, 0, 0, 12.5, 12.5}});

  struct Days {
    int days;
    bool by_month;
  };
  for (const Days& d : std::vector<Days>{{31, false}, {60, false}, {61, true}, {366, true}, {-4, false}})
    EXPECT_EQ(pf::trend_by_month(d.days), d.by_month) << d.days;
}

TEST(PortalFinance, ExpensesStayListedWhenTheirNamesCouldNotBeRead) {
  pf::FinanceRows rows = small_store();
  rows.names_read = false;
  const pf::FinanceFigures f = pf::compute_portal_finance(rows, false);
  EXPECT_TRUE(f.expenses_by_category.empty());
  EXPECT_DOUBLE_EQ(f.total_opex, 0);
  EXPECT_DOUBLE_EQ(f.operating_profit, 81.5);
  ASSERT_EQ(f.expenses.size(), 5u);
  EXPECT_FALSE(f.expenses[0].contains("category"));
  EXPECT_DOUBLE_EQ(f.trend[0].expenses, 30);
}

TEST(PortalFinance, NoSalesLeavesTheProfitsNegativeAndTheMarginsZero) {
  pf::FinanceRows rows = small_store();
  rows.sales = Json::array();
  rows.sale_items = Json::array();
  const pf::FinanceFigures f = pf::compute_portal_finance(rows, false);
  EXPECT_DOUBLE_EQ(f.total_revenue, 0);
  EXPECT_DOUBLE_EQ(f.gross_margin, 0);
  EXPECT_DOUBLE_EQ(f.operating_profit, -55);
  EXPECT_DOUBLE_EQ(f.net_profit, -55);
  EXPECT_DOUBLE_EQ(f.profit_margin, 0);
  ASSERT_EQ(f.trend.size(), 3u);
  EXPECT_DOUBLE_EQ(f.trend[2].net_profit, -10);
}

TEST(PortalFinance, PageListsAreCutWhileTheTotalsCountEveryRow) {
  pf::FinanceRows rows;
  for (int i = 0; i < 25; ++i)
    rows.instruments.push_back({{"type", "Debt"}, {"outstanding_balance", 1}, {"n", i}});
  for (int i = 0; i < 55; ++i) rows.expenses.push_back({{"amount", 2}, {"date", "2024-05-01"}, {"n", i}});
  const Json v = pf::to_json(pf::compute_portal_finance(rows, false));
  ASSERT_EQ(v["open_instruments"].size(), 20u);
  EXPECT_EQ(v["open_instruments"][19]["n"], 19);
  ASSERT_EQ(v["expenses"].size(), 50u);
  EXPECT_EQ(v["expenses"][49]["n"], 49);
  EXPECT_DOUBLE_EQ(v["outstanding_debts"], 25);
  EXPECT_DOUBLE_EQ(v["total_opex"], 110);
  EXPECT_EQ(v["expenses_by_category"], Json::parse(R"({"General": 110.0})"));
  EXPECT_EQ(v["chart_labels"], Json::array({"2024-05-01"}));
  EXPECT_EQ(v["chart_expense"], Json::array({110.0}));
  EXPECT_EQ(v["chart_net"], Json::array({-110.0}));
}

}  // namespace
