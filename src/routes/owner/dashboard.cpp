// The owner dashboard: a full sync first, then the sales of a window of days against the window
// before, the store's devices and users, stock, best sellers, the newest events and a day series, with
// the owner's forms around them.
#include <string>
#include <vector>

#include "config/logging_config.h"
#include "decorators/signed_in_user.h"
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
#include "services/owner/dashboard_figures.h"

namespace kov::routes::owner {
namespace {

using web::Json;
using web::Request;
using web::Response;
namespace day_window = services::day_window;
using day_window::Date;

constexpr const char* INVALID_DATE_WARNING = "Invalid date; showing the default period.";
constexpr int DEFAULT_DAYS_BACK = 30;

// What a page may see of a user: never the password hash, the reset token or the authenticator secret.
const std::vector<std::string> USER_SECRETS = {"password_hash", "reset_token", "totp_secret"};

Json record_list(const auto& records, const std::vector<std::string>& exclude = {}) {
  Json out = Json::array();
  for (const auto& r : records) out.push_back(Json(models::to_dict(*r, exclude)));
  return out;
}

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
  const Date today = common::shop_today(req);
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

  const services::owner::DashboardFigures d =
      services::owner::owner_dashboard(session, store_key, period.start, period.end);
  const services::owner::StoreOverview& overview = d.overview;
  Json logs = Json::array();
  for (const auto& l : overview.recent_logs) logs.push_back(Json(l->to_dict()));

  // The address the page shows and the QR code beside it encodes: the same search and the same port.
  const std::string local_ip = options.local_ip();
  const Json device_uuid = app.settings().get("DEVICE_UUID", Json(nullptr));

  Json values = {{"store", overview.store ? Json(models::to_dict(*overview.store)) : Json(nullptr)},
                 {"devices", record_list(overview.devices, {"device_key"})},
                 {"device_uuid", device_uuid},
                 {"local_ip", local_ip},
                 {"till_address", network::till_address(req, local_ip)},
                 {"no_shop_network", network::is_loopback_answer(local_ip)},
                 {"start_date", period.start_text},
                 {"end_date", period.end_text},
                 {"pending_users", record_list(d.pending_users, USER_SECRETS)},
                 {"active_users", record_list(d.active_users, USER_SECRETS)},
                 {"blocked_users", record_list(d.blocked_users, USER_SECRETS)},
                 {"low_stock_items", record_list(overview.low_stock)},
                 {"top_products", Json::parse(d.top_products.dump())},
                 {"recent_logs", std::move(logs)},
                 {"settings", d.settings ? Json(models::to_dict(*d.settings)) : Json(nullptr)},
                 {"sales_data_json", base64_json(d.sales_series)},
                 {"top_products_json", base64_json(d.top_products)}};
  values.update(d.figures);
  return web::render("user/owner_dashboard.html", std::move(values));
}

}  // namespace kov::routes::owner
