#include "services/stock/adjust.h"

#include "models/catalogue.h"
#include "models/rule_text.h"
#include "services/transaction.h"

namespace kov::services::stock {
namespace {

using models::Product;
using models::StockMovement;

// Takes the write lock, then reads the product named again, whatever copy the session held, and runs
// `change` on it; a refusal when the product is not stored. Commits what `change` wrote, or rolls it
// back when it throws.
template <class Result, class Change>
Outcome<Result> change_locked_product(orm::Session& session, const std::string& uuid, Change change) {
  WriteTurn turn(session);
  auto product = session.get<Product>(orm::Value(uuid));
  if (!product) {
    return refuse(RefusalKind::not_found, "Product not found.");
  }
  Result result = change(*product);
  turn.commit();
  return result;
}

}  // namespace

Outcome<AdjustmentResult> adjust_stock(orm::Session& session, const Actor& actor, const Adjustment& input) {
  if (input.change == 0) return refuse("Adjustment cannot be zero.");
  if (input.reason.empty()) return refuse("Reason is required for stock adjustments.");
  const bool correction = input.change < 0 && input.correction;
  // The stock read under the lock decides what is taken and what is missing.
  return change_locked_product<AdjustmentResult>(session, input.product_uuid, [&](Product& product) {
    StockChangeOptions o;
    o.movement_type = "adjustment";
    o.created_by = actor.user_uuid;
    o.skip_missing = correction;
    o.shrinkage_category =
        input.change < 0 ? input.shrinkage_category : models::MissingStock::SHRINKAGE_MANUAL_ADJUSTMENT;
    AdjustmentResult result;
    result.change = apply_stock_change_with_missing(
        actor, session, product, input.change, correction ? "stock_correction" : "manual_adjustment",
        "manual_adjustment", "Manual adjustment: " + input.reason, o);
    result.correction = correction;
    result.unit = product.base_unit.value_or("");
    return result;
  });
}

Outcome<RestockResult> restock_product(orm::Session& session, const Actor& actor, const Restock& input) {
  const double quantity = input.quantity;
  if (quantity <= 0) return refuse("Restock quantity must be positive.");
  return change_locked_product<RestockResult>(session, input.product_uuid, [&](Product& product) {
    // Stock that predates the ledger gets its opening movement first, so a later reconciliation
    // keeps it instead of wiping it.
    ensure_stock_movement_baseline(actor, session, product, std::nullopt, actor.user_uuid);
    const double new_stock = product.update_stock_atomic(session, quantity);
    std::string notes = "Restock - " + models::rules::shortest(quantity) + " units";
    if (!input.supplier_reference.empty()) notes += " (Ref: " + input.supplier_reference + ")";
    auto movement = std::make_shared<StockMovement>();
    movement->product_uuid = product.uuid;
    movement->quantity = quantity;
    movement->movement_type = "purchase";
    movement->reference_type = "restock";
    movement->notes = notes;
    movement->created_by = actor.user_uuid;
    // Taken from the stored value the update returned, so the snapshots add up even when another
    // request changed the stock since this one loaded the product.
    movement->previous_stock = new_stock - quantity;
    movement->current_stock = new_stock;
    session.add(movement);
    return RestockResult{quantity, new_stock, product.name.value_or("")};
  });
}

}  // namespace kov::services::stock
