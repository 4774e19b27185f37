// The financial statements of one store: the profit and loss of a run of days, the shrinkage of a
// window with its twelve-month trend, and the balance sheet as of the end of a day. Read-only; every
// figure counts live rows of the store (and local rows without a store) only.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/orm/orm.h"
#include "services/finance/dashboard.h"

namespace kov::services::finance::statements {

using Json = nlohmann::ordered_json;
using Date = orm::Date;
using Scope = finance::dashboard::Scope;

// ---- Profit and loss ---------------------------------------------------------------------------------

struct ProfitLoss {
  Date start_date, end_date;
  double total_revenue = 0, total_cogs = 0, gross_profit = 0;
  Json expenses_by_category = Json::object();  // name (or "Uncategorized") to amount, order first met
  double total_expenses = 0;
  double total_missing_cost = 0, unresolved_loss = 0, lost_value = 0;
  // Gross profit less expenses, less the open and the lost missing stock.
  double net_profit = 0;
};
// The days from `first` through `last`, both included (none when `last` is earlier).
ProfitLoss profit_loss(
    orm::Session& session, const Scope& scope, Date first, Date last,
    finance::dashboard::SalesBook::Source source = finance::dashboard::SalesBook::Source::day_totals);

// ---- Shrinkage analysis ------------------------------------------------------------------------------

struct Shrinkage {
  finance::dashboard::Period period;
  Json missing_impact;                     // the valuation of the window's records
  Json top_products = Json::array();       // {name, sku, total_loss, loss_count}, at most ten, largest first
  Json monthly_shrinkage = Json::array();  // twelve {month, lost_value, unresolved_loss, total_loss}
};
Shrinkage shrinkage_analysis(orm::Session& session, const Scope& scope,
                             const finance::dashboard::Period& period);

// ---- Balance sheet -----------------------------------------------------------------------------------

struct BalanceSheet {
  Date as_of;
  // Money taken on sales: what was paid less the store credit spent on them, which came in as cash
  // once already (as the overpayment that made it).
  double sales_received = 0, expenses_paid = 0, asset_purchases = 0;
  double equity_investments = 0, equity_withdrawals = 0;
  // Stock held at the end of the day by the ledger, valued at today's cost prices. Buying it is taken
  // to have been paid from cash, so it is subtracted there and shown as inventory.
  double inventory_value = 0;
  // What is still owed to suppliers and lenders (the debts owed to no customer, started by the day):
  // stock bought on credit and not yet paid for, and the cash a loan brought less what has been repaid.
  // Neither has left the cash, so it is added back there; the debts themselves are the liabilities.
  double owed_to_creditors = 0;
  double cash_on_hand = 0, receivables = 0, total_current_assets = 0;
  Json fixed_assets = Json::array();  // the assets bought by then, any status
  double total_fixed_assets = 0;      // their current values
  double total_assets = 0;
  Json debts = Json::array();  // the debts started by then, any status
  double total_liabilities = 0;
  Json owners_equity;
  double total_equity = 0, total_equity_and_liabilities = 0;
  // total_assets - total_equity_and_liabilities; the page shows its size.
  double difference() const { return total_assets - total_equity_and_liabilities; }
};
// The money taken on sales comes from the day totals, and the stock held from the movements' monthly sums,
// unless `source` asks for every sale and movement (the reference).
BalanceSheet balance_sheet(
    orm::Session& session, const Scope& scope, Date as_of,
    finance::dashboard::SalesBook::Source source = finance::dashboard::SalesBook::Source::day_totals);

// How the stock held at a past moment is read: the cheaper way for the moment asked (the balance
// sheet's), from the kept monthly sums whenever they can be read, or from the movements one by one.
enum class StockRead { cheaper, sums, one_by_one };
// The value of the stock the store's products held at the end of `as_of` (a day on the shop's clock),
// at today's cost prices: the balance sheet's inventory.
double stock_value_as_of(orm::Session& session, const Scope& scope, Date as_of, StockRead how);

}  // namespace kov::services::finance::statements
