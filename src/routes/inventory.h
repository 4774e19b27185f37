// The `inventory` blueprint: products, stock and the stock ledger's pages, under /inventory.
#pragma once

#include "platform/web/blueprint.h"
#include "routes/inventory_stock.h"

namespace kov::routes::inventory {

struct InventoryOptions {
  StockOptions stock;
};

// The blueprint `inventory` with its write-gate hooks and routes, prefix /inventory.
web::Blueprint bp(InventoryOptions options = {});

}  // namespace kov::routes::inventory
