/*
 * Writes stock changes as ledger movements and missing-stock records on the caller's session. A
 * stock change settles the branch and user, opens the ledger with a baseline when the product has
 * no live movement yet, moves stock through the product, and for a deduction may add a missing
 * record. The baseline has to come before the first real movement, because that movement would
 * count as history and rule it out. The product object is the shared state: its cached stock feeds
 * the limits and the baseline, and its missing quantity is recomputed at the end.
 */
#include "services/stock/ledger.h"

#include <algorithm>

#include "services/stock/live.h"

namespace kov::services::stock {
namespace {

using models::MissingStock;
using models::Product;
using models::StockMovement;

// A deduction smaller than this is rounding, not stock gone missing.
constexpr double kSmallestMissing = 0.000001;

}  // namespace

bool branch_has_stock_history(orm::Session& session, const std::string& product_uuid,
                              const std::optional<std::string>& branch_uuid) {
  // Empty text counts as no branch, and past this line the dereference in the query has a value to
  // read.
  if (!non_empty(branch_uuid)) return false;
  return !session.query<StockMovement>()
              .where(std::string("product_uuid = :p AND branch_uuid = :b AND ") + kLiveRow,
                     {{"p", product_uuid}, {"b", *branch_uuid}})
              .limit(1)
              .rows("uuid")
              .empty();
}

std::shared_ptr<StockMovement> create_stock_movement(const Actor& actor, orm::Session& session,
                                                     const Product& product, const MovementFields& f) {
  auto m = std::make_shared<StockMovement>();
  m->store_uuid = actor.store_uuid;
  m->device_uuid = actor.device_uuid;
  // An empty text falls back to the actor's branch just as a missing one does; created_by follows
  // the same rule with the actor's user.
  m->branch_uuid = non_empty(f.branch_uuid) ? f.branch_uuid : actor.branch_uuid;
  m->product_uuid = product.uuid;
  m->quantity = f.quantity;
  m->movement_type = f.movement_type;
  m->reference_uuid = f.reference_uuid;
  m->reference_type = f.reference_type;
  m->notes = f.notes;
  m->created_by = non_empty(f.created_by) ? f.created_by : actor.user_uuid;
  // The snapshots are stored as given and not checked against quantity, so the caller has to pass
  // figures that agree.
  m->previous_stock = f.previous_stock;
  m->current_stock = f.current_stock;
  m->unit_cost = f.unit_cost;
  session.add(m);
  return m;
}

std::shared_ptr<StockMovement> ensure_stock_movement_baseline(const Actor& actor, orm::Session& session,
                                                              const Product& product,
                                                              const std::optional<std::string>& branch_uuid,
                                                              const std::optional<std::string>& created_by) {
  // The branch is left out of the condition, so a baseline written for one branch also rules out
  // one for another.
  const bool has_ledger = !session.query<StockMovement>()
                               .where(std::string("product_uuid = :p AND ") + kLiveRow, {{"p", product.uuid}})
                               .limit(1)
                               .rows("uuid")
                               .empty();
  if (has_ledger) return nullptr;
  const double stock = product.stock;
  if (stock <= 0) return nullptr;
  MovementFields f;
  // A cached stock of 8 becomes one movement of 8 that goes from 0 to 8. The product stays as it
  // is, since its stock already holds those 8.
  f.quantity = stock;
  f.movement_type = "baseline";
  f.reference_type = "stock_baseline";
  f.notes = "Baseline stock captured before missing inventory tracking.";
  f.previous_stock = 0.0;
  f.current_stock = stock;
  f.branch_uuid = branch_uuid;
  f.created_by = created_by;
  return create_stock_movement(actor, session, product, f);
}

double stock_available_for_deduction(orm::Session& session, Product& product,
                                     const std::optional<std::string>& branch_uuid) {
  double available = std::max(product.stock, 0.0);
  // With 10 cached and 4 in the branch's ledger the answer is 4; with 3 cached and 7 in the branch
  // it is 3; a branch at -2 gives 0. A branch without live movements sets no limit.
  if (non_empty(branch_uuid) && branch_has_stock_history(session, product.uuid, branch_uuid))
    available = std::max(std::min(available, product.get_branch_stock(session, branch_uuid)), 0.0);
  return available;
}

std::shared_ptr<MissingStock> create_missing_stock(const Actor& actor, orm::Session& session,
                                                   Product& product, double missing_quantity,
                                                   const std::string& source_type, const std::string& reason,
                                                   const std::optional<std::string>& branch_uuid,
                                                   const std::optional<std::string>& created_by,
                                                   const std::optional<std::string>& shrinkage_category) {
  auto record = std::make_shared<MissingStock>();
  record->store_uuid = actor.store_uuid;
  record->device_uuid = actor.device_uuid;
  record->branch_uuid = non_empty(branch_uuid) ? branch_uuid : actor.branch_uuid;
  record->product_uuid = product.uuid;
  record->missing_quantity = missing_quantity;
  // Nothing is resolved yet, so the whole quantity is still open; resolving the record later is
  // checked against this figure.
  record->remaining_quantity = missing_quantity;
  record->status = models::text_of(models::MissingStatus::missing);
  record->source_type = source_type;
  record->reason = reason;
  record->shrinkage_category =
      non_empty(shrinkage_category) ? *shrinkage_category : MissingStock::SHRINKAGE_MANUAL_ADJUSTMENT;
  // Prices are copied onto the record, so the values below rest on the price at this moment; a
  // product without a price counts as 0.
  record->unit_cost_price = product.cost_price.value_or(0.0);
  record->unit_selling_price = product.selling_price.value_or(0.0);
  record->total_cost_value = missing_quantity * record->unit_cost_price;
  record->total_retail_value = missing_quantity * record->unit_selling_price;
  record->created_by = non_empty(created_by) ? created_by : actor.user_uuid;
  session.add(record);
  // Has to follow the add, so that the product's missing figure can take the new record in.
  product.recalculate_missing_quantity(session);
  return record;
}

StockChange apply_stock_change_with_missing(const Actor& actor, orm::Session& session, Product& product,
                                            double quantity_change, const std::string& source_type,
                                            const std::string& reference_type, const std::string& notes,
                                            const StockChangeOptions& o) {
  // Settled once, so the baseline, the movement and the missing record name the same branch and
  // user.
  const std::optional<std::string> branch = non_empty(o.branch_uuid) ? o.branch_uuid : actor.branch_uuid;
  const std::optional<std::string> user = non_empty(o.created_by) ? o.created_by : actor.user_uuid;
  StockChange result;
  result.requested_change = quantity_change;
  // Stands as the answer when no movement is written, as for a change of 0 or a deduction that
  // finds nothing available.
  result.new_stock = product.stock;
  models::MovementRef ref;
  ref.reference_type = reference_type;
  ref.notes = notes;
  ref.created_by = user;
  ref.branch_uuid = branch;
  if (quantity_change > 0) {
    ensure_stock_movement_baseline(actor, session, product, branch, user);
    auto movement = product.add_stock_movement(session, quantity_change, o.movement_type, ref);
    result.new_stock = movement->current_stock.value_or(product.stock);
    result.applied_change = quantity_change;
  } else if (quantity_change < 0) {
    const double requested = -quantity_change;
    // Read before the baseline is written, so the branch check looks at the movements that were
    // there before this call.
    const double available = stock_available_for_deduction(session, product, branch);
    ensure_stock_movement_baseline(actor, session, product, branch, user);
    // A request for 5 with 3 available takes 3: applied_change is -3, while the missing record
    // below is made for the 5 requested.
    const double taken = std::min(requested, available);
    if (taken > 0) {
      auto movement = product.add_stock_movement(session, -taken, o.movement_type, ref);
      result.new_stock = movement->current_stock.value_or(product.stock);
      result.applied_change = -taken;
    }
    if (!o.skip_missing && requested > kSmallestMissing) {
      result.missing_record =
          create_missing_stock(actor, session, product, requested, source_type,
                               notes.empty() ? "Stock deduction recorded as missing inventory" : notes,
                               branch, user, o.shrinkage_category);
      result.missing_quantity = result.missing_record->missing_quantity.value_or(0.0);
    }
  }
  // Also covers the paths that create no record, including a change of 0.
  product.recalculate_missing_quantity(session);
  return result;
}

}  // namespace kov::services::stock
