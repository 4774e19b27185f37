// The missing-stock pages of the `inventory` blueprint: the register with its filters and shrinkage
// overview, resolving a record as found (stock back through the ledger) or written off, and one
// product's missing-stock history; and the shrinkage figures the inventory reports share.
#pragma once

#include <memory>
#include <vector>

#include "models/stock_sales.h"
#include "platform/web/blueprint.h"
#include "platform/web/request.h"

namespace kov::routes::inventory {

// Registers the missing-stock rules on the inventory blueprint.
void add_missing_stock_routes(web::Blueprint& bp);

// The share of stock lost: pending value as a percentage of stock value plus pending value (0 when
// both are 0), and the health score, 100 minus that rate to one decimal, never below 0.
struct ShrinkageHealth {
  double missing_rate = 0.0;
  double health_score = 100.0;
};
ShrinkageHealth shrinkage_health(double stock_value, double pending_value);

// [period "YYYY-MM", summed total cost value, record count] for the 12 latest months that have
// records, oldest first; records without a creation time are left out.
web::Json monthly_trend(const std::vector<std::shared_ptr<models::MissingStock>>& records);

}  // namespace kov::routes::inventory
