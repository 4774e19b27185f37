#include "services/sales/totals.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "models/money_totals.h"
#include "services/day_window.h"

namespace kov::services::sales::totals {

const char* const LINE_COST =
    "si.quantity * COALESCE(si.unit_cost_price, p.cost_price * CASE "
    "WHEN si.quantity != 0 AND COALESCE(si.base_unit_quantity, 0) != 0 THEN si.base_unit_quantity / "
    "si.quantity "
    "ELSE COALESCE((SELECT b.quantity_per_unit FROM bulk_price b WHERE b.product_uuid = si.product_uuid "
    "AND b.unit_name = si.unit_name AND b.quantity_per_unit IS NOT NULL AND b.quantity_per_unit != 0 "
    "ORDER BY b.rowid LIMIT 1), 1) END, 0)";

namespace {

double real(const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); }

// The filter over a totals table's rows (alias t): the store, the user, and the days [from, to) when both
// are given.
std::string rows_where(const Filter& f, const std::optional<std::string>& from,
                       const std::optional<std::string>& to, orm::Params& params) {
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
  if (!f.first || !f.after) return rows_where(f, std::nullopt, std::nullopt, params);
  return rows_where(f, orm::format_date(*f.first), orm::format_date(*f.after), params);
}

// The cost of the window's live lines without a captured cost, grouped by `group` (an expression over
// si and s). The lines lead through their own index: led by the sales, every sale of the window would
// look for such lines.
orm::Rows uncosted(orm::Session& session, const Filter& f, const std::string& group) {
  orm::Params params = {{"st_store", f.store}};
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

// Whether any live sale is filed under a day of [from, to), of any store or user.
bool any_sale_in(orm::Session& session, Date from, Date to) {
  return !session
              .execute(std::string("SELECT 1 FROM ") + models::money_totals::DAY_TABLE +
                           " WHERE day >= :from AND day < :to LIMIT 1",
                       {{"from", orm::format_date(from)}, {"to", orm::format_date(to)}})
              .empty();
}

// The product rows a filter's window reads: its whole years from the year rows, its whole months from
// the month rows and only the days of its partial months from the day rows; without a window, every
// year row. An edge of the window is first moved over days that hold no sale at all, to the start (or
// end) of its month and then of its year: the wider window holds the same sales, and more of it is read
// from coarser rows. So a window that ends today takes its last month and year whole, as no sale is
// filed under a later day.
struct ProductSpan {
  const char* table;
  std::optional<std::string> from, to;  // keys of the table, [from, to)
};
std::vector<ProductSpan> product_spans(orm::Session& session, const Filter& f) {
  using namespace std::chrono;
  const char* day_rows = models::money_totals::PRODUCT_TABLE;
  const char* month_rows = models::money_totals::PRODUCT_MONTH_TABLE;
  const char* year_rows = models::money_totals::PRODUCT_YEAR_TABLE;
  if (!(f.first && f.after)) return {{year_rows, std::nullopt, std::nullopt}};
  const auto month_start = [](Date d) { return Date{d.year(), d.month(), day{1}}; };
  const auto year_start = [](Date d) { return Date{d.year(), January, day{1}}; };
  const auto next_month = [](Date d) { return Date{(year_month{d.year(), d.month()} + months(1)) / day{1}}; };
  const auto next_year = [](Date d) { return Date{d.year() + years(1), January, day{1}}; };
  const auto day_key = [](Date d) { return orm::format_date(d); };
  const auto month_key = [](Date d) { return orm::format_date(d).substr(0, 7); };
  const auto year_key = [](Date d) { return orm::format_date(d).substr(0, 4); };
  const auto before = [](Date a, Date b) { return sys_days(a) < sys_days(b); };
  const auto earlier = [&](Date a, Date b) { return before(a, b) ? a : b; };
  Date from = *f.first, to = *f.after;
  if (!before(from, to)) return {{day_rows, day_key(from), day_key(to)}};
  if (from != month_start(from) && !any_sale_in(session, month_start(from), from)) from = month_start(from);
  if (from == month_start(from) && from != year_start(from) && !any_sale_in(session, year_start(from), from))
    from = year_start(from);
  if (to != month_start(to) && !any_sale_in(session, to, next_month(to))) to = next_month(to);
  if (to == month_start(to) && to != year_start(to) && !any_sale_in(session, to, next_year(to)))
    to = next_year(to);

  std::vector<ProductSpan> spans;
  Date at = from;
  const auto take = [&](const char* table, Date until, auto key) {
    if (!before(at, until)) return;
    spans.push_back({table, key(at), key(until)});
    at = until;
  };
  take(day_rows, earlier(to, at == month_start(at) ? at : next_month(at)), day_key);
  take(month_rows, earlier(at == year_start(at) ? at : next_year(at), month_start(to)), month_key);
  take(year_rows, year_start(to), year_key);
  take(month_rows, month_start(to), month_key);
  take(day_rows, to, day_key);
  return spans;
}

// The filter over a product table's rows (alias t) within one span.
std::string span_where(const Filter& f, const ProductSpan& span, orm::Params& params) {
  return rows_where(f, span.from, span.to, params);
}

// Products' keys to their place in a list, found by the text a statement steps over, so that a
// year of product rows costs one key copy per product rather than one per row.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
};
using Places = std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>>;

// Steps over every product row of the filter's spans with `columns` (the product key first), calling
// `row` with the statement at each. A year reads tens of thousands of them: summed by the caller as
// they come, in the index's order, they need neither a sort by product nor a value per cell.
template <class Row>
void each_product_row(orm::Session& session, const Filter& filter, const std::string& columns, Row row) {
  for (const ProductSpan& span : product_spans(session, filter)) {
    orm::Params params;
    const std::string where = span_where(filter, span, params);
    orm::Statement statement(session.connection().raw(), "SELECT t.product_uuid, " + columns + " FROM " +
                                                             std::string(span.table) + " t WHERE " + where);
    statement.bind(params);
    while (statement.step()) row(statement);
  }
}

constexpr const char* DAY_SUMS =
    "SUM(t.sales), SUM(t.total), SUM(t.amount_paid), SUM(t.balance), SUM(t.revenue), SUM(t.cogs), "
    "SUM(t.discounts), SUM(t.items)";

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
  for (const auto& row : uncosted(session, filter, models::money_totals::day_of("s.sale_date")))
    out[row[0].is_null() ? "" : row[0].as_text()].cogs += real(row[1]);
  return out;
}

std::vector<ProductFigures> by_product(orm::Session& session, const Filter& filter, std::size_t limit) {
  std::vector<ProductFigures> sold;
  if (filter.none) return sold;
  session.flush();
  Places at;
  each_product_row(session, filter, "t.live_lines, t.units, t.all_units, t.revenue, t.cogs",
                   [&](const orm::Statement& row) {
                     const std::string_view key = row.column_text(0);
                     auto found = at.find(key);
                     if (found == at.end()) {
                       found = at.emplace(std::string(key), sold.size()).first;
                       sold.emplace_back();
                       sold.back().product_uuid = found->first;
                     }
                     ProductFigures& f = sold[found->second];
                     f.live_lines += static_cast<std::int64_t>(row.column_real(1));
                     f.units += row.column_real(2);
                     f.all_units += row.column_real(3);
                     f.revenue += row.column_real(4);
                     f.cogs += row.column_real(5);
                   });
  for (const auto& row : uncosted(session, filter, "si.product_uuid")) {
    if (row[0].is_null()) continue;
    if (const auto found = at.find(row[0].as_text()); found != at.end())
      sold[found->second].cogs += real(row[1]);
  }
  sold.erase(
      std::remove_if(sold.begin(), sold.end(), [](const ProductFigures& f) { return f.live_lines <= 0; }),
      sold.end());
  std::sort(sold.begin(), sold.end(), [](const ProductFigures& a, const ProductFigures& b) {
    return a.revenue != b.revenue ? a.revenue > b.revenue : a.product_uuid < b.product_uuid;
  });
  std::vector<ProductFigures> out;
  orm::Statement product(session.connection().raw(), "SELECT name, sku FROM product WHERE uuid = ?");
  for (auto& f : sold) {
    if (limit != 0 && out.size() == limit) break;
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
  Places at;
  each_product_row(session, filter, "t.all_units", [&](const orm::Statement& row) {
    const std::string_view key = row.column_text(0);
    auto found = at.find(key);
    if (found == at.end()) {
      found = at.emplace(std::string(key), out.size()).first;
      out.emplace_back(found->first, 0.0);
    }
    out[found->second].second += row.column_real(1);
  });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  const auto most = static_cast<std::size_t>(std::max(limit, 0));
  if (out.size() > most) out.resize(most);
  return out;
}

}  // namespace kov::services::sales::totals
