// Rows the stock tests seed, as the till would hold them: a product with a cached stock that predates
// the ledger, and a ledger movement written straight into the table.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "models/catalogue.h"
#include "models/stock_sales.h"

namespace kov::testing {

// Named "<name>", SKU "SKU-<name>", counted in "Piece", selling at 150, active.
inline std::shared_ptr<models::Product> stocked_product(const std::string& name, double stock,
                                                        std::optional<double> cost,
                                                        const std::string& store) {
  auto p = std::make_shared<models::Product>();
  p->name = name;
  p->sku = "SKU-" + name;
  p->base_unit = "Piece";
  p->cost_price = cost;
  p->selling_price = 150.0;
  p->stock = stock;
  p->store_uuid = store;
  p->active = true;
  return p;
}

// Its snapshots go from 0 to the quantity; the product's cached stock is not touched.
inline std::shared_ptr<models::StockMovement> ledger_movement(const std::string& product, double quantity,
                                                              const std::optional<std::string>& branch,
                                                              const std::string& type,
                                                              const std::string& store, bool deleted) {
  auto m = std::make_shared<models::StockMovement>();
  m->product_uuid = product;
  m->quantity = quantity;
  m->movement_type = type;
  m->previous_stock = 0.0;
  m->current_stock = quantity;
  m->branch_uuid = branch;
  m->store_uuid = store;
  m->deleted = deleted;
  return m;
}

}  // namespace kov::testing
