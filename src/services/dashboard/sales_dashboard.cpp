#include "services/dashboard/sales_dashboard.h"

#include "migrations/catalogue_version.h"
#include "models/catalogue.h"
#include "platform/crypto/crypto.h"
#include "platform/tz/tz.h"
#include "services/day_window.h"

namespace kov::services::dashboard {
namespace {

namespace totals = services::sales::totals;
using day_window::add_days;
using day_window::days_between;

constexpr int BEST_SELLERS = 10;

// Rows of the user's store, and local rows that carry no store.
std::string store_scope(const std::string& column) {
  return "(" + column + " IS NULL OR " + column + " = :scope_store)";
}

orm::Value store_key(const std::optional<std::string>& user_store) {
  return user_store ? orm::Value(*user_store) : orm::Value();
}

// The visible sales of a window, as the day totals hold them; a reversed window holds no sale.
totals::Filter window_of(const Visible& visible, Date start, Date end) {
  totals::Filter f;
  f.none = visible.none || days_between(start, end) < 0;
  f.store = visible.store;
  f.user = visible.user;
  f.first = start;
  f.after = add_days(end, 1);
  return f;
}

std::optional<double> growth(double current, double previous) {
  if (previous > 0) return (current - previous) / previous * 100;
  if (current > 0) return 100.0;
  return std::nullopt;
}

std::vector<BestSeller> best_sellers(orm::Session& session, const totals::Filter& window,
                                     const orm::Value& store) {
  std::vector<BestSeller> out;
  for (const auto& [product_uuid, qty] : totals::most_units(session, window, BEST_SELLERS)) {
    if (product_uuid.empty()) continue;
    auto product = session.query<models::Product>()
                       .filter_by("uuid", orm::Value(product_uuid))
                       .where(store_scope("store_uuid"), {{"scope_store", store}})
                       .first();
    if (!product) continue;
    out.push_back({product->name && !product->name->empty() ? *product->name : "Unknown", qty});
  }
  return out;
}

// A stored naive time stamp in ISO 8601 form without a zone, as the till's clock reads it.
Json iso_or_null(const std::optional<orm::Timestamp>& t) {
  if (!t) return nullptr;
  return tz::format_iso(tz::LocalTime(t->time_since_epoch()), std::nullopt);
}

// The catalogue straight from the rows: building ten thousand records first would cost more than the
// rest of the answer.
constexpr const char* PRODUCT_COLUMNS =
    "uuid, name, barcode, sku, description, cost_price, selling_price, stock, min_stock_level, "
    "max_stock_level, category_uuid, supplier_uuid, active, created_at, updated_at, expiry_date, location, "
    "image_url, last_restock_date, last_sold_date";

}  // namespace

DashboardFigures dashboard_figures(orm::Session& session, const Visible& visible, Date start, Date end,
                                   const std::optional<std::string>& user_store) {
  DashboardFigures out;
  const orm::Value key = store_key(user_store);
  const totals::Filter window = window_of(visible, start, end);
  out.current = totals::sum(session, window);
  const int days = days_between(start, end) + 1;
  if (days > 0)
    out.previous = totals::sum(session, window_of(visible, add_days(start, -days), add_days(start, -1)));
  out.growth_pct = growth(out.current.total, out.previous.total);
  if (user_store)
    out.store = session.query<models::Store>()
                    .filter_by("uuid", orm::Value(*user_store))
                    .where("deleted IS NOT 1")
                    .first();
  if (days > 0) out.best_sellers = best_sellers(session, window, key);
  // The same products the catalogue lists, counted by the database instead of loaded. The unary plus
  // keeps the store's index out of the plan: led by it, the count reads every product's row; without
  // it, it reads the narrow entries of an index that carries all three columns.
  const auto counted = session.execute(
      "SELECT COUNT(uuid) FROM product WHERE deleted IS NOT 1 AND " + store_scope("+store_uuid"),
      {{"scope_store", key}});
  out.product_count = counted.empty() ? 0 : counted[0][0].as_integer();
  return out;
}

Json catalogue_entries(orm::Session& session, const std::optional<std::string>& user_store) {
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
                       {{"scope_store", store_key(user_store)}}))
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

std::optional<std::string> catalogue_tag(orm::Session& session,
                                         const std::optional<std::string>& user_store) {
  const auto version = migrations::catalogue_version(session, migrations::ProductList::dashboard);
  if (!version) return std::nullopt;
  const std::string store = user_store ? "s" + *user_store : "-";
  return "\"d" + *version + "-" + crypto::sha256_hex(store).substr(0, 12) + "\"";
}

}  // namespace kov::services::dashboard
