// The customer blueprint's rules, the customer records (list, add, edit, delete, JSON list), the scored
// search and quick add of the till, and one customer's details and financial summary.
#include "routes/customer/blueprint.h"

#include <spdlog/logger.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "config/logging_config.h"
#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "models/catalogue.h"
#include "models/finance.h"
#include "models/rule_text.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "platform/web/login.h"
#include "routes/customer/parts.h"
#include "sync/sync_utils.h"
#include "utils/filters.h"

namespace kov::routes::customer {
namespace {

using decorators::admin_required;
using web::Json;
using web::login_required;
using web::Request;
using web::Response;
using namespace parts;

Response list_customers(Request& req);
Response add_customer(Request& req);
Response ajax_add_customer(Request& req);
Response edit_customer(Request& req);
Response delete_customer(Request& req);
Response ajax_search_customer(Request& req);
Response ajax_list_customers(Request& req);
Response get_customer_details(Request& req);
Response customer_profile(Request& req);
Response get_customer_financial_summary(Request& req);

}  // namespace

web::Blueprint bp() {
  web::Blueprint b("customer", "/customer");
  b.route("/", {"GET"}, login_required(list_customers), "list_customers");
  b.route("/add", {"GET", "POST"}, login_required(add_customer), "add_customer");
  b.route("/ajax/add", {"POST"}, login_required(ajax_add_customer), "ajax_add_customer");
  b.route("/edit/<string:customer_uuid>", {"GET", "POST"}, login_required(edit_customer), "edit_customer");
  b.route("/delete/<string:customer_uuid>", {"POST"}, admin_required(delete_customer), "delete_customer");
  // Store credit is money: only those who manage the store may hand it out, as for sale payments.
  b.route("/<string:customer_uuid>/adjust_credit", {"POST"}, admin_required(adjust_credit), "adjust_credit");
  b.route("/ajax/search_customer", {"GET"}, login_required(ajax_search_customer), "ajax_search_customer");
  b.route("/ajax/list", {"GET"}, login_required(ajax_list_customers), "ajax_list_customers");
  b.route("/analytics/rfm/calculate", {"POST"}, login_required(calculate_rfm), "calculate_rfm");
  b.route("/<string:customer_uuid>/sales/<string:sale_uuid>/update", {"POST"},
          admin_required(update_customer_sale), "update_customer_sale");
  b.route("/update_rfm/<string:customer_uuid>", {"POST"}, login_required(update_customer_rfm),
          "update_customer_rfm");
  b.route("/analytics/rfm/settings", {"GET", "POST"}, login_required(rfm_settings), "rfm_settings");
  b.route("/<string:customer_uuid>/details", {"GET"}, login_required(get_customer_details),
          "get_customer_details");
  b.route("/profile/<string:customer_uuid>", {"GET"}, login_required(customer_profile), "customer_profile");
  b.route("/<string:customer_uuid>/financial_summary", {"GET"},
          login_required(get_customer_financial_summary), "get_customer_financial_summary");
  b.route("/analytics/rfm", {"GET"}, login_required(rfm_dashboard), "rfm_dashboard");
  return b;
}

std::string get_unique_error_message(const orm::IntegrityError& error) {
  const std::string text = error.what();
  if (text.find("UNIQUE constraint failed: customer.email") != std::string::npos)
    return "The email address is already in use. Please use a different email.";
  if (text.find("UNIQUE constraint failed: customer.phone") != std::string::npos)
    return "The phone number is already in use. Please use a different phone number.";
  return "An unexpected database error occurred. Please try again.";
}

// ---- Shared parts ------------------------------------------------------------------------------------

namespace parts {

orm::Session& db(Request& req) { return decorators::request_session(req); }
std::shared_ptr<models::User> user_of(Request& req) { return decorators::current_user_record(req); }

std::string username_of(Request& req, const std::string& fallback) {
  auto user = user_of(req);
  return user && user->username ? *user->username : fallback;
}

void mark_activity() { sync::_mark_activity(); }

std::shared_ptr<spdlog::logger> app_log() { return config::get_logger("app"); }

std::string one_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  const auto bracket = line.rfind(" [");
  if (!line.empty() && line.back() == ']' && bracket != std::string::npos) line.erase(bracket);
  return line;
}

void roll_back(orm::Session& session) {
  try {
    session.rollback();
  } catch (const std::exception& e) {
    app_log()->error("Rollback failed: {}", e.what());
  }
}

std::string store_scope(const char* param) {
  return std::string("(store_uuid IS NULL OR store_uuid = :") + param + ")";
}

std::optional<std::string> store_uuid_of(Request& req) {
  auto user = user_of(req);
  if (!user) return std::nullopt;
  return user->store_uuid;
}

orm::Value store_of(Request& req) {
  const auto store = store_uuid_of(req);
  return store ? orm::Value(*store) : orm::Value();
}

std::shared_ptr<models::Customer> find_customer(Request& req) {
  const std::string uuid = req.view_args().value("customer_uuid", "");
  if (uuid.empty()) return nullptr;
  return db(req)
      .query<models::Customer>()
      .filter_by("uuid", orm::Value(uuid))
      .where(store_scope("customer_store"), {{"customer_store", store_of(req)}})
      .first();
}

std::optional<double> finite_number(const std::string& text) { return text::parse_decimal(text); }

orm::Timestamp sale_clock_now(Request& req) {
  return orm::utc_now() + utils::shop_offset(req.app().settings().get("APP_TIMEZONE_OFFSET"));
}

}  // namespace parts

namespace {

constexpr const char* INVALID_NUMBER = "Invalid number.";

// Live customers of the user's store (and of none), in the database's order.
orm::Query<models::Customer> active_customers(Request& req) {
  auto q = models::active_query<models::Customer>(db(req));
  q.where(store_scope("list_store"), {{"list_store", store_of(req)}});
  q.order_by("rowid");
  return q;
}

Json customer_json(const models::Customer& c) { return models::to_dict(c); }

// ---- Form of the add and edit pages ------------------------------------------------------------------

struct CustomerForm {
  std::optional<std::string> name, email, phone;
  bool allow_credit = false;
  std::optional<double> credit_limit;  // none: the posted text is no number
  Json typed = Json::object();         // what the user typed, to show again
};

CustomerForm read_form(Request& req) {
  const web::MultiDict& form = req.form();
  CustomerForm f;
  f.name = form.get("name");
  f.email = form.get("email");
  if (f.email && f.email->empty()) f.email.reset();
  f.phone = form.get("phone");
  f.allow_credit = form.get("allow_credit", "") == "on";
  const std::string limit = form.get("credit_limit", "");
  f.credit_limit = limit.empty() ? std::optional<double>(0.0) : finite_number(limit);
  for (const char* key : {"name", "email", "phone", "credit_limit"}) f.typed[key] = form.get(key, "");
  f.typed["allow_credit"] = f.allow_credit;
  return f;
}

void apply_form(models::Customer& c, const CustomerForm& f) {
  c.name = f.name;
  c.email = f.email;
  c.phone = f.phone;
  c.allow_credit = f.allow_credit;
  c.credit_limit = *f.credit_limit;
}

// ---- List, add, edit, delete -------------------------------------------------------------------------

Response list_customers(Request& req) {
  orm::Session& session = db(req);
  const auto customers = active_customers(req).all();
  // Every customer's open instruments in one pass: what they owe and what is owed to them.
  std::unordered_map<std::string, double> net;
  for (const orm::Row& row :
       session.execute("SELECT customer_uuid, type, SUM(outstanding_balance) FROM financial_instrument "
                       "WHERE customer_uuid IS NOT NULL AND status = 'Outstanding' AND deleted IS NOT 1 "
                       "GROUP BY customer_uuid, type")) {
    const double sum = row[2].is_null() ? 0.0 : row[2].as_real();
    const std::string type = row[1].is_null() ? "" : row[1].as_text();
    if (type == "Receivable") net[row[0].as_text()] += sum;
    if (type == "Debt") net[row[0].as_text()] -= sum;
  }
  Json rows = Json::array();
  for (const auto& c : customers) {
    const auto it = net.find(c->uuid);
    rows.push_back({{"uuid", c->uuid},
                    {"name", c->name ? Json(*c->name) : Json()},
                    {"email", c->email ? Json(*c->email) : Json()},
                    {"phone", c->phone ? Json(*c->phone) : Json()},
                    {"rfm_segment", c->rfm_segment ? Json(*c->rfm_segment) : Json()},
                    {"overall_balance", it == net.end() ? 0.0 : it->second},
                    {"total_spent", c->total_spent.value_or(0.0)},
                    {"purchase_count", c->purchase_count.value_or(0)},
                    {"allow_credit", c->allow_credit},
                    {"credit_limit", c->credit_limit},
                    {"current_credit_balance", c->current_credit_balance}});
  }
  auto user = user_of(req);
  const bool manager = user && (user->role == "owner" || user->role == "admin");
  return web::render("customer/customers.html", {{"customers", std::move(rows)}, {"can_manage", manager}});
}

Response add_customer(Request& req) {
  if (req.method() == "GET") return web::render("customer/add_customer.html");
  const CustomerForm f = read_form(req);
  if (!f.credit_limit) {
    web::flash(req, INVALID_NUMBER, "error");
    Response r = web::render("customer/add_customer.html", {{"form", f.typed}});
    r.status = 400;
    return r;
  }
  orm::Session& session = db(req);
  auto c = std::make_shared<models::Customer>();
  apply_form(*c, f);
  c->current_credit_balance = 0.0;  // store credit only ever comes from instruments
  session.add(c);
  try {
    session.commit();
  } catch (const orm::IntegrityError& e) {
    roll_back(session);
    web::flash(req, get_unique_error_message(e), "error");
    return web::render("customer/add_customer.html", {{"form", f.typed}});
  }
  mark_activity();
  web::flash(req, "Customer added successfully!", "success");
  return web::redirect(req.app().url_for("customer.list_customers"));
}

Response edit_customer(Request& req) {
  auto c = find_customer(req);
  if (!c) web::abort(404);
  if (req.method() == "GET")
    return web::render("customer/edit_customer.html", {{"customer", customer_json(*c)}});
  const CustomerForm f = read_form(req);
  if (!f.credit_limit) {
    web::flash(req, INVALID_NUMBER, "error");
    Json shown = customer_json(*c);
    shown.update(f.typed);
    Response r = web::render("customer/edit_customer.html", {{"customer", shown}});
    r.status = 400;
    return r;
  }
  orm::Session& session = db(req);
  apply_form(*c, f);
  try {
    session.commit();
  } catch (const orm::IntegrityError& e) {
    roll_back(session);
    web::flash(req, get_unique_error_message(e), "error");
    auto stored = find_customer(req);
    return web::render("customer/edit_customer.html", {{"customer", customer_json(stored ? *stored : *c)}});
  }
  mark_activity();
  web::flash(req, "Customer updated successfully!", "success");
  return web::redirect(req.app().url_for("customer.list_customers"));
}

Response delete_customer(Request& req) {
  orm::Session& session = db(req);
  session.begin_write();
  auto c = find_customer(req);
  if (!c) web::abort(404);
  try {
    // Open instruments are what the balance counts: the same live rows.
    const auto open = session.query<models::FinancialInstrument>()
                          .where("customer_uuid = :c AND status = 'Outstanding'", {{"c", c->uuid}})
                          .where(models::active_condition(models::FinancialInstrument::orm_table()))
                          .count();
    if (open > 0)
      return web::jsonify({{"error",
                            "Cannot delete customer with outstanding financial records. Please resolve all "
                            "debts and receivables first."}},
                          400);
    // A deleted sale still names the customer on its receipt and in the history.
    if (session.query<models::Sale>().where("customer_uuid = :c", {{"c", c->uuid}}).count() > 0)
      return web::jsonify(
          {{"error", "Cannot delete customer with associated sales. Please reassign or delete sales first."}},
          400);
    c->deleted = true;
    session.commit();
  } catch (const orm::IntegrityError& e) {
    roll_back(session);
    return web::jsonify({{"error", get_unique_error_message(e)}}, 500);
  } catch (const std::exception& e) {
    roll_back(session);
    app_log()->error("Error deleting customer {}: {}", c->uuid, e.what());
    return web::jsonify({{"error", "An unexpected error occurred: " + one_line(e.what())}}, 500);
  }
  mark_activity();
  return web::jsonify({{"message", "Customer deleted successfully."}});
}

Response ajax_list_customers(Request& req) {
  Json customers = Json::array();
  for (const auto& c : active_customers(req).all()) customers.push_back(customer_json(*c));
  return web::jsonify({{"success", true}, {"customers", std::move(customers)}});
}

// ---- Search and quick add ----------------------------------------------------------------------------

// 50 for a prefix, 25 for a match further in, 0 otherwise; `lowered_query` is already lower case.
int text_points(const std::string& value, const std::string& lowered_query) {
  const std::string v = text::lower(value);
  if (v.rfind(lowered_query, 0) == 0) return 50;
  return v.find(lowered_query) != std::string::npos ? 25 : 0;
}

Response ajax_search_customer(Request& req) {
  const std::string q(text::trim(req.args().get("q", "")));
  if (q.empty()) return web::jsonify({{"success", false}, {"message", "Query is required."}}, 400);
  const std::string lq = text::lower(q);
  orm::Session& session = db(req);
  // Only rows that can score are read; the scoring below decides their order.
  const orm::Rows candidates = session.execute(
      "SELECT uuid, name, phone FROM customer WHERE " +
          models::active_condition(models::Customer::orm_table()) + " AND " + store_scope("search_store") +
          " AND (uuid = :q OR instr(lower(name), :lq) > 0 OR instr(lower(phone), :lq) > 0) ORDER BY rowid",
      {{"q", q}, {"lq", lq}, {"search_store", store_of(req)}});
  std::vector<std::pair<int, std::string>> matches;
  for (const orm::Row& row : candidates) {
    int score = 0;
    const std::string uuid = row[0].as_text();
    if (uuid == q) score += 100;
    if (!row[1].is_null()) score += text_points(row[1].as_text(), lq);
    if (!row[2].is_null() && !row[2].as_text().empty()) score += text_points(row[2].as_text(), lq);
    if (score > 0) matches.emplace_back(score, uuid);
  }
  if (matches.empty())
    return web::jsonify({{"success", false}, {"message", "No matching customer found."}}, 404);
  std::stable_sort(matches.begin(), matches.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  if (matches.size() > 10) matches.resize(10);
  Json customers = Json::array();
  for (const auto& [score, uuid] : matches) {
    auto c = session.get<models::Customer>(orm::Value(uuid));
    if (!c) continue;
    Json entry = customer_json(*c);
    entry["allow_credit"] = c->allow_credit;
    entry["credit_limit"] = c->credit_limit;
    entry["current_credit_balance"] = c->current_credit_balance;
    customers.push_back(std::move(entry));
  }
  return web::jsonify({{"success", true}, {"customers", std::move(customers)}});
}

Response ajax_add_customer(Request& req) {
  const web::MultiDict& form = req.form();
  const auto name = form.get("name");
  auto email = form.get("email");
  if (email && email->empty()) email.reset();
  const auto phone = form.get("phone");
  const bool allow_credit = form.get("allow_credit", "") == "on";
  const std::string limit_text = form.get("credit_limit", "");
  double credit_limit = 0.0;
  if (!limit_text.empty()) {
    // Text that is no number counts as no limit, but a number that is not finite is refused.
    char* end = nullptr;
    const std::string trimmed(text::trim(limit_text));
    const double raw = std::strtod(trimmed.c_str(), &end);
    if (!trimmed.empty() && end && *end == '\0' && !std::isfinite(raw))
      return web::jsonify({{"success", false}, {"message", INVALID_NUMBER}}, 400);
    credit_limit = finite_number(limit_text).value_or(0.0);
  }
  if (!name || name->empty() || !phone || phone->empty())
    return web::jsonify({{"success", false}, {"message", "Name and phone are required."}}, 400);

  orm::Session& session = db(req);
  auto c = std::make_shared<models::Customer>();
  c->name = name;
  c->email = email;
  c->phone = phone;
  c->allow_credit = allow_credit;
  c->credit_limit = credit_limit;
  c->current_credit_balance = 0.0;
  try {
    session.add(c);
    session.commit();
    mark_activity();
    return web::jsonify({{"success", true},
                         {"message", "Customer added successfully."},
                         {"customer",
                          {{"uuid", c->uuid},
                           {"name", *c->name},
                           {"email", c->email ? Json(*c->email) : Json()},
                           {"phone", *c->phone},
                           {"allow_credit", c->allow_credit},
                           {"credit_limit", c->credit_limit},
                           {"current_credit_balance", c->current_credit_balance}}}});
  } catch (const orm::IntegrityError& e) {
    roll_back(session);
    return web::jsonify({{"success", false}, {"message", get_unique_error_message(e)}}, 400);
  } catch (const std::exception& e) {
    roll_back(session);
    app_log()->error("Error adding customer: {}", e.what());
    return web::jsonify({{"success", false}, {"message", "Error: " + one_line(e.what())}}, 500);
  }
}

// ---- Details and financial summary -------------------------------------------------------------------

Json not_found() { return {{"error", "Customer not found"}}; }

Json optional_number(const std::optional<double>& v) { return v ? Json(*v) : Json(); }

Json sale_entry(orm::Session& session, models::Sale& sale) {
  Json items = Json::array();
  for (const auto& record : session.children(sale, "sale_items").records()) {
    const auto& item = static_cast<const models::SaleItem&>(*record);
    if (item.deleted.value_or(false)) continue;
    Json entry = models::to_dict(item);
    if (!entry.contains("product_name")) {
      if (auto product = session.get<models::Product>(orm::Value(item.product_uuid)))
        entry["product_name"] = product->name ? Json(*product->name) : Json();
    }
    items.push_back(std::move(entry));
  }
  auto receivable = sale.related_instrument(session);
  return {
      {"uuid", sale.uuid},
      {"sale_date",
       sale.sale_date ? Json(models::rules::utc_text(*sale.sale_date, "%Y-%m-%d %H:%M:%S")) : Json()},
      {"total", optional_number(sale.total)},
      {"amount_paid", optional_number(sale.amount_paid)},
      {"balance", optional_number(sale.balance)},
      {"payment_mode", sale.payment_mode ? Json(*sale.payment_mode) : Json()},
      {"has_financial_instrument", receivable != nullptr},
      {"financial_instrument_status", receivable && receivable->status ? Json(*receivable->status) : Json()},
      {"sale_items", std::move(items)}};
}

Response get_customer_details(Request& req) {
  auto c = find_customer(req);
  if (!c) return web::jsonify(not_found(), 404);
  orm::Session& session = db(req);
  const auto summary = models::FinancialManager::get_customer_financial_summary(session, c->uuid);
  Json sales = Json::array();
  for (const auto& sale : models::active_query<models::Sale>(session)
                              .where("customer_uuid = :c", {{"c", c->uuid}})
                              .order_by("sale_date DESC, rowid DESC")
                              .all())
    sales.push_back(sale_entry(session, *sale));
  Json instruments = Json::array();
  for (const auto& fi : models::active_query<models::FinancialInstrument>(session)
                            .where("customer_uuid = :c", {{"c", c->uuid}})
                            .order_by("created_at DESC, rowid DESC")
                            .all())
    instruments.push_back(Json(models::to_dict(*fi)));
  const Json summary_json = summary ? Json(*summary) : Json::object();
  Json details = {{"uuid", c->uuid},
                  {"name", c->name ? Json(*c->name) : Json()},
                  {"email", c->email ? Json(*c->email) : Json()},
                  {"phone", c->phone ? Json(*c->phone) : Json()},
                  {"sales_data", sales},
                  {"financial_summary", summary_json},
                  {"financial_instruments", std::move(instruments)},
                  {"total_purchase_amount", summary_json.value("total_spent", Json(0.0))},
                  {"overall_balance", summary_json.value("net_balance", Json(0.0))},
                  {"sales", sales}};
  return web::jsonify(details);
}

Response customer_profile(Request& req) { return get_customer_details(req); }

Response get_customer_financial_summary(Request& req) {
  auto c = find_customer(req);
  if (!c) return web::jsonify(not_found(), 404);
  const auto summary = models::FinancialManager::get_customer_financial_summary(db(req), c->uuid);
  if (!summary) return web::jsonify(not_found(), 404);
  return web::jsonify(Json(*summary));
}

}  // namespace
}  // namespace kov::routes::customer
