// The inventory reports page of the `inventory` blueprint: stock value, stock levels, categories and
// expiry, and the shrinkage figures of the missing-stock records, on one screen.
#pragma once

#include "platform/web/blueprint.h"

namespace kov::routes::inventory {

// Registers the reports rule on the inventory blueprint.
void add_report_routes(web::Blueprint& bp);

}  // namespace kov::routes::inventory
