// The portal's data views of the active store from the cloud: the dashboard, sales and inventory pages
// and the store statistics endpoint. The sales and stock figures are summed by the cloud (a year's sales
// and lines never cross the network as rows); the lists a page shows whole page until the cloud has no
// more rows, so nothing is cut off at a page limit.
#include "services/portal/views.h"

#include <algorithm>
#include <unordered_map>

#include "platform/crypto/crypto.h"
#include "platform/text/text.h"
#include "platform/tz/tz.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "routes/common/shop_clock.h"
#include "routes/portal/parts.h"
#include "routes/portal/view_reads.h"
#include "services/day_window.h"
#include "services/portal/figures.h"
#include "services/portal/owner_context.h"

namespace kov::routes::portal {

namespace fig = services::portal::figures;
namespace dw = services::day_window;

namespace {

using namespace views;

using services::portal::chart_data;
using services::portal::top_ten;

Response dashboard(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  cloud_client::SupabaseClient& client = ctx.supabase(req.app());
  const std::string uuid = text_field(*store, "uuid");
  const Period period = period_of(req, "start_date", "start", "end_date", "end");
  const Period before = period.previous();
  Reads reads{req};

  // The sums come from the cloud: a year's sales and lines never cross the network as rows.
  constexpr int LOW_LISTED = 10, TOP_LISTED = 10;
  const Json stock = reads.object("dashboard stock", [&] { return stock_summary(client, uuid, LOW_LISTED); });
  const Json now_sums = reads.object(
      "dashboard sales", [&] { return sales_summary(client, uuid, period, "", TOP_LISTED, false); });
  const Json before_sums =
      reads.object("dashboard sales", [&] { return sales_summary(client, uuid, before, "", 0, false); });
  const Json branches = reads("dashboard branches", [&] { return store_rows(client, "branch", uuid); });
  Json devices = reads("dashboard devices", [&] { return store_rows(client, "device_registry", uuid); });
  const Json users = reads("dashboard users", [&] {
    return read_all(client, "user", "uuid,last_updated,name,username,role,active,blocked", live_group(uuid));
  });
  const Json open = reads.object("dashboard instruments", [&] { return open_balances(client, uuid); });

  const Json logs =
      reads("dashboard logs", [&] { return services::portal::newest_log_lines(client, uuid, 10); });

  Json values = services::portal::dashboard_view(
      period, {stock, now_sums, before_sums, branches, std::move(devices), users, open, logs});
  values.update({{"store", *store}, {"start_date", period.start_text}, {"end_date", period.end_text}});
  return web::render("portal/dashboard.html", values);
}

Response sales(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  cloud_client::SupabaseClient& client = ctx.supabase(req.app());
  const std::string uuid = text_field(*store, "uuid");
  const Period period = period_of(req, "start", "start_date", "end", "end_date");
  const std::string branch = req.args().get("branch", "");
  Reads reads{req};
  constexpr std::size_t RECENT_LISTED = 50;
  constexpr int TOP_LISTED = 10;
  const Json sums = reads.object(
      "sales fetch", [&] { return sales_summary(client, uuid, period, branch, TOP_LISTED, true); });
  Json recent =
      reads("sales fetch", [&] { return newest_sales(client, uuid, period, branch, RECENT_LISTED); });
  const Json branches = reads("sales branches", [&] { return store_rows(client, "branch", uuid); });
  Json values = services::portal::sales_view(sums, std::move(recent), branches);
  values.update(
      {{"store", *store}, {"branch_filter", branch}, {"start", period.start_text}, {"end", period.end_text}});
  return web::render("portal/sales.html", values);
}

// Every product of the store is listed (10,000 in a large shop), so the read names only the columns
// the page shows, filters or sums, and the rows are moved, never copied, from the read to the page.
Response inventory(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  cloud_client::SupabaseClient& client = ctx.supabase(req.app());
  const std::string uuid = text_field(*store, "uuid");
  Reads reads{req};
  Json products = reads("inventory products", [&] {
    return read_all(client, "product",
                    "uuid,last_updated,name,sku,barcode,category_uuid,stock,cost_price,selling_price,"
                    "min_stock_level",
                    live_group(uuid));
  });
  const Json categories = reads("inventory categories", [&] { return store_rows(client, "category", uuid); });
  const std::string q = text::trimmed(req.args().get("q", "")), category = req.args().get("category", ""),
                    status = req.args().get("status", "");
  Json values = services::portal::inventory_view(std::move(products), categories, q, category, status);
  values["store"] = *store;
  return web::render("portal/inventory.html", values);
}

// The store's customers, biggest spenders first, with four figures and the segment counts over all of
// them; the search and the segment narrow only the list.
Response customers(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  cloud_client::SupabaseClient& client = ctx.supabase(req.app());
  const std::string uuid = text_field(*store, "uuid");
  const std::string search = text::trimmed(req.args().get("q", "")), segment = req.args().get("segment", "");
  Reads reads{req};
  const Json rows = reads("customers", [&] { return store_rows(client, "customer", uuid); });
  Json values = services::portal::customers_view(rows, search, segment);
  values["store"] = *store;
  return web::render("portal/customers.html", values);
}

Response store_stats_api(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return web::jsonify(Json::object(), 404);
  cloud_client::SupabaseClient& client = ctx.supabase(req.app());
  const std::string uuid = text_field(*store, "uuid");
  try {
    const dw::Date today = common::shop_today(req);
    double revenue = 0;
    const Json sales = read_all(client, "sale", "uuid,last_updated,total",
                                live_group(uuid, ",sale_date.gte." + bound(today) + ",sale_date.lt." +
                                                     bound(dw::add_days(today, 1))));
    for (const Json& s : sales) revenue += fig::amount(s, "total");
    const long long tills = services::portal::active_till_count(client, uuid);
    const long long pending = services::portal::pending_staff_count(client, uuid);
    return web::jsonify({{"today_revenue", revenue},
                         {"today_tx", sales.size()},
                         {"active_devices", tills},
                         {"pending_users", pending}});
  } catch (const std::exception& error) {
    app_log().error("store_stats_api: {}", error.what());
    return web::jsonify(Json::object(), 500);
  }
}

// The store's activity lines, newest first, a page at a time.
constexpr std::size_t LOG_PAGE = 50;

Response logs(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  cloud_client::SupabaseClient& client = ctx.supabase(req.app());
  const std::string search = text::trimmed(req.args().get("q", ""));
  const std::string after = req.args().get("after", "");
  services::portal::LogPage page;
  page.continued = services::portal::is_log_cursor(after);
  Reads reads{req};
  reads("logs", [&] {
    page = services::portal::log_page(client, text_field(*store, "uuid"), search, after, LOG_PAGE);
    return page.rows;
  });
  return web::render("portal/logs.html", {{"store", *store},
                                          {"logs",
                                           {{"items", page.rows},
                                            {"total", page.rows.size()},
                                            {"has_next", page.has_next},
                                            {"has_prev", page.continued},
                                            {"next_cursor", page.next_cursor}}},
                                          {"search", search}});
}

}  // namespace

void add_view_routes(web::Blueprint& bp, const ContextPtr& ctx) {
  const auto route = [&bp, &ctx](const std::string& rule, Response (*view)(Request&, Context&),
                                 const std::string& name) {
    bp.route(rule, {"GET"}, portal_login_required([ctx, view](Request& req) { return view(req, *ctx); }),
             name);
  };
  route("/dashboard", dashboard, "dashboard");
  route("/sales", sales, "sales");
  // A branch filter of a key the store has no branch of lists nothing.
  bp.names("sales", web::Place::query, "branch", common::kinds::cloud_branch);
  route("/inventory", inventory, "inventory");
  route("/customers", customers, "customers");
  route("/logs", logs, "logs");
  route("/api/store_stats", store_stats_api, "store_stats_api");
  bp.answers_json("store_stats_api");
}

}  // namespace kov::routes::portal
