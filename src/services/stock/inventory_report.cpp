/*
 * Builds one JSON object of stock and shrinkage figures. The store is first turned into a scope,
 * SQL conditions with their parameters, which the aggregate queries share under the aliases p, m
 * and c; the low-stock list and the missing records go through the session's query builder and
 * spell out the same store rule without aliases. The missing records are loaded once and used
 * twice, for the pending and written-off sums and for the monthly trend. The health figures come
 * from the stock value and the pending value, so both are computed before them.
 */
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
  // Each condition is tied to one alias: p for product, m for missing_stock, c for category. A
  // query using one must declare its table under that alias.
  std::string product, missing, category;
  std::string lost;  // m.status among the lost statuses
  orm::Params params;
};
Scope scope_of(const std::optional<std::string>& store) {
  // A NULL deleted flag counts as not deleted.
  Scope s{"COALESCE(p.deleted, 0) = 0", "COALESCE(m.deleted, 0) = 0", "COALESCE(c.deleted, 0) = 0", {}, {}};
  if (store) {
    // The parentheses matter: each condition is joined to others with AND, and a bare OR would let
    // deleted rows through.
    s.product += " AND (p.store_uuid = :scope_store OR p.store_uuid IS NULL)";
    s.missing += " AND (m.store_uuid = :scope_store OR m.store_uuid IS NULL)";
    s.category += " AND (c.store_uuid = :scope_store OR c.store_uuid IS NULL)";
    // This assigns the whole list, so it has to run before the status parameters are appended
    // below.
    s.params = {{"scope_store", *store}};
  }
  // The statuses lost_of and outstanding_of name.
  const models::StateCondition lost = models::states_condition("m.status", models::kLostMissing, "lost_st");
  s.lost = lost.sql;
  s.params.insert(s.params.end(), lost.params.begin(), lost.params.end());
  // Bound for outstanding_of. Queries of the scope receive the full list, including those that
  // name no status.
  s.params.emplace_back("complete_st", models::text_of(models::ResolutionStatus::complete));
  return s;
}

// SUM over no rows, or over NULLs alone, is NULL; the report shows that as zero.
double real_or_zero(const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); }
std::int64_t int_or_zero(const orm::Value& v) { return v.is_null() ? 0 : v.as_integer(); }
Json text_or_null(const orm::Value& v) { return v.is_null() ? Json(nullptr) : Json(v.as_text()); }

std::string day_text(std::chrono::sys_days day) { return orm::format_date(std::chrono::year_month_day{day}); }

using Records = std::vector<std::shared_ptr<MissingStock>>;

// The one value a query of the scope's rows answers, `extra` bound beside the scope's own parameters.
orm::Value one_value(orm::Session& session, const Scope& s, const std::string& sql,
                     const orm::Params& extra = {}) {
  // Works on a copy, so the extra parameters of one query do not leak into the shared scope.
  orm::Params params = s.params;
  params.insert(params.end(), extra.begin(), extra.end());
  // Expects at least one row, which an aggregate without GROUP BY gives even when nothing matches.
  return session.execute(sql, params).at(0).at(0);
}

// The stock's own figures: its value at cost over every product, and of the active products their
// count, those out of stock and those expiring within 30 days of `now`'s day.
struct StockFigures {
  double value = 0;
  std::int64_t products = 0, zero_stock = 0, expiring = 0;
};
StockFigures stock_figures(orm::Session& session, const Scope& s, orm::Timestamp now) {
  const std::string products = "FROM product p WHERE " + s.product;
  // Narrows the same rows to active products. The stock value below uses the wider `products`, so
  // inactive stock still counts towards it.
  const std::string active = products + " AND p.active = 1";
  StockFigures out;
  out.value = real_or_zero(one_value(session, s,
                                     "SELECT SUM(p.stock * p.cost_price) " + products +
                                         " AND p.stock IS NOT NULL AND p.cost_price IS NOT NULL"));
  out.products = int_or_zero(one_value(session, s, "SELECT COUNT(*) " + active));
  // Exactly zero: products with a negative or NULL stock are not counted.
  out.zero_stock = int_or_zero(one_value(session, s, "SELECT COUNT(*) " + active + " AND p.stock = 0"));
  // Drops the time of day, so the result is the same at any hour of one UTC day.
  const auto today = std::chrono::floor<std::chrono::days>(now);
  // Both ends are included: on 2024-03-01 this counts expiry dates from 2024-03-01 to 2024-03-31.
  // Products that expired earlier are left out.
  out.expiring = int_or_zero(
      one_value(session, s,
                "SELECT COUNT(*) " + active +
                    " AND p.expiry_date IS NOT NULL AND p.expiry_date >= :today AND "
                    "p.expiry_date <= :horizon",
                {{"today", day_text(today)}, {"horizon", day_text(today + std::chrono::days(30))}}));
  return out;
}

// The active products at or below their minimum level, by name.
Json low_stock_products(orm::Session& session, const std::optional<std::string>& store) {
  Json low_stock = Json::array();
  auto q = session.query<Product>();
  // With a minimum of 5, a stock of 5 is listed and 6 is not. A NULL stock fails the comparison
  // and is not listed either.
  q.where(
      "COALESCE(deleted, 0) = 0 AND active = 1 AND min_stock_level IS NOT NULL AND stock <= "
      "min_stock_level");
  if (store) q.where("(store_uuid = :scope_store OR store_uuid IS NULL)", {{"scope_store", *store}});
  // The product's dictionary passes through text to become a value of this file's Json type.
  for (const auto& p : q.order_by("name").all()) low_stock.push_back(Json::parse(models::to_dict(*p).dump()));
  return low_stock;
}

// Each category with its products' count and value at cost, by name.
Json category_counts(orm::Session& session, const Scope& s) {
  Json counts = Json::array();
  // The product conditions sit in the ON clause, so a category without matching products stays in
  // the result with a count of 0 and a null value; in WHERE they would drop it. Grouping by uuid
  // keeps two categories of the same name apart.
  for (const auto& row : session.execute(
           "SELECT c.name, COUNT(p.uuid), SUM(p.stock * p.cost_price) FROM category c LEFT JOIN product p ON "
           "p.category_uuid = c.uuid AND " +
               s.product + " WHERE " + s.category + " GROUP BY c.uuid ORDER BY c.name",
           s.params))
    counts.push_back({{"name", text_or_null(row.at(0))},
                      {"product_count", int_or_zero(row.at(1))},
                      {"value", row.at(2).is_null() ? Json(nullptr) : Json(row.at(2).as_real())}});
  return counts;
}

// The live missing-stock records, oldest first.
Records missing_records(orm::Session& session, const std::optional<std::string>& store) {
  auto records_q = session.query<MissingStock>();
  records_q.where("COALESCE(deleted, 0) = 0");
  if (store) records_q.where("(store_uuid = :scope_store OR store_uuid IS NULL)", {{"scope_store", *store}});
  // The rowid settles the order of records created at the same time.
  return records_q.order_by("created_at, rowid").all();
}

// What the missing-stock records still wait for (their count, quantity and value at cost) and the
// value written off.
struct MissingFigures {
  std::int64_t pending_count = 0;
  double pending_qty = 0, pending_value = 0, writeoff_value = 0;
};
MissingFigures missing_figures(const Records& records) {
  MissingFigures out;
  for (const auto& r : records) {
    const double remaining = r->remaining_quantity.value_or(0.0);
    const auto status = r->status_named();
    // A record with 3 remaining at a unit cost of 2.5 adds 7.5 to the pending value. One without a
    // remaining quantity adds nothing to quantity or value but is still counted. A status in
    // neither list contributes to no figure.
    if (models::one_of(status, models::kUnresolvedMissing)) {
      ++out.pending_count;
      out.pending_qty += remaining;
      out.pending_value += remaining * r->unit_cost_price;
    } else if (models::one_of(status, models::kLostMissing)) {
      // Uses the record's whole stored cost, not what remains of its quantity.
      out.writeoff_value += r->total_cost_value;
    }
  }
  return out;
}

// The spaces at both ends separate it from the column list before it and the JOIN or WHERE after
// it.
const std::string kMissing = " FROM missing_stock m ";
// The scope's records written off as lost, and those whose resolution is not complete.
std::string lost_of(const Scope& s) { return s.missing + " AND " + s.lost; }
// In SQL a NULL status compared with <> is not true, so a record without a status is left out.
// This works by exclusion, while missing_figures picks its pending records from a list of
// statuses.
std::string outstanding_of(const Scope& s) { return s.missing + " AND m.resolution_status <> :complete_st"; }

// The value lost, by the category of its product, as [name, value] pairs.
Json missing_by_category(orm::Session& session, const Scope& s) {
  Json by_category = Json::array();
  // The inner join leaves out records whose product is not stored, while the left join keeps
  // products without a category under a null name. Grouping is by name, so categories that share
  // one are merged here, unlike in category_counts.
  for (const auto& row :
       session.execute("SELECT c.name, SUM(m.total_cost_value)" + kMissing +
                           "JOIN product p ON p.uuid = m.product_uuid LEFT JOIN category c ON c.uuid = "
                           "p.category_uuid WHERE " +
                           lost_of(s) + " GROUP BY c.name",
                       s.params))
    by_category.push_back(Json::array({text_or_null(row.at(0)), real_or_zero(row.at(1))}));
  return by_category;
}

// The ten products with the most outstanding missing value at cost.
Json top_missing_products(orm::Session& session, const Scope& s) {
  Json top = Json::array();
  // ORDER BY 5 means the fifth selected column, the remaining quantity times unit cost. A column
  // inserted before it would silently change the ranking.
  for (const auto& row :
       session.execute("SELECT p.uuid, p.name, p.sku, SUM(m.remaining_quantity), SUM(m.remaining_quantity * "
                       "m.unit_cost_price), COUNT(m.uuid)" +
                           kMissing + "JOIN product p ON p.uuid = m.product_uuid WHERE " + outstanding_of(s) +
                           " GROUP BY p.uuid, p.name, p.sku ORDER BY 5 DESC LIMIT 10",
                       s.params))
    top.push_back({{"uuid", text_or_null(row.at(0))},
                   {"name", text_or_null(row.at(1))},
                   {"sku", text_or_null(row.at(2))},
                   {"pending_qty", real_or_zero(row.at(3))},
                   {"pending_cost", real_or_zero(row.at(4))},
                   {"record_count", int_or_zero(row.at(5))}});
  return top;
}

// The outstanding missing value by branch ("Unassigned" without one), with each branch's share.
Json branch_missing(orm::Session& session, const Scope& s) {
  // Names are looked up in memory, so a record whose branch is not stored still reaches the
  // result.
  std::map<std::string, std::string> branch_names;
  for (const auto& b : session.query<models::Branch>().order_by("name").all())
    branch_names[b->uuid] = b->name.value_or("");
  const auto branch_rows =
      session.execute("SELECT m.branch_uuid, COUNT(m.uuid), SUM(m.remaining_quantity * m.unit_cost_price)" +
                          kMissing + "WHERE " + outstanding_of(s) + " GROUP BY m.branch_uuid",
                      s.params);
  // The shares need the full total, hence a first pass over the rows. Branches with 30 and 90
  // outstanding give 120, so their shares are 25 and 75.
  double branch_total = 0;
  for (const auto& row : branch_rows) branch_total += real_or_zero(row.at(2));
  Json out = Json::array();
  for (const auto& row : branch_rows) {
    const double cost = real_or_zero(row.at(2));
    // Stays in place for a NULL or empty branch id and for one with no stored branch. Rows are
    // grouped by id, not by this name, so several entries may carry it.
    std::string name = "Unassigned";
    if (!row.at(0).is_null())
      if (auto it = branch_names.find(row.at(0).as_text());
          it != branch_names.end() && !row.at(0).as_text().empty())
        name = it->second;
    // When nothing outstanding has a cost, the share is 0 instead of a division by zero.
    out.push_back({{"name", name},
                   {"count", int_or_zero(row.at(1))},
                   {"cost", cost},
                   {"pct", branch_total != 0 ? round_to(cost / branch_total * 100, 1) : 0.0}});
  }
  return out;
}

// The missing records by how they were found, with their count and value at cost.
Json source_breakdown(orm::Session& session, const Scope& s) {
  Json sources = Json::array();
  // No status test here: resolved records count as well, and the cost covers only the quantity
  // they still have remaining.
  for (const auto& row :
       session.execute("SELECT m.source_type, COUNT(m.uuid), SUM(m.remaining_quantity * m.unit_cost_price)" +
                           kMissing + "WHERE " + s.missing + " GROUP BY m.source_type",
                       s.params))
    sources.push_back({{"source_type", text_or_null(row.at(0))},
                       {"record_count", int_or_zero(row.at(1))},
                       {"pending_cost", real_or_zero(row.at(2))}});
  return sources;
}

}  // namespace

// Only `now` decides the expiry window, and the clock is not read here, so a caller can ask for
// the report as of a chosen moment.
Json inventory_report(orm::Session& session, const std::optional<std::string>& store, orm::Timestamp now) {
  const Scope s = scope_of(store);
  const StockFigures stock = stock_figures(session, s, now);
  const Json low_stock = low_stock_products(session, store);
  const Json categories = category_counts(session, s);
  const Records records = missing_records(session, store);
  const MissingFigures missing = missing_figures(records);
  const ShrinkageHealth health = shrinkage_health(stock.value, missing.pending_value);
  const Json by_category = missing_by_category(session, s);
  const Json top = top_missing_products(session, s);
  const Json branches = branch_missing(session, s);
  const Json sources = source_breakdown(session, s);
  // writeoff_value and lost_value carry the same number under two names, so a change to one has to
  // consider readers of the other.
  return Json{{"stock_value", stock.value},
              {"total_products", stock.products},
              {"low_stock", low_stock},
              {"category_counts", categories},
              {"zero_stock_count", stock.zero_stock},
              {"expiring_soon", stock.expiring},
              {"pending_missing_count", missing.pending_count},
              {"pending_missing_quantity", missing.pending_qty},
              {"pending_missing_value", missing.pending_value},
              {"writeoff_value", missing.writeoff_value},
              {"lost_value", missing.writeoff_value},
              {"health_score", health.health_score},
              {"missing_rate", health.missing_rate},
              {"missing_by_category", by_category},
              {"missing_trends", monthly_trend(records)},
              {"top_missing_products", top},
              {"branch_missing", branches},
              {"source_breakdown", sources}};
}

}  // namespace kov::services::stock
