// The missing-stock pages of the `inventory` blueprint: the register with its filters and shrinkage
// overview, resolving a record as found (stock back through the ledger) or written off, and one
// product's missing-stock history. The figures and the resolution live in services/stock/missing.h.
#pragma once

#include "platform/web/blueprint.h"

namespace kov::routes::inventory {

// Registers the missing-stock rules on the inventory blueprint.
void add_missing_stock_routes(web::Blueprint& bp);

}  // namespace kov::routes::inventory
