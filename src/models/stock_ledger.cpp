// The product's stock ledger: the guarded stock update, movements with their snapshots, ledger sums,
// reconciliation with oversell capture, selling units, derived figures and missing-stock resolution.
#include <spdlog/logger.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "models/catalogue.h"
#include "models/rule_text.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "platform/text/said.h"

namespace kov::models {

namespace {

// A null `deleted` is live, as in every other active-row query.
constexpr const char* kLive = "deleted IS NOT 1";
constexpr double kStockTolerance = 0.001;

double number_or_zero(const orm::Value& v) { return v.is_null() ? 0.0 : v.as_real(); }

std::string or_none(const std::optional<std::string>& s) { return s ? *s : "None"; }

}  // namespace

// ---- Guarded update and movements ---------------------------------------------------------------

double Product::update_stock_atomic(orm::Session& session, double quantity_change) {
  // The callers check what was typed; a quantity that still is no finite number (a product of two
  // large ones) is refused here under the name every page gives it.
  if (!std::isfinite(quantity_change)) throw text::InputError("Quantity must be a number.");
  // Written first, so that the re-read below cannot drop a cost price or date set just before.
  session.flush();
  // Nothing is left to write from here to the re-read, so the statements need not look for it again
  // (each look walks every object of the session: a checkout's sale grows it line by line).
  auto no_flush = session.no_autoflush();
  // No RETURNING in this engine: the guarded write, the row count and the re-read all run inside the
  // session's write transaction, which no other writer can enter in between.
  const orm::Params params = {{"quantity_change", quantity_change}, {"product_uuid", uuid}};
  if (quantity_change < 0) {
    session.execute(
        "UPDATE product SET stock = ROUND(stock + :quantity_change, 3) "
        "WHERE uuid = :product_uuid AND stock >= :min_required",
        {{"quantity_change", quantity_change}, {"product_uuid", uuid}, {"min_required", -quantity_change}});
    if (session.connection().changes() != 1)
      throw text::InputError("Insufficient stock for '" + name.value_or("None") + "'. Requested: " +
                                  rules::shortest(-quantity_change) + ", Available: " + rules::fixed3(stock));
  } else {
    session.execute(
        "UPDATE product SET stock = ROUND(stock + :quantity_change, 3) WHERE uuid = :product_uuid", params);
    if (session.connection().changes() != 1)
      throw std::runtime_error("Stock of product " + uuid + " not changed: the product is not stored.");
  }
  auto rows =
      session.execute("SELECT stock FROM product WHERE uuid = :product_uuid", {{"product_uuid", uuid}});
  const double new_stock = number_or_zero(rows.at(0).at(0));
  // Everything else of the product was just written, so a full re-read loses nothing.
  if (session.contains(*this) && state() == orm::ObjectState::kPersistent)
    session.refresh(*this);
  else
    stock = new_stock;
  return new_stock;
}

std::shared_ptr<StockMovement> Product::add_stock_movement(orm::Session& session, double quantity,
                                                           const std::string& movement_type,
                                                           const MovementRef& ref) {
  const double new_stock = update_stock_atomic(session, quantity);
  auto movement = std::make_shared<StockMovement>();
  movement->product_uuid = uuid;
  movement->quantity = quantity;
  movement->movement_type = movement_type;
  movement->reference_uuid = ref.reference_uuid;
  movement->reference_type = ref.reference_type;
  movement->notes = ref.notes;
  movement->created_by = ref.created_by;
  movement->branch_uuid = ref.branch_uuid && !ref.branch_uuid->empty() ? ref.branch_uuid : branch_uuid;
  // From the value the database returned, so concurrent changes get the snapshots of their real order.
  movement->previous_stock = new_stock - quantity;
  movement->current_stock = new_stock;
  session.add(movement);
  return movement;
}

double Product::calculate_stock_from_movements(orm::Session& session) {
  // Summed by the database over the index of the product's movements: a product with a long history
  // would otherwise load every movement as a record to add it up.
  return number_or_zero(session.query<StockMovement>()
                            .where("product_uuid = :p", {{"p", uuid}})
                            .where(kLive)
                            .scalar("SUM(quantity)"));
}

double Product::get_branch_stock(orm::Session& session, const std::optional<std::string>& branch) {
  if (!branch || branch->empty()) return 0.0;
  return number_or_zero(session.query<StockMovement>()
                            .where("product_uuid = :p AND branch_uuid = :b", {{"p", uuid}, {"b", *branch}})
                            .where(kLive)
                            .scalar("SUM(quantity)"));
}

std::vector<std::shared_ptr<StockMovement>> Product::stock_history(orm::Session& session) {
  return session.query<StockMovement>()
      .where("product_uuid = :p", {{"p", uuid}})
      .where(kLive)
      .order_by("created_at DESC")
      .all();
}

// ---- Reconciliation --------------------------------------------------------------------------------

double Product::recalculate_missing_quantity(orm::Session& session,
                                             const std::optional<std::string>& branch) {
  const StateCondition open = open_missing_condition();
  auto query = session.query<MissingStock>()
                   .where("product_uuid = :p", {{"p", uuid}})
                   .where(open.sql, open.params)
                   .where(kLive);
  if (branch && !branch->empty()) query.where("branch_uuid = :b", {{"b", *branch}});
  missing_quantity = number_or_zero(query.scalar("SUM(remaining_quantity)"));
  return missing_quantity;
}

ReconcileResult Product::reconcile_stock(orm::Session& session) {
  double sum = calculate_stock_from_movements(session);
  if (sum < -kStockTolerance) {
    const double deficit = std::fabs(sum);
    try {
      // The ledger stays short until someone corrects it, so every run sees the same deficit: only the
      // part that no unresolved oversell record covers yet is new.
      const StateCondition open = open_missing_condition();
      const double covered =
          number_or_zero(session.query<MissingStock>()
                             .where("product_uuid = :p AND source_type = 'sync_oversell'", {{"p", uuid}})
                             .where(open.sql, open.params)
                             .where(kLive)
                             .scalar("SUM(remaining_quantity)"));
      const double uncovered = deficit - covered;
      if (uncovered > kStockTolerance) {
        auto record = std::make_shared<MissingStock>();
        record->store_uuid = store_uuid;
        record->device_uuid = device_uuid;
        record->branch_uuid = branch_uuid;
        record->product_uuid = uuid;
        record->missing_quantity = uncovered;
        record->remaining_quantity = uncovered;
        record->status = text_of(MissingStatus::missing);
        record->source_type = "sync_oversell";
        record->shrinkage_category = MissingStock::SHRINKAGE_DATA_ERROR;
        record->unit_cost_price = cost_price.value_or(0.0);
        record->unit_selling_price = selling_price.value_or(0.0);
        record->total_cost_value = uncovered * record->unit_cost_price;
        record->total_retail_value = uncovered * record->unit_selling_price;
        record->reason = "Cross-device oversell detected. Ledger sum was " + rules::fixed3(sum) + ".";
        session.add(record);
        recalculate_missing_quantity(session);
        rules::app_log()->warn("🚨 CROSS-DEVICE OVERSELL: {} ({}) oversold by {} units. MissingStock created.",
                               name.value_or("None"), uuid, rules::fixed3(deficit));
      }
    } catch (const std::exception& e) {
      rules::app_log()->error("reconcile_stock: failed to create oversell MissingStock for {}: {}", uuid,
                              e.what());
    }
    sum = 0.0;
  }
  const double target = std::max(sum, 0.0);
  const double current = stock;
  if (std::fabs(target - current) > kStockTolerance) {
    stock = target;
    last_synced.reset();
    return {false, current, target, true};
  }
  return {true, current, current, false};
}

// ---- Row form and figures --------------------------------------------------------------------------

nlohmann::ordered_json Product::to_dict(orm::Session& session, const std::vector<std::string>& exclude) {
  nlohmann::ordered_json row = models::to_dict(*this, exclude);
  if (!row.is_object()) row = nlohmann::ordered_json::object();
  nlohmann::ordered_json units = nlohmann::ordered_json::array();
  for (const auto& bp : bulk_units(session)) {
    nlohmann::ordered_json unit;
    unit["uuid"] = bp->uuid;
    unit["unit_name"] = bp->unit_name ? nlohmann::ordered_json(*bp->unit_name) : nlohmann::ordered_json();
    unit["quantity_per_unit"] = bp->quantity_per_unit.value_or(0.0);
    unit["selling_price"] = bp->selling_price.value_or(0.0);
    unit["cost_price"] = bp->cost_price.value_or(0.0);
    unit["active"] = bp->active ? nlohmann::ordered_json(*bp->active) : nlohmann::ordered_json();
    units.push_back(std::move(unit));
  }
  row["bulk_prices"] = std::move(units);
  return row;
}

std::optional<double> Product::msrp() const {
  if (!selling_price) return std::nullopt;
  return cost_price.value_or(0.0) * 1.5;
}

double Product::profit_margin() const {
  if (!selling_price || *selling_price == 0.0) return 0.0;
  return rules::round2((*selling_price - cost_price.value_or(0.0)) / *selling_price * 100.0);
}

double Product::stock_value() const { return rules::round2(stock * cost_price.value_or(0.0)); }

bool Product::is_low_stock() const { return stock <= min_stock_level.value_or(0); }

bool Product::is_overstock() const { return max_stock_level && stock >= *max_stock_level; }

// ---- Selling units ---------------------------------------------------------------------------------

std::vector<std::shared_ptr<BulkPrice>> Product::bulk_units(orm::Session& session) {
  if (!bulk_prices.loaded() && session.contains(*this) && state() == orm::ObjectState::kPersistent)
    session.children(*this, "bulk_prices");
  return bulk_prices.items();
}

std::shared_ptr<BulkPrice> Product::find_bulk_unit(orm::Session& session, const std::string& unit_name,
                                                   bool include_inactive) {
  const auto units = bulk_units(session);
  for (const auto& bp : units)
    if (bp->unit_name == unit_name && bp->active.value_or(true)) return bp;
  if (include_inactive)
    for (const auto& bp : units)
      if (bp->unit_name == unit_name) return bp;
  return nullptr;
}

namespace {

bool names_base_unit(const Product& p, const std::string& unit_name) {
  return unit_name == "Piece" || (p.base_unit && unit_name == *p.base_unit);
}

}  // namespace

std::optional<double> Product::get_price_for_unit(orm::Session& session, const std::string& unit_name) {
  if (names_base_unit(*this, unit_name)) return selling_price;
  if (auto bp = find_bulk_unit(session, unit_name, false)) return bp->selling_price;
  return std::nullopt;
}

std::vector<SellingUnit> Product::get_available_units(orm::Session& session) {
  std::vector<SellingUnit> units{{base_unit, 1.0, selling_price}};
  for (const auto& bp : bulk_units(session))
    if (bp->active.value_or(true))
      units.push_back({bp->unit_name, bp->quantity_per_unit.value_or(0.0), bp->selling_price});
  return units;
}

namespace {

// The size of a bulk unit: a unit holding no size (or zero) moves one base unit.
double size_of(const BulkPrice& unit) {
  return unit.quantity_per_unit && *unit.quantity_per_unit != 0 ? *unit.quantity_per_unit : 1.0;
}

}  // namespace

std::optional<double> Product::base_units_per(orm::Session& session, const std::string& unit_name) {
  if (names_base_unit(*this, unit_name)) return 1.0;
  std::shared_ptr<BulkPrice> inactive;
  for (const auto& bp : bulk_units(session)) {
    if (bp->unit_name != unit_name || bp->deleted.value_or(false)) continue;
    // A unit made inactive after its line was added still holds the base units it always held.
    if (bp->active.value_or(true)) return size_of(*bp);
    if (!inactive) inactive = bp;
  }
  if (inactive) return size_of(*inactive);
  return std::nullopt;
}

double Product::convert_to_base_units(orm::Session& session, double quantity, const std::string& unit_name) {
  if (auto per_unit = base_units_per(session, unit_name)) return quantity * *per_unit;
  if (auto gone = find_bulk_unit(session, unit_name, true)) return quantity * size_of(*gone);
  return quantity;
}

// ---- Text forms ------------------------------------------------------------------------------------

std::string Product::repr() const { return "<Product " + or_none(name) + ">"; }

std::string BulkPrice::repr(const std::string& product_name) const {
  return "<BulkPrice " + or_none(unit_name) + " - " + product_name + ">";
}

std::string BranchStock::repr() const {
  return "<BranchStock(branch=" + or_none(branch_uuid) + ", product=" + product_uuid +
         ", qty=" + rules::fixed3(quantity) + ")>";
}

std::string ActivityLog::repr() const {
  return "<ActivityLog(action=" + or_none(action) + ", branch=" + or_none(branch_uuid) +
         ", user=" + or_none(user_uuid) + ")>";
}

// ---- Missing-stock resolution ----------------------------------------------------------------------

namespace {

void refuse_negative(const char* what, double amount) {
  if (amount < 0)
    throw text::InputError(std::string(what) + " (" + rules::shortest(amount) + ") cannot be negative");
}

// Stamps who resolved the record and when, and what is left of it: nothing (complete_status) when
// `resolved` covers the remaining quantity, else the rest, still missing.
void settle(MissingStock& record, double resolved, double remaining, MissingStatus complete_status,
            std::optional<std::string> user_uuid, std::optional<std::string> notes) {
  record.resolved_by = std::move(user_uuid);
  record.resolved_at = utcnow();
  record.resolution_notes = std::move(notes);
  if (resolved >= remaining - kStockTolerance) {
    record.status = text_of(complete_status);
    record.resolution_status = text_of(ResolutionStatus::complete);
    record.remaining_quantity = 0.0;
  } else {
    record.status = text_of(MissingStatus::missing);
    record.resolution_status = text_of(ResolutionStatus::partial);
    record.remaining_quantity = remaining - resolved;
  }
}

}  // namespace

void MissingStock::mark_found(std::optional<std::string> user_uuid, std::optional<std::string> notes,
                              std::optional<double> found_qty, std::optional<double> writeoff_qty) {
  const double found = found_qty.value_or(0.0);
  const double writeoff = writeoff_qty.value_or(0.0);
  refuse_negative("Found quantity", found);
  refuse_negative("Writeoff quantity", writeoff);
  const double total = found + writeoff;
  const double remaining = remaining_quantity.value_or(0.0);
  if (total > remaining + kStockTolerance)
    throw text::InputError("Resolution total (" + rules::shortest(total) +
                                ") exceeds remaining quantity (" + rules::shortest(remaining) + ")");
  found_quantity += found;
  writeoff_quantity += writeoff;
  settle(*this, total, remaining,
         writeoff < kStockTolerance ? MissingStatus::resolve_found
         : found < kStockTolerance  ? MissingStatus::resolve_lost
                                    : MissingStatus::resolve_partial,
         std::move(user_uuid), std::move(notes));
}

void MissingStock::mark_writeoff(std::optional<std::string> user_uuid, std::optional<std::string> notes,
                                 std::optional<double> writeoff_qty) {
  const double remaining = remaining_quantity.value_or(0.0);
  const double writeoff = writeoff_qty.value_or(remaining);
  refuse_negative("Writeoff quantity", writeoff);
  if (writeoff > remaining + kStockTolerance)
    throw text::InputError("Writeoff quantity (" + rules::shortest(writeoff) + ") exceeds remaining (" +
                                rules::shortest(remaining) + ")");
  writeoff_quantity += writeoff;
  settle(*this, writeoff, remaining, MissingStatus::resolve_lost, std::move(user_uuid), std::move(notes));
}

}  // namespace kov::models
