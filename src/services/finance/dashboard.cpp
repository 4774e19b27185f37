/*
 * Reads one store's sales, expenses, assets, instruments, missing stock and shifts and turns them
 * into the dashboard's numbers and JSON. resolve_period maps a request to inclusive days, whose
 * half-open windows are what the readers take. SalesBook does the heavy sales reading once, in its
 * constructor, and afterwards answers takings from an in-memory map of days; monthly_trend depends
 * on that, so the book must have been built over trend_window as well. The other readers run their
 * own queries on each call. Day bounds are written in three ways, plain dates, wall-clock times
 * and UTC instants, and each must match how the compared column is stored.
 */
#include "services/finance/dashboard.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>

#include "models/finance.h"
#include "models/money_totals.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/tz/tz.h"
#include "services/sales/totals.h"

namespace kov::services::finance::dashboard {
namespace {

using std::chrono::sys_days;
namespace stats = sales::stats;

// SUM over no rows yields NULL in SQL, so a window without rows comes out as 0 here.
double real(const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); }

// Rows of the store, and local rows that carry no store.
std::string store_scope(const std::string& column) {
  // The parentheses keep the OR from reaching into the AND conditions around it. The column name
  // is pasted into the SQL text, so pass only names fixed in the code. A query built with this
  // needs fd_store bound, which with_store does.
  return "(" + column + " IS NULL OR " + column + " = :fd_store)";
}
// The IS NULL half of the condition does not depend on this value, so local rows count with or
// without a store.
orm::Value store_value(const Scope& scope) {
  return scope.store_uuid ? orm::Value(*scope.store_uuid) : orm::Value();
}
// The parameters are taken by value, so the store is added to this function's own list and a
// caller's list stays as it was. No caller should pass fd_store itself.
orm::Params with_store(const Scope& scope, orm::Params params = {}) {
  params.emplace_back("fd_store", store_value(scope));
  return params;
}

Date first_of_month(Date d) { return Date{d.year(), d.month(), std::chrono::day{1}}; }

// Whether two half-open windows overlap or touch, so that one read covers both.
bool meet(const DayWindow& a, const DayWindow& b) {
  // Equality counts as meeting because the end is exclusive: [1 Mar, 1 Apr) and [1 Apr, 1 May)
  // share no day, yet leave no gap and can be read as [1 Mar, 1 May).
  return sys_days(a.first) <= sys_days(b.after) && sys_days(b.first) <= sys_days(a.after);
}

std::string text_or(const orm::Value& v, const std::string& fallback) {
  return v.is_null() ? fallback : v.as_text();
}

}  // namespace

// ---- Dates -------------------------------------------------------------------------------------------

std::string utc_bound(Date d, std::chrono::seconds shop_offset) {
  // Adding zero microseconds only widens the day count to the unit LocalTime holds. With a shop
  // offset of +3 hours, midnight of 10 March becomes 21:00 UTC on 9 March.
  const tz::LocalTime midnight{std::chrono::microseconds(0) + sys_days(d).time_since_epoch()};
  return orm::format_timestamp(tz::from_offset(midnight, shop_offset));
}

// ---- Reporting period ----------------------------------------------------------------------------------

Period resolve_period(const std::optional<std::string>& filter, const std::optional<std::string>& start_date,
                      const std::optional<std::string>& end_date, Date today) {
  using std::chrono::day;
  using std::chrono::month;
  // The defaults are filled in first, so an unknown filter, or "custom" with a date left out,
  // falls through the chain below and keeps the month to date.
  Period p;
  p.date_filter = filter.value_or("month");
  p.today = today;
  p.end_date = today;
  p.start_date = first_of_month(today);  // the month to date, unless a rule below says otherwise
  const std::string& f = p.date_filter;
  const unsigned month_number = static_cast<unsigned>(today.month());
  if (f == "day") {
    p.start_date = today;
  } else if (f == "week") {
    // ISO weekdays run from 1 for Monday to 7 for Sunday, so this is 0 to 6 days back: a Wednesday
    // gives 3 - 1 = 2, and a Sunday still belongs to the week begun six days earlier.
    const int from_monday = static_cast<int>(std::chrono::weekday(sys_days(today)).iso_encoding()) - 1;
    p.start_date = add_days(today, -from_monday);
  } else if (f == "quarter") {
    // Integer division groups the months in threes. May gives (5 - 1) / 3 + 1 = 2, and quarter 2
    // starts in month (2 - 1) * 3 + 1 = 4, April.
    p.quarter = static_cast<int>((month_number - 1) / 3 + 1);
    p.start_date = Date{today.year(), month{static_cast<unsigned>((p.quarter - 1) * 3 + 1)}, day{1}};
  } else if (f == "year") {
    p.start_date = Date{today.year(), month{1}, day{1}};
  } else if (f == "custom") {
    // Both days make the range; one left out quietly means the month to date, but a day that is
    // there and names no day is a mistake the caller hears of, with or without the other. An end
    // before the start is a range like any other: it holds no day, and so does the window before it.
    const bool has_start = start_date && !start_date->empty(), has_end = end_date && !end_date->empty();
    // An empty string counts as left out, so it never sets invalid_date; only text that is present
    // and fails to parse does.
    const auto from = has_start ? parse_day(*start_date) : std::nullopt;
    const auto to = has_end ? parse_day(*end_date) : std::nullopt;
    // This test comes first, so one unreadable day leaves the default dates in place even when the
    // other day is good.
    if ((has_start && !from) || (has_end && !to)) {
      p.invalid_date = true;
    } else if (from && to) {
      p.start_date = *from;
      p.end_date = *to;
    }
  }
  // Both ends are included, hence the + 1. For 10 to 12 March the length is 3 and the previous
  // period is 7 to 9 March. On 15 March 2025 the month to date has 15 days and is compared with 14
  // to 28 February, not with the whole of February. An end one day before the start gives length
  // 0, and the previous window then starts and ends on the same midnight.
  const int length = days_between(p.start_date, p.end_date) + 1;
  p.previous_end = add_days(p.start_date, -1);
  p.previous_start = add_days(p.start_date, -length);
  return p;
}

// ---- Numbers -------------------------------------------------------------------------------------------

double round_half_even(double value, int places) {
  // Infinities and NaN have no decimals to round and pass through unchanged.
  if (!std::isfinite(value)) return value;
  // The C library writes the exact binary value's nearest decimal, ties to even: Python's round().
  char text[512];
  // 0.125 to two places is an exact tie and gives 0.12; 2.675 gives 2.67, because its double lies
  // just below the tie. The largest double has 309 digits before the point, so the buffer leaves
  // room for about 200 decimals. Printing and reading back use the same locale, so they agree on
  // the decimal point.
  std::snprintf(text, sizeof text, "%.*f", places, value);
  return std::strtod(text, nullptr);
}

Json percentage_change(double current, double previous) {
  // Without a previous value there is nothing to divide by: any positive current value reads as
  // 100, while zero or a negative one reads as 0. Otherwise, 120 after 80 gives 50.0.
  if (previous == 0) return current > 0 ? Json(100) : Json(0);
  return round_half_even((current - previous) / previous * 100, 1);
}

// ---- Figures -------------------------------------------------------------------------------------------

using sales::totals::LINE_COST;

// Reduces the windows to disjoint spans before reading. The readers add into days_, so a day lying
// in two spans would be counted twice.
SalesBook::SalesBook(orm::Session& session, const Scope& scope, const std::vector<DayWindow>& windows,
                     Source source) {
  std::vector<DayWindow> sorted;
  // A window without days, such as a custom period that ends before it starts, is dropped here so
  // that it cannot take part in the merging.
  for (const DayWindow& w : windows)
    if (sys_days(w.first) < sys_days(w.after)) sorted.push_back(w);
  // With the windows in order of their first day, each one needs comparing only with the last span
  // built.
  std::sort(sorted.begin(), sorted.end(),
            [](const DayWindow& a, const DayWindow& b) { return sys_days(a.first) < sys_days(b.first); });
  std::vector<DayWindow> spans;
  for (const DayWindow& w : sorted) {
    // The later end is kept because a window may lie wholly inside the span before it: [10 Mar, 12
    // Mar) must not shorten [1 Mar, 1 Apr).
    if (!spans.empty() && meet(spans.back(), w))
      spans.back().after = Date{std::max(sys_days(spans.back().after), sys_days(w.after))};
    else
      spans.push_back(w);
  }
  // Pending changes of the session must reach the database first, since read_every_line prepares
  // its statements on the raw connection and sees only what has been written.
  session.flush();
  if (source == Source::day_totals)
    read_day_totals(session, scope, spans);
  else
    read_every_line(session, scope, spans);
}

// Fills days_ in two steps per span: the stored totals, then the cost of lines whose unit cost was
// not captured. INDEXED BY makes SQLite refuse the second query if that index cannot be used, and
// CROSS JOIN fixes the join order so that sale_item stays the outer loop.
void SalesBook::read_day_totals(orm::Session& session, const Scope& scope,
                                const std::vector<DayWindow>& spans) {
  for (const DayWindow& w : spans) {
    // The totals are keyed by a bare day, so their bounds are plain dates; the second query
    // compares sale times and therefore binds wall_bound values under other names.
    const orm::Params window =
        with_store(scope, {{"fd_from", orm::format_date(w.first)}, {"fd_to", orm::format_date(w.after)}});
    for (const auto& row : session.execute(
             "SELECT day, SUM(sales), SUM(amount_paid), SUM(revenue), SUM(cogs) FROM sale_day_total WHERE "
             "(store_set = 0 OR store_uuid = :fd_store) AND day >= :fd_from AND day < :fd_to GROUP BY day",
             window)) {
      // A day that cannot be parsed is skipped, as in read_every_line, so both sources leave out
      // the same kind of row.
      const auto day = parse_day(row[0].as_text());
      if (!day) continue;
      // GROUP BY folds the rows of the store and those without one into a single row per day, and
      // the entry starts from zeros when the day is new.
      Takings& t = days_[*day];
      t.sales += row[1].as_integer();
      t.cash_received += real(row[2]);
      t.revenue += real(row[3]);
      t.cogs += real(row[4]);
    }
    // Lines without a captured cost take their product's cost of today, which the totals cannot
    // follow: they are few (written before the cost was captured) and read through their own index,
    // ahead of their sales (led by the sales, the window's every sale would look for such lines).
    for (const auto& row : session.execute(
             "SELECT " + models::money_totals::day_of("s.sale_date") + ", SUM(" + LINE_COST +
                 ") FROM sale_item si INDEXED BY " + models::money_totals::UNCOSTED_INDEX +
                 " CROSS JOIN sale s ON s.uuid = si.sale_uuid LEFT JOIN product p ON p.uuid = "
                 "si.product_uuid "
                 "WHERE si.unit_cost_price IS NULL AND si.deleted IS NOT 1 AND s.deleted IS NOT 1 AND " +
                 store_scope("s.store_uuid") +
                 " AND s.sale_date >= :fd_from_at AND s.sale_date < :fd_to_at GROUP BY 1",
             with_store(scope, {{"fd_from_at", wall_bound(w.first)}, {"fd_to_at", wall_bound(w.after)}}))) {
      const auto day = parse_day(row[0].as_text());
      // Only the cost grows here; revenue, cash and the number of sales come from the totals
      // above.
      if (day) days_[*day].cogs += real(row[1]);
    }
  }
}

// Works in two passes: the first puts each sale on its day and remembers it by key, the second
// adds each line to the day its sale was found under.
void SalesBook::read_every_line(orm::Session& session, const Scope& scope,
                                const std::vector<DayWindow>& spans) {
  // Each sale of the spans, by key, to the day it counts in.
  std::unordered_map<std::string, Takings*> day_of_sale;
  for (const DayWindow& w : spans) {
    // The first ten characters of the stored time are its day, so the sale counts on the shop's
    // calendar day without any conversion.
    orm::Statement sales(
        session.connection().raw(),
        "SELECT uuid, substr(sale_date, 1, 10), amount_paid FROM sale INDEXED BY ix_sale_sale_date "
        "WHERE deleted IS NOT 1 AND " +
            store_scope("store_uuid") + " AND sale_date >= :fd_from AND sale_date < :fd_to");
    sales.bind(with_store(scope, {{"fd_from", wall_bound(w.first)}, {"fd_to", wall_bound(w.after)}}));
    while (sales.step()) {
      const auto day = parse_day(sales.column(1).as_text());
      if (!day) continue;
      // Inserting into a std::map never moves its entries, so the pointers kept in day_of_sale
      // stay valid while further days are added. A container that relocates its elements would
      // break the second pass.
      Takings& t = days_[*day];
      t.sales += 1;
      // Cash belongs to the sale, so it is added here once; adding it in the line pass would
      // repeat it for every line.
      t.cash_received += real(sales.column(2));
      day_of_sale.emplace(sales.column(0).as_text(), &t);
    }
  }
  // With no sales in the spans no line could match, and the pass over all lines is spared.
  if (day_of_sale.empty()) return;
  // The spans usually hold most of the lines (a year and the year before, or twelve months), so every
  // line is read in one pass for all spans, from the read index that carries their figures (the table
  // where a database lacks it), each finding its sale's day here rather than in the sale table's pages.
  orm::Statement lines(session.connection().raw(),
                       std::string("SELECT si.sale_uuid, si.line_total, ") + LINE_COST +
                           " FROM sale_item si LEFT JOIN product p ON p.uuid = si.product_uuid "
                           "WHERE si.deleted IS NOT 1");
  while (lines.step()) {
    // The sale conditions act on the lines through this lookup: a line whose sale is deleted,
    // belongs to another store or lies outside the spans finds no entry and is skipped.
    const auto found = day_of_sale.find(lines.column(0).as_text());
    if (found == day_of_sale.end()) continue;
    found->second->revenue += real(lines.column(1));
    found->second->cogs += real(lines.column(2));
  }
}

Takings SalesBook::takings(const DayWindow& w) const {
  Takings sum;
  // Days without sales may have no entry, so the walk starts at the first stored day not before
  // the window and stops ahead of its exclusive end. A window without days stops at once and gives
  // zeros.
  for (auto it = days_.lower_bound(w.first); it != days_.end() && sys_days(it->first) < sys_days(w.after);
       ++it) {
    sum.revenue += it->second.revenue;
    sum.cogs += it->second.cogs;
    sum.cash_received += it->second.cash_received;
    sum.sales += it->second.sales;
  }
  return sum;
}

// The uuid settles the order of sales with the same time, so repeated calls list them alike and
// the limit cuts at the same place.
Json recent_sales(orm::Session& session, const Scope& scope, const DayWindow& w, int limit) {
  Json out = Json::array();
  for (const auto& row : session.execute(
           "SELECT s.uuid, c.name, s.customer_uuid, s.total, s.sale_date FROM sale AS s INDEXED BY "
           "ix_sale_sale_date LEFT JOIN customer c ON c.uuid = s.customer_uuid WHERE s.deleted IS NOT 1 "
           "AND " +
               store_scope("s.store_uuid") +
               " AND s.sale_date >= :fd_from AND s.sale_date < :fd_to ORDER BY s.sale_date DESC, s.uuid DESC "
               "LIMIT :fd_limit",
           with_store(
               scope,
               {{"fd_from", wall_bound(w.first)}, {"fd_to", wall_bound(w.after)}, {"fd_limit", limit}}))) {
    // The sale's own customer key decides this, not the joined name. A key whose customer is not
    // found, or has no name, shows an empty name instead of the walk-in label.
    const bool walk_in = row[2].is_null() || row[2].as_text().empty();
    // A date that cannot be parsed leaves the text empty, but the sale is still listed.
    const auto date = row[4].is_null() ? std::nullopt : orm::parse_timestamp(row[4].as_text());
    out.push_back({{"id", row[0].as_text()},
                   {"customer", walk_in ? std::string(WALK_IN_CUSTOMER) : text_or(row[1], "")},
                   {"total", real(row[3])},
                   {"date", date ? tz::format_iso(*date) : ""}});
  }
  return out;
}

// Expenses are compared by calendar date, so the bounds are plain dates with no clock offset.
double expenses_between(orm::Session& session, const Scope& scope, const DayWindow& w) {
  const auto rows = session.execute(
      "SELECT SUM(amount) FROM expense WHERE deleted IS NOT 1 AND " + store_scope("store_uuid") +
          " AND date >= :fd_from AND date < :fd_to",
      with_store(scope, {{"fd_from", orm::format_date(w.first)}, {"fd_to", orm::format_date(w.after)}}));
  // An aggregate without GROUP BY returns exactly one row even when nothing matches, so the first
  // row is there and holds NULL in that case.
  return real(rows.at(0)[0]);
}

// Takes no window: this is the present value of the live assets, whatever period is shown.
double total_assets(orm::Session& session, const Scope& scope) {
  const auto rows = session.execute(
      "SELECT SUM(current_value) FROM asset WHERE deleted IS NOT 1 AND " + store_scope("store_uuid"),
      with_store(scope));
  return real(rows.at(0)[0]);
}

// The type is matched exactly as given. The sum is of what is still open on each instrument, and
// any status other than 'Outstanding' leaves the instrument out.
double outstanding(orm::Session& session, const Scope& scope, const std::string& type) {
  const auto rows = session.execute(
      "SELECT SUM(outstanding_balance) FROM financial_instrument WHERE deleted IS "
      "NOT 1 AND type = :fd_type AND status = 'Outstanding' AND " +
          store_scope("store_uuid"),
      with_store(scope, {{"fd_type", type}}));
  return real(rows.at(0)[0]);
}

// Recording times are stored in UTC, so both midnights are shifted by the shop's offset;
// wall_bound values here would move records near midnight to the wrong day.
stats::MissingImpact missing_between(orm::Session& session, const Scope& scope, const DayWindow& w) {
  const auto records = session.query<models::MissingStock>()
                           .where("deleted IS NOT 1 AND " + store_scope("store_uuid") +
                                      " AND created_at >= :fd_from AND created_at < :fd_to",
                                  with_store(scope, {{"fd_from", utc_bound(w.first, scope.shop_offset)},
                                                     {"fd_to", utc_bound(w.after, scope.shop_offset)}}))
                           .all();
  return stats::calculate_missing_inventory_impact(records);
}

// Counting in whole months carries over the year and never meets a day that a month lacks. Any day
// in March 2025 gives [1 Apr 2024, 1 Apr 2025).
DayWindow trend_window(Date today) {
  const auto first = std::chrono::year_month{today.year(), today.month()} - std::chrono::months(11);
  const auto next = std::chrono::year_month{today.year(), today.month()} + std::chrono::months(1);
  return {Date{first / std::chrono::day{1}}, Date{next / std::chrono::day{1}}};
}

// Sales come from the book and expenses from one query grouped by month. Months the book was not
// built over would silently show zero sales.
Json monthly_trend(orm::Session& session, const Scope& scope, const SalesBook& book, Date today) {
  const DayWindow window = trend_window(today);
  std::map<std::string, double> expenses;
  for (const auto& row :
       session.execute("SELECT substr(date, 1, 7), SUM(amount) FROM expense WHERE deleted IS NOT "
                       "1 AND " +
                           store_scope("store_uuid") + " AND date >= :fd_from AND date < :fd_to GROUP BY 1",
                       with_store(scope, {{"fd_from", orm::format_date(window.first)},
                                          {"fd_to", orm::format_date(window.after)}})))
    expenses[text_or(row[0], "")] = real(row[1]);

  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  Json labels = Json::array(), revenue = Json::array(), cogs = Json::array(), gross = Json::array(),
       spent = Json::array(), profit = Json::array();
  auto month = std::chrono::year_month{window.first.year(), window.first.month()};
  // The loop follows the calendar, not the rows found, so a month without data still gets its
  // zeros and all six arrays keep twelve entries that match by position.
  for (int i = 0; i < 12; ++i, month += std::chrono::months(1)) {
    char key[16];
    // The zero padding matters: the key must equal the first seven characters of a stored date,
    // "2025-03" and not "2025-3", or the month's expenses would not be found.
    std::snprintf(key, sizeof key, "%04d-%02u", static_cast<int>(month.year()),
                  static_cast<unsigned>(month.month()));
    const Date first{month / std::chrono::day{1}};
    const Takings m = book.takings({first, Date{(month + std::chrono::months(1)) / std::chrono::day{1}}});
    const auto e = expenses.find(key);
    const double month_expenses = e == expenses.end() ? 0.0 : e->second;
    labels.push_back(std::string(MONTHS[static_cast<unsigned>(month.month()) - 1]) + " " +
                     std::to_string(static_cast<int>(month.year())));
    revenue.push_back(m.revenue);
    cogs.push_back(m.cogs);
    gross.push_back(m.gross_profit());
    spent.push_back(month_expenses);
    profit.push_back(m.gross_profit() - month_expenses);
  }
  return {{"labels", std::move(labels)},      {"revenue", std::move(revenue)}, {"cogs", std::move(cogs)},
          {"gross_profit", std::move(gross)}, {"expenses", std::move(spent)},  {"profit", std::move(profit)}};
}

// Grouping is by the resulting name, so categories sharing a name are added together, and expenses
// without a category join any category that is itself called "Uncategorized". Equal sums are
// ordered by name.
Json expense_breakdown(orm::Session& session, const Scope& scope, const DayWindow& w) {
  Json out = Json::array();
  for (const auto& row : session.execute(
           "SELECT COALESCE(c.name, :fd_none) AS name, SUM(e.amount) AS total_amount FROM expense e "
           "LEFT JOIN expense_category c ON c.uuid = e.category_uuid WHERE e.deleted IS NOT 1 AND " +
               store_scope("e.store_uuid") +
               " AND e.date >= :fd_from AND e.date < :fd_to GROUP BY 1 ORDER BY 2 DESC, 1",
           with_store(scope, {{"fd_none", UNCATEGORIZED},
                              {"fd_from", orm::format_date(w.first)},
                              {"fd_to", orm::format_date(w.after)}})))
    out.push_back({{"name", text_or(row[0], "")}, {"value", real(row[1])}});
  return out;
}

// The name is the customer's, else the one written on the instrument, else the walk-in label.
// Grouping follows that name, so all instruments with neither count as one debtor and can take one
// of the five places.
Json top_debtors(orm::Session& session, const Scope& scope) {
  Json out = Json::array();
  for (const auto& row : session.execute(
           "SELECT COALESCE(c.name, f.lender_or_debtor_name, :fd_walk_in) AS name, "
           "SUM(f.outstanding_balance) "
           "AS total_owed FROM financial_instrument f LEFT JOIN customer c ON c.uuid = f.customer_uuid "
           "WHERE f.deleted IS NOT 1 AND f.type = 'Receivable' AND f.status = 'Outstanding' AND " +
               store_scope("f.store_uuid") + " GROUP BY 1 ORDER BY 2 DESC, 1 LIMIT 5",
           with_store(scope, {{"fd_walk_in", WALK_IN_CUSTOMER}})))
    out.push_back({{"name", text_or(row[0], "")}, {"amount", real(row[1])}});
  return out;
}

Json assets_breakdown(orm::Session& session, const Scope& scope) {
  // Keyed by class number, so the output runs from high to low whatever order the database returns
  // the groups in.
  std::map<int, Json> classes;
  // The thresholds are tested from the top: 100000 falls in class 0, 99999 and 10000 in class 1,
  // 9999 in class 2. An asset without a value passes neither test, so it is counted in class 2 and
  // adds nothing to its sum.
  for (const auto& row : session.execute(
           "SELECT CASE WHEN current_value >= 100000 THEN 0 WHEN current_value >= 10000 THEN 1 ELSE 2 END, "
           "COUNT(uuid), SUM(current_value) FROM asset WHERE deleted IS NOT 1 AND " +
               store_scope("store_uuid") + " GROUP BY 1",
           with_store(scope))) {
    static constexpr const char* NAMES[] = {"High Value", "Medium Value", "Low Value"};
    // The CASE yields only 0, 1 or 2, which keeps this index inside NAMES; a new class must be
    // added in both places.
    const auto k = static_cast<int>(row[0].as_integer());
    classes[k] = {{"type", NAMES[k]}, {"count", row[1].as_integer()}, {"value", real(row[2])}};
  }
  Json out = Json::array();
  for (auto& [k, entry] : classes) out.push_back(std::move(entry));
  return out;
}

// Applies no store or deletion filter of its own; the caller chooses the shifts, and their order
// is kept.
Json shift_rows(orm::Session& session, const std::vector<std::shared_ptr<models::POSShift>>& shifts) {
  std::map<std::string, std::string> names;
  Json out = Json::array();
  // A missing time becomes JSON null, as missing amounts do below, so the reader can tell "not
  // set" from a zero.
  const auto stamp = [](const std::optional<orm::Timestamp>& t) {
    return t ? Json(tz::format_iso(*t)) : Json(nullptr);
  };
  const auto number = [](const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); };
  for (const auto& s : shifts) {
    // Each cashier is looked up once per call and remembered, including one who is not found and
    // shows as "Unknown".
    auto name = names.find(s->user_uuid);
    if (name == names.end()) {
      const auto user = session.get<models::User>(orm::Value(s->user_uuid));
      name = names.emplace(s->user_uuid, user ? user->shown_name() : "Unknown").first;
    }
    out.push_back({{"uuid", s->uuid},
                   {"user_uuid", s->user_uuid},
                   {"cashier", name->second},
                   {"start_time", stamp(s->start_time)},
                   {"end_time", stamp(s->end_time)},
                   {"starting_cash", s->starting_cash},
                   {"expected_cash", number(s->expected_cash)},
                   {"actual_cash", number(s->actual_cash)},
                   {"difference", number(s->difference)},
                   {"status", s->status},
                   {"notes", s->notes ? Json(*s->notes) : Json(nullptr)}});
  }
  return out;
}

// The rowid orders shifts that start at the same instant, so the five chosen do not vary between
// calls.
Json recent_shifts(orm::Session& session, const Scope& scope) {
  return shift_rows(session,
                    session.query<models::POSShift>()
                        .where("deleted IS NOT 1 AND " + store_scope("store_uuid"), with_store(scope))
                        .order_by("start_time DESC, rowid DESC")
                        .limit(5)
                        .all());
}

// ---- Alerts --------------------------------------------------------------------------------------------

Json generate_financial_alerts(double revenue, double expenses, double receivables, double debts,
                               double assets, const LinkBuilder& link) {
  // The rules are independent, so several can fire together: revenue 1000 with expenses 1200
  // raises both the first and the last. All comparisons are strict, so expenses equal to revenue
  // do not raise the first.
  Json alerts = Json::array();
  const auto add = [&](const char* type, const char* icon, const char* message, const std::string& url) {
    alerts.push_back({{"type", type}, {"icon", icon}, {"message", message}, {"action_url", url}});
  };
  if (expenses > revenue)
    add("danger", "fas fa-exclamation-triangle", "Expenses exceed revenue this period",
        link("finance.manage_expenses", Json::object()));
  // With no revenue the limit is 0, and any open receivable raises this; the debt rule behaves the
  // same way without assets.
  if (receivables > revenue * 0.5)
    add("warning", "fas fa-clock", "High outstanding receivables - consider following up",
        link("finance.manage_financial_instruments", {{"type", "Receivable"}}));
  if (debts > assets * 0.7)
    add("warning", "fas fa-chart-line", "High debt-to-asset ratio detected",
        link("finance.manage_financial_instruments", {{"type", "Debt"}}));
  // The first condition guards the division. Revenue 1000 with expenses 920 leaves a margin of
  // 0.08 and raises the notice.
  if (revenue > 0 && (revenue - expenses) / revenue < 0.1)
    add("info", "fas fa-info-circle", "Low profit margin - consider cost optimization",
        link("finance.profit_loss_report", Json::object()));
  return alerts;
}

// Writes out the store condition with its own parameter names instead of using store_scope, so a
// change to that rule has to be made here too. Expenses of the same day are ordered by creation
// time, then by rowid.
Json recent_expenses(orm::Session& session, const Scope& scope, const DayWindow& w, int limit) {
  Json out = Json::array();
  for (const auto& e : session.query<models::Expense>()
                           .where("deleted IS NOT 1 AND (store_uuid IS NULL OR store_uuid = :store) AND date "
                                  ">= :from AND date < :to",
                                  {{"store", scope.store_uuid ? orm::Value(*scope.store_uuid) : orm::Value()},
                                   {"from", orm::format_date(w.first)},
                                   {"to", orm::format_date(w.after)}})
                           .order_by("date DESC, created_at DESC, rowid DESC")
                           .limit(limit)
                           .all()) {
    // The label stays when the expense has no category or its category is not found. A category
    // that exists without a name shows as empty text here, whereas expense_breakdown puts it under
    // the label.
    std::string category = UNCATEGORIZED;
    if (e->category_uuid) {
      if (const auto c = session.get<models::ExpenseCategory>(orm::Value(*e->category_uuid)))
        category = c->name.value_or("");
    }
    out.push_back({{"id", e->uuid},
                   {"description", e->description.value_or("")},
                   {"amount", e->amount.value_or(0.0)},
                   {"date", e->date ? orm::format_date(*e->date) : ""},
                   {"category", category}});
  }
  return out;
}

}  // namespace kov::services::finance::dashboard
