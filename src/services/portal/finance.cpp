/*
 * Fills one FinanceFigures in two ways: by adding up the rows of a window, or by taking sums the
 * cloud has already made. Both ways work out the profits with the same subtractions, gather
 * periods in a map keyed by the start of the date text, and end in close_trend, so a new figure
 * has to be added to both. The steps build on each other: expenses must be in place before the
 * category sums and the trend read them, and operating expenses must be known before operating
 * profit. The cut to a limited number of listed rows happens last, in to_json, and leaves the
 * totals alone.
 */
#include "services/portal/finance.h"

#include <map>
#include <unordered_map>

#include "services/portal/figures.h"

namespace kov::services::portal::finance {

namespace {

using figures::amount;

constexpr std::size_t LISTED_INSTRUMENTS = 20;
constexpr std::size_t LISTED_EXPENSES = 50;

// A row that is no object, a missing field and a value that is not text all give empty text, which
// the callers treat as "no key" instead of failing.
std::string text(const Json& row, const char* key) {
  if (!row.is_object()) return {};
  auto it = row.find(key);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A line without a cost or a quantity costs 0, as amount reads a missing field as 0; 4 pieces at
// 2.50 cost 10.
double line_cost(const Json& item) { return amount(item, "unit_cost_price") * amount(item, "quantity"); }

// A window without revenue gives 0 here instead of a division by zero, which would put infinity or
// NaN into the answer. 30 of 120 gives 25; nothing is rounded.
double percent_of(double part, double whole) { return whole != 0 ? part / whole * 100.0 : 0.0; }

Json first(const Json& rows, std::size_t n) {
  Json out = Json::array();
  for (std::size_t i = 0; i < rows.size() && i < n; ++i) out.push_back(rows[i]);
  return out;
}

// The expenses get their category and branch names, and the category sums are made.
void name_expenses(const FinanceRows& rows, FinanceFigures& f) {
  // A category whose name is not text is filed as "General", the same name an expense with an
  // unknown category gets below, so both end in one sum.
  std::unordered_map<std::string, std::string> categories;
  for (const Json& c : rows.categories) {
    const Json name = c.value("name", Json());
    categories[text(c, "uuid")] = name.is_string() ? name.get<std::string>() : "General";
  }
  // Names stay Json here, so a known branch with a null name shows null; "All Branches" is kept
  // for an expense whose branch is not found.
  std::unordered_map<std::string, Json> branches;
  for (const Json& b : rows.branches) branches[text(b, "uuid")] = b.value("name", Json());
  // Maps a category name to its place in expenses_by_category, which keeps the order of first
  // occurrence. Rent 100, Fuel 20, Rent 50 become Rent 150, Fuel 20. Two categories with the same
  // name share one sum.
  std::unordered_map<std::string, std::size_t> at;
  for (Json& e : f.expenses) {
    const auto c = categories.find(text(e, "category_uuid"));
    const std::string category = c == categories.end() ? "General" : c->second;
    const auto b = branches.find(text(e, "branch_uuid"));
    e["category"] = category;
    e["branch_name"] = b == branches.end() ? Json("All Branches") : b->second;
    // The size is read before the new entry is appended, so it is exactly the index that entry
    // will get; for a name already present try_emplace keeps the old index.
    auto [it, fresh] = at.try_emplace(category, f.expenses_by_category.size());
    if (fresh) f.expenses_by_category.emplace_back(category, 0.0);
    f.expenses_by_category[it->second].second += amount(e, "amount");
  }
  // Operating expenses are summed from the categories, so they stay 0 until this function has run.
  for (const auto& [name, sum] : f.expenses_by_category) f.total_opex += sum;
}

// One pass both totals and lists: add_open_instrument adds an open balance to its side and its
// answer decides whether the row is listed.
void instruments(const FinanceRows& rows, FinanceFigures& f) {
  figures::OpenBalances open;
  for (const Json& i : rows.instruments)
    if (figures::add_open_instrument(i, open)) f.open_instruments.push_back(i);
  f.outstanding_debts = open.debts;
  f.outstanding_receivables = open.receivables;
}

// The trend in period order, each bucket with its profits worked out from what was added into it.
void close_trend(std::map<std::string, TrendBucket>& buckets, FinanceFigures& f) {
  // The map walks its keys in ascending text order, which for year-month-day text is also date
  // order. Revenue 100, cost 60 and expenses 25 give a gross profit of 40 and a net profit of 15.
  for (auto& [key, b] : buckets) {
    b.key = key;
    b.gross_profit = b.revenue - b.cogs;
    b.net_profit = b.gross_profit - b.expenses;
    f.trend.push_back(b);
  }
}

void trend(const FinanceRows& rows, bool by_month, FinanceFigures& f) {
  // The first 7 characters of "2024-05-01T09:30" are the month "2024-05", the first 10 the day
  // "2024-05-01".
  const std::size_t width = by_month ? 7 : 10;
  const auto key_of = [width](const Json& row, const char* field) {
    return text(row, field).substr(0, width);
  };
  // Costs are gathered by sale first, because a line is charged to the date of its sale. A line
  // without a sale uuid has no date to go under and stays out of the trend, though total_cogs
  // counts it.
  std::unordered_map<std::string, double> cost_of_sale;
  for (const Json& item : rows.sale_items) {
    const std::string sale = text(item, "sale_uuid");
    if (!sale.empty()) cost_of_sale[sale] += line_cost(item);
  }
  std::map<std::string, TrendBucket> buckets;
  for (const Json& s : rows.sales) {
    const std::string key = key_of(s, "sale_date");
    if (key.empty()) continue;
    TrendBucket& b = buckets[key];
    b.revenue += amount(s, "total");
    const auto cost = cost_of_sale.find(text(s, "uuid"));
    if (cost != cost_of_sale.end()) b.cogs += cost->second;
  }
  // An expense can open a period that has no sale; its net profit is then negative by that amount.
  for (const Json& e : f.expenses) {
    const std::string key = key_of(e, "date");
    if (!key.empty()) buckets[key].expenses += amount(e, "amount");
  }
  close_trend(buckets, f);
}

}  // namespace

FinanceFigures compute_portal_finance(const FinanceRows& rows, bool by_month) {
  FinanceFigures f;
  for (const Json& s : rows.sales) f.total_revenue += amount(s, "total");
  for (const Json& item : rows.sale_items) f.total_cogs += line_cost(item);
  f.gross_profit = f.total_revenue - f.total_cogs;
  f.gross_margin = percent_of(f.gross_profit, f.total_revenue);

  f.expenses = rows.expenses.is_array() ? rows.expenses : Json::array();
  // Without the names an expense cannot be put under its category: it is listed and in the trend, but
  // in no category sum (the page says that figures are missing).
  if (rows.names_read) name_expenses(rows, f);

  for (const Json& p : rows.purchases) f.total_purchase_expenses += amount(p, "total_amount");
  // Nothing is deducted between operating and net profit, so the two are equal; profit_margin
  // follows net profit.
  f.operating_profit = f.gross_profit - f.total_opex;
  f.net_profit = f.operating_profit;
  f.profit_margin = percent_of(f.net_profit, f.total_revenue);

  instruments(rows, f);
  trend(rows, by_month, f);
  return f;
}

FinanceFigures finance_of_summaries(const Json& sales, const Json& finance, bool by_month) {
  // An answer that is no object, a missing key or a value that is no array gives an empty list, so
  // the loops below simply do nothing. The list is returned by value, which keeps it alive while a
  // loop runs over it.
  const auto list = [](const Json& answer, const char* key) {
    const Json* v = answer.is_object() && answer.contains(key) ? &answer.at(key) : nullptr;
    return v && v->is_array() ? *v : Json::array();
  };
  FinanceFigures f;
  f.total_revenue = amount(sales, "revenue");
  f.total_cogs = amount(sales, "cogs");
  f.gross_profit = f.total_revenue - f.total_cogs;
  f.gross_margin = percent_of(f.gross_profit, f.total_revenue);
  for (const Json& c : list(finance, "expenses_by_category"))
    f.expenses_by_category.emplace_back(text(c, "name"), amount(c, "total"));
  // Taken from the answer as its own figure, not added up from the categories above.
  f.total_opex = amount(finance, "total_opex");
  f.total_purchase_expenses = amount(finance, "purchases");
  f.operating_profit = f.gross_profit - f.total_opex;
  f.net_profit = f.operating_profit;
  f.profit_margin = percent_of(f.net_profit, f.total_revenue);
  f.outstanding_debts = amount(finance, "debts");
  f.outstanding_receivables = amount(finance, "receivables");
  f.open_instruments = list(finance, "instruments");
  f.expenses = list(finance, "expenses");

  const std::size_t width = by_month ? 7 : 10;
  std::map<std::string, TrendBucket> buckets;
  // Days that share a key are added together: by month, 100 on "2024-05-01" and 50 on "2024-05-02"
  // make 150 under "2024-05". A key that is already a month passes the cut unchanged.
  for (const Json& d : list(sales, "days")) {
    const std::string key = text(d, "day").substr(0, width);
    if (key.empty()) continue;
    buckets[key].revenue += amount(d, "revenue");
    buckets[key].cogs += amount(d, "cogs");
  }
  for (const Json& e : list(finance, "expense_trend")) {
    const std::string key = text(e, "key").substr(0, width);
    if (!key.empty()) buckets[key].expenses += amount(e, "total");
  }
  close_trend(buckets, f);
  return f;
}

Json to_json(const FinanceFigures& f) {
  // A Json object sorts its keys, so the categories leave in name order rather than in the order
  // of the vector, with one value per name.
  Json by_category = Json::object();
  for (const auto& [name, sum] : f.expenses_by_category) by_category[name] = sum;
  // The six lists are filled in step: index i means the same period in each, so a period must be
  // pushed to all of them or to none.
  Json labels = Json::array(), revenue = Json::array(), cogs = Json::array(), gross = Json::array(),
       expense = Json::array(), net = Json::array();
  for (const TrendBucket& b : f.trend) {
    labels.push_back(b.key);
    revenue.push_back(b.revenue);
    cogs.push_back(b.cogs);
    gross.push_back(b.gross_profit);
    expense.push_back(b.expenses);
    net.push_back(b.net_profit);
  }
  return {{"total_revenue", f.total_revenue},
          {"total_cogs", f.total_cogs},
          {"gross_profit", f.gross_profit},
          {"gross_margin", f.gross_margin},
          {"expenses_by_category", by_category},
          {"total_opex", f.total_opex},
          {"total_purchase_expenses", f.total_purchase_expenses},
          {"operating_profit", f.operating_profit},
          {"net_profit", f.net_profit},
          {"profit_margin", f.profit_margin},
          {"outstanding_debts", f.outstanding_debts},
          {"outstanding_receivables", f.outstanding_receivables},
          {"open_instruments", first(f.open_instruments, LISTED_INSTRUMENTS)},
          {"expenses", first(f.expenses, LISTED_EXPENSES)},
          {"chart_labels", labels},
          {"chart_revenue", revenue},
          {"chart_cogs", cogs},
          {"chart_gross", gross},
          {"chart_expense", expense},
          {"chart_net", net}};
}

}  // namespace kov::services::portal::finance
