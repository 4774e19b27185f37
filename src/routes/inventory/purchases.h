// The purchase pages of the `inventory` blueprint: receiving an order from a supplier, the purchase list
// and detail, the product search of the purchase form, editing, deleting and paying a purchase. The
// operations themselves are services::purchases'.
#pragma once

#include "platform/web/blueprint.h"

namespace kov::routes::inventory {

// Registers the purchase rules on the inventory blueprint.
void add_purchase_routes(web::Blueprint& bp);

}  // namespace kov::routes::inventory
