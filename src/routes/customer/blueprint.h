// The customer blueprint: customer records and their scored search, details, store credit, payments on
// credit sales, and the customer scoring with its settings and dashboard.
#pragma once

#include "platform/web/blueprint.h"

namespace kov::routes::customer {

// Rules, in this order, under /customer.
web::Blueprint bp();

}  // namespace kov::routes::customer
