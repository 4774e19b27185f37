#include "routes/sales/blueprint.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "config/logging_config.h"
#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "models/catalogue.h"
#include "models/finance.h"
#include "models/logs.h"
#include "models/rule_text.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "platform/csv/csv.h"
#include "platform/text/text.h"
#include "platform/tz/tz.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "platform/web/login.h"
#include "platform/web/url_codec.h"
#include "routes/pos/blueprint.h"
#include "routes/common/shop_clock.h"
#include "services/day_window.h"
#include "services/sales_stats.h"
#include "services/sales_totals.h"
#include "services/shift_cash.h"
#include "sync/sync_utils.h"

namespace kov::routes::sales {
namespace {

using web::Json;
using web::Request;
using web::Response;
namespace stats = services::sales_stats;
namespace totals = services::sales_totals;
namespace day_window = services::day_window;
namespace rules = models::rules;
using decorators::admin_required;
using decorators::user_sales_access;
using web::login_required;

Response list_sales(Request& req);
Response get_sale_edit_redirect(Request& req);
Response edit_sale(Request& req);
Response get_sale_details_for_edit(Request& req);
Response delete_sale(Request& req);
Response all_products_and_customers(Request& req);
Response receipt(Request& req);
Response sales_summary(Request& req);
Response get_sale_financial_impact(Request& req);
Response sales_financial_summary(Request& req);

}  // namespace

web::Blueprint bp() {
  web::Blueprint b("sales", "/sales");
  b.route("/", {"GET"}, login_required(list_sales), "list_sales");
  b.route("/<string:sale_uuid>/view", {"GET"}, login_required(get_sale_edit_redirect),
          "get_sale_edit_redirect");
  b.route("/<string:sale_uuid>/edit", {"POST"}, admin_required(edit_sale), "edit_sale");
  b.route("/<string:sale_uuid>/edit_details", {"GET"}, user_sales_access(get_sale_details_for_edit),
          "get_sale_details_for_edit");
  b.route("/<string:sale_uuid>/delete", {"POST"}, admin_required(delete_sale), "delete_sale");
  b.route("/all_products_and_customers", {"GET"}, login_required(all_products_and_customers),
          "all_products_and_customers");
  b.route("/receipt/<string:sale_uuid>", {"GET"}, user_sales_access(receipt), "receipt");
  b.route("/summary", {"GET"}, login_required(sales_summary), "sales_summary");
  // Behind the sale rule, like the receipt: the answer carries the receivable's notes and amounts.
  b.route("/<string:sale_uuid>/financial_impact", {"GET"}, user_sales_access(get_sale_financial_impact),
          "get_sale_financial_impact");
  b.route("/financial_summary", {"GET"}, user_sales_access(sales_financial_summary),
          "sales_financial_summary");
  return b;
}

namespace {

constexpr const char* WALK_IN_CUSTOMER = "Walk-in Customer";
constexpr const char* INVALID_DATE_WARNING = "Invalid date; showing the default period.";
constexpr double QUANTITY_CHANGE_TOLERANCE = 0.001;
constexpr double ZERO_QUANTITY = 0.000001;
// Amounts closer than a kobo are the same amount.
constexpr double MONEY_TOLERANCE = 0.01;

std::shared_ptr<spdlog::logger> app_log() { return config::get_logger("app"); }
orm::Session& db(Request& req) { return decorators::request_session(req); }
std::shared_ptr<models::User> user_of(Request& req) { return decorators::current_user_record(req); }
bool is_deleted(const models::SyncFields& r) { return r.deleted.value_or(false); }
bool is_manager(const models::User& user) { return user.role == "owner" || user.role == "admin"; }
Json error_json(const std::string& message) { return {{"error", message}}; }
std::string sale_key(Request& req) { return req.view_args().value("sale_uuid", ""); }

// Rows of the user's store, and local rows that carry no store.
std::string store_scope(const char* param) {
  return std::string("(store_uuid IS NULL OR store_uuid = :") + param + ")";
}
orm::Value store_of(const models::User& user) {
  return user.store_uuid ? orm::Value(*user.store_uuid) : orm::Value();
}

// The sale of that key in the signed-in user's store, deleted or not.
std::shared_ptr<models::Sale> find_sale(Request& req, const std::string& uuid) {
  auto user = user_of(req);
  if (!user || uuid.empty()) return nullptr;
  return db(req)
      .query<models::Sale>()
      .filter_by("uuid", orm::Value(uuid))
      .where(store_scope("sale_store"), {{"sale_store", store_of(*user)}})
      .first();
}

// The sale the request names, read once the write lock is held: the stock and balances read next and
// the writes made from them see one state, and a second edit or deletion of the sale waits for this
// one and starts from its result.
std::shared_ptr<models::Sale> sale_for_writing(Request& req) {
  db(req).begin_write();
  return find_sale(req, sale_key(req));
}

// The name of the sale's customer (a deleted customer's too); "Walk-in" without one.
std::string customer_name_of(orm::Session& session, const models::Sale& sale) {
  if (sale.customer_uuid) {
    if (auto c = session.get<models::Customer>(orm::Value(*sale.customer_uuid))) return c->name.value_or("");
  }
  return "Walk-in";
}

std::shared_ptr<models::Product> find_product(Request& req, const std::string& uuid) {
  auto user = user_of(req);
  if (!user || uuid.empty()) return nullptr;
  return db(req)
      .query<models::Product>()
      .filter_by("uuid", orm::Value(uuid))
      .where(store_scope("product_store"), {{"product_store", store_of(*user)}})
      .first();
}

std::string or_none(const std::optional<double>& v) { return v ? rules::shortest(*v) : "None"; }

// The error's one-line message: the data layer appends the statement it ran in brackets, and no SQL
// belongs in an answer.
std::string user_error_text(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  const auto bracket = line.rfind(" [");
  if (!line.empty() && line.back() == ']' && bracket != std::string::npos) line.erase(bracket);
  return line;
}

void mark_activity() {
  try {
    sync::_mark_activity();
  } catch (const std::exception& e) {
    app_log()->error("Error marking activity: {}", e.what());
  }
}

// ---- Dates -------------------------------------------------------------------------------------------

using day_window::add_days;
using day_window::Date;
using day_window::parse_day;
using day_window::Window;
using day_window::window_over;

// ---- Sales list ----------------------------------------------------------------------------------------

// The list's choice of sales: the date texts as the page shows them, the window (none when a date is
// empty) and whether a date did not parse, so that the default period stands in for it.
struct ListFilter {
  std::string start_date, end_date;
  std::optional<Window> window;
  std::optional<Date> first, last;  // the window's days
  bool invalid_date = false;
};

ListFilter list_filter(Request& req) {
  const Date today = shop_today(req);
  const std::string default_start = orm::format_date(add_days(today, -6));
  const std::string default_end = orm::format_date(today);
  const auto& args = req.args();
  ListFilter f;
  f.start_date = args.contains("start_date") ? args.get("start_date", "") : default_start;
  f.end_date = args.contains("end_date") ? args.get("end_date", "") : default_end;
  if (f.start_date.empty() || f.end_date.empty()) return f;  // either empty: every date
  const auto start = parse_day(f.start_date), end = parse_day(f.end_date);
  if (start && end) {
    f.window = window_over(*start, *end);
    f.first = start;
    f.last = end;
    return f;
  }
  app_log()->error("Date parsing error: '{}' or '{}' is not a date of the form YYYY-MM-DD", f.start_date,
                   f.end_date);
  f.invalid_date = true;
  f.start_date = default_start;
  f.end_date = default_end;
  f.window = window_over(add_days(today, -6), today);
  f.first = add_days(today, -6);
  f.last = today;
  return f;
}

// The sales the user may see, as a filter over the sales' day totals.
totals::Filter visible_totals(Request& req) {
  const auto condition = decorators::sales_query_filter(req);
  totals::Filter f;
  f.none = condition.none;
  f.store = condition.store;
  f.user = condition.user;
  return f;
}

// The condition and window of the list as SQL over `sale` with its parameters, for the export.
Window list_sql(Request& req, const ListFilter& f) {
  const auto condition = decorators::sales_query_filter(req);
  Window w{"(" + condition.sql + ")", condition.params, f.window.has_value()};
  if (f.window) {
    w.sql += " AND " + f.window->sql;
    w.params.insert(w.params.end(), f.window->params.begin(), f.window->params.end());
  }
  auto user = user_of(req);
  const std::string only_user = req.args().get("user_uuid", "");
  if (user && is_manager(*user) && !only_user.empty()) {
    w.sql += " AND user_uuid = :only_user";
    w.params.emplace_back("only_user", only_user);
    app_log()->info("Filtering sales for user: {}", only_user);
  }
  return w;
}

// A temporary file that is removed when it goes out of scope; an open descriptor of it stays valid.
class TempFile {
 public:
  TempFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kovrinda-export-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());  // created 0600, exclusively
    if (fd < 0) throw std::runtime_error("cannot create a temporary file for the export");
    path_ = pattern;
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
      ::close(fd);
      std::filesystem::remove(path_);
      throw std::runtime_error("cannot open the temporary file of the export");
    }
  }
  ~TempFile() {
    if (file_) std::fclose(file_);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void write(const std::string& bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size())
      throw std::runtime_error("cannot write the export file");
  }
  // Closes the file and opens it again for reading; the response streams it from there.
  std::shared_ptr<const web::OpenFile> finish() {
    if (std::fclose(file_) != 0) {
      file_ = nullptr;
      throw std::runtime_error("cannot write the export file");
    }
    file_ = nullptr;
    auto opened = web::OpenFile::open(path_);
    if (!opened) throw std::runtime_error("cannot read the export file back");
    return opened;
  }

 private:
  std::filesystem::path path_;
  std::FILE* file_ = nullptr;
};

std::string amount_text(const orm::Value& v) { return rules::shortest(v.is_null() ? 0.0 : v.as_real()); }

std::string date_text(const orm::Value& v) {
  if (v.is_null()) return "";
  const auto t = orm::parse_timestamp(v.as_text());
  return t ? orm::format_timestamp(*t).substr(0, 16) : v.as_text();
}

// The sales export file, written row by row from one statement into a file the answer streams, so
// that neither the rows nor the file text are ever held whole in memory.
Response export_csv(Request& req, const ListFilter& f) {
  const Window w = list_sql(req, f);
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
  TempFile out;
  csv::Writer header;
  header.write_row(
      {"Receipt #", "Date", "Customer", "Payment Mode", "Total", "Amount Paid", "Balance", "Items Count"});
  out.write(header.take());
  orm::Session& session = db(req);
  session.flush();
  orm::Statement statement(session.connection().raw(), sql);
  statement.bind(w.params);
  csv::Writer rows;
  while (statement.step()) {
    const orm::Value customer = statement.column(2);
    const orm::Value customer_uuid = statement.column(3);
    const orm::Value mode = statement.column(4);
    std::string customer_name = WALK_IN_CUSTOMER;
    if (!customer_uuid.is_null() && !customer_uuid.as_text().empty())
      customer_name = customer.is_null() ? "" : customer.as_text();
    rows.write_row({statement.column(0).as_text(), date_text(statement.column(1)), customer_name,
                    mode.is_null() ? "" : mode.as_text(), amount_text(statement.column(5)),
                    amount_text(statement.column(6)), amount_text(statement.column(7)),
                    std::to_string(statement.column(8).as_integer())});
    if (rows.str().size() >= 64 * 1024) out.write(rows.take());
  }
  out.write(rows.take());
  auto file = out.finish();
  Response r(200, "", "text/csv; charset=utf-8");
  r.file = web::FileBody{file, 0, file->size()};
  r.set_header("Content-disposition", "attachment; filename=sales_export_" +
                                          tz::format(tz::utc_now(), tz::local_zone_name(), "%Y%m%d_%H%M%S") +
                                          ".csv");
  return r;
}

// The list's sales as a filter over the day totals: those the user may see, of the window's days
// (every day without one), and of one seller when an owner or admin names one.
totals::Filter series_filter(Request& req, const ListFilter& f) {
  totals::Filter t = visible_totals(req);
  if (f.first && f.last) {
    t.first = *f.first;
    t.after = add_days(*f.last, 1);
    if (std::chrono::sys_days(*f.last) < std::chrono::sys_days(*f.first)) t.none = true;
  }
  auto user = user_of(req);
  const std::string only_user = req.args().get("user_uuid", "");
  if (user && is_manager(*user) && !only_user.empty()) {
    if (t.user && *t.user != only_user) t.none = true;
    t.user = only_user;
  }
  return t;
}

// Per day of sale, in day order ("unknown", the sales without a date, last): the number of sales, their
// totals and the profit of their live lines.
Json day_series(orm::Session& session, const totals::Filter& filter) {
  std::vector<std::pair<std::string, totals::Figures>> days;
  for (auto& [day, figures] : totals::by_day(session, filter))
    days.emplace_back(day.empty() ? "unknown" : day, figures);
  std::sort(days.begin(), days.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (const auto& [day, d] : days)
    out.push_back({{"date", day}, {"count", d.sales}, {"total", d.total}, {"profit", d.gross_profit()}});
  return out;
}

// Per product sold in live lines, by revenue, highest first (equal revenues by product key).
Json product_series(orm::Session& session, const totals::Filter& filter) {
  Json out = Json::array();
  for (const auto& p : totals::by_product(session, filter))
    out.push_back({{"product_uuid", p.product_uuid},
                   {"name", p.name.empty() ? "Unknown" : p.name},
                   {"quantity", p.units},
                   {"revenue", p.revenue},
                   {"profit", p.revenue - p.cogs}});
  return out;
}

// One sale as the page lists it: its header, customer and cashier names, live lines with their
// products, and whether a receivable follows it. Read with plain queries (the sales, then their lines
// and products), since a month of sales as record objects costs many times more.
std::vector<Json> page_rows(orm::Session& session, const Window& w, const stats::StatsInput& input) {
  std::vector<Json> rows;
  const auto text_or_null = [](const orm::Value& v) {
    return v.is_null() ? Json(nullptr) : Json(v.as_text());
  };
  const auto real = [](const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); };
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < input.sales.size(); ++i) at.emplace(input.sales[i].uuid, i);
  // One pass over the instruments (their sale column has no index), not one per sale.
  std::set<std::string> receivables;
  for (const auto& r :
       session.execute("SELECT related_sale_uuid FROM financial_instrument WHERE type = 'Receivable' "
                       "AND deleted IS NOT 1 AND related_sale_uuid IN (SELECT uuid FROM " +
                           stats::sales_table(w.dated) + " WHERE " + w.sql + ")",
                       w.params))
    receivables.insert(r[0].as_text());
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
    if (!r[5].is_null() && !r[5].as_text().empty())
      customer = {{"uuid", r[5].as_text()}, {"name", r[6].is_null() ? "" : r[6].as_text()}};
    Json seller = nullptr;
    if (!r[8].is_null())
      seller = {{"uuid", r[4].as_text()}, {"name", text_or_null(r[7])}, {"username", r[8].as_text()}};
    rows.push_back(
        {{"uuid", sale.uuid},
         {"sale_date", sale.sale_date ? Json(orm::format_timestamp(*sale.sale_date)) : Json(nullptr)},
         {"total", sale.total},
         {"payment_mode", text_or_null(r[2])},
         {"amount_paid", sale.amount_paid},
         {"balance", sale.balance},
         {"applied_credit", real(r[3])},
         {"user_uuid", r[4].as_text()},
         {"customer", std::move(customer)},
         {"user", std::move(seller)},
         {"items", std::move(items)},
         {"has_financial_instrument", receivables.count(sale.uuid) > 0}});
  }
  return rows;
}

// The store's live products as the edit dialog offers them, with their active bulk units.
Json product_choices(orm::Session& session, const orm::Value& store) {
  Json out = Json::array();
  std::unordered_map<std::string, std::size_t> at;
  const orm::Params params = {{"list_store", store}};
  const std::string scope = "deleted IS NOT 1 AND " + store_scope("list_store");
  for (const auto& r :
       session.execute("SELECT uuid, name, sku, stock, selling_price, base_unit FROM product WHERE " + scope +
                           " ORDER BY name",
                       params)) {
    at.emplace(r[0].as_text(), out.size());
    const std::string base = r[5].is_null() ? "" : r[5].as_text();
    out.push_back({{"uuid", r[0].as_text()},
                   {"name", r[1].is_null() ? "" : r[1].as_text()},
                   {"sku", r[2].is_null() ? "" : r[2].as_text()},
                   {"stock", r[3].is_null() ? 0.0 : r[3].as_real()},
                   {"selling_price", r[4].is_null() ? 0.0 : r[4].as_real()},
                   {"base_unit", base.empty() ? "Piece" : base},
                   {"bulk_units", Json::array()}});
  }
  for (const auto& r :
       session.execute("SELECT product_uuid, unit_name, quantity_per_unit, selling_price FROM bulk_price "
                       "WHERE active = 1 AND "
                       "deleted IS NOT 1 AND product_uuid IN (SELECT uuid FROM product WHERE " +
                           scope + ") ORDER BY rowid",
                       params)) {
    if (auto found = at.find(r[0].as_text()); found != at.end())
      out[found->second]["bulk_units"].push_back(
          {{"unit_name", r[1].is_null() ? "" : r[1].as_text()},
           {"quantity_per_unit", r[2].is_null() ? 1.0 : r[2].as_real()},
           {"selling_price", r[3].is_null() ? 0.0 : r[3].as_real()}});
  }
  return out;
}

Response list_sales(Request& req) {
  auto user = user_of(req);
  orm::Session& session = db(req);
  const ListFilter f = list_filter(req);
  const bool scripted = req.header("X-Requested-With") == "XMLHttpRequest";
  const std::string group_by = req.args().get("group_by", "none");
  const bool series = scripted && (group_by == "day" || group_by == "product");
  const bool download = !series && req.args().get("export", "") == "csv";
  if (f.invalid_date && series) return web::jsonify(error_json("Invalid date format."), 400);
  if (f.invalid_date && download) return Response::text("Invalid date format.", 400);
  if (download) return export_csv(req, f);

  if (series)
    return web::jsonify(group_by == "day" ? day_series(session, series_filter(req, f))
                                          : product_series(session, series_filter(req, f)));
  const Window w = list_sql(req, f);
  session.flush();
  const stats::StatsInput input = stats::load_sales(session, w.sql, w.params, w.dated);
  if (f.invalid_date) web::flash(req, INVALID_DATE_WARNING, "warning");

  Json rows = Json::array();
  for (auto& row : page_rows(session, w, input)) rows.push_back(std::move(row));
  double total_sales = 0, total_payments = 0, total_items = 0;
  for (const auto& sale : input.sales) {
    total_sales += sale.total;
    total_payments += sale.amount_paid;
    for (const auto& line : sale.lines)
      if (!line.deleted) total_items += line.quantity;
  }

  const std::string role = user ? user->role.value_or("") : "";
  double total_cogs = 0, total_profit = 0, total_stock_value = 0, items_sold_count = 0;
  if (role == "owner") {
    const stats::SalesStats s = stats::compute_sales_stats(input.sales, input.products);
    total_cogs = s.total_cogs;
    total_profit = s.gross_profit;
    items_sold_count = s.total_items_sold;
    try {
      // Live, active products of the store: deleted ones hold no stock worth counting.
      const orm::Value v = session.query<models::Product>()
                               .where("active = 1 AND deleted IS NOT 1")
                               .where(store_scope("value_store"), {{"value_store", store_of(*user)}})
                               .scalar("SUM(COALESCE(stock, 0) * COALESCE(cost_price, 0))");
      total_stock_value = v.is_null() ? 0.0 : v.as_real();
    } catch (const std::exception& e) {
      app_log()->error("Error calculating stock value: {}", e.what());
    }
  }

  Json users = Json::array(), product_list = Json::array(), customer_list = Json::array();
  if (user && is_manager(*user)) {
    const orm::Params store = {{"list_store", store_of(*user)}};
    for (const auto& r : session.execute("SELECT uuid, name, username FROM user WHERE deleted IS NOT 1 AND " +
                                             store_scope("list_store") + " ORDER BY name",
                                         store))
      users.push_back({{"uuid", r[0].as_text()},
                       {"name", r[1].is_null() ? "" : r[1].as_text()},
                       {"username", r[2].is_null() ? "" : r[2].as_text()}});
    product_list = product_choices(session, store_of(*user));
    for (const auto& r : session.execute("SELECT uuid, name FROM customer WHERE deleted IS NOT 1 AND " +
                                             store_scope("list_store") + " ORDER BY name",
                                         store))
      customer_list.push_back({{"uuid", r[0].as_text()}, {"name", r[1].is_null() ? "" : r[1].as_text()}});
  }

  return web::render("sale/sales.html", {{"sales", std::move(rows)},
                                         {"users", std::move(users)},
                                         {"total_sales", total_sales},
                                         {"is_reprint", "true"},
                                         {"total_payments", total_payments},
                                         {"total_balance", total_sales - total_payments},
                                         {"num_sales", input.sales.size()},
                                         {"total_items", total_items},
                                         {"total_cogs", total_cogs},
                                         {"total_profit", total_profit},
                                         {"total_stock_value", total_stock_value},
                                         {"items_sold_count", items_sold_count},
                                         {"start_date", f.start_date},
                                         {"end_date", f.end_date},
                                         {"products", std::move(product_list)},
                                         {"customers", std::move(customer_list)},
                                         {"user_role", role},
                                         {"selected_user", req.args().get("user_uuid", "")}});
}

// ---- Edit link and edit details -----------------------------------------------------------------------

Response get_sale_edit_redirect(Request& req) {
  const std::string uuid = sale_key(req);
  if (!find_sale(req, uuid)) web::abort(404);
  return web::redirect(req.app().url_for("sales.list_sales") + "?edit=" + web::url_quote(uuid));
}

Response get_sale_details_for_edit(Request& req) {
  orm::Session& session = db(req);
  auto sale = find_sale(req, sale_key(req));
  if (!sale) return web::jsonify(error_json("Sale not found"), 404);
  auto receivable = sale->related_instrument(session);
  std::shared_ptr<models::Customer> customer;
  if (sale->customer_uuid) customer = session.get<models::Customer>(orm::Value(*sale->customer_uuid));
  auto seller = session.get<models::User>(orm::Value(sale->user_uuid));
  Json lines = Json::array();
  for (const auto& item : session.children(*sale, "sale_items").records()) {
    const auto& line = static_cast<const models::SaleItem&>(*item);
    if (is_deleted(line)) continue;
    auto product = session.get<models::Product>(orm::Value(line.product_uuid));
    const std::string unit = line.unit_name.value_or("");
    lines.push_back({{"uuid", line.uuid},
                     {"id", line.uuid},
                     {"product_uuid", line.product_uuid},
                     {"product_name", product ? product->name.value_or("") : "Unknown Product"},
                     {"unit_name", unit.empty() ? "Piece" : unit},
                     {"quantity", line.quantity.value_or(0.0)},
                     {"unit_price", line.unit_price.value_or(0.0)},
                     {"discount", line.discount.value_or(0.0)},
                     {"line_total", line.line_total.value_or(0.0)}});
  }
  return web::jsonify(
      {{"uuid", sale->uuid},
       {"id", sale->uuid},
       {"sale_date", sale->sale_date ? Json(tz::format_iso(tz::LocalTime(sale->sale_date->time_since_epoch()),
                                                           std::nullopt))
                                     : Json(nullptr)},
       {"customer_uuid", sale->customer_uuid ? Json(*sale->customer_uuid) : Json(nullptr)},
       {"customer_name", customer ? customer->name.value_or("") : WALK_IN_CUSTOMER},
       {"served_by", seller ? (seller->name ? Json(*seller->name) : Json(nullptr)) : Json("N/A")},
       {"payment_mode",
        sale->payment_mode && !sale->payment_mode->empty() ? Json(*sale->payment_mode) : Json(nullptr)},
       {"amount_paid", sale->amount_paid.value_or(0.0)},
       {"total", sale->total.value_or(0.0)},
       {"balance", sale->balance.value_or(0.0)},
       {"has_financial_instrument", receivable != nullptr},
       {"financial_instrument_status",
        receivable && receivable->status ? Json(*receivable->status) : Json(nullptr)},
       {"sale_items", std::move(lines)}});
}

// ---- Editing -----------------------------------------------------------------------------------------

// A refusal of an edit with its answer; everything the edit wrote is rolled back first.
struct EditRefusal {
  int status;
  std::string message;
};

// Input that is present but cannot be read ("Invalid input: ..."): a number or a date that does not
// parse. A missing key or a value of the wrong kind is an unexpected error instead.
struct InvalidInput : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

const Json& required(const Json& object, const char* key) {
  if (!object.is_object()) throw std::runtime_error("the request body and each item must be JSON objects");
  const auto it = object.find(key);
  if (it == object.end()) throw std::runtime_error(std::string("'") + key + "' is required");
  return *it;
}

// A JSON number or numeric text; never NaN or infinite, so that no such value reaches a stored amount.
double number_of(const Json& value, const char* key) {
  if (value.is_number()) {
    const double v = value.get<double>();
    if (!std::isfinite(v)) throw InvalidInput(std::string("'") + key + "' is not a finite number");
    return v;
  }
  if (value.is_string()) {
    if (auto v = text::parse_decimal(value.get<std::string>())) return *v;
    throw InvalidInput("could not convert '" + value.get<std::string>() + "' to a number for " + key);
  }
  throw std::runtime_error(std::string("'") + key + "' must be a number, not " + value.type_name());
}

std::optional<std::string> optional_text(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw std::runtime_error(std::string("'") + key + "' must be text");
  if (it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// The sale date as sent: the clock reading it names, kept as the till's wall clock (an offset sent
// with it is not applied, since every sale date is a local reading).
orm::Timestamp read_sale_date(const Json& body) {
  const Json& value = required(body, "sale_date");
  if (!value.is_string()) throw std::runtime_error("'sale_date' must be text");
  std::string text = value.get<std::string>();
  const auto parsed = tz::parse_iso_datetime(text);
  if (!parsed) throw InvalidInput("Invalid isoformat string: '" + text + "'");
  return orm::Timestamp(parsed->local.time_since_epoch());
}

// One element of `items`, read and checked before anything is written.
struct EditLine {
  std::shared_ptr<models::SaleItem> line;  // null for a new line
  std::shared_ptr<models::Product> product;
  std::string unit_name;
  double quantity = 0, unit_price = 0, discount = 0, line_total = 0;
  double base_quantity = 0, unit_cost = 0;
};

double stored_base_quantity(const models::SaleItem& line) {
  const double base = line.base_unit_quantity.value_or(0.0);
  return base != 0 ? base : line.quantity.value_or(0.0);
}

EditLine read_line(Request& req, const Json& element,
                   const std::map<std::string, std::shared_ptr<models::SaleItem>>& lines) {
  orm::Session& session = db(req);
  EditLine e;
  const auto line_uuid = optional_text(element, "sale_item_uuid");
  const Json& product_value = required(element, "product_uuid");
  if (!product_value.is_string()) throw std::runtime_error("'product_uuid' must be text");
  const std::string product_uuid = product_value.get<std::string>();
  e.unit_name = optional_text(element, "unit_name").value_or("Piece");
  e.quantity = number_of(required(element, "quantity"), "quantity");
  e.unit_price = number_of(required(element, "unit_price"), "unit_price");
  e.discount = number_of(required(element, "discount"), "discount");
  e.product = find_product(req, product_uuid);
  if (!e.product) throw EditRefusal{400, "Product with UUID " + product_uuid + " not found."};
  e.line_total = pos::line_total(e.unit_price, e.discount, e.quantity);
  if (std::fabs(e.quantity) <= ZERO_QUANTITY || e.unit_price < 0 || e.discount < 0 || e.discount > 100)
    throw EditRefusal{400, "Enter a non-zero quantity, valid unit price, and discount between 0 and 100."};
  // The same units the till sells in: a name the product has no unit of would move base units.
  const auto per_unit = pos::base_units_per(session, *e.product, e.unit_name);
  if (!per_unit)
    throw EditRefusal{
        400, "Unit '" + e.unit_name + "' is not available for " + e.product->name.value_or("") + "."};
  e.base_quantity = e.quantity * *per_unit;
  e.unit_cost = e.product->cost_price.value_or(0.0) * *per_unit;
  if (line_uuid) {
    const auto found = lines.find(*line_uuid);
    // A line of another sale, a removed line or no line at all: its total must not count.
    if (found == lines.end()) throw EditRefusal{400, "Unknown sale item: " + *line_uuid};
    e.line = found->second;
  }
  return e;
}

models::MovementRef sale_ref(const models::Sale& sale, const models::User& user, std::string notes) {
  models::MovementRef ref;
  ref.reference_uuid = sale.uuid;
  ref.reference_type = "SALE";
  ref.notes = std::move(notes);
  ref.created_by = user.uuid;
  return ref;
}

// Writes one element: a kept line's change of quantity as a movement and its new values, or a new
// line with its movement.
void apply_line(orm::Session& session, models::Sale& sale, const models::User& user, const EditLine& e) {
  const std::string name = e.product->name.value_or("");
  const double stock = e.product->stock;
  if (e.line) {
    models::SaleItem& line = *e.line;
    const double old_base = stored_base_quantity(line);
    const double difference = e.base_quantity - old_base;
    if (difference > 0 && stock < difference)
      throw EditRefusal{400, "Insufficient stock for " + name + ". Available: " + rules::shortest(stock) +
                                 ", Requested additional: " + rules::shortest(difference)};
    if (std::fabs(difference) > QUANTITY_CHANGE_TOLERANCE)
      e.product->add_stock_movement(session, -difference,
                                    difference > 0 ? "SALE_UPDATE_INCREASE" : "SALE_UPDATE_RETURN",
                                    sale_ref(sale, user,
                                             "Sale item quantity updated from " + rules::shortest(old_base) +
                                                 " to " + rules::shortest(e.base_quantity)));
    line.unit_name = e.unit_name;
    line.quantity = e.quantity;
    line.unit_price = e.unit_price;
    line.unit_cost_price = e.unit_cost;
    line.discount = e.discount;
    line.line_total = e.line_total;
    line.base_unit_quantity = e.base_quantity;
    return;
  }
  if (e.base_quantity > 0 && stock < e.base_quantity)
    throw EditRefusal{400, "Insufficient stock for new item " + name + ". Available: " +
                               rules::shortest(stock) + ", Requested: " + rules::shortest(e.base_quantity)};
  auto item = std::make_shared<models::SaleItem>();
  item->sale_uuid = sale.uuid;
  item->product_uuid = e.product->uuid;
  item->unit_name = e.unit_name;
  item->quantity = e.quantity;
  item->unit_price = e.unit_price;
  item->unit_cost_price = e.unit_cost;
  item->discount = e.discount;
  item->line_total = e.line_total;
  item->base_unit_quantity = e.base_quantity;
  item->store_uuid = sale.store_uuid;
  session.add(item);
  const bool returned = e.base_quantity < 0;
  e.product->add_stock_movement(
      session, -e.base_quantity, returned ? "SALE_RETURN_ITEM" : "SALE_ADD_ITEM",
      sale_ref(sale, user, std::string(returned ? "Returned" : "New") + " item added to sale: " + name));
}

// Hands the sale's live receivable and debt to its new customer; the balances of both customers are
// then counted again from their instruments.
void move_instruments(orm::Session& session, models::Sale& sale, const std::optional<std::string>& customer) {
  for (const auto& record : session.children(sale, "related_instruments").records()) {
    auto& fi = static_cast<models::FinancialInstrument&>(*record);
    if (is_deleted(fi)) continue;
    fi.customer_uuid = customer;
    fi.lender_or_debtor_name =
        customer ? std::nullopt : std::optional<std::string>("Walk-in Sale #" + sale.uuid.substr(0, 8));
  }
}

void recount_balance(orm::Session& session, const std::optional<std::string>& customer_uuid) {
  if (!customer_uuid) return;
  session.flush();
  if (auto customer = session.get<models::Customer>(orm::Value(*customer_uuid)))
    customer->current_credit_balance = customer->get_total_outstanding_balance(session);
}

bool falsy(const Json& body) {
  if (body.is_null()) return true;
  if (body.is_boolean()) return !body.get<bool>();
  if (body.is_number()) return body.get<double>() == 0;
  if (body.is_string() || body.is_object() || body.is_array()) return body.empty();
  return false;
}

Response edit_sale(Request& req) {
  auto user = user_of(req);
  orm::Session& session = db(req);
  const std::string uuid = sale_key(req);
  auto sale = sale_for_writing(req);
  if (!sale) return web::jsonify(error_json("Sale not found"), 404);
  const Json& body = req.json();
  if (falsy(body)) return web::jsonify(error_json("No data provided"), 400);

  const auto refuse = [&](int status, const std::string& message) {
    session.rollback();
    return web::jsonify(error_json(message), status);
  };
  try {
    const double previous_total = sale->total.value_or(0.0);
    const std::optional<double> previous_paid = sale->amount_paid, previous_balance = sale->balance;
    const auto previous_customer = sale->customer_uuid;
    const bool had_receivable = sale->related_instrument(session) != nullptr;

    const orm::Timestamp sale_date = read_sale_date(body);
    const auto customer_uuid = optional_text(body, "customer_uuid");
    if (customer_uuid) {
      auto customer = session.get<models::Customer>(orm::Value(*customer_uuid));
      if (!customer || is_deleted(*customer) ||
          (customer->store_uuid && user->store_uuid && customer->store_uuid != user->store_uuid))
        return refuse(400, "Customer not found.");
    }
    const Json& mode = required(body, "payment_mode");
    if (!mode.is_null() && !mode.is_string()) throw std::runtime_error("'payment_mode' must be text");
    const double amount_paid = number_of(required(body, "amount_paid"), "amount_paid");
    const auto items_it = body.find("items");
    const Json items = items_it == body.end() || items_it->is_null() ? Json::array() : *items_it;
    if (!items.is_array()) throw std::runtime_error("'items' must be a list");

    std::map<std::string, std::shared_ptr<models::SaleItem>> live_lines;
    std::vector<std::shared_ptr<models::SaleItem>> loaded;
    for (const auto& record : session.children(*sale, "sale_items").records()) {
      auto line = std::static_pointer_cast<models::SaleItem>(record);
      loaded.push_back(line);
      if (!is_deleted(*line)) live_lines.emplace(line->uuid, line);
    }
    // Every element is read and checked before the first write.
    std::vector<EditLine> lines;
    std::set<std::string> kept;
    for (const Json& element : items) {
      lines.push_back(read_line(req, element, live_lines));
      if (lines.back().line) {
        if (!kept.insert(lines.back().line->uuid).second)
          return refuse(400, "Unknown sale item: " + lines.back().line->uuid);
      }
    }

    sale->sale_date = sale_date;
    sale->customer_uuid = customer_uuid;
    sale->payment_mode = mode.is_null() ? std::nullopt : std::optional<std::string>(mode.get<std::string>());
    sale->amount_paid = amount_paid;
    double new_total = 0;
    for (const EditLine& e : lines) {
      new_total += e.line_total;
      apply_line(session, *sale, *user, e);
    }
    for (const auto& line : loaded) {
      if (is_deleted(*line) || kept.count(line->uuid)) continue;
      if (auto product = find_product(req, line->product_uuid))
        product->add_stock_movement(
            session, stored_base_quantity(*line), "SALE_REMOVE_ITEM",
            sale_ref(*sale, *user, "Item removed from sale: " + product->name.value_or("")));
      line->deleted = true;
    }
    sale->total = new_total;
    // Goods returned on a walk-in sale take their money back over the counter: nobody is left to owe
    // it to. The sale keeps no more than its new total, and what it had kept above that is handed back
    // and counted in the editing user's open shift. A known customer keeps the excess as store credit.
    double paid = amount_paid, refunded = 0.0;
    if (!customer_uuid && paid > new_total + MONEY_TOLERANCE) {
      const double kept_before = std::min({paid, previous_paid.value_or(0.0), previous_total});
      refunded = std::max(0.0, kept_before - new_total);
      paid = new_total;
      sale->amount_paid = paid;
    }
    sale->balance = new_total - paid;
    std::shared_ptr<models::POSShift> refund_shift;
    if (refunded >= MONEY_TOLERANCE) {
      refund_shift = services::shift_cash::open_shift_of(session, user->uuid);
      services::shift_cash::record_refund(session, *sale,
                                          refund_shift ? std::optional(refund_shift->uuid) : std::nullopt,
                                          user->uuid, refunded);
    }
    if (previous_customer != customer_uuid) move_instruments(session, *sale, customer_uuid);

    const models::FinancialImpact impact =
        models::FinancialManager::process_sale_financial_impact(session, *sale, previous_balance);
    if (!impact.success) return refuse(500, impact.message);
    sale->_financial_instrument_needs_update = false;
    if (previous_customer != customer_uuid) recount_balance(session, previous_customer);

    const double new_balance = sale->balance.value_or(0.0);
    auto receivable = sale->related_instrument(session);
    if (receivable && (previous_paid != paid || previous_balance != new_balance))
      receivable->append_edit_note(previous_paid.value_or(0.0), paid, previous_balance.value_or(0.0),
                                   new_balance, user->username.value_or(""));

    std::string message = "Sale " + uuid + " edited by " + user->username.value_or("") + "[" +
                          user->name.value_or("None") + "]. Total: " + rules::shortest(previous_total) +
                          " → " + rules::shortest(new_total) + ", Paid: " + or_none(previous_paid) + " → " +
                          rules::shortest(paid) + ", Balance: " + or_none(previous_balance) + " → " +
                          rules::shortest(new_balance);
    // Only a receivable this edit brought into being is news; an existing one was merely updated.
    if (impact.instrument_uuid && !had_receivable)
      message += ". New FI " + impact.instrument_uuid->substr(0, 8) + "… created.";
    auto log = std::make_shared<models::Log>();
    log->message = message;
    log->store_uuid = user->store_uuid;
    session.add(log);
    session.commit();
    mark_activity();
    web::flash(req, "Sale updated successfully!", "success");
    const double store_credit = customer_uuid && new_balance <= -MONEY_TOLERANCE ? -new_balance : 0.0;
    if (refunded >= MONEY_TOLERANCE) {
      const bool from_drawer = sale->gives_change();
      std::string text = "Refund " + rules::naira(refunded) + " to the buyer";
      if (from_drawer)
        text += refund_shift ? ", from the cash drawer of your open shift."
                             : ": no shift of yours is open to count it in.";
      else
        text += " by " + sale->payment_mode.value_or("the payment mode") + ".";
      web::flash(req, text, from_drawer && !refund_shift ? "warning" : "info");
    } else if (store_credit > 0 && new_balance < previous_balance.value_or(0.0) - MONEY_TOLERANCE) {
      web::flash(req,
                 rules::naira(store_credit) + " is kept as store credit for " +
                     customer_name_of(session, *sale) + ".",
                 "info");
    }
    return web::jsonify(
        {{"message", "Sale updated successfully"},
         {"new_balance", new_balance},
         {"financial_instrument_updated", receivable != nullptr},
         {"new_instrument_uuid", impact.instrument_uuid ? Json(*impact.instrument_uuid) : Json(nullptr)},
         {"refunded", refunded},
         {"kept_as_store_credit", store_credit}});
  } catch (const EditRefusal& r) {
    return refuse(r.status, r.message);
  } catch (const std::invalid_argument& e) {
    app_log()->error("Value error updating sale {}: {}", uuid, e.what());
    return refuse(400, "Invalid input: " + user_error_text(e.what()));
  } catch (const std::exception& e) {
    app_log()->error("Unexpected error updating sale {}: {}", uuid, e.what());
    return refuse(500, "An unexpected error occurred: " + user_error_text(e.what()));
  }
}

// ---- Deletion ----------------------------------------------------------------------------------------

// The store credit a deleted sale drew at checkout is the customer's again: a new debt of that amount,
// not tied to the sale (whose own instruments go with it), so that later sales can draw on it.
void give_back_store_credit(orm::Session& session, const models::Sale& sale, const models::User& user) {
  const double credit = sale.applied_credit.value_or(0.0);
  if (credit <= 0.01 || !sale.customer_uuid) return;
  auto customer = session.get<models::Customer>(orm::Value(*sale.customer_uuid));
  if (!customer) return;
  auto fi = std::make_shared<models::FinancialInstrument>();
  fi->type = "Debt";
  fi->customer_uuid = customer->uuid;
  fi->lender_or_debtor_name = customer->name;
  fi->amount = credit;
  fi->outstanding_balance = credit;
  fi->status = "Outstanding";
  fi->start_date = orm::Date{std::chrono::floor<std::chrono::days>(models::utcnow())};
  fi->recorded_by_user_uuid = user.uuid;
  fi->is_system_generated = true;
  fi->store_uuid = sale.store_uuid;
  fi->notes = "Store credit of " + rules::naira(credit) + " returned from deleted Sale #" +
              sale.uuid.substr(0, 8) + " (" + rules::utc_text(models::utcnow(), "%Y-%m-%d %H:%M") + ")";
  session.add(fi);
}

Response delete_sale(Request& req) {
  auto user = user_of(req);
  orm::Session& session = db(req);
  const std::string uuid = sale_key(req);
  auto sale = sale_for_writing(req);
  if (!sale) return web::jsonify(error_json("Sale not found"), 404);
  try {
    const std::string customer_name = customer_name_of(session, *sale);
    const double total = sale->total.value_or(0.0);
    auto receivable = sale->related_instrument(session);

    auto& lines = session.children(*sale, "sale_items");
    for (const auto& record : lines.records()) {
      auto& line = static_cast<models::SaleItem&>(*record);
      if (is_deleted(line)) continue;
      auto product = session.get<models::Product>(orm::Value(line.product_uuid));
      if (!product) {
        app_log()->warn("Product {} not found when restoring stock for sale {}", line.product_uuid, uuid);
        continue;
      }
      const double restored =
          line.base_unit_quantity ? *line.base_unit_quantity : line.quantity.value_or(0.0);
      product->add_stock_movement(
          session, restored, "SALE_DELETE",
          sale_ref(*sale, *user, "Stock restored due to sale deletion: " + product->name.value_or("")));
    }
    if (receivable) {
      app_log()->info("Marking related financial instrument {} as deleted for sale {}", receivable->uuid,
                      uuid);
      receivable->deleted = true;
    }
    // The overpayment a deleted sale left as a debt is owed to no one any more.
    for (const auto& record : session.children(*sale, "related_instruments").records()) {
      auto& fi = static_cast<models::FinancialInstrument&>(*record);
      if (fi.type == "Debt" && !is_deleted(fi)) fi.deleted = true;
    }
    give_back_store_credit(session, *sale, *user);
    sale->deleted = true;
    for (const auto& record : lines.records()) static_cast<models::SaleItem&>(*record).deleted = true;
    sale->_financial_instrument_needs_update = false;
    recount_balance(session, sale->customer_uuid);

    auto log = std::make_shared<models::Log>();
    log->message = "Sale " + uuid + " deleted by " + user->username.value_or("") + "[" +
                   user->name.value_or("None") + "]. Customer: " + customer_name +
                   ", Total: " + rules::shortest(total) +
                   ", Had financial instrument: " + (receivable ? "True" : "False");
    log->store_uuid = user->store_uuid;
    session.add(log);
    session.commit();
  } catch (const std::exception& e) {
    try {
      session.rollback();
    } catch (const std::exception& rollback_error) {
      app_log()->error("Rollback after a failed deletion failed: {}", rollback_error.what());
    }
    app_log()->error("Error deleting sale {}: {}", uuid, e.what());
    return web::jsonify(error_json("Failed to delete sale: " + user_error_text(e.what())), 500);
  }
  mark_activity();
  web::flash(req, "Sale deleted successfully and stock restored.", "success");
  return web::jsonify({{"success", true}, {"message", "Sale deleted and stock restored."}});
}

// ---- Catalogue feed ----------------------------------------------------------------------------------

Response all_products_and_customers(Request& req) {
  auto user = user_of(req);
  orm::Session& session = db(req);
  const Json failure = {
      {"products", Json::array()}, {"customers", Json::array()}, {"error", "Failed to fetch data"}};
  Json products = Json::array(), customers = Json::array();
  try {
    for (const auto& p : session.query<models::Product>()
                             .where("active = 1 AND deleted IS NOT 1")
                             .where(store_scope("feed_store"), {{"feed_store", store_of(*user)}})
                             .load("bulk_prices")
                             .order_by("name ASC")
                             .all()) {
      Json bulk = Json::object();
      for (const auto& unit : p->bulk_prices.items()) {
        if (!unit->active.value_or(false) || is_deleted(*unit)) continue;
        const double per = unit->quantity_per_unit.value_or(0.0);
        const double price = unit->selling_price.value_or(0.0);
        bulk[unit->unit_name.value_or("")] = {{"price", price},
                                              {"selling_price", price},
                                              {"quantity", per == 0 ? 1.0 : per},
                                              {"conversion_factor", per == 0 ? 1.0 : per}};
      }
      const double price = p->selling_price.value_or(0.0);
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
    // An empty catalogue would look like a shop with nothing to sell.
    app_log()->error("Error fetching products: {}", e.what());
    return web::jsonify(failure, 500);
  }
  try {
    for (const auto& c : session.query<models::Customer>()
                             .where("deleted IS NOT 1")
                             .where(store_scope("feed_store"), {{"feed_store", store_of(*user)}})
                             .order_by("name ASC")
                             .all()) {
      double balance = 0.0;
      try {
        if (auto summary = models::FinancialManager::get_customer_financial_summary(session, c->uuid))
          balance = summary->value("net_balance", 0.0);
      } catch (const std::exception& e) {
        app_log()->warn("Error getting balance for customer {}: {}", c->uuid, e.what());
      }
      customers.push_back({{"id", c->uuid},
                           {"uuid", c->uuid},
                           {"name", c->name.value_or("")},
                           {"outstanding_balance", balance}});
    }
  } catch (const std::exception& e) {
    app_log()->error("Error fetching customers: {}", e.what());
    return web::jsonify(failure, 500);
  }
  return web::jsonify({{"products", std::move(products)}, {"customers", std::move(customers)}});
}

// ---- Receipt and financial impact ----------------------------------------------------------------------

Response receipt(Request& req) {
  auto sale = find_sale(req, sale_key(req));
  if (!sale) {
    web::flash(req, "Sale not found.", "danger");
    return web::redirect(req.app().url_for("sales.list_sales"));
  }
  Json values = pos::receipt_values(req, *sale);
  values["is_print"] = req.args().get("print", "") == "true";
  values["is_reprint"] = true;
  return web::render("pos/receipt.html", values);
}

Response get_sale_financial_impact(Request& req) {
  orm::Session& session = db(req);
  auto sale = find_sale(req, sale_key(req));
  if (!sale) web::abort(404);
  auto receivable = sale->related_instrument(session);
  return web::jsonify({{"sale_uuid", sale->uuid},
                       {"sale_total", sale->total.value_or(0.0)},
                       {"amount_paid", sale->amount_paid.value_or(0.0)},
                       {"balance", sale->balance.value_or(0.0)},
                       {"customer_name", customer_name_of(session, *sale)},
                       {"has_financial_instrument", receivable != nullptr},
                       {"financial_instrument",
                        receivable ? Json::parse(models::to_dict(*receivable).dump()) : Json(nullptr)}});
}

// ---- Summaries ---------------------------------------------------------------------------------------

double real_or_zero(const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); }
Json rate(double part, double whole) { return whole > 0 ? Json(part / whole * 100) : Json(0); }

Response sales_summary(Request& req) {
  auto user = user_of(req);
  const Date today = shop_today(req);
  const auto& args = req.args();
  const std::string start_text =
      args.contains("start_date") ? args.get("start_date", "") : orm::format_date(add_days(today, -30));
  const std::string end_text = args.contains("end_date") ? args.get("end_date", "") : orm::format_date(today);
  const auto start = parse_day(start_text), end = parse_day(end_text);
  if (!start || !end) {
    app_log()->error("Summary calculation error: '{}' or '{}' is not a date of the form YYYY-MM-DD",
                     start_text, end_text);
    return web::jsonify(error_json("Invalid date format."), 400);
  }
  totals::Filter window = visible_totals(req);
  window.first = *start;
  window.after = add_days(*end, 1);
  // A reversed window holds no day.
  if (std::chrono::sys_days(*end) < std::chrono::sys_days(*start)) window.none = true;
  const totals::Figures figures = totals::sum(db(req), window);
  const double total = figures.total, balance = figures.balance, paid = figures.amount_paid;
  const std::int64_t count = figures.sales;
  return web::jsonify({{"total_amount", total},
                       {"total_paid", paid},
                       {"sales_count", count},
                       {"avg_sale", count > 0 ? total / static_cast<double>(count) : 0.0},
                       {"total_balance", balance},
                       {"collection_rate", rate(paid, total)},
                       {"user_role", user ? user->role.value_or("") : ""}});
}

Response sales_financial_summary(Request& req) {
  const auto& args = req.args();
  const std::string start_text = args.get("start_date", ""), end_text = args.get("end_date", "");
  // The user's own live sales, of every user for owners and admins; deleted sales weigh on nothing.
  const auto condition = decorators::sales_query_filter(req);
  Window w{"(" + condition.sql + ")", condition.params, false};
  if (!start_text.empty() && !end_text.empty()) {
    const auto start = parse_day(start_text), end = parse_day(end_text);
    if (!start || !end) return web::jsonify(error_json("Invalid date format"), 400);
    const Window days = window_over(*start, *end);
    w.sql += " AND " + days.sql;
    w.params.insert(w.params.end(), days.params.begin(), days.params.end());
    w.dated = true;
  }
  const orm::Rows rows = db(req).execute(
      "SELECT SUM(total), SUM(amount_paid), SUM(CASE WHEN balance > 0 THEN balance END), "
      "SUM(CASE WHEN balance < 0 THEN balance END), COUNT(uuid), "
      "SUM((SELECT COUNT(*) FROM financial_instrument f WHERE f.related_sale_uuid = sale.uuid "
      "AND f.type = 'Receivable' AND f.deleted IS NOT 1)) FROM " +
          stats::sales_table(w.dated) + " WHERE " + w.sql,
      w.params);
  const auto& r = rows.at(0);
  const double total = real_or_zero(r[0]), paid = real_or_zero(r[1]);
  const std::int64_t count = r[4].is_null() ? 0 : r[4].as_integer();
  const std::int64_t tracked = r[5].is_null() ? 0 : r[5].as_integer();
  return web::jsonify(
      {{"total_sales", total},
       {"total_paid", paid},
       {"total_outstanding", real_or_zero(r[2])},
       {"total_overpaid", std::fabs(real_or_zero(r[3]))},
       {"collection_rate", rate(paid, total)},
       {"sales_with_financial_instruments", tracked},
       {"total_sales_count", count},
       {"automated_tracking_rate", rate(static_cast<double>(tracked), static_cast<double>(count))}});
}

}  // namespace
}  // namespace kov::routes::sales
