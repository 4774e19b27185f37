#include "models/product_figures.h"

#include <string>

#include "models/catalogue.h"

namespace kov::models::product_figures {

namespace {

// The sum Product::recalculate_missing_quantity works out, for every product the statement names.
constexpr const char* kMissingSum =
    "ROUND(COALESCE((SELECT SUM(m.remaining_quantity) FROM missing_stock m WHERE m.product_uuid = product.uuid "
    "AND m.status IN ('missing', 'pending', 'partial') AND m.deleted IS NOT 1), 0), 3)";

// Puts the products the session holds in step with the rows just written beneath it.
void refresh_held(orm::Session& session, const std::set<std::string>& uuids) {
  const orm::Table& product = Product::orm_table();
  for (const std::string& uuid : uuids)
    if (auto held = session.held(product, orm::Value(uuid)); held && held->state() == orm::ObjectState::kPersistent)
      session.refresh(*held);
}

}  // namespace

void refresh_missing_quantities(orm::Session& session, const derived::PulledTables& pulled) {
  if (!pulled.any({"missing_stock", "product"})) return;
  const std::string set_figure = std::string("UPDATE product SET missing_quantity = ") + kMissingSum +
                                 " WHERE missing_quantity IS NOT " + kMissingSum;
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

}  // namespace kov::models::product_figures
