// The store's money records beside its sales, as the finance pages, statements and dashboards read
// them: outstanding receivables and debts, expense totals, the owners' equity, and the eight default
// expense categories with the uuids every till of a store gives them.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/orm/orm.h"
#include "platform/text/text.h"

namespace kov::services::finance::figures {

// The store whose rows a figure counts; none counts every store. Rows without a store (local rows of
// this till) count for every store.
using StoreScope = std::optional<std::string>;

// "(store_uuid = :<param> OR store_uuid IS NULL)" with its parameter, or nothing for every store;
// `column` names the column (a qualified name in joins).
struct StoreCondition {
  std::string sql;
  orm::Params params;
};
StoreCondition store_condition(const StoreScope& store, const std::string& param = "scope_store",
                               const std::string& column = "store_uuid");

// ---- Receivables and debts

// Outstanding balances of live instruments in status "Outstanding".
struct OutstandingTotals {
  double receivables = 0.0;
  double debts = 0.0;
  double net() const { return receivables - debts; }
};
OutstandingTotals outstanding_totals(orm::Session& session, const StoreScope& store);

// ---- Expenses

// The sum of live expenses dated from `first` through `last`, both included.
double expense_total(orm::Session& session, const StoreScope& store, orm::Date first, orm::Date last);

// ---- Sales

// The line totals of live items of live sales whose sale_date lies in [from, until); either bound may
// be open. Sale dates keep the till's wall clock, so the bounds are compared as stored. Bounds at
// midnight are read from the sales' day totals, unless `every_line` asks for the sum over every line
// (the reference the totals are checked against).
double sales_revenue(orm::Session& session, const StoreScope& store, std::optional<orm::Timestamp> from,
                     std::optional<orm::Timestamp> until, bool every_line = false);

// ---- Owners' equity

// The equity figures up to the end of `as_of` (a calendar day): live equity transactions dated up to
// that day, and the profit of all time up to it (revenue: line totals of live items of live sales;
// less live expenses). Keys in order: initial_capital, additional_investments, owner_withdrawals,
// asset_revaluations (sums of their types, two decimals), retained_earnings (profit plus
// retained_earnings_adj), retained_earnings_adj, total_equity, calculation_method ("As of March 05,
// 2025"), as_of_date ("2025-03-05"). Reads only.
nlohmann::ordered_json calculate_owners_equity_as_of_date(orm::Session& session, const StoreScope& store,
                                                          orm::Date as_of);
// The same as of `today` (the current UTC date by default; the pages pass the shop's), with
// calculation_method "Comprehensive Method" and last_updated in place of as_of_date.
nlohmann::ordered_json calculate_owners_equity(orm::Session& session, const StoreScope& store,
                                               std::optional<orm::Date> today = std::nullopt);

// The transaction types the equity figures count.
inline constexpr const char* EQUITY_TYPES[] = {"initial_capital", "additional_investment", "owner_withdrawal",
                                               "asset_revaluation", "retained_earnings_adjustment"};

// ---- Expense categories

struct DefaultCategory {
  const char* name;
  const char* description;
  const char* color;
};
// The eight default categories, in the order they are created.
const std::vector<DefaultCategory>& default_expense_categories();

// The uuid a default category gets in a store: a name-based (version 5) uuid of store_uuid + "|" +
// name, so that every till of the store seeds the same rows and sync merges them.
std::string default_category_uuid(const std::string& store_uuid, std::string_view name);

// Adds each default category whose name no category holds yet (deleted ones and other stores' count),
// with a log line naming it, and commits. Answers the number added. Needs the store's uuid; a failing
// commit is rolled back, logged and answered as 0.
int create_default_expense_categories(orm::Session& session, const std::string& store_uuid,
                                      const std::optional<std::string>& user_uuid);

// ---- Numbers

// A decimal number as a form sends it: optional sign, digits with an optional fraction, an optional
// exponent, blanks around it. None for anything else: empty text, thousands separators, hexadecimal,
// and the written forms of infinity and not-a-number, and a value too large for a double.
using text::parse_decimal;

}  // namespace kov::services::finance::figures
