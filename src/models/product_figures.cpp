#include "models/product_figures.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "models/catalogue.h"
#include "models/state_text.h"
#include "models/stock_sales.h"

namespace kov::models::product_figures {

namespace {

// The sum Product::recalculate_missing_quantity works out, for every product the statement names.
const std::string& missing_sum() {
  static const std::string sum =
      "ROUND(COALESCE((SELECT SUM(m.remaining_quantity) FROM missing_stock m WHERE m.product_uuid = product.uuid "
      "AND " + states_literal_condition("m.status", kOpenMissing) + " AND m.deleted IS NOT 1), 0), 3)";
  return sum;
}

// Puts the products the session holds in step with the rows just written beneath it.
void refresh_held(orm::Session& session, const std::set<std::string>& uuids) {
  const orm::Table& product = Product::orm_table();
  for (const std::string& uuid : uuids)
    if (auto held = session.held(product, orm::Value(uuid)); held && held->state() == orm::ObjectState::kPersistent)
      session.refresh(*held);
}

// A movement that brought goods in at a cost (one of an earlier version kept no cost: its purchase's).
// (The read index of receipts is made under this very condition: the two change together.)
constexpr const char* kReceipt =
    "m.deleted IS NOT 1 AND m.quantity > 0 AND (m.unit_cost > 0 OR (m.unit_cost IS NULL AND m.movement_type = "
    "'purchase'))";
// What a base unit of such a receipt cost; for one of an earlier version, its purchase line's.
constexpr const char* kReceiptCost =
    "COALESCE(m.unit_cost, (SELECT i.unit_cost_per_base FROM purchase_expense_item i WHERE i.purchase_uuid = "
    "m.reference_uuid AND i.product_uuid = m.product_uuid ORDER BY i.created_at LIMIT 1))";

// Four decimals from the exact binary value, a tie going to the even digit: receiving's rounding.
double rounded4(double value) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.4f", value);
  return std::strtod(buf, nullptr);
}

}  // namespace

void refresh_missing_quantities(orm::Session& session, const derived::PulledTables& pulled) {
  if (!pulled.any({"missing_stock", "product"})) return;
  const std::string set_figure = std::string("UPDATE product SET missing_quantity = ") + missing_sum() +
                                 " WHERE missing_quantity IS NOT " + missing_sum();
  const std::set<std::string>* records = pulled.keys_of("missing_stock");
  const std::set<std::string>* products = pulled.keys_of("product");
  if (!records || !products) {
    // Too many rows to name them: every product whose copy is off.
    session.execute(set_figure);
    session.expire_all();
    return;
  }
  std::set<std::string> due = *products;
  const std::set<std::string> of_records =
      derived::select_for_keys(session, "SELECT product_uuid FROM missing_stock WHERE uuid IN (", *records);
  due.insert(of_records.begin(), of_records.end());
  if (due.empty()) return;
  derived::select_for_keys(session, set_figure + " AND uuid IN (", due);
  refresh_held(session, due);
}

std::optional<double> replayed_average_cost(orm::Session& session, const std::string& product_uuid) {
  const orm::Rows basis = session.execute(
      "SELECT cost_price_set, cost_price_set_at FROM product WHERE uuid = :p", {{"p", product_uuid}});
  if (basis.empty() || basis.at(0).at(0).is_null() || basis.at(0).at(1).is_null()) return std::nullopt;
  double cost = basis.at(0).at(0).as_real();
  // Each receipt as it came in: its movement keeps what a base unit cost; a receipt of an earlier
  // version, which kept none, takes its purchase line's.
  const orm::Rows receipts = session.execute(
      std::string("SELECT m.created_at, m.uuid, m.quantity, ") + kReceiptCost +
          " FROM stock_movement m WHERE m.product_uuid = :p AND m.created_at > :since AND " + kReceipt +
          " ORDER BY m.created_at, m.uuid",
      {{"p", product_uuid}, {"since", basis.at(0).at(1)}});
  for (const auto& r : receipts) {
    const double quantity = r.at(2).as_real();
    const double unit_cost = r.at(3).is_null() ? 0.0 : r.at(3).as_real();
    if (unit_cost <= 0) continue;
    // The stock held just before the receipt, as its own till's cache would have held it had every
    // till's earlier movements been there: never below zero.
    const orm::Value before =
        session
            .execute("SELECT SUM(quantity) FROM stock_movement WHERE product_uuid = :p AND deleted IS NOT 1 AND "
                     "(created_at < :at OR (created_at = :at AND uuid < :u))",
                     {{"p", product_uuid}, {"at", r.at(0)}, {"u", r.at(1)}})
            .at(0)
            .at(0);
    const double previous = std::max(0.0, before.is_null() ? 0.0 : std::round(before.as_real() * 1000) / 1000);
    cost = rounded4((previous * cost + quantity * unit_cost) / (previous + quantity));
  }
  return cost;
}

void refresh_average_costs(orm::Session& session, const derived::PulledTables& pulled) {
  if (!pulled.any({"stock_movement", "product"})) return;
  const std::set<std::string>* products = pulled.keys_of("product");
  const std::set<std::string>* movements = pulled.keys_of("stock_movement");
  std::set<std::string> due;
  if (!products || !movements) {
    for (const auto& row : session.execute(
             std::string("SELECT DISTINCT m.product_uuid FROM stock_movement m JOIN product p ON p.uuid = "
                         "m.product_uuid WHERE p.cost_price_set_at IS NOT NULL AND m.created_at > "
                         "p.cost_price_set_at AND ") +
             kReceipt))
      if (!row.at(0).is_null()) due.insert(row.at(0).as_text());
  } else {
    // Only a receipt, or a new basis, moves the average: a line or purchase edited later does not.
    due = *products;
    const std::set<std::string> received = derived::select_for_keys(
        session, std::string("SELECT product_uuid FROM stock_movement m WHERE ") + kReceipt + " AND uuid IN (",
        *movements);
    due.insert(received.begin(), received.end());
  }
  std::set<std::string> changed;
  for (const std::string& uuid : due) {
    const std::optional<double> cost = replayed_average_cost(session, uuid);
    if (!cost) continue;
    session.execute("UPDATE product SET cost_price = :c WHERE uuid = :p AND abs(cost_price - :c) > 0.00001",
                    {{"c", *cost}, {"p", uuid}});
    if (session.connection().changes() > 0) changed.insert(uuid);
  }
  refresh_held(session, changed);
}

int open_cost_bases(orm::Session& session) {
  auto products = session.query<Product>().where("cost_price_set IS NULL AND deleted IS NOT 1").all();
  const orm::Timestamp now = utcnow();
  for (const auto& product : products) {
    product->cost_price_set = product->cost_price.value_or(0.0);
    product->cost_price_set_at = now;
  }
  session.flush();
  return static_cast<int>(products.size());
}

}  // namespace kov::models::product_figures
