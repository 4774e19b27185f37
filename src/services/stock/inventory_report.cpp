#include "services/stock/inventory_report.h"

#include <chrono>
#include <map>

#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "services/stock/missing.h"
#include "services/stock/numbers.h"

namespace kov::services::stock {
namespace {

using models::MissingStock;
using models::Product;
using Json = nlohmann::json;

// Live rows of the store and legacy rows without one (every live row when no store is known):
// soft-deleted products count nowhere, so this page and the register agree on every figure.
struct Scope {
  std::string product, missing, category;
  orm::Params params;
};
Scope scope_of(const std::optional<std::string>& store) {
  Scope s{"COALESCE(p.deleted, 0) = 0", "COALESCE(m.deleted, 0) = 0", "COALESCE(c.deleted, 0) = 0", {}};
  if (store) {
    s.product += " AND (p.store_uuid = :scope_store OR p.store_uuid IS NULL)";
    s.missing += " AND (m.store_uuid = :scope_store OR m.store_uuid IS NULL)";
    s.category += " AND (c.store_uuid = :scope_store OR c.store_uuid IS NULL)";
    s.params = {{"scope_store", *store}};
  }
  return s;
}

double real_or_zero(const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); }
std::int64_t int_or_zero(const orm::Value& v) { return v.is_null() ? 0 : v.as_integer(); }
Json text_or_null(const orm::Value& v) { return v.is_null() ? Json(nullptr) : Json(v.as_text()); }

std::string day_text(std::chrono::sys_days day) { return orm::format_date(std::chrono::year_month_day{day}); }

}  // namespace

Json inventory_report(orm::Session& session, const std::optional<std::string>& store, orm::Timestamp now) {
  const Scope s = scope_of(store);
  const auto one = [&](const std::string& sql, const orm::Params& extra = {}) {
    orm::Params params = s.params;
    params.insert(params.end(), extra.begin(), extra.end());
    return session.execute(sql, params).at(0).at(0);
  };
  const std::string products = "FROM product p WHERE " + s.product;
  const std::string active = products + " AND p.active = 1";

  const double stock_value = real_or_zero(one("SELECT SUM(p.stock * p.cost_price) " + products +
                                              " AND p.stock IS NOT NULL AND p.cost_price IS NOT NULL"));
  const std::int64_t total_products = int_or_zero(one("SELECT COUNT(*) " + active));
  const std::int64_t zero_stock = int_or_zero(one("SELECT COUNT(*) " + active + " AND p.stock = 0"));
  const auto today = std::chrono::floor<std::chrono::days>(now);
  const std::int64_t expiring =
      int_or_zero(one("SELECT COUNT(*) " + active +
                          " AND p.expiry_date IS NOT NULL AND p.expiry_date >= :today AND "
                          "p.expiry_date <= :horizon",
                      {{"today", day_text(today)}, {"horizon", day_text(today + std::chrono::days(30))}}));

  Json low_stock = Json::array();
  {
    auto q = session.query<Product>();
    q.where(
        "COALESCE(deleted, 0) = 0 AND active = 1 AND min_stock_level IS NOT NULL AND stock <= "
        "min_stock_level");
    if (store) q.where("(store_uuid = :scope_store OR store_uuid IS NULL)", {{"scope_store", *store}});
    for (const auto& p : q.order_by("name").all())
      low_stock.push_back(Json::parse(models::to_dict(*p).dump()));
  }

  Json category_counts = Json::array();
  for (const auto& row : session.execute(
           "SELECT c.name, COUNT(p.uuid), SUM(p.stock * p.cost_price) FROM category c LEFT JOIN product p ON "
           "p.category_uuid = c.uuid AND " +
               s.product + " WHERE " + s.category + " GROUP BY c.uuid ORDER BY c.name",
           s.params))
    category_counts.push_back({{"name", text_or_null(row.at(0))},
                               {"product_count", int_or_zero(row.at(1))},
                               {"value", row.at(2).is_null() ? Json(nullptr) : Json(row.at(2).as_real())}});

  // The missing-stock figures.
  auto records_q = session.query<MissingStock>();
  records_q.where("COALESCE(deleted, 0) = 0");
  if (store) records_q.where("(store_uuid = :scope_store OR store_uuid IS NULL)", {{"scope_store", *store}});
  const auto records = records_q.order_by("created_at, rowid").all();
  std::int64_t pending_count = 0;
  double pending_qty = 0, pending_value = 0, writeoff_value = 0;
  for (const auto& r : records) {
    const double remaining = r->remaining_quantity.value_or(0.0);
    if (r->status == "missing" || r->status == "partial") {
      ++pending_count;
      pending_qty += remaining;
      pending_value += remaining * r->unit_cost_price;
    } else if (r->status == "resolve:lost" || r->status == "lost" || r->status == "writeoff") {
      writeoff_value += r->total_cost_value;
    }
  }
  const ShrinkageHealth health = shrinkage_health(stock_value, pending_value);

  const std::string missing = " FROM missing_stock m ";
  const std::string lost = s.missing + " AND m.status IN ('resolve:lost', 'lost', 'writeoff')";
  const std::string outstanding = s.missing + " AND m.resolution_status <> 'complete'";
  Json by_category = Json::array();
  for (const auto& row :
       session.execute("SELECT c.name, SUM(m.total_cost_value)" + missing +
                           "JOIN product p ON p.uuid = m.product_uuid LEFT JOIN category c ON c.uuid = "
                           "p.category_uuid WHERE " +
                           lost + " GROUP BY c.name",
                       s.params))
    by_category.push_back(Json::array({text_or_null(row.at(0)), real_or_zero(row.at(1))}));

  Json top = Json::array();
  for (const auto& row :
       session.execute("SELECT p.uuid, p.name, p.sku, SUM(m.remaining_quantity), SUM(m.remaining_quantity * "
                       "m.unit_cost_price), COUNT(m.uuid)" +
                           missing + "JOIN product p ON p.uuid = m.product_uuid WHERE " + outstanding +
                           " GROUP BY p.uuid, p.name, p.sku ORDER BY 5 DESC LIMIT 10",
                       s.params))
    top.push_back({{"uuid", text_or_null(row.at(0))},
                   {"name", text_or_null(row.at(1))},
                   {"sku", text_or_null(row.at(2))},
                   {"pending_qty", real_or_zero(row.at(3))},
                   {"pending_cost", real_or_zero(row.at(4))},
                   {"record_count", int_or_zero(row.at(5))}});

  std::map<std::string, std::string> branch_names;
  for (const auto& b : session.query<models::Branch>().order_by("name").all())
    branch_names[b->uuid] = b->name.value_or("");
  const auto branch_rows =
      session.execute("SELECT m.branch_uuid, COUNT(m.uuid), SUM(m.remaining_quantity * m.unit_cost_price)" +
                          missing + "WHERE " + outstanding + " GROUP BY m.branch_uuid",
                      s.params);
  double branch_total = 0;
  for (const auto& row : branch_rows) branch_total += real_or_zero(row.at(2));
  Json branch_missing = Json::array();
  for (const auto& row : branch_rows) {
    const double cost = real_or_zero(row.at(2));
    std::string name = "Unassigned";
    if (!row.at(0).is_null())
      if (auto it = branch_names.find(row.at(0).as_text());
          it != branch_names.end() && !row.at(0).as_text().empty())
        name = it->second;
    branch_missing.push_back({{"name", name},
                              {"count", int_or_zero(row.at(1))},
                              {"cost", cost},
                              {"pct", branch_total != 0 ? round_to(cost / branch_total * 100, 1) : 0.0}});
  }

  Json sources = Json::array();
  for (const auto& row :
       session.execute("SELECT m.source_type, COUNT(m.uuid), SUM(m.remaining_quantity * m.unit_cost_price)" +
                           missing + "WHERE " + s.missing + " GROUP BY m.source_type",
                       s.params))
    sources.push_back({{"source_type", text_or_null(row.at(0))},
                       {"record_count", int_or_zero(row.at(1))},
                       {"pending_cost", real_or_zero(row.at(2))}});

  return Json{{"stock_value", stock_value},
              {"total_products", total_products},
              {"low_stock", low_stock},
              {"category_counts", category_counts},
              {"zero_stock_count", zero_stock},
              {"expiring_soon", expiring},
              {"pending_missing_count", pending_count},
              {"pending_missing_quantity", pending_qty},
              {"pending_missing_value", pending_value},
              {"writeoff_value", writeoff_value},
              {"lost_value", writeoff_value},
              {"health_score", health.health_score},
              {"missing_rate", health.missing_rate},
              {"missing_by_category", by_category},
              {"missing_trends", monthly_trend(records)},
              {"top_missing_products", top},
              {"branch_missing", branch_missing},
              {"source_breakdown", sources}};
}

}  // namespace kov::services::stock
