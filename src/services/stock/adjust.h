// Changing one product's stock by hand: an adjustment up or down (a deduction that is not a correction
// records what went missing) and a restock from a supplier. Each takes the write lock before it reads
// the stock it changes, and commits.
#pragma once

#include <optional>
#include <string>

#include "platform/orm/orm.h"
#include "services/actor.h"
#include "services/outcome.h"
#include "services/stock/ledger.h"

namespace kov::services::stock {

struct Adjustment {
  std::string product_uuid;
  double change = 0.0;  // a finite number; below zero takes stock out
  std::string reason;   // trimmed; required
  // For a deduction: a correction of a counting error takes the stock out without recording it as
  // missing; otherwise the whole deduction is recorded under the shrinkage category.
  bool correction = false;
  std::string shrinkage_category = models::MissingStock::SHRINKAGE_MANUAL_ADJUSTMENT;
};
struct AdjustmentResult {
  StockChange change;
  bool correction = false;
  std::string unit;  // the product's base unit, "" when none
};
// Refuses a zero change ("Adjustment cannot be zero.") and a blank reason ("Reason is required for
// stock adjustments."). Errors of the ledger propagate after a rollback.
Outcome<AdjustmentResult> adjust_stock(orm::Session& session, const Actor& actor, const Adjustment& input);

struct Restock {
  std::string product_uuid;
  double quantity = 0.0;           // a finite number
  std::string supplier_reference;  // trimmed; noted on the movement when given
};
struct RestockResult {
  double quantity = 0.0;
  double new_stock = 0.0;
  std::string product_name;
};
// Adds the quantity as a purchase movement, after the opening movement of stock that predates the
// ledger (so a later reconciliation keeps it). Refuses a quantity that is not positive ("Restock
// quantity must be positive."). Errors propagate after a rollback.
Outcome<RestockResult> restock_product(orm::Session& session, const Actor& actor, const Restock& input);

}  // namespace kov::services::stock
