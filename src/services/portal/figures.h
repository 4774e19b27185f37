// The owner portal's figures over cloud rows: reading amounts, the minimum-stock rule, the change in
// percent, stock sums, branch figures and the sales statistics of a period. Pure computations over
// rows the views already hold; nothing here reads the cloud.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace kov::services::portal::figures {

using Json = nlohmann::json;

// A row's field as a number: absent, null, false, zero and empty text count as 0; a number stays; a text
// holding a decimal number (white space around it allowed) is that number. A text that is no number
// counts as 0: the cloud columns read here are numeric, so such a value can only be damage, and one bad
// row must not take the owner's whole page down.
double amount(const Json& row, const std::string& key);
// The minimum stock level of a product row: not set (absent, null, zero, empty) means 5.
double safe_min_stock(const Json& product);
// Whether a product row's stock is at or below its minimum level.
bool at_or_below_minimum(const Json& product);
// Change from `prev` to `curr` in percent, one decimal (ties to even); 0 when `prev` is 0.
double pct_change(double curr, double prev);
// `value` rounded to `decimals` places, ties to even.
double round_half_even(double value, int decimals);

// The balances of the open instruments (any status but "Settled" and "Cancelled"), debts and
// receivables apart, the type matched without regard to case.
struct OpenBalances {
  double debts = 0, receivables = 0;
};
// Adds an instrument row to `totals` when it is open, and says whether it is.
bool add_open_instrument(const Json& instrument, OpenBalances& totals);

struct StockFigures {
  double units = 0, cost_value = 0, retail_value = 0;
};
StockFigures stock_figures(const Json& products);
long long low_count(const Json& products);

// One branch's takings over a period: its sales by the sale's branch, its cost of goods by the item's.
struct BranchFigure {
  Json branch;
  double revenue = 0, gross_profit = 0;
  long long count = 0;
};
std::vector<BranchFigure> branch_figures(const Json& branches, const Json& sales, const Json& items);
Json to_json(const std::vector<BranchFigure>& figures);

struct ProductEntry {
  std::string product_uuid, name;
  double revenue = 0, cogs = 0, qty = 0, profit = 0, profit_margin = 0;
};
struct DayBucket {
  std::string day;
  double revenue = 0, profit = 0;
  long long tx = 0;
};
struct SalesStats {
  double total_revenue = 0, total_cogs = 0, gross_profit = 0, profit_margin = 0;
  long long total_tx = 0;
  double avg_sale = 0, total_items_sold = 0, total_discounts = 0, avg_items_per_sale = 0;
  std::vector<ProductEntry> top_products;  // at most 20, highest revenue first
  std::vector<DayBucket> daily_data;       // days in the order they first occur among the sales
  const DayBucket* day(const std::string& key) const;
};
// Sales statistics of sale rows and their item rows (each item carrying `product_name`). The store's
// revenue is the sum of sale totals; a product's revenue is the sum of its line totals.
SalesStats compute_portal_sales_stats(const Json& sales, const Json& sale_items);
Json to_json(const ProductEntry& entry);
Json to_json(const SalesStats& stats);

// The same statistics and branch figures from the sums the cloud made of a period's sales and lines
// (its `portal_sales_figures` answer: totals, days, branches and top products), for pages whose periods
// hold too many rows to read. Days come in day order.
SalesStats sales_stats_of_summary(const Json& summary);
std::vector<BranchFigure> branch_figures_of_summary(const Json& branches, const Json& summary);

}  // namespace kov::services::portal::figures
