/*
 * Turns one list query into the sales page, its CSV export and its day and product series, and
 * gives the summaries, pick lists and edit catalogue beside them. A query takes one of two forms:
 * list_sql makes it SQL text with parameters for reading single sales, and series_filter makes it
 * fields for the day totals. Both must select the same sales, or the charts would disagree with
 * the list. Reads of single sales for the page and the export come after a flush, so they include
 * the session's pending changes. Deleted lines, products and receivables are left out by each
 * reader itself.
 */
#include "services/sales/sales_list.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <unordered_map>

#include "models/finance.h"
#include "models/rule_text.h"
#include "models/tenancy.h"
#include "platform/csv/csv.h"
#include "platform/tz/tz.h"
#include "services/sales/sale_records.h"
#include "services/sales/totals.h"

namespace kov::services::sales {
namespace {

using day_window::add_days;
using day_window::Date;
using day_window::parse_day;
using day_window::Window;
using day_window::window_over;
using Json = ListJson;
namespace rules = models::rules;
namespace stats = sales::stats;
namespace totals = sales::totals;

constexpr const char* WALK_IN_CUSTOMER = "Walk-in Customer";

// A null flag means live, the same rule as `deleted IS NOT 1` in the queries.
bool is_deleted(const models::SyncFields& r) { return r.deleted.value_or(false); }
double real_or_zero(const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); }
std::string text_or_empty(const orm::Value& v) { return v.is_null() ? "" : v.as_text(); }
// A percentage that is not capped: 50 of 200 gives 25, and 250 of 200 gives 125. A zero or
// negative whole gives 0, which avoids dividing by zero.
Json rate(double part, double whole) { return whole > 0 ? Json(part / whole * 100) : Json(0); }

// The visible sales as a filter over the sales' day totals.
totals::Filter visible_totals(const Visible& visible) {
  // The day totals take the scope as fields and do not see `visible.sql`, so a change to one form
  // of the scope needs the same change in the other.
  totals::Filter f;
  f.none = visible.none;
  f.store = visible.store;
  f.user = visible.user;
  return f;
}

// The condition and window of the list as SQL over `sale` with its parameters.
Window list_sql(const ListQuery& q) {
  // The brackets keep an OR inside the visible condition from escaping the ANDs added below. The
  // last member records whether a date window applies, and stats::sales_table is given it wherever
  // the FROM is built.
  Window w{"(" + q.visible.sql + ")", q.visible.params, q.filter.window.has_value()};
  if (q.filter.window) {
    w.sql += " AND " + q.filter.window->sql;
    // Text and parameters must grow together: one statement binds them all by name, so each added
    // condition needs a parameter name not used by the others.
    w.params.insert(w.params.end(), q.filter.window->params.begin(), q.filter.window->params.end());
  }
  if (q.only_user) {
    w.sql += " AND user_uuid = :only_user";
    w.params.emplace_back("only_user", *q.only_user);
    rules::app_log()->info("Filtering sales for user: {}", *q.only_user);
  }
  return w;
}

// The list's sales as a filter over the day totals: those visible, of the window's days (every day
// without one), and of the one seller asked for.
totals::Filter series_filter(const ListQuery& q) {
  totals::Filter t = visible_totals(q.visible);
  // The window is held as a first day and the day after the last: 1 to 7 March becomes `first` 1
  // March and `after` 8 March. With either end missing, the totals stay unbounded by date.
  if (q.filter.first && q.filter.last) {
    t.first = *q.filter.first;
    t.after = add_days(*q.filter.last, 1);
    if (std::chrono::sys_days(*q.filter.last) < std::chrono::sys_days(*q.filter.first)) t.none = true;
  }
  if (q.only_user) {
    // Asking for a seller narrows the scope and must not replace it. When the scope is already
    // held to another user, the result is nothing, as the two ANDed conditions give in list_sql.
    // This check has to come before `t.user` is overwritten, or the list of one user could turn
    // into that of another.
    if (t.user && *t.user != *q.only_user) t.none = true;
    t.user = q.only_user;
  }
  return t;
}

std::string amount_text(const orm::Value& v) { return rules::shortest(real_or_zero(v)); }

std::string date_text(const orm::Value& v) {
  if (v.is_null()) return "";
  // The text is cut to 16 characters, so 2024-03-05 14:30:59 would end at 14:30. A value that does
  // not parse is passed on as stored, so the export still shows it.
  const auto t = orm::parse_timestamp(v.as_text());
  return t ? orm::format_timestamp(*t).substr(0, 16) : v.as_text();
}

// One sale as the page lists it: its header, customer and cashier names, live lines with their
// products, and whether a receivable follows it. Read with plain queries (the sales, then their lines
// and products), since a month of sales as record objects costs many times more.
std::vector<Json> page_rows(orm::Session& session, const Window& w, const stats::StatsInput& input) {
  std::vector<Json> rows;
  const auto text_or_null = [](const orm::Value& v) {
    return v.is_null() ? Json(nullptr) : Json(v.as_text());
  };
  // Links each sale's key to its place in `input.sales`, so the rows read below in page order find
  // their loaded lines and amounts without a search.
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < input.sales.size(); ++i) at.emplace(input.sales[i].uuid, i);
  // One pass over the instruments (their sale column has no index), not one per sale.
  std::set<std::string> receivables;
  // The inner query repeats the list's own condition with the same parameters, which limits the
  // keys to sales of this list. Being a set, it holds a sale once even when several receivables
  // point to it.
  for (const auto& r :
       session.execute("SELECT related_sale_uuid FROM financial_instrument WHERE type = 'Receivable' "
                       "AND deleted IS NOT 1 AND related_sale_uuid IN (SELECT uuid FROM " +
                           stats::sales_table(w.dated) + " WHERE " + w.sql + ")",
                       w.params))
    receivables.insert(r[0].as_text());
  // This query sets the order of the page, newest first, with the key settling equal dates so that
  // the order does not vary between reads. The names come from subqueries, which give null for a
  // missing customer or user and keep the sale, where an inner join would drop it. They do not
  // look at the deleted flag, so an old sale still shows a deleted customer's name.
  for (const auto& r : session.execute(
           "SELECT uuid, sale_date, payment_mode, applied_credit, user_uuid, customer_uuid, "
           "(SELECT name FROM customer WHERE customer.uuid = sale.customer_uuid), "
           "(SELECT name FROM user WHERE user.uuid = sale.user_uuid), "
           "(SELECT username FROM user WHERE user.uuid = sale.user_uuid) "
           "FROM " +
               stats::sales_table(w.dated) + " WHERE " + w.sql + " ORDER BY sale_date DESC, uuid DESC",
           w.params)) {
    const auto found = at.find(r[0].as_text());
    if (found == at.end()) continue;  // recorded between the two reads
    const stats::SaleInput& sale = input.sales[found->second];
    Json items = Json::array();
    for (const auto& line : sale.lines) {
      if (line.deleted) continue;
      const auto p = input.products.find(line.product_uuid);
      items.push_back({{"product_uuid", line.product_uuid},
                       {"product_name", p == input.products.end() ? "Unknown Product" : p->second.name},
                       {"unit_name", line.unit_name.value_or("Piece")},
                       {"quantity", line.quantity},
                       {"unit_price", line.unit_price},
                       {"discount", line.discount},
                       {"line_total", line.line_total}});
    }
    Json customer = nullptr;
    // A null key and an empty one both mean a sale without a customer. A key that finds no
    // customer keeps its uuid and gets an empty name.
    if (!r[5].is_null() && !r[5].as_text().empty())
      customer = {{"uuid", r[5].as_text()}, {"name", text_or_empty(r[6])}};
    Json seller = nullptr;
    // The username shows whether a user was found. The display name may be null, and is then
    // passed on as null.
    if (!r[8].is_null())
      seller = {{"uuid", r[4].as_text()}, {"name", text_or_null(r[7])}, {"username", r[8].as_text()}};
    // The total, amount paid and balance come from the loaded input, the same figures sales_page
    // adds up, while the payment mode and applied credit come from this query's row.
    rows.push_back(
        {{"uuid", sale.uuid},
         {"sale_date", sale.sale_date ? Json(orm::format_timestamp(*sale.sale_date)) : Json(nullptr)},
         {"total", sale.total},
         {"payment_mode", text_or_null(r[2])},
         {"amount_paid", sale.amount_paid},
         {"balance", sale.balance},
         {"applied_credit", real_or_zero(r[3])},
         {"user_uuid", r[4].as_text()},
         {"customer", std::move(customer)},
         {"user", std::move(seller)},
         {"items", std::move(items)},
         {"has_financial_instrument", receivables.count(sale.uuid) > 0}});
  }
  return rows;
}

// The store's live rows of a table as `uuid` and `name` (and `username` for users), by name.
Json named_rows(orm::Session& session, const std::string& columns, const std::string& table,
                const orm::Value& store) {
  // Columns and table are joined into the SQL as plain text, so callers must pass fixed text and
  // never user input. The columns are read by position: uuid, name, then an optional username.
  Json out = Json::array();
  for (const auto& r :
       session.execute("SELECT " + columns + " FROM " + table + " WHERE deleted IS NOT 1 AND " +
                           store_condition("list_store") + " ORDER BY name",
                       {{"list_store", store}})) {
    Json row = {{"uuid", r[0].as_text()}, {"name", text_or_empty(r[1])}};
    if (r.size() > 2) row["username"] = text_or_empty(r[2]);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

ListFilter list_filter(Date today, const std::optional<std::string>& start_date,
                       const std::optional<std::string>& end_date) {
  // Seven days counting today: on 10 March the default runs from 4 to 10 March.
  const std::string default_start = orm::format_date(add_days(today, -6));
  const std::string default_end = orm::format_date(today);
  ListFilter f;
  // An absent date takes its default, while a date given as empty text stays empty and lifts the
  // window altogether. The two cases must stay distinct, since an empty date is how a caller asks
  // for every sale.
  f.start_date = start_date.value_or(default_start);
  f.end_date = end_date.value_or(default_end);
  if (f.start_date.empty() || f.end_date.empty()) return f;  // either empty: every date
  const auto start = parse_day(f.start_date), end = parse_day(f.end_date);
  // Both ends must parse. A reversed pair is accepted here without a flag, and series_filter then
  // marks it as holding no sales.
  if (start && end) {
    f.window = window_over(*start, *end);
    f.first = start;
    f.last = end;
    return f;
  }
  rules::app_log()->error("Date parsing error: '{}' or '{}' is not a date of the form YYYY-MM-DD",
                          f.start_date, f.end_date);
  // One bad date resets both ends, even when the other was valid, so the dates shown, the SQL
  // window and the day bounds all describe the same default week. The flag lets the caller tell
  // the user.
  f.invalid_date = true;
  f.start_date = default_start;
  f.end_date = default_end;
  f.window = window_over(add_days(today, -6), today);
  f.first = add_days(today, -6);
  f.last = today;
  return f;
}

void export_csv(orm::Session& session, const ListQuery& query,
                const std::function<void(const std::string&)>& write) {
  const Window w = list_sql(query);
  // The left join keeps sales without a live line, and COALESCE turns their missing count into 0.
  // Counting in a subquery also leaves one row per sale, where joining the lines directly would
  // repeat the sale for each line.
  const std::string sql =
      "SELECT uuid, sale_date, (SELECT name FROM customer WHERE customer.uuid = sale.customer_uuid), "
      "customer_uuid, payment_mode, total, amount_paid, balance, COALESCE(live.n, 0) "
      // The lines are counted in one grouped pass, which the engine does in its own store rather
      // than in this process's memory.
      "FROM " +
      stats::sales_table(w.dated) +
      " LEFT JOIN (SELECT sale_uuid, COUNT(*) AS n FROM sale_item WHERE deleted IS NOT 1 "
      "GROUP BY sale_uuid) AS live ON live.sale_uuid = sale.uuid WHERE " +
      w.sql + " ORDER BY sale_date DESC, sale.uuid DESC";
  csv::Writer header;
  header.write_row(
      {"Receipt #", "Date", "Customer", "Payment Mode", "Total", "Amount Paid", "Balance", "Items Count"});
  // The headings go out before the query runs, so an export without sales is still a readable
  // table.
  write(header.take());
  // The statement below runs on the raw connection, so pending changes are flushed by hand first.
  session.flush();
  orm::Statement statement(session.connection().raw(), sql);
  statement.bind(w.params);
  csv::Writer rows;
  // Rows are taken one at a time, never gathered into a result set, so memory use does not grow
  // with the length of the export.
  while (statement.step()) {
    const orm::Value customer = statement.column(2);
    const orm::Value customer_uuid = statement.column(3);
    std::string customer_name = WALK_IN_CUSTOMER;
    // The key decides who counts as a walk-in. A sale whose key finds no customer gets an empty
    // name, which keeps it apart from a sale made without one.
    if (!customer_uuid.is_null() && !customer_uuid.as_text().empty()) customer_name = text_or_empty(customer);
    rows.write_row({statement.column(0).as_text(), date_text(statement.column(1)), customer_name,
                    text_or_empty(statement.column(4)), amount_text(statement.column(5)),
                    amount_text(statement.column(6)), amount_text(statement.column(7)),
                    std::to_string(statement.column(8).as_integer())});
    // Text is handed over in pieces of about 64 KB, checked after a whole row, so a piece may run
    // slightly over but never splits a row.
    if (rows.str().size() >= 64 * 1024) write(rows.take());
  }
  // Sends what is left below the limit. This may be empty text, which `write` has to accept.
  write(rows.take());
}

Json day_series(orm::Session& session, const ListQuery& query) {
  std::vector<std::pair<std::string, totals::Figures>> days;
  for (auto& [day, figures] : totals::by_day(session, series_filter(query)))
    days.emplace_back(day.empty() ? "unknown" : day, figures);
  std::sort(days.begin(), days.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (const auto& [day, d] : days)
    out.push_back({{"date", day}, {"count", d.sales}, {"total", d.total}, {"profit", d.gross_profit()}});
  return out;
}

Json product_series(orm::Session& session, const ListQuery& query) {
  Json out = Json::array();
  // The products keep the order in which by_product returns them. Profit is revenue less cost of
  // goods: 500 less 320 gives 180.
  for (const auto& p : totals::by_product(session, series_filter(query)))
    out.push_back({{"product_uuid", p.product_uuid},
                   {"name", p.name.empty() ? "Unknown" : p.name},
                   {"quantity", p.units},
                   {"revenue", p.revenue},
                   {"profit", p.revenue - p.cogs}});
  return out;
}

SalesPage sales_page(orm::Session& session, const ListQuery& query) {
  const Window w = list_sql(query);
  session.flush();
  SalesPage page;
  // The load must come before page_rows, which takes lines, products and amounts from it and skips
  // a sale it does not hold.
  page.input = stats::load_sales(session, w.sql, w.params, w.dated);
  page.rows = page_rows(session, w, page.input);
  for (const auto& sale : page.input.sales) {
    page.total_sales += sale.total;
    page.total_payments += sale.amount_paid;
    // Quantities are added as stored, without unit conversion, and returned goods count against
    // the sum: lines of 5 and -2 give 3.
    for (const auto& line : sale.lines)
      if (!line.deleted) page.total_items += line.quantity;
  }
  return page;
}

double stock_value(orm::Session& session, const orm::Value& store) {
  try {
    // Live, active products of the store: deleted ones hold no stock worth counting.
    const orm::Value v = session.query<models::Product>()
                             .where("active = 1 AND deleted IS NOT 1")
                             .where(store_condition("value_store"), {{"value_store", store}})
                             .scalar("SUM(COALESCE(stock, 0) * COALESCE(cost_price, 0))");
    return real_or_zero(v);
  } catch (const std::exception& e) {
    // A failed read is logged and reported as 0, so the page can still be shown without this
    // figure.
    rules::app_log()->error("Error calculating stock value: {}", e.what());
    return 0.0;
  }
}

Json store_users(orm::Session& session, const orm::Value& store) {
  return named_rows(session, "uuid, name, username", "user", store);
}

Json store_customers(orm::Session& session, const orm::Value& store) {
  return named_rows(session, "uuid, name", "customer", store);
}

Json product_choices(orm::Session& session, const orm::Value& store) {
  Json out = Json::array();
  // Remembers each product's position in `out`, so the units from the second query are attached
  // without searching the array.
  std::unordered_map<std::string, std::size_t> at;
  const orm::Params params = {{"list_store", store}};
  // Both queries use this one scope, so units are read just for products that can be listed.
  // Inactive products are included here, unlike in edit_catalogue.
  const std::string scope = "deleted IS NOT 1 AND " + store_condition("list_store");
  for (const auto& r :
       session.execute("SELECT uuid, name, sku, stock, selling_price, base_unit FROM product WHERE " + scope +
                           " ORDER BY name",
                       params)) {
    at.emplace(r[0].as_text(), out.size());
    const std::string base = text_or_empty(r[5]);
    out.push_back({{"uuid", r[0].as_text()},
                   {"name", text_or_empty(r[1])},
                   {"sku", text_or_empty(r[2])},
                   {"stock", real_or_zero(r[3])},
                   {"selling_price", real_or_zero(r[4])},
                   {"base_unit", base.empty() ? "Piece" : base},
                   {"bulk_units", Json::array()}});
  }
  for (const auto& r :
       session.execute("SELECT product_uuid, unit_name, quantity_per_unit, selling_price FROM "
                       "bulk_price WHERE active = 1 AND "
                       "deleted IS NOT 1 AND product_uuid IN (SELECT uuid FROM product WHERE " +
                           scope + ") ORDER BY rowid",
                       params)) {
    // A unit whose product was not in the first read, for instance one added between the two
    // queries, is passed over.
    if (auto found = at.find(r[0].as_text()); found != at.end())
      out[found->second]["bulk_units"].push_back(
          {{"unit_name", text_or_empty(r[1])},
           {"quantity_per_unit", r[2].is_null() ? 1.0 : r[2].as_real()},
           {"selling_price", real_or_zero(r[3])}});
  }
  return out;
}

Outcome<Json> sales_summary(orm::Session& session, const Visible& visible, Date today,
                            const std::optional<std::string>& start_date,
                            const std::optional<std::string>& end_date) {
  // The default reaches 30 days back and includes today, 31 days in all: on 31 March it starts on
  // 1 March.
  const std::string start_text = start_date.value_or(orm::format_date(add_days(today, -30)));
  const std::string end_text = end_date.value_or(orm::format_date(today));
  const auto start = parse_day(start_text), end = parse_day(end_text);
  if (!start || !end) {
    rules::app_log()->error("Summary calculation error: '{}' or '{}' is not a date of the form YYYY-MM-DD",
                            start_text, end_text);
    return refuse("Invalid date format.");
  }
  totals::Filter window = visible_totals(visible);
  window.first = *start;
  // `after` is the first day outside the window, so the end date itself is counted in full.
  window.after = add_days(*end, 1);
  // A reversed window holds no day.
  if (std::chrono::sys_days(*end) < std::chrono::sys_days(*start)) window.none = true;
  const totals::Figures figures = totals::sum(session, window);
  const double total = figures.total, paid = figures.amount_paid;
  const std::int64_t count = figures.sales;
  // With no sales both the average and the rate are 0. Three sales totalling 900 with 600 paid
  // give an average of 300 and a rate of about 66.7.
  return Json{{"total_amount", total},
              {"total_paid", paid},
              {"sales_count", count},
              {"avg_sale", count > 0 ? total / static_cast<double>(count) : 0.0},
              {"total_balance", figures.balance},
              {"collection_rate", rate(paid, total)}};
}

Outcome<Json> financial_summary(orm::Session& session, const Visible& visible, const std::string& start_date,
                                const std::string& end_date) {
  // Deleted sales weigh on nothing: the visible condition holds live sales only.
  Window w{"(" + visible.sql + ")", visible.params, false};
  // The window applies when both dates are given; with either one empty the figures cover every
  // date.
  if (!start_date.empty() && !end_date.empty()) {
    const auto start = parse_day(start_date), end = parse_day(end_date);
    if (!start || !end) return refuse("Invalid date format");
    const Window days = window_over(*start, *end);
    w.sql += " AND " + days.sql;
    w.params.insert(w.params.end(), days.params.begin(), days.params.end());
    w.dated = true;
  }
  // The receivables are counted in one pass over the instruments (their sale column has no index), not
  // looked up once per sale.
  const orm::Rows rows = session.execute(
      "SELECT SUM(total), SUM(amount_paid), SUM(CASE WHEN balance > 0 THEN balance END), "
      "SUM(CASE WHEN balance < 0 THEN balance END), COUNT(uuid), "
      "(SELECT COUNT(*) FROM financial_instrument f WHERE f.type = 'Receivable' AND f.deleted IS NOT 1 "
      "AND f.related_sale_uuid IN (SELECT uuid FROM " +
          stats::sales_table(w.dated) + " WHERE " + w.sql + ")) FROM " + stats::sales_table(w.dated) +
          " WHERE " + w.sql,
      w.params);
  // An aggregate query without GROUP BY returns one row even when no sale matches, so the row
  // exists. Its sums are then null and are read as 0.
  const auto& r = rows.at(0);
  const double total = real_or_zero(r[0]), paid = real_or_zero(r[1]);
  const std::int64_t count = r[4].is_null() ? 0 : r[4].as_integer();
  const std::int64_t tracked = r[5].is_null() ? 0 : r[5].as_integer();
  // Balances owed and overpaid are summed apart and do not cancel out: 100, -20 and -5 give 100
  // outstanding and 25 overpaid, where a plain sum would show 75.
  return Json{{"total_sales", total},
              {"total_paid", paid},
              {"total_outstanding", real_or_zero(r[2])},
              {"total_overpaid", std::fabs(real_or_zero(r[3]))},
              {"collection_rate", rate(paid, total)},
              {"sales_with_financial_instruments", tracked},
              {"total_sales_count", count},
              {"automated_tracking_rate", rate(static_cast<double>(tracked), static_cast<double>(count))}};
}

Outcome<Json> edit_catalogue(orm::Session& session, const orm::Value& store) {
  Json products = Json::array(), customers = Json::array();
  // Each half has its own try block so that the log tells which one failed. Either failure refuses
  // the whole catalogue, so the edit form never receives products without customers.
  try {
    for (const auto& p : session.query<models::Product>()
                             .where("active = 1 AND deleted IS NOT 1")
                             .where(store_condition("feed_store"), {{"feed_store", store}})
                             .load("bulk_prices")
                             .order_by("name ASC")
                             .all()) {
      Json bulk = Json::object();
      for (const auto& unit : p->bulk_prices.items()) {
        if (!unit->active.value_or(false) || is_deleted(*unit)) continue;
        const double per = unit->quantity_per_unit.value_or(0.0);
        const double price = unit->selling_price.value_or(0.0);
        // Units are keyed by name, so when a product has two live units of one name the later
        // replaces the earlier. A missing or zero quantity becomes 1, so neither figure handed out
        // is ever zero.
        bulk[unit->unit_name.value_or("")] = {{"price", price},
                                              {"selling_price", price},
                                              {"quantity", per == 0 ? 1.0 : per},
                                              {"conversion_factor", per == 0 ? 1.0 : per}};
      }
      const double price = p->selling_price.value_or(0.0);
      // The key and the price each go out under two names with one value; a change to either has
      // to reach both.
      products.push_back({{"id", p->uuid},
                          {"uuid", p->uuid},
                          {"name", p->name.value_or("")},
                          {"stock", rules::fixed3(p->stock)},
                          {"price", price},
                          {"selling_price", price},
                          {"base_unit", p->base_unit && !p->base_unit->empty() ? *p->base_unit : "Piece"},
                          {"bulk_pricing", std::move(bulk)}});
    }
  } catch (const std::exception& e) {
    rules::app_log()->error("Error fetching products: {}", e.what());
    return refuse(RefusalKind::failed, "Failed to fetch data");
  }
  try {
    // Every balance in one grouped read, not the customer's summary read once per customer.
    const auto balances = models::FinancialManager::customer_net_balances(session);
    // The balances are read without a store, and this list of the store's live customers decides
    // which are used. A customer without an entry owes 0.
    for (const auto& c : named_rows(session, "uuid, name", "customer", store)) {
      const std::string uuid = c["uuid"].get<std::string>();
      const auto balance = balances.find(uuid);
      customers.push_back({{"id", uuid},
                           {"uuid", uuid},
                           {"name", c["name"]},
                           {"outstanding_balance", balance == balances.end() ? 0.0 : balance->second}});
    }
  } catch (const std::exception& e) {
    rules::app_log()->error("Error fetching customers: {}", e.what());
    return refuse(RefusalKind::failed, "Failed to fetch data");
  }
  return Json{{"products", std::move(products)}, {"customers", std::move(customers)}};
}

}  // namespace kov::services::sales
