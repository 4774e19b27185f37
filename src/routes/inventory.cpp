/*
 * Builds the inventory blueprint: the write-gate hooks first, then the stock routes.
 */
#include "routes/inventory.h"

namespace kov::routes::inventory {

web::Blueprint bp(InventoryOptions options) {
  web::Blueprint b("inventory", "/inventory");
  add_write_gate_hooks(b);
  add_stock_routes(b, std::move(options.stock));
  return b;
}

}  // namespace kov::routes::inventory
