// The owner dashboard: a full sync first, then the sales of a window of days against the window
// before, the store's devices and users, stock, best sellers, the newest events and a day series, with
// the owner's forms around them.
#include "services/owner/dashboard.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "config/logging_config.h"
#include "decorators/signed_in_user.h"
#include "models/catalogue.h"
#include "models/logs.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "platform/crypto/crypto.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "routes/common/shop_clock.h"
#include "routes/network/blueprint.h"
#include "routes/owner/parts.h"
#include "services/day_window.h"
#include "services/sales/totals.h"

namespace kov::routes::owner {
namespace {

using web::Json;
using web::Request;
using web::Response;
namespace day_window = services::day_window;
namespace totals = services::sales_totals;
using day_window::Date;
using day_window::days_between;

constexpr const char* INVALID_DATE_WARNING = "Invalid date; showing the default period.";
constexpr int DEFAULT_DAYS_BACK = 30;
constexpr std::size_t TOP_PRODUCTS = 50;

// What a page may see of a user: never the password hash, the reset token or the authenticator secret.
const std::vector<std::string> USER_SECRETS = {"password_hash", "reset_token", "totp_secret"};

Json record_list(const auto& records, const std::vector<std::string>& exclude = {}) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(Json(models::to_dict(*r, exclude)));
  return out;
}

double percent_change(double current, double previous) {
  return previous > 0 ? (current - previous) / previous * 100 : 0.0;
}
double ratio(double part, double whole, double scale = 1) { return whole > 0 ? part / whole * scale : 0.0; }

// JSON with a blank after every comma and colon and letters written as themselves, as base64: the
// page decodes it in its script.
std::string base64_json(const nlohmann::ordered_json& list) {
  std::string text = "[";
  bool first_item = true;
  for (const auto& item : list) {
    if (!first_item) text += ", ";
    first_item = false;
    text += "{";
    bool first_member = true;
    for (auto it = item.begin(); it != item.end(); ++it) {
      if (!first_member) text += ", ";
      first_member = false;
      text += nlohmann::ordered_json(it.key()).dump() + ": " + it.value().dump();
    }
    text += "}";
  }
  text += "]";
  return crypto::base64_encode(text);
}

// The window of the page: the days the address names, else the last thirty days and today on the
// shop's clock (sale dates hold the shop's wall clock, so its calendar decides what "today" holds).
struct Period {
  std::string start_text, end_text;
  Date start, end;
  bool invalid_date = false;
};

Period choose_period(Request& req) {
  const Date today = shop_today(req);
  Period p;
  p.start_text =
      req.args().get("start_date", orm::format_date(day_window::add_days(today, -DEFAULT_DAYS_BACK)));
  p.end_text = req.args().get("end_date", orm::format_date(today));
  const auto start = day_window::parse_day(p.start_text), end = day_window::parse_day(p.end_text);
  if (start && end) {
    p.start = *start;
    p.end = *end;
    return p;
  }
  p.invalid_date = true;
  p.start = day_window::add_days(today, -DEFAULT_DAYS_BACK);
  p.end = today;
  p.start_text = orm::format_date(p.start);
  p.end_text = orm::format_date(p.end);
  return p;
}

// The store's live sales of the half-open window [start, day after end), as the day totals hold them.
totals::Filter sales_between(const orm::Value& store, Date start, Date end) {
  totals::Filter f;
  f.store = store;
  f.first = start;
  f.after = day_window::add_days(end, 1);
  f.none = days_between(start, end) < 0;
  return f;
}

}  // namespace

Response dashboard(const Options& options, Request& req) {
  web::App& app = req.app();
  auto log = config::get_logger("app");
  try {
    if (options.sync && options.sync(app)) log->debug("Background sync triggered on owner dashboard load");
  } catch (const std::exception& e) {
    log->warn("Could not trigger background sync: {}", e.what());
  }

  orm::Session& session = decorators::request_session(req);
  auto user = decorators::current_user_record(req);
  const orm::Value store_key = user && user->store_uuid ? orm::Value(*user->store_uuid) : orm::Value();

  const Period period = choose_period(req);
  if (period.invalid_date) web::flash(req, INVALID_DATE_WARNING, "warning");

  const services::owner::StoreOverview overview = services::owner::store_overview(session, store_key);
  const auto& store = overview.store;
  const auto& devices = overview.devices;
  const auto& users = overview.users;
  std::vector<std::shared_ptr<models::User>> pending, active, blocked;
  for (const auto& u : users) {
    if (u->blocked)
      blocked.push_back(u);
    else if (u->active)
      active.push_back(u);
    else
      pending.push_back(u);
  }

  // The window before has as many days and ends the day before this one starts. A window whose end
  // comes before its start holds no day, and the one before it holds none either.
  const int days = days_between(period.start, period.end) + 1;
  const totals::Filter window = sales_between(store_key, period.start, period.end);
  const totals::Figures current = totals::sum(session, window);
  const totals::Figures previous =
      totals::sum(session, sales_between(store_key, day_window::add_days(period.start, -days),
                                         day_window::add_days(period.start, -1)));

  const double total_sales_amount = current.total, prev_sales_amount = previous.total;
  const std::int64_t total_sales_count = current.sales, prev_sales_count = previous.sales;

  const std::int64_t total_skus = overview.total_skus;
  const double total_items_in_store = overview.total_items, total_cost_of_store = overview.total_cost,
               total_estimated_sales = overview.total_estimated_sales;
  const auto& low_stock = overview.low_stock;

  nlohmann::ordered_json top_products = nlohmann::ordered_json::array();
  for (const auto& p : totals::by_product(session, window, TOP_PRODUCTS)) {
    const double profit = p.revenue - p.cogs;
    top_products.push_back({{"product_uuid", p.product_uuid},
                            {"name", p.name.empty() ? "Unknown" : p.name},
                            {"sku", p.sku.empty() ? "N/A" : p.sku},
                            {"units_sold", p.units},
                            {"revenue", p.revenue},
                            {"cogs", p.cogs},
                            {"profit", profit},
                            {"margin", p.revenue > 0 ? profit / p.revenue * 100 : 0.0}});
  }

  const auto& recent_logs = overview.recent_logs;
  Json logs = Json::array();
  for (const auto& l : recent_logs) logs.push_back(Json(l->to_dict()));

  // One point a day of the window, days without sales at zero.
  nlohmann::ordered_json sales_data = nlohmann::ordered_json::array();
  const auto by_day = totals::by_day(session, window);
  for (Date d = period.start; days_between(d, period.end) >= 0; d = day_window::add_days(d, 1)) {
    const std::string key = orm::format_date(d);
    const auto figures = by_day.find(key);
    const bool sold_that_day = figures != by_day.end();
    sales_data.push_back({{"date", key},
                          {"amount", sold_that_day ? figures->second.total : 0.0},
                          {"profit", sold_that_day ? figures->second.gross_profit() : 0.0}});
  }

  auto settings = models::Settings::get_settings(session);
  // The address the page shows and the QR code beside it encodes: the same search and the same port.
  const std::string local_ip = options.local_ip();
  const Json device_uuid = app.settings().get("DEVICE_UUID", Json(nullptr));

  return web::render("user/owner_dashboard.html",
                     {{"store", store ? Json(models::to_dict(*store)) : Json(nullptr)},
                      {"devices", record_list(devices, {"device_key"})},
                      {"device_uuid", device_uuid},
                      {"local_ip", local_ip},
                      {"till_address", network::till_address(req, local_ip)},
                      {"no_shop_network", network::is_loopback_answer(local_ip)},
                      {"start_date", period.start_text},
                      {"end_date", period.end_text},
                      {"pending_users", record_list(pending, USER_SECRETS)},
                      {"active_users", record_list(active, USER_SECRETS)},
                      {"blocked_users", record_list(blocked, USER_SECRETS)},
                      {"total_sales_amount", total_sales_amount},
                      {"total_sales_count", total_sales_count},
                      {"total_profit", current.gross_profit()},
                      {"total_discounts", current.discounts},
                      {"sales_change", percent_change(total_sales_amount, prev_sales_amount)},
                      {"trans_change", percent_change(static_cast<double>(total_sales_count),
                                                      static_cast<double>(prev_sales_count))},
                      {"profit_change", percent_change(current.gross_profit(), previous.gross_profit())},
                      {"discount_change", percent_change(current.discounts, previous.discounts)},
                      {"average_sale", ratio(total_sales_amount, static_cast<double>(total_sales_count))},
                      {"profit_margin", ratio(current.gross_profit(), total_sales_amount, 100)},
                      {"avg_discount_percent", ratio(current.discounts, total_sales_amount, 100)},
                      {"avg_items_per_sale", ratio(current.items, static_cast<double>(total_sales_count))},
                      {"total_skus", total_skus},
                      {"total_items_in_store", total_items_in_store},
                      {"total_cost_of_store", total_cost_of_store},
                      {"total_estimated_sales", total_estimated_sales},
                      {"inventory_turnover", ratio(total_sales_amount, total_cost_of_store)},
                      {"low_stock_items", record_list(low_stock)},
                      {"top_products", Json::parse(top_products.dump())},
                      {"recent_logs", std::move(logs)},
                      {"settings", settings ? Json(models::to_dict(*settings)) : Json(nullptr)},
                      {"sales_data_json", base64_json(sales_data)},
                      {"top_products_json", base64_json(top_products)}});
}

}  // namespace kov::routes::owner
