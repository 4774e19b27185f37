/*
 * Binds the stock, shift and sale records to their database tables and gives them their text
 * forms. Each table description is built once, at the first call, from the columns shared through
 * tenant_mixin followed by the record's own; a shared column named again gets this table's own
 * definition. The state texts listed first are what text_of() and state_named() scan, and the
 * missing-stock table takes its default states from them. A sale finds its receivable through a
 * collection its own table declares, so the loading order set there decides which one is found.
 */
#include "models/stock_sales.h"

#include <cstdio>

#include "models/finance.h"

namespace kov::models {

using orm::OnDelete;

// The status column holds these texts: changing one leaves rows already stored naming no known
// state, and a state left out of the table would be written as an empty text. 'resolve:partial'
// closes a record of which some was found and some written off; one with a rest still open is set
// to 'missing', with 'partial' as its resolution status.
std::span<const StateName<MissingStatus>> state_names(MissingStatus) {
  // Static because the returned span only points at the array, which must outlive the call.
  static constexpr StateName<MissingStatus> names[] = {{MissingStatus::missing, "missing"},
                                                       {MissingStatus::pending, "pending"},
                                                       {MissingStatus::partial, "partial"},
                                                       {MissingStatus::found, "found"},
                                                       {MissingStatus::resolve_found, "resolve:found"},
                                                       {MissingStatus::lost, "lost"},
                                                       {MissingStatus::resolve_lost, "resolve:lost"},
                                                       {MissingStatus::resolve_partial, "resolve:partial"},
                                                       {MissingStatus::writeoff, "writeoff"}};
  return names;
}

// Tells how far a record is resolved, apart from its status: settle() writes 'partial' while some
// quantity is left and 'complete' once the rest is covered to within 0.001. Of 5 missing, finding
// 2 leaves 3 and 'partial'; finding 3 more leaves 0 and 'complete'.
std::span<const StateName<ResolutionStatus>> state_names(ResolutionStatus) {
  static constexpr StateName<ResolutionStatus> names[] = {{ResolutionStatus::pending, "pending"},
                                                          {ResolutionStatus::partial, "partial"},
                                                          {ResolutionStatus::complete, "complete"}};
  return names;
}

namespace {

// Fixed-point quantities print with their three decimals, as the database keeps them.
std::string quantity_text(const std::optional<double>& q) {
  // An absent quantity prints as None, which keeps it distinct from a true zero, printed as 0.000.
  if (!q) return "None";
  char buf[64];
  // The size passed here keeps a very large number within the buffer by cutting its text short;
  // 2.5 comes out whole as 2.500.
  std::snprintf(buf, sizeof buf, "%.3f", *q);
  return buf;
}

std::string or_none(const std::optional<std::string>& s) { return s ? *s : "None"; }

}  // namespace

// The quantity keeps its sign, so three pieces taken out of stock print as -3.000.
std::string StockMovement::repr() const {
  return "<StockMovement " + or_none(movement_type) + ": " + quantity_text(quantity) + " of Product " +
         product_uuid + ">";
}

// Prints what is still open, not the quantity first recorded: of 5 missing with 2 found it shows
// 3.000.
std::string MissingStock::repr() const {
  return "<MissingStock " + status + ": " + quantity_text(remaining_quantity) + " of Product " +
         product_uuid + ">";
}

std::string POSShift::repr() const {
  return "<POSShift " + uuid + " by User " + user_uuid + " (" + status + ")>";
}

// The line holds only the product's uuid, so the caller passes the name and printing needs no
// query.
std::string SaleItem::repr(const std::string& product_name) const {
  return "<SaleItem " + quantity_text(quantity) + " " + or_none(unit_name) + " of " + product_name + ">";
}

// Returns the sale's first live receivable, or null when it has none. A collection loaded from the
// database starts with the newest updated_at, so of two live receivables the one updated last is
// chosen.
std::shared_ptr<FinancialInstrument> Sale::related_instrument(orm::Session& session) {
  // Loads only what is not loaded yet, and only for a sale this session holds; for another sale
  // the search sees just the instruments already in memory.
  if (!related_instruments.loaded() && session.contains(*this))
    session.children(*this, "related_instruments");
  // A null `deleted` counts as live here: comparing with true passes over only the records marked
  // deleted.
  for (const auto& instrument : related_instruments.items()) {
    // A deleted receivable no longer tracks the sale; the sale rules then create a new one.
    if (instrument->type == "Receivable" && instrument->deleted != true) return instrument;
  }
  return nullptr;
}

// Adds to the collection and replaces nothing. A null argument leaves it as it is, so it cannot be
// used to clear the link.
void Sale::set_related_instrument(std::shared_ptr<FinancialInstrument> instrument) {
  if (instrument) related_instruments.add(std::move(instrument));  // add() ignores one already there
}

// Each movement keeps the signed change with the stock before and after it, where current_stock is
// previous_stock plus quantity: taking 3 from 10 stores -3, 10 and 7. An empty product_uuid is
// turned into null and then fails the not-null rule, so a movement cannot be stored without its
// product.
const orm::Table& StockMovement::orm_table() {
  // A function-local static is initialised once even when several threads make the first call, and
  // it does not depend on the order in which globals start up. Callers share this one object by
  // reference.
  static const orm::Table t =
      orm::Table::builder<StockMovement>("stock_movement")
          .mixin(tenant_mixin<StockMovement>())
          .column("product_uuid", &StockMovement::product_uuid,
                  uuid_ref("product").not_null().empty_is_null())
          // Its own branch column: a reference with SET NULL and no settings default (the tenant
          // listener fills it where a branch is known).
          .column("branch_uuid", &TenantFields::branch_uuid, uuid_ref("branch", OnDelete::kSetNull).index())
          .column("from_branch_uuid", &StockMovement::from_branch_uuid,
                  uuid_ref("branch", OnDelete::kSetNull))
          .column("to_branch_uuid", &StockMovement::to_branch_uuid, uuid_ref("branch", OnDelete::kSetNull))
          .column("quantity", &StockMovement::quantity, quantity_column().not_null())
          .column("movement_type", &StockMovement::movement_type, text(20).not_null())
          // The database defaults are never relied on: the insert listener refuses a movement whose
          // snapshots were not computed.
          .column("previous_stock", &StockMovement::previous_stock,
                  quantity_column().not_null().server_default("0.0"))
          .column("current_stock", &StockMovement::current_stock,
                  quantity_column().not_null().server_default("0.0"))
          .column("reference_uuid", &StockMovement::reference_uuid, text(36))
          .column("reference_type", &StockMovement::reference_type, text(20))
          .column("notes", &StockMovement::notes, long_text())
          .column("created_by", &StockMovement::created_by, uuid_ref("user"))
          .column("unit_cost", &StockMovement::unit_cost)
          .build();
  return t;
}

// missing_quantity keeps what was first recorded, while remaining_quantity falls as found_quantity
// and writeoff_quantity grow: 5 missing, 2 found and 1 written off leave 2. Unit prices and total
// values are stored in the row itself, so a later change of the product's prices does not alter
// what the loss was valued at.
const orm::Table& MissingStock::orm_table() {
  // The default states come through text_of() instead of literals, so that state_named() can read
  // them back.
  static const orm::Table t =
      orm::Table::builder<MissingStock>("missing_stock")
          .mixin(tenant_mixin<MissingStock>())
          .column("product_uuid", &MissingStock::product_uuid,
                  uuid_ref("product").not_null().index().empty_is_null())
          .column("missing_quantity", &MissingStock::missing_quantity, quantity_column().not_null())
          .column("remaining_quantity", &MissingStock::remaining_quantity, quantity_column().not_null())
          .column("status", &MissingStock::status,
                  text(40).not_null().default_value(text_of(MissingStatus::missing)).index())
          // Its own creation time: nullable and indexed, unlike the inherited column.
          .column("created_at", &SyncFields::created_at, orm::col().default_with(now_value).index())
          .column("source_type", &MissingStock::source_type, text(40).not_null().index())
          .column("shrinkage_category", &MissingStock::shrinkage_category,
                  text(30).not_null().default_value(SHRINKAGE_MANUAL_ADJUSTMENT).index())
          .column("unit_cost_price", &MissingStock::unit_cost_price, orm::col().not_null().default_value(0.0))
          .column("unit_selling_price", &MissingStock::unit_selling_price,
                  orm::col().not_null().default_value(0.0))
          .column("total_cost_value", &MissingStock::total_cost_value,
                  orm::col().not_null().default_value(0.0))
          .column("total_retail_value", &MissingStock::total_retail_value,
                  orm::col().not_null().default_value(0.0))
          .column("reason", &MissingStock::reason, long_text())
          .column("created_by", &MissingStock::created_by, uuid_ref("user"))
          .column("resolved_by", &MissingStock::resolved_by, uuid_ref("user"))
          .column("resolved_at", &MissingStock::resolved_at)
          .column("resolution_notes", &MissingStock::resolution_notes, long_text())
          .column("found_quantity", &MissingStock::found_quantity,
                  quantity_column().not_null().default_value(0.0))
          .column("writeoff_quantity", &MissingStock::writeoff_quantity,
                  quantity_column().not_null().default_value(0.0))
          .column("resolution_status", &MissingStock::resolution_status,
                  text(20).not_null().default_value(text_of(ResolutionStatus::pending)))
          .column("resolution_settled", &MissingStock::resolution_settled, long_text())
          .build();
  return t;
}

// expected_cash, actual_cash and difference may be null, so a figure not yet known differs from a
// zero one. Sales and expenses belong to the shift through shift_uuid, the same column the cash
// figures select on. Neither list is set to delete orphans, unlike the lists of a sale.
const orm::Table& POSShift::orm_table() {
  static const orm::Table t =
      orm::Table::builder<POSShift>("pos_shift")
          .mixin(tenant_mixin<POSShift>())
          .column("user_uuid", &POSShift::user_uuid, uuid_ref("user").not_null().empty_is_null())
          .column("branch_uuid", &TenantFields::branch_uuid, uuid_ref("branch", OnDelete::kSetNull).index())
          .column("start_time", &POSShift::start_time, orm::col().not_null().default_with(now_value))
          .column("end_time", &POSShift::end_time)
          .column("starting_cash", &POSShift::starting_cash, orm::col().not_null().default_value(0.0))
          .column("expected_cash", &POSShift::expected_cash)
          .column("actual_cash", &POSShift::actual_cash)
          .column("difference", &POSShift::difference)
          .column("status", &POSShift::status, text(20).not_null().default_value("Open"))
          .column("notes", &POSShift::notes, long_text())
          .one_to_many("sales", &POSShift::sales, "shift_uuid")
          .one_to_many("expenses", &POSShift::expenses, "shift_uuid")
          .build();
  return t;
}

// customer_uuid and shift_uuid may be null, and a sale without a shift enters no drawer's figures.
// amount_paid may be null too: a sum over it needs COALESCE, or the row's whole expression turns
// null and SUM skips it. Lines taken out of sale_items are deleted, since a line cannot be stored
// without its sale_uuid.
const orm::Table& Sale::orm_table() {
  static const orm::Table t =
      orm::Table::builder<Sale>("sale")
          .mixin(tenant_mixin<Sale>())
          .column("user_uuid", &Sale::user_uuid, uuid_ref("user").not_null().empty_is_null())
          .column("customer_uuid", &Sale::customer_uuid, uuid_ref("customer"))
          .column("shift_uuid", &Sale::shift_uuid, uuid_ref("pos_shift"))
          .column("branch_uuid", &TenantFields::branch_uuid, uuid_ref("branch", OnDelete::kSetNull).index())
          .column("sale_date", &Sale::sale_date, orm::col().default_with(now_value).index())
          .column("total", &Sale::total, orm::col().not_null())
          .column("payment_mode", &Sale::payment_mode, text(50))
          .column("amount_paid", &Sale::amount_paid)
          .column("balance", &Sale::balance)
          .column("applied_credit", &Sale::applied_credit, orm::col().default_value(0.0))
          // Its own last_updated: stamped again at every update of the row.
          .column("last_updated", &SyncFields::last_updated,
                  orm::col().default_with(now_value).on_update(now_value))
          .one_to_many("sale_items", &Sale::sale_items, "sale_uuid", {.delete_orphan = true})
          .one_to_many("related_instruments", &Sale::related_instruments, "related_sale_uuid",
                       {.order_by = "\"updated_at\" DESC", .delete_orphan = true})
          .build();
  return t;
}

// A line names its unit by text, with 'Piece' as the default, which the product's unit lookup
// takes as one base unit whatever the product calls its own. unit_price and line_total are
// required and kept in the line, so a later price change leaves past sales as they were.
// unit_cost_price and base_unit_quantity may be null, and readers must allow for that.
const orm::Table& SaleItem::orm_table() {
  static const orm::Table t =
      orm::Table::builder<SaleItem>("sale_item")
          .mixin(tenant_mixin<SaleItem>())
          .column("sale_uuid", &SaleItem::sale_uuid, uuid_ref("sale").not_null().empty_is_null())
          .column("product_uuid", &SaleItem::product_uuid, uuid_ref("product").not_null().empty_is_null())
          .column("unit_name", &SaleItem::unit_name, text(50).default_value("Piece"))
          .column("quantity", &SaleItem::quantity, quantity_column().not_null())
          .column("base_unit_quantity", &SaleItem::base_unit_quantity, quantity_column())
          .column("unit_price", &SaleItem::unit_price, orm::col().not_null())
          .column("unit_cost_price", &SaleItem::unit_cost_price)
          .column("discount", &SaleItem::discount, quantity_column().default_value(0.0))
          .column("line_total", &SaleItem::line_total, orm::col().not_null())
          .build();
  return t;
}

}  // namespace kov::models
