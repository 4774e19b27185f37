/*
 * Answers sales figures for a store, a user and a span of days from totals tables rather than by
 * summing the sales themselves. The day totals feed the overall and per-day sums; product figures
 * read month rows for whole months and day rows for the ragged ends. Lines without a captured cost
 * are priced from their product at query time and added to the cogs read from the totals, except
 * in the unit ranking, which reports no cost. A filter marked `none` gives an empty result at
 * once; otherwise the session is flushed before the first query.
 */
#include "services/sales_totals.h"

#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "models/money_totals.h"
#include "services/day_window.h"

namespace kov::services::sales_totals {

// The captured unit cost wins; without it the product's cost price is scaled to the unit sold. A
// line of 2 boxes with a base quantity of 24 holds 24 / 2 = 12 per box, so at a cost price of 5 it
// costs 2 * 5 * 12 = 120. Without a usable base quantity the first bulk price of that unit name
// gives the factor, else 1. A product without a cost price makes the line cost 0.
const char* const LINE_COST =
    "si.quantity * COALESCE(si.unit_cost_price, p.cost_price * CASE "
    "WHEN si.quantity != 0 AND COALESCE(si.base_unit_quantity, 0) != 0 THEN si.base_unit_quantity / "
    "si.quantity "
    "ELSE COALESCE((SELECT b.quantity_per_unit FROM bulk_price b WHERE b.product_uuid = si.product_uuid "
    "AND b.unit_name = si.unit_name AND b.quantity_per_unit IS NOT NULL AND b.quantity_per_unit != 0 "
    "ORDER BY b.rowid LIMIT 1), 1) END, 0)";

namespace {

// SUM gives NULL when it has no values to add, which counts as zero here.
double real(const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); }

// The filter over a totals table's rows (alias t): the store, the user, and the days [from, to) when both
// are given.
std::string rows_where(const Filter& f, const std::optional<std::string>& from, const std::optional<std::string>& to,
                       orm::Params& params) {
  // Rows with store_set = 0 match whatever store is asked for. The parentheses keep the OR apart
  // from the conditions appended below.
  std::string sql = "(t.store_set = 0 OR t.store_uuid = :st_store)";
  params.emplace_back("st_store", f.store);
  if (f.user) {
    sql += " AND t.user_uuid = :st_user";
    params.emplace_back("st_user", *f.user);
  }
  if (from && to) {
    sql += " AND t.day >= :st_from AND t.day < :st_to";
    params.emplace_back("st_from", *from);
    params.emplace_back("st_to", *to);
  }
  return sql;
}

// The filter over the day totals' rows of the whole window.
std::string totals_where(const Filter& f, orm::Params& params) {
  // A window needs both ends: with only one given, no day limit applies. uncosted and
  // product_spans follow the same rule, so totals and added costs cover the same days.
  if (!f.first || !f.after) return rows_where(f, std::nullopt, std::nullopt, params);
  return rows_where(f, orm::format_date(*f.first), orm::format_date(*f.after), params);
}

// The cost of the window's live lines without a captured cost, grouped by `group` (an expression over
// si and s). The lines lead through their own index: led by the sales, every sale of the window would
// look for such lines.
orm::Rows uncosted(orm::Session& session, const Filter& f, const std::string& group) {
  orm::Params params = {{"st_store", f.store}};
  // SQLite keeps the table order of a CROSS JOIN, so sale_item stays the outer loop, and INDEXED
  // BY makes the statement fail if the named index cannot serve it. The test for a NULL unit cost
  // also keeps out lines whose cost is already captured.
  std::string sql =
      "SELECT " + group + ", SUM(" + LINE_COST + ") FROM sale_item si INDEXED BY " +
      models::money_totals::UNCOSTED_INDEX +
      " CROSS JOIN sale s ON s.uuid = si.sale_uuid LEFT JOIN product p ON p.uuid = si.product_uuid "
      "WHERE si.unit_cost_price IS NULL AND si.deleted IS NOT 1 AND s.deleted IS NOT 1 AND "
      "(s.store_uuid IS NULL OR s.store_uuid = :st_store)";
  if (f.user) {
    sql += " AND s.user_uuid = :st_user";
    params.emplace_back("st_user", *f.user);
  }
  if (f.first && f.after) {
    sql += " AND s.sale_date >= :st_from AND s.sale_date < :st_to";
    params.emplace_back("st_from", day_window::day_bound(*f.first));
    params.emplace_back("st_to", day_window::day_bound(*f.after));
  }
  return session.execute(sql + " GROUP BY 1", params);
}

// The product rows a filter's window reads: its whole months from the month rows, the days of its
// partial months from the day rows; without a window, every month row.
struct ProductSpan {
  const char* table;
  std::optional<std::string> from, to;  // keys of the table, [from, to)
};
std::vector<ProductSpan> product_spans(const Filter& f) {
  using namespace std::chrono;
  const char* day_rows = models::money_totals::PRODUCT_TABLE;
  const char* month_rows = models::money_totals::PRODUCT_MONTH_TABLE;
  // Without a window the month rows alone cover everything; adding day rows would count the same
  // sales twice.
  if (!(f.first && f.after)) return {{month_rows, std::nullopt, std::nullopt}};
  const auto month_start = [](Date d) { return Date{d.year(), d.month(), day{1}}; };
  const auto month_key = [](Date d) { return orm::format_date(d).substr(0, 7); };
  const Date first = *f.first, after = *f.after;
  // The first month start on or after `first`. For 2024-01-15 up to 2024-04-10 this is 2024-02-01
  // and whole_to is 2024-04-01: months 2024-02 and 2024-03, then days from 01-15 up to 02-01 and
  // from 04-01 up to 04-10.
  const Date whole_from =
      first.day() == day{1} ? first : Date{(year_month{first.year(), first.month()} + months(1)) / day{1}};
  const Date whole_to = month_start(after);
  // No whole month fits, as from 2024-01-15 up to 2024-02-20, where both bounds are 2024-02-01.
  // The day rows then serve the window in one piece.
  if (!(sys_days(whole_from) < sys_days(whole_to)))
    return {{day_rows, orm::format_date(first), orm::format_date(after)}};
  std::vector<ProductSpan> spans = {{month_rows, month_key(whole_from), month_key(whole_to)}};
  if (sys_days(first) < sys_days(whole_from))
    spans.push_back({day_rows, orm::format_date(first), orm::format_date(whole_from)});
  if (sys_days(whole_to) < sys_days(after))
    spans.push_back({day_rows, orm::format_date(whole_to), orm::format_date(after)});
  return spans;
}

// The filter over a product table's rows (alias t) within one span.
std::string span_where(const Filter& f, const ProductSpan& span, orm::Params& params) {
  return rows_where(f, span.from, span.to, params);
}

// The column order is a contract with add, which reads these sums by position.
constexpr const char* DAY_SUMS =
    "SUM(t.sales), SUM(t.total), SUM(t.amount_paid), SUM(t.balance), SUM(t.revenue), SUM(t.cogs), "
    "SUM(t.discounts), SUM(t.items)";

// `at` is the column of the first sum: 0 in sum, 1 in by_day, where the day comes first.
void add(Figures& f, const orm::Row& row, std::size_t at) {
  f.sales += row[at].is_null() ? 0 : row[at].as_integer();
  f.total += real(row[at + 1]);
  f.amount_paid += real(row[at + 2]);
  f.balance += real(row[at + 3]);
  f.revenue += real(row[at + 4]);
  f.cogs += real(row[at + 5]);
  f.discounts += real(row[at + 6]);
  f.items += real(row[at + 7]);
}

}  // namespace

Figures sum(orm::Session& session, const Filter& filter) {
  Figures out;
  if (filter.none) return out;
  session.flush();
  orm::Params params;
  const std::string where = totals_where(filter, params);
  for (const auto& row :
       session.execute(std::string("SELECT ") + DAY_SUMS + " FROM sale_day_total t WHERE " + where, params))
    add(out, row, 0);
  // Grouping by the constant 1 folds the lines into a single row, or none when there are no such
  // lines.
  for (const auto& row : uncosted(session, filter, "1")) out.cogs += real(row[1]);
  return out;
}

std::map<std::string, Figures> by_day(orm::Session& session, const Filter& filter) {
  std::map<std::string, Figures> out;
  if (filter.none) return out;
  session.flush();
  orm::Params params;
  const std::string where = totals_where(filter, params);
  for (const auto& row : session.execute(std::string("SELECT t.day, ") + DAY_SUMS +
                                             " FROM sale_day_total t WHERE " + where + " GROUP BY t.day",
                                         params))
    add(out[row[0].as_text()], row, 1);
  // A day that has only uncosted lines and no totals row still gets an entry here.
  for (const auto& row : uncosted(session, filter, models::money_totals::day_of("s.sale_date")))
    out[row[0].is_null() ? "" : row[0].as_text()].cogs += real(row[1]);
  return out;
}

std::vector<ProductFigures> by_product(orm::Session& session, const Filter& filter, std::size_t limit) {
  std::vector<ProductFigures> sold;
  if (filter.none) return sold;
  session.flush();
  // Maps a product to its index in `sold`, so that figures from several spans add up in one entry.
  // An index stays valid when the vector reallocates; a pointer would not.
  std::unordered_map<std::string, std::size_t> at;
  for (const ProductSpan& span : product_spans(filter)) {
    orm::Params params;
    const std::string where = span_where(filter, span, params);
    for (const auto& row : session.execute(
             "SELECT t.product_uuid, SUM(t.live_lines), SUM(t.units), SUM(t.all_units), SUM(t.revenue), "
             "SUM(t.cogs) FROM " +
                 std::string(span.table) + " t WHERE " + where + " GROUP BY t.product_uuid",
             params)) {
      auto [it, added] = at.try_emplace(row[0].as_text(), sold.size());
      if (added) {
        sold.emplace_back();
        sold.back().product_uuid = row[0].as_text();
      }
      ProductFigures& f = sold[it->second];
      f.live_lines += row[1].as_integer();
      f.units += real(row[2]);
      f.all_units += real(row[3]);
      f.revenue += real(row[4]);
      f.cogs += real(row[5]);
    }
  }
  for (const auto& row : uncosted(session, filter, "si.product_uuid")) {
    if (row[0].is_null()) continue;
    // Only products already found in the totals take the extra cost; others are not added.
    if (const auto found = at.find(row[0].as_text()); found != at.end())
      sold[found->second].cogs += real(row[1]);
  }
  // Erasing and sorting move the entries, so the indexes in `at` are useless from here on and the
  // costs must be added before. Live lines are judged on the sum over the spans, not within one.
  sold.erase(
      std::remove_if(sold.begin(), sold.end(), [](const ProductFigures& f) { return f.live_lines <= 0; }),
      sold.end());
  std::sort(sold.begin(), sold.end(), [](const ProductFigures& a, const ProductFigures& b) {
    // Equal revenue falls back to the uuid, which keeps the order the same from call to call.
    return a.revenue != b.revenue ? a.revenue > b.revenue : a.product_uuid < b.product_uuid;
  });
  std::vector<ProductFigures> out;
  orm::Statement product(session.connection().raw(), "SELECT name, sku FROM product WHERE uuid = ?");
  for (auto& f : sold) {
    // A limit of 0 means no limit. It counts products kept, so one skipped below does not use up a
    // place.
    if (limit != 0 && out.size() == limit) break;
    // The statement is reused for each product, and SQLite refuses new bindings until a stepped
    // statement is reset.
    product.reset();
    product.bind(1, orm::Value(f.product_uuid));
    if (!product.step()) continue;  // a line whose product is gone counts in the totals only
    f.name = product.column(0).is_null() ? "" : product.column(0).as_text();
    f.sku = product.column(1).is_null() ? "" : product.column(1).as_text();
    out.push_back(std::move(f));
  }
  return out;
}

std::vector<std::pair<std::string, double>> most_units(orm::Session& session, const Filter& filter,
                                                       int limit) {
  std::vector<std::pair<std::string, double>> out;
  if (filter.none) return out;
  session.flush();
  std::unordered_map<std::string, std::size_t> at;
  for (const ProductSpan& span : product_spans(filter)) {
    orm::Params params;
    const std::string where = span_where(filter, span, params);
    for (const auto& row :
         session.execute("SELECT t.product_uuid, SUM(t.all_units) FROM " + std::string(span.table) +
                             " t WHERE " + where + " GROUP BY t.product_uuid",
                         params)) {
      auto [it, added] = at.try_emplace(row[0].as_text(), out.size());
      if (added) out.emplace_back(row[0].as_text(), 0.0);
      out[it->second].second += real(row[1]);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  // A negative limit becomes 0 before the cast, which would otherwise turn it into a huge size.
  // Unlike in by_product, 0 here returns nothing.
  const auto most = static_cast<std::size_t>(std::max(limit, 0));
  if (out.size() > most) out.resize(most);
  return out;
}

}  // namespace kov::services::sales_totals
