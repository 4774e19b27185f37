#include "routes/inventory/missing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>

#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "models/catalogue.h"
#include "models/rule_text.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "platform/logging/logging.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "platform/web/response.h"
#include "routes/inventory/blueprint.h"
#include "routes/inventory/stock.h"

namespace kov::routes::inventory {
namespace {

using models::MissingStock;
using models::Product;
using web::Request;
using web::Response;

constexpr const char* kLive = "COALESCE(deleted, 0) = 0";
constexpr double kTolerance = 0.001;

const std::set<std::string> kUnresolved = {"missing", "partial"};
const std::set<std::string> kLost = {"resolve:lost", "lost", "writeoff"};
const std::set<std::string> kFound = {"resolve:found", "found"};

orm::Session& db(Request& req) { return decorators::request_session(req); }

using models::record_json;

// Missing-stock rows of the current store, and legacy rows without a store; every row when the till
// knows no store.
struct StoreScope {
  std::string sql = "1";
  orm::Params params;
};
StoreScope missing_scope(Request& req, const std::string& column = "store_uuid") {
  StoreScope s;
  if (auto store = current_store_uuid(req)) {
    s.sql = "(" + column + " = :scope_store OR " + column + " IS NULL)";
    s.params = {{"scope_store", *store}};
  }
  return s;
}

orm::Query<MissingStock> live_records(Request& req) {
  const StoreScope scope = missing_scope(req);
  auto q = db(req).query<MissingStock>();
  q.where(kLive).where(scope.sql, scope.params);
  return q;
}

template <class T>
bool in_store(Request& req, const T& record) {
  const auto store = current_store_uuid(req);
  return !store || !record.store_uuid || record.store_uuid->empty() || *record.store_uuid == *store;
}

Json branch_map(orm::Session& session) {
  Json out = Json::object();
  for (const auto& b : session.query<models::Branch>().order_by("name").all())
    out[b->uuid] = b->name.value_or("");
  return out;
}

// Value of the live products' stock at cost, of the current store.
double inventory_value(Request& req) {
  const StoreScope scope = missing_scope(req);
  const orm::Value v = db(req)
                           .query<Product>()
                           .where(kLive)
                           .where(scope.sql, scope.params)
                           .where("stock IS NOT NULL AND cost_price IS NOT NULL")
                           .scalar("SUM(stock * cost_price)");
  return v.is_null() ? 0.0 : v.as_real();
}

Json pairs(const orm::Rows& rows) {
  Json out = Json::array();
  for (const auto& row : rows) {
    const orm::Value& key = row.at(0);
    out.push_back(Json::array({key.is_null() ? Json(nullptr) : Json(key.as_text()),
                               row.at(1).is_null() ? 0.0 : row.at(1).as_real()}));
  }
  return out;
}

// Sums of the written-off records' cost value, grouped by `group_sql` over the record `m`, its
// product `p` and the product's category `c`.
orm::Rows writeoff_groups(Request& req, const std::string& group_sql, const std::string& join,
                          const std::string& tail) {
  const StoreScope scope = missing_scope(req, "m.store_uuid");
  std::string sql =
      "SELECT " + group_sql + ", SUM(m.total_cost_value) FROM missing_stock m " + join +
      " WHERE COALESCE(m.deleted, 0) = 0 AND m.status IN ('resolve:lost', 'lost', 'writeoff') AND " +
      scope.sql + " GROUP BY " + group_sql + " " + tail;
  return db(req).execute(sql, scope.params);
}

std::string day_text(orm::Date d) { return orm::format_timestamp(std::chrono::sys_days(d)); }

// ---- The register ----------------------------------------------------------------------------------

Response missing_stock(Request& req) {
  orm::Session& session = db(req);
  const auto first = [&](const char* name, const char* fallback) {
    return req.args().get(name).value_or(fallback);
  };
  const std::string status = first("status", "missing");
  const std::string source_type = first("source_type", "");
  const std::string category = first("shrinkage_category", "");
  const std::string branch = first("branch_uuid", "");
  const std::string search(text::trim(first("product_search", "")));
  const std::string date_from(text::trim(first("date_from", "")));
  const std::string date_to(text::trim(first("date_to", "")));

  auto q = live_records(req);
  const auto in_group = [&](const std::set<std::string>& group) {
    std::string list;
    orm::Params params;
    int i = 0;
    for (const auto& s : group) {
      const std::string key = "st" + std::to_string(i++);
      list += (list.empty() ? ":" : ", :") + key;
      params.emplace_back(key, s);
    }
    q.where("status IN (" + list + ")", params);
  };
  if (!status.empty()) {
    if (kLost.count(status))
      in_group(kLost);
    else if (kFound.count(status))
      in_group(kFound);
    else
      q.where("status = :status", {{"status", status}});
  }
  if (!source_type.empty()) q.where("source_type = :source", {{"source", source_type}});
  if (!category.empty()) q.where("shrinkage_category = :category", {{"category", category}});
  if (!branch.empty()) q.where("branch_uuid = :branch", {{"branch", branch}});
  if (!search.empty())
    q.where(
        "product_uuid IN (SELECT uuid FROM product WHERE lower(name) LIKE lower(:pat) OR lower(sku) LIKE "
        "lower(:pat) OR lower(barcode) LIKE lower(:pat))",
        {{"pat", "%" + search + "%"}});
  // Calendar days compared with the stored UTC times as they stand.
  if (!date_from.empty()) {
    if (auto d = parse_ymd(date_from); d && date_from.size() == 10)
      q.where("created_at >= :from", {{"from", day_text(*d)}});
    else
      web::flash(req, "Invalid start date. Use YYYY-MM-DD.", "warning");
  }
  if (!date_to.empty()) {
    if (auto d = parse_ymd(date_to); d && date_to.size() == 10)
      q.where("created_at < :to", {{"to", day_text(std::chrono::sys_days(*d) + std::chrono::days(1))}});
    else
      web::flash(req, "Invalid end date. Use YYYY-MM-DD.", "warning");
  }
  const auto listed = q.order_by("created_at DESC, rowid DESC").all();
  Json records = Json::array();
  for (const auto& r : listed) {
    Json row = record_json(*r);
    auto product = session.get<Product>(orm::Value(r->product_uuid));
    row["product"] = product ? record_json(*product) : Json(nullptr);
    records.push_back(row);
  }

  // The branch filter offers the store's own active branches.
  Json branches = Json::array();
  const StoreScope branch_scope = missing_scope(req);
  for (const auto& b : session.query<models::Branch>()
                           .where("is_active = 1")
                           .where(branch_scope.sql, branch_scope.params)
                           .order_by("name")
                           .all())
    branches.push_back(record_json(*b));

  const auto overview = live_records(req).order_by("created_at, rowid").all();
  std::int64_t unresolved_count = 0, lost_count = 0, found_count = 0;
  double unresolved_qty = 0, unresolved_cost = 0, unresolved_retail = 0, lost_cost = 0;
  for (const auto& r : overview) {
    const double remaining = r->remaining_quantity.value_or(0.0);
    if (kUnresolved.count(r->status)) {
      ++unresolved_count;
      unresolved_qty += remaining;
      unresolved_cost += remaining * r->unit_cost_price;
      unresolved_retail += remaining * r->unit_selling_price;
    } else if (kLost.count(r->status)) {
      ++lost_count;
      lost_cost += r->total_cost_value;
    } else if (kFound.count(r->status)) {
      ++found_count;
    }
  }
  const ShrinkageHealth health = shrinkage_health(inventory_value(req), unresolved_cost);
  Json summary = {{"unresolved_count", unresolved_count},
                  {"unresolved_quantity", unresolved_qty},
                  {"unresolved_cost_value", unresolved_cost},
                  {"unresolved_retail_value", unresolved_retail},
                  {"writeoff_count", lost_count},
                  {"writeoff_cost_value", lost_cost},
                  {"lost_count", lost_count},
                  {"lost_cost_value", lost_cost},
                  {"found_count", found_count},
                  {"health_score", health.health_score},
                  {"missing_rate", health.missing_rate}};

  const std::string product_join = "JOIN product p ON p.uuid = m.product_uuid";
  return web::render(
      "product/missing_stock.html",
      {{"records", records},
       {"summary", summary},
       {"branches", branches},
       {"branch_map", branch_map(session)},
       {"category_writeoffs",
        pairs(writeoff_groups(req, "c.name",
                              product_join + " LEFT JOIN category c ON c.uuid = p.category_uuid", ""))},
       {"product_writeoffs", pairs(writeoff_groups(req, "p.name", product_join,
                                                   "ORDER BY SUM(m.total_cost_value) DESC LIMIT 10"))},
       {"branch_writeoffs", pairs(writeoff_groups(req, "m.branch_uuid", "", ""))},
       {"monthly_trends", monthly_trend(overview)},
       {"shrinkage_categories",
        [] {
          Json out = Json::array();
          for (const auto& [code, label] : MissingStock::SHRINKAGE_CATEGORIES)
            out.push_back({{"code", code}, {"label", label}});
          return out;
        }()},
       {"filters",
        {{"status", status},
         {"source_type", source_type},
         {"shrinkage_category", category},
         {"branch_uuid", branch},
         {"product_search", search},
         {"date_from", date_from},
         {"date_to", date_to}}}});
}

// ---- Resolving a record ----------------------------------------------------------------------------

Response back_to_register(Request& req) {
  if (auto referrer = same_origin_referrer(req)) return web::redirect(*referrer);
  return web::redirect(req.app().url_for("inventory.missing_stock"));
}

// A quantity of the form: empty is 0; a text that is no finite number is refused before any write.
double form_quantity(Request& req, const char* name) {
  const std::string text(text::trim(req.form().get(name).value_or("")));
  if (text.empty()) return 0.0;
  const double v = parse_float(text);
  if (!std::isfinite(v)) throw std::invalid_argument("not a finite number");
  return v;
}

Response resolve_missing_stock(Request& req) {
  const std::string uuid = req.view_args().value("missing_uuid", "");
  orm::Session& session = db(req);
  // The remaining quantity is read as the database's writer, so two resolutions of one record cannot
  // both spend it.
  begin_write(session);
  auto record = session.get<MissingStock>(orm::Value(uuid));
  if (!record || !in_store(req, *record)) {
    session.rollback();
    web::abort(404);
  }
  const double remaining = record->remaining_quantity.value_or(0.0);
  if (record->resolution_status == "complete") {
    session.rollback();
    web::flash(req, "This missing stock record is already fully resolved.", "warning");
    return web::redirect(req.app().url_for("inventory.missing_stock"));
  }
  std::optional<std::string> notes(text::trim(req.form().get("resolution_notes").value_or("")));
  if (notes->empty()) notes.reset();
  double found = 0, written_off = 0;
  try {
    found = form_quantity(req, "found_quantity");
    written_off = form_quantity(req, "writeoff_quantity");
  } catch (const std::invalid_argument&) {
    session.rollback();
    web::flash(req, "Invalid number.", "danger");
    return back_to_register(req);
  }
  const double total = found + written_off;
  if (total < kTolerance) {
    session.rollback();
    web::flash(req, "Enter at least some quantity to resolve.", "danger");
    return back_to_register(req);
  }
  if (total > remaining + kTolerance) {
    session.rollback();
    web::flash(
        req,
        "Resolution total (" + general(total) + ") exceeds remaining quantity (" + general(remaining) + ").",
        "danger");
    return back_to_register(req);
  }
  try {
    auto product = session.get<Product>(orm::Value(record->product_uuid));
    if (!product) throw std::runtime_error("the record's product is not stored");
    const auto user = current_user_uuid(req);
    if (found > kTolerance) {
      const double previous = product->stock;
      const double now = product->update_stock_atomic(session, found);
      MovementFields m;
      m.quantity = found;
      m.movement_type = "missing_found";
      m.reference_type = "missing_stock";
      const std::string unit =
          product->base_unit && !product->base_unit->empty() ? *product->base_unit : "units";
      m.notes = notes ? *notes : "Missing stock found: " + general(found) + " " + unit;
      m.previous_stock = previous;
      m.current_stock = now;
      m.branch_uuid = record->branch_uuid;
      m.reference_uuid = record->uuid;
      m.created_by = user;
      create_stock_movement(actor_of(req), session, *product, m);
    }
    record->mark_found(user, notes, found, written_off);
    product->recalculate_missing_quantity(session);
    session.commit();
    std::vector<std::string> parts;
    if (found > kTolerance) parts.push_back(general(found) + " found & restored");
    if (written_off > kTolerance) parts.push_back(general(written_off) + " written off");
    std::string action;
    for (std::size_t i = 0; i < parts.size(); ++i) action += (i ? ", " : "") + parts[i];
    const double left = record->remaining_quantity.value_or(0.0);
    const std::string name = product->name.value_or("");
    if (left < kTolerance)
      web::flash(req, name + ": " + action + ". Fully resolved.", "success");
    else
      web::flash(req, name + ": " + action + ". " + general(left) + " still pending.", "warning");
  } catch (const std::exception& e) {
    session.rollback();
    models::rules::app_log()->error("Error resolving missing stock {}: {}", uuid, e.what());
    web::flash(req, std::string("Error resolving missing stock: ") + e.what(), "danger");
  }
  return back_to_register(req);
}

// ---- One product's history -------------------------------------------------------------------------

Response product_missing_history(Request& req) {
  orm::Session& session = db(req);
  const std::string uuid = req.view_args().value("product_uuid", "");
  auto product = session.get<Product>(orm::Value(uuid));
  if (!product || !in_store(req, *product)) web::abort(404);
  const auto rows = session.query<MissingStock>()
                        .where("product_uuid = :p", {{"p", uuid}})
                        .where(kLive)
                        .order_by("created_at DESC, rowid DESC")
                        .all();
  double missing = 0, found = 0, written_off = 0, pending = 0, cost = 0;
  std::int64_t active = 0;
  Json records = Json::array();
  for (const auto& r : rows) {
    missing += r->missing_quantity.value_or(0.0);
    found += r->found_quantity;
    written_off += r->writeoff_quantity;
    cost += r->total_cost_value;
    if (r->resolution_status != "complete") {
      ++active;
      pending += r->remaining_quantity.value_or(0.0);
    }
    records.push_back(record_json(*r));
  }
  Json summary = Json::object();
  summary["total_records"] = static_cast<std::int64_t>(rows.size());
  summary["total_missing_qty"] = missing;
  summary["total_found_qty"] = found;
  summary["total_writeoff_qty"] = written_off;
  summary["total_lost_qty"] = written_off;
  summary["active_pending_qty"] = pending;
  summary["active_count"] = active;
  summary["total_cost_lost"] = cost;
  return web::render("product/missing_history.html", {{"product", record_json(*product)},
                                                      {"records", records},
                                                      {"summary", summary},
                                                      {"branch_map", branch_map(session)}});
}

}  // namespace

ShrinkageHealth shrinkage_health(double stock_value, double pending_value) {
  ShrinkageHealth h;
  const double denominator = stock_value + pending_value;
  h.missing_rate = denominator != 0 ? pending_value / denominator * 100 : 0.0;
  h.health_score = std::max(0.0, round_to(100 - h.missing_rate, 1));
  return h;
}

web::Json monthly_trend(const std::vector<std::shared_ptr<MissingStock>>& records) {
  std::map<std::string, std::pair<double, std::int64_t>> periods;
  for (const auto& r : records) {
    if (!r->created_at) continue;
    auto& [value, count] = periods[orm::format_timestamp(*r->created_at).substr(0, 7)];
    value += r->total_cost_value;
    ++count;
  }
  Json out = Json::array();
  std::size_t skip = periods.size() > 12 ? periods.size() - 12 : 0;
  for (const auto& [period, figures] : periods) {
    if (skip) {
      --skip;
      continue;
    }
    out.push_back(Json::array({period, figures.first, figures.second}));
  }
  return out;
}

void add_missing_stock_routes(web::Blueprint& bp) {
  using decorators::admin_required;
  bp.route("/missing-stock", {"GET"}, admin_required(missing_stock), "missing_stock");
  bp.route("/missing-stock/<string:missing_uuid>/resolve", {"POST"}, admin_required(resolve_missing_stock),
           "resolve_missing_stock");
  bp.route("/product/<string:product_uuid>/missing-history", {"GET"}, admin_required(product_missing_history),
           "product_missing_history");
}

}  // namespace kov::routes::inventory
