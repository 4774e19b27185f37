#include "routes/dashboard/blueprint.h"

#include <optional>
#include <string>

#include "config/logging_config.h"
#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "platform/template/template.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/login.h"
#include "routes/common/kept_list.h"
#include "routes/common/shop_clock.h"
#include "services/dashboard/sales_dashboard.h"
#include "services/day_window.h"

namespace kov::routes::dashboard {
namespace {

using web::Json;
using web::Request;
using web::Response;
namespace day_window = services::day_window;
using day_window::Date;

constexpr const char* INVALID_DATE_WARNING = "Invalid date; showing the default period.";

// The window the page shows: one day (today or yesterday on the shop's clock) or the range the
// address names, with the texts the page writes back into its date fields.
struct Choice {
  std::string period = "today";
  std::string start_text, end_text;
  Date start, end;
  bool invalid_date = false;
};

Choice choose_window(Request& req) {
  const auto& args = req.args();
  Choice c;
  if (args.get("period", "today") == "yesterday") c.period = "yesterday";
  const Date day = day_window::add_days(common::shop_today(req), c.period == "yesterday" ? -1 : 0);
  c.start = c.end = day;
  c.start_text = c.end_text = orm::format_date(day);
  const std::string start_text = args.get("start_date", ""), end_text = args.get("end_date", "");
  if (start_text.empty() || end_text.empty()) return c;  // a range needs both ends
  const auto start = day_window::parse_day(start_text), end = day_window::parse_day(end_text);
  if (!start || !end) {
    config::get_logger("app")->error(
        "Error parsing date filter: '{}' or '{}' is not a date of the form YYYY-MM-DD", start_text, end_text);
    c.invalid_date = true;
    return c;
  }
  c.start = *start;
  c.end = *end;
  c.start_text = start_text;
  c.end_text = end_text;
  return c;
}

std::optional<std::string> user_store(Request& req) {
  auto user = decorators::current_user_record(req);
  return user && user->store_uuid ? user->store_uuid : std::nullopt;
}

Response dashboard(Request& req) {
  orm::Session& session = decorators::request_session(req);
  const Choice c = choose_window(req);
  if (c.invalid_date) web::flash(req, INVALID_DATE_WARNING, "warning");
  const auto visible = decorators::sales_query_filter(req);
  const auto figures = services::dashboard::dashboard_figures(
      session, {visible.none, visible.store, visible.user}, c.start, c.end, user_store(req));

  Json products = Json::array(), labels = Json::array(), data = Json::array();
  for (const auto& best : figures.best_sellers) {
    labels.push_back(best.name);
    data.push_back(best.quantity);
    products.push_back({{"name", best.name}, {"total_quantity", best.quantity}});
  }
  const double revenue = figures.current.total;
  return web::render("user/dashboard.html",
                     {{"store", figures.store ? Json(models::to_dict(*figures.store)) : Json(nullptr)},
                      {"total_revenue", revenue == 0 ? Json(0) : Json(revenue)},
                      {"growth_pct", figures.growth_pct ? Json(*figures.growth_pct) : Json(0)},
                      {"total_sales", figures.current.sales},
                      {"product_count", figures.product_count},
                      {"best_selling_products", std::move(products)},
                      {"chart_labels", std::move(labels)},
                      {"chart_data", std::move(data)},
                      {"period", c.period},
                      {"start_date", c.start_text},
                      {"end_date", c.end_text}});
}

// The catalogue for the page's stock table, apart from the page so that every load of the dashboard
// does not carry megabytes of products. The text is the same safe JSON the page used to embed. A
// browser holding the list its tag names gets "not modified" without the list being built.
Response products(Request& req) {
  orm::Session& session = decorators::request_session(req);
  const auto store = user_store(req);
  return common::kept_list(req, services::dashboard::catalogue_tag(session, store), [&] {
    return tmpl::html_safe_json(services::dashboard::catalogue_entries(session, store));
  });
}

}  // namespace

web::Blueprint bp() {
  web::Blueprint b("dashboard", "/dashboard");
  b.route("/", {"GET"}, web::login_required(dashboard), "dashboard");
  b.route("/products", {"GET"}, web::login_required(products), "products");
  b.answers_json("products");
  return b;
}

}  // namespace kov::routes::dashboard
