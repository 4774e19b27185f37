// The owner portal's finance figures of a store over a window, made from the rows the portal read from
// the cloud: revenue, cost of goods, the profits and margins, operating expenses by category, purchases
// from suppliers, the open debts and receivables, and the trend by day or by month. A pure computation;
// nothing here reads the cloud.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace kov::services::portal::finance {

using Json = nlohmann::json;

// The rows of one window as the cloud returns them (only live rows of the store, already narrowed to
// the window and the branch where that applies).
struct FinanceRows {
  Json sales = Json::array();        // uuid, total, sale_date
  Json sale_items = Json::array();   // sale_uuid, quantity, unit_cost_price
  Json expenses = Json::array();     // amount, date, category_uuid, branch_uuid and any other column
  Json categories = Json::array();   // the store's expense categories: uuid, name
  Json branches = Json::array();     // the store's branches: uuid, name
  bool names_read = true;            // false when the categories or the branches could not be read
  Json purchases = Json::array();    // purchases from suppliers: total_amount
  Json instruments = Json::array();  // the store's instruments: type, outstanding_balance, status, ...
};

// One period of the trend: a day ("2024-05-01") or a month ("2024-05").
struct TrendBucket {
  std::string key;
  double revenue = 0, cogs = 0, expenses = 0, gross_profit = 0, net_profit = 0;
};

struct FinanceFigures {
  double total_revenue = 0, total_cogs = 0, gross_profit = 0, gross_margin = 0;
  // Category name to the sum of its expenses, in the order the names first occur.
  std::vector<std::pair<std::string, double>> expenses_by_category;
  double total_opex = 0;
  // Shown beside the profits but not deducted: the stock they bought is charged as cost of goods when
  // it sells, so deducting purchases too would count it twice.
  double total_purchase_expenses = 0;
  double operating_profit = 0, net_profit = 0, profit_margin = 0;
  double outstanding_debts = 0, outstanding_receivables = 0;
  Json open_instruments = Json::array();  // every instrument not settled or cancelled, in order read
  Json expenses = Json::array();          // every expense, with `category` and `branch_name` added
  std::vector<TrendBucket> trend;         // periods with a sale or an expense, in date order
};

// Whether a window of `days` days (both ends counted) shows its trend by month rather than by day.
inline bool trend_by_month(int days) { return days > 60; }

FinanceFigures compute_portal_finance(const FinanceRows& rows, bool by_month);

// The same figures from the sums the cloud made of the window: `sales` as `portal_sales_figures`
// answers it (totals and days), `finance` as `portal_finance_figures` does (expenses, purchases, open
// instruments, and the first rows of the two lists). Months are made of the days' sums.
FinanceFigures finance_of_summaries(const Json& sales, const Json& finance, bool by_month);

// The figures as the finance page receives them: every total over all rows, the instruments cut to the
// first 20 and the expenses to the first 50, and the trend as one list per figure beside its labels.
Json to_json(const FinanceFigures& figures);

}  // namespace kov::services::portal::finance
