#include "routes/dashboard/blueprint.h"

#include <cstdint>
#include <string>
#include <vector>

#include "config/logging_config.h"
#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "migrations/catalogue_version.h"
#include "models/catalogue.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "platform/crypto/crypto.h"
#include "platform/template/template.h"
#include "platform/tz/tz.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/login.h"
#include "routes/common/kept_list.h"
#include "routes/common/shop_clock.h"
#include "services/day_window.h"
#include "services/sales_totals.h"

namespace kov::routes::dashboard {
namespace {

using web::Json;
using web::Request;
using web::Response;
namespace day_window = services::day_window;
namespace totals = services::sales_totals;
using day_window::Date;
using day_window::days_between;

constexpr const char* INVALID_DATE_WARNING = "Invalid date; showing the default period.";
constexpr int BEST_SELLERS = 10;

// Rows of the user's store, and local rows that carry no store.
std::string store_scope(const std::string& column) {
  return "(" + column + " IS NULL OR " + column + " = :scope_store)";
}

// A stored naive time stamp in ISO 8601 form without a zone, as the till's clock reads it.
Json iso_or_null(const std::optional<orm::Timestamp>& t) {
  if (!t) return nullptr;
  return tz::format_iso(tz::LocalTime(t->time_since_epoch()), std::nullopt);
}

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
  const Date day = day_window::add_days(shop_today(req), c.period == "yesterday" ? -1 : 0);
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

// The visible sales of a window, as the day totals hold them; a reversed window holds no sale.
totals::Filter window_of(const decorators::SalesCondition& visible, Date start, Date end) {
  totals::Filter f;
  f.none = visible.none || days_between(start, end) < 0;
  f.store = visible.store;
  f.user = visible.user;
  f.first = start;
  f.after = day_window::add_days(end, 1);
  return f;
}

// Growth of the revenue against the previous window, in per cent.
Json growth(double current, double previous) {
  if (previous > 0) return (current - previous) / previous * 100;
  if (current > 0) return 100.0;
  return 0;
}

// The ten products sold most by quantity in the window, summed in the unit each line was sold in.
// A line counts with its sale, whatever its own removal flag says; a product whose row is gone is
// left out.
struct BestSellers {
  Json products = Json::array(), labels = Json::array(), data = Json::array();
};
BestSellers best_sellers(orm::Session& session, const totals::Filter& window, const orm::Value& store) {
  BestSellers out;
  for (const auto& [product_uuid, qty] : totals::most_units(session, window, BEST_SELLERS)) {
    if (product_uuid.empty()) continue;
    auto product = session.query<models::Product>()
                       .filter_by("uuid", orm::Value(product_uuid))
                       .where(store_scope("store_uuid"), {{"scope_store", store}})
                       .first();
    if (!product) continue;
    const std::string name = product->name && !product->name->empty() ? *product->name : "Unknown";
    out.labels.push_back(name);
    out.data.push_back(qty);
    out.products.push_back({{"name", name}, {"total_quantity", qty}});
  }
  return out;
}

// The catalogue as the page's scripts read it, straight from the rows: building ten thousand records
// first would cost more than the rest of the answer.
constexpr const char* PRODUCT_COLUMNS =
    "uuid, name, barcode, sku, description, cost_price, selling_price, stock, min_stock_level, "
    "max_stock_level, category_uuid, supplier_uuid, active, created_at, updated_at, expiry_date, location, "
    "image_url, last_restock_date, last_sold_date";

Json product_entries(orm::Session& session, const orm::Value& store) {
  const auto text = [](const orm::Value& v) { return v.is_null() ? Json("") : Json(v.as_text()); };
  const auto text_or_null = [](const orm::Value& v) {
    return v.is_null() ? Json(nullptr) : Json(v.as_text());
  };
  const auto real = [](const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); };
  const auto stamp = [](const orm::Value& v) {
    return v.is_null() ? Json(nullptr) : iso_or_null(orm::parse_timestamp(v.as_text()));
  };
  Json entries = Json::array();
  for (const auto& r :
       session.execute(std::string("SELECT ") + PRODUCT_COLUMNS +
                           " FROM product WHERE deleted IS NOT 1 AND " + store_scope("store_uuid"),
                       {{"scope_store", store}}))
    entries.push_back({{"id", text_or_null(r[0])},
                       {"name", text(r[1])},
                       {"barcode", text(r[2])},
                       {"sku", text(r[3])},
                       {"description", text(r[4])},
                       {"cost_price", real(r[5])},
                       {"selling_price", real(r[6])},
                       {"stock", real(r[7])},
                       {"min_stock_level", r[8].is_null() ? 0 : r[8].as_integer()},
                       {"max_stock_level", r[9].is_null() ? Json(nullptr) : Json(r[9].as_integer())},
                       {"category_uuid", text_or_null(r[10])},
                       {"supplier_uuid", text_or_null(r[11])},
                       {"active", !r[12].is_null() && r[12].as_integer() != 0},
                       {"created_at", stamp(r[13])},
                       {"updated_at", stamp(r[14])},
                       {"expiry_date", text_or_null(r[15])},
                       {"location", text(r[16])},
                       {"image_url", text(r[17])},
                       {"last_restock_date", stamp(r[18])},
                       {"last_sold_date", stamp(r[19])}});
  return entries;
}

Response dashboard(Request& req) {
  orm::Session& session = decorators::request_session(req);
  auto user = decorators::current_user_record(req);
  const orm::Value store_key = user && user->store_uuid ? orm::Value(*user->store_uuid) : orm::Value();
  const Choice c = choose_window(req);
  if (c.invalid_date) web::flash(req, INVALID_DATE_WARNING, "warning");
  const auto visible = decorators::sales_query_filter(req);

  const totals::Filter window = window_of(visible, c.start, c.end);
  const totals::Figures current = totals::sum(session, window);
  // The window before, of the same number of days, ending the day before this one starts.
  const int days = days_between(c.start, c.end) + 1;
  const totals::Figures previous =
      days > 0 ? totals::sum(session, window_of(visible, day_window::add_days(c.start, -days),
                                                day_window::add_days(c.start, -1)))
               : totals::Figures{};

  std::shared_ptr<models::Store> store;
  if (user && user->store_uuid)
    store = session.query<models::Store>()
                .filter_by("uuid", orm::Value(*user->store_uuid))
                .where("deleted IS NOT 1")
                .first();

  BestSellers best = days > 0 ? best_sellers(session, window, store_key) : BestSellers{};

  // The same products the catalogue endpoint lists, counted by the database instead of loaded. The
  // unary plus keeps the store's index out of the plan: led by it, the count reads every product's row;
  // without it, it reads the narrow entries of an index that carries all three columns.
  const auto counted = session.execute(
      "SELECT COUNT(uuid) FROM product WHERE deleted IS NOT 1 AND " + store_scope("+store_uuid"),
      {{"scope_store", store_key}});
  const std::int64_t product_count = counted.empty() ? 0 : counted[0][0].as_integer();

  return web::render("user/dashboard.html",
                     {{"store", store ? Json(models::to_dict(*store)) : Json(nullptr)},
                      {"total_revenue", current.total == 0 ? Json(0) : Json(current.total)},
                      {"growth_pct", growth(current.total, previous.total)},
                      {"total_sales", current.sales},
                      {"product_count", product_count},
                      {"best_selling_products", std::move(best.products)},
                      {"chart_labels", std::move(best.labels)},
                      {"chart_data", std::move(best.data)},
                      {"period", c.period},
                      {"start_date", c.start_text},
                      {"end_date", c.end_text}});
}

// The catalogue for the page's stock table, apart from the page so that every load of the dashboard
// does not carry megabytes of products. The text is the same safe JSON the page used to embed. The tag
// is the version the database keeps of every product column the table shows, read before the list in
// the same transaction, so a browser holding the current list gets "not modified" without the list
// being built; a change in between makes the list newer than its tag, which costs one more full
// answer, never a stale list kept. It names the user's store too, whose products the list holds.
Response products(Request& req) {
  orm::Session& session = decorators::request_session(req);
  auto user = decorators::current_user_record(req);
  const orm::Value store_key = user && user->store_uuid ? orm::Value(*user->store_uuid) : orm::Value();
  std::optional<std::string> etag;
  if (const auto version = migrations::catalogue_version(session, migrations::ProductList::dashboard)) {
    const std::string store = user && user->store_uuid ? "s" + *user->store_uuid : "-";
    etag = "\"d" + *version + "-" + crypto::sha256_hex(store).substr(0, 12) + "\"";
  }
  return kept_list(req, std::move(etag),
                   [&] { return tmpl::html_safe_json(product_entries(session, store_key)); });
}

}  // namespace

web::Blueprint bp() {
  web::Blueprint b("dashboard", "/dashboard");
  b.route("/", {"GET"}, web::login_required(dashboard), "dashboard");
  b.route("/products", {"GET"}, web::login_required(products), "products");
  return b;
}

}  // namespace kov::routes::dashboard
