// The stock ledger, missing stock, till shifts, sales and sale lines.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "models/base.h"
#include "models/state_text.h"

namespace kov::models {

struct Sale;
struct SaleItem;
struct Expense;
struct FinancialInstrument;
struct Product;
struct MovementRef;

// Money within this much of zero is settled: no change, debt or receivable is made of it.
inline constexpr double SALE_MONEY_TOLERANCE = 0.01;

// The decimals money is worked out to. A difference of two amounts carries the noise of floating point
// (100 less 99.99 is 0.0100000000000051), which would tip a kobo over the tolerance and be stored as is;
// six decimals lose that noise and keep every figure a person can mean, half a kobo included.
inline constexpr int MONEY_DECIMALS = 6;

// `amount` to MONEY_DECIMALS decimals (halves away from zero, as the database's ROUND): what a difference
// of two amounts is before it is compared with a tolerance or stored. Figures too large to hold six
// decimals, and those that are no number, come back as they are.
double rounded_money(double amount);

// The change rule. A sale's `balance` below zero is money paid above its total; in a mode that gives
// change (cash, with or without store credit) it goes back over the counter on a walk-in sale always,
// and with a known customer when the cashier chose to hand it back; otherwise the customer keeps it as
// store credit. Answers the change to hand back: 0 when none.
double change_to_hand_back(double balance, const std::optional<std::string>& payment_mode, bool walk_in,
                           bool cashier_gives_change);

// `stock_movement`: one immutable ledger entry, a signed change of one product's stock with the stock
// before and after it. A wrong movement is answered by a reversal, never by an edit.
struct StockMovement : orm::Model<StockMovement>, SyncFields, TenantFields {
  std::string product_uuid;
  std::optional<std::string> from_branch_uuid;
  std::optional<std::string> to_branch_uuid;
  std::optional<double> quantity;
  std::optional<std::string> movement_type;
  std::optional<double> previous_stock;
  std::optional<double> current_stock;
  std::optional<std::string> reference_uuid;
  std::optional<std::string> reference_type;
  std::optional<std::string> notes;
  std::optional<std::string> created_by;
  // What a base unit of a receipt cost (goods received from a supplier, or the units an edit of their
  // purchase added): the average cost is replayed from these, fixed when the goods came in, whatever
  // is done to the purchase later. Empty for every other movement.
  std::optional<double> unit_cost;

  // "<StockMovement restock: 5.000 of Product <uuid>>", for diagnostics.
  std::string repr() const;
  static const orm::Table& orm_table();
};

// `missing_stock`: a shortfall of one product, with its valuation, shrinkage category and resolution.
// `missing_stock.status`. A record still missing is "missing" (older releases wrote "pending", and some
// "partial" for a record partly resolved); a resolved one was found, written off or both, each under the
// spellings releases have written ("resolve:found"/"found", "resolve:lost"/"lost"/"writeoff",
// "resolve:partial"). Every page keeps the groups it has always counted.
enum class MissingStatus {
  missing,
  pending,
  partial,
  found,
  resolve_found,
  lost,
  resolve_lost,
  resolve_partial,
  writeoff
};
std::span<const StateName<MissingStatus>> state_names(MissingStatus);

// `missing_stock.resolution_status`: nothing resolved yet, part of it, or all of it.
enum class ResolutionStatus { pending, partial, complete };
std::span<const StateName<ResolutionStatus>> state_names(ResolutionStatus);

// A record still missing, as the stock figures and the catalogue count it.
inline constexpr std::array kOpenMissing = {MissingStatus::missing, MissingStatus::pending,
                                            MissingStatus::partial};
// A record still missing, as the missing-stock register and the inventory report count it.
inline constexpr std::array kUnresolvedMissing = {MissingStatus::missing, MissingStatus::partial};
// Written off as lost, under each spelling releases have written.
inline constexpr std::array kLostMissing = {MissingStatus::resolve_lost, MissingStatus::lost,
                                            MissingStatus::writeoff};
// Found again, under each spelling releases have written.
inline constexpr std::array kFoundMissing = {MissingStatus::resolve_found, MissingStatus::found};

// kOpenMissing as a statement's condition over `column`; the parameters are named `open_st0`, ...
inline StateCondition open_missing_condition(const std::string& column = "status") {
  return states_condition(column, kOpenMissing, "open_st");
}

struct MissingStock : orm::Model<MissingStock>, SyncFields, TenantFields {
  static constexpr const char* SHRINKAGE_THEFT = "theft";
  static constexpr const char* SHRINKAGE_DAMAGE = "damage";
  static constexpr const char* SHRINKAGE_DATA_ERROR = "data_error";
  static constexpr const char* SHRINKAGE_NATURAL_DECAY = "natural_decay";
  static constexpr const char* SHRINKAGE_MANUAL_ADJUSTMENT = "manual_adjustment";
  // The five codes with their labels, in this order.
  static inline const std::vector<std::pair<std::string, std::string>> SHRINKAGE_CATEGORIES = {
      {SHRINKAGE_THEFT, "Theft/Suspected Loss"},
      {SHRINKAGE_DAMAGE, "Physical Damage"},
      {SHRINKAGE_DATA_ERROR, "Data Entry Error"},
      {SHRINKAGE_NATURAL_DECAY, "Natural Decay (Perishable)"},
      {SHRINKAGE_MANUAL_ADJUSTMENT, "Manual Adjustment"},
  };

  std::string product_uuid;
  std::optional<double> missing_quantity;
  std::optional<double> remaining_quantity;
  std::string status = text_of(MissingStatus::missing);  // the text of a MissingStatus, as stored
  std::optional<std::string> source_type;
  std::string shrinkage_category = SHRINKAGE_MANUAL_ADJUSTMENT;
  double unit_cost_price = 0.0;
  double unit_selling_price = 0.0;
  double total_cost_value = 0.0;
  double total_retail_value = 0.0;
  std::optional<std::string> reason;
  std::optional<std::string> created_by;
  std::optional<std::string> resolved_by;
  std::optional<orm::Timestamp> resolved_at;
  std::optional<std::string> resolution_notes;
  double found_quantity = 0.0;
  double writeoff_quantity = 0.0;
  std::string resolution_status = text_of(ResolutionStatus::pending);  // as stored
  // Written by the cloud alone, when a record resolved on two tills apart keeps the resolution that
  // reached it first: a JSON object {"kept": {"by", "found", "written_off"}, "undone": {...}, "at"}
  // naming each till and what it resolved. Null while nothing was settled.
  std::optional<std::string> resolution_settled;

  // The states `status` and `resolution_status` name; none for a text of no known state.
  std::optional<MissingStatus> status_named() const { return state_named<MissingStatus>(status); }
  std::optional<ResolutionStatus> resolution_named() const {
    return state_named<ResolutionStatus>(resolution_status);
  }
  bool fully_resolved() const { return resolution_named() == ResolutionStatus::complete; }

  // Resolves `found_qty` as found and `writeoff_qty` as written off (empty means none). Refused with
  // std::invalid_argument, the record unchanged, for a negative amount or a total above the remaining
  // quantity by more than 0.001. Changes the record only: the caller restores found stock, recounts
  // the product's missing quantity and commits.
  void mark_found(std::optional<std::string> user_uuid = std::nullopt,
                  std::optional<std::string> notes = std::nullopt,
                  std::optional<double> found_qty = std::nullopt,
                  std::optional<double> writeoff_qty = std::nullopt);
  // Writes off `writeoff_qty`, or everything that remains when it is empty; same refusals.
  void mark_writeoff(std::optional<std::string> user_uuid = std::nullopt,
                     std::optional<std::string> notes = std::nullopt,
                     std::optional<double> writeoff_qty = std::nullopt);

  std::string repr() const;  // "<MissingStock missing: 2.000 of Product <uuid>>"
  static const orm::Table& orm_table();
};

// `pos_shift`: one cashier's shift, "Open" until closed.
struct POSShift : orm::Model<POSShift>, SyncFields, TenantFields {
  std::string user_uuid;
  std::optional<orm::Timestamp> start_time;
  std::optional<orm::Timestamp> end_time;
  double starting_cash = 0.0;
  std::optional<double> expected_cash;
  std::optional<double> actual_cash;
  std::optional<double> difference;
  std::string status = "Open";
  std::optional<std::string> notes;

  orm::Collection<Sale> sales;
  orm::Collection<Expense> expenses;

  std::string repr() const;  // "<POSShift <uuid> by User <uuid> (Open)>"
  static const orm::Table& orm_table();
};

// `sale`: the header of a sale. `balance` is total minus amount paid; a negative one is an overpayment.
struct Sale : orm::Model<Sale>, SyncFields, TenantFields {
  std::string user_uuid;
  std::optional<std::string> customer_uuid;
  std::optional<std::string> shift_uuid;
  std::optional<orm::Timestamp> sale_date;
  std::optional<double> total;
  std::optional<std::string> payment_mode;
  std::optional<double> amount_paid;
  std::optional<double> balance;
  std::optional<double> applied_credit;

  orm::Collection<SaleItem> sale_items;
  // Newest `updated_at` first.
  orm::Collection<FinancialInstrument> related_instruments;

  // In memory only: the balance was assigned, so the financial instrument is brought in line with it
  // before the next commit.
  bool financial_instrument_needs_update = false;

  // The sale's receivable: the first live instrument of type "Receivable" in related_instruments (so
  // the most recently updated one), loading the collection when needed; nullptr when there is none.
  std::shared_ptr<FinancialInstrument> related_instrument(orm::Session& session);
  // Adds an instrument to related_instruments unless it is null or already there.
  void set_related_instrument(std::shared_ptr<FinancialInstrument> instrument);

  // Sets `balance` to total - amount paid (through Session::set, so the sale is marked for the
  // instrument update at commit); leaves it alone when either is empty.
  void calculate_balance(orm::Session& session);
  // Takes every line's stock out (SaleItem::create_stock_movement); the first refusal ends the call.
  std::vector<std::shared_ptr<StockMovement>> process_stock_movements(orm::Session& session);
  // Puts back the stock of every live line ("sale_reversal"); a line that fails is logged and skipped.
  std::vector<std::shared_ptr<StockMovement>> reverse_stock_movements(orm::Session& session);
  // A walk-in sale: no customer to owe money to or to keep store credit for.
  bool is_walk_in() const { return !customer_uuid || customer_uuid->empty(); }
  // Paid in a mode where money above the total is handed back as change (cash, with or without
  // store credit).
  bool gives_change() const { return payment_mode && payment_mode->rfind("Cash", 0) == 0; }

  // Brings the sale's receivable, debt and customer credit balance in line with its balance, inside a
  // savepoint. On a walk-in sale that gives change, money above the total is change handed back: the
  // amount paid is brought down to the total and no debt is made. Returns the receivable (or nullptr). On
  // failure the savepoint is rolled back, the error logged and rethrown, so that the caller rolls back
  // instead of committing half of it.
  std::shared_ptr<FinancialInstrument> update_financial_instrument(orm::Session& session);
  // Zeroes the receivable as "Reversed" after a sale edit; (true, its uuid), (true, none) without one,
  // (false, none) on failure (logged).
  std::pair<bool, std::optional<std::string>> reverse_financial_instrument(orm::Session& session,
                                                                           double original_balance);

  static const orm::Table& orm_table();
};

// `sale_item`: one line of a sale, in the unit it was sold in.
struct SaleItem : orm::Model<SaleItem>, SyncFields, TenantFields {
  std::string sale_uuid;
  std::string product_uuid;
  std::optional<std::string> unit_name;
  std::optional<double> quantity;
  std::optional<double> base_unit_quantity;
  std::optional<double> unit_price;
  std::optional<double> unit_cost_price;
  std::optional<double> discount;
  std::optional<double> line_total;

  // "<SaleItem 2.000 Piece of Rice>": the product's name is the caller's, the line holds its uuid only.
  std::string repr(const std::string& product_name) const;

  // The line's quantity in its product's base units: through the bulk unit of its unit name (an
  // inactive one when no active one has the name); an unknown name or a missing product counts as
  // base units, so that figures over stored lines always come out.
  double calculate_base_unit_quantity(orm::Session& session);
  // What a new line is made of, priced and converted by the path that sells it.
  struct Figures {
    std::string unit_name;
    double quantity = 0, base_unit_quantity = 0, unit_price = 0, unit_cost_price = 0, discount = 0,
           line_total = 0;
  };
  // A new line of `sale` selling `product`: it belongs to the sale and to the sale's store.
  static std::shared_ptr<SaleItem> new_line(const Sale& sale, const Product& product, const Figures& figures);
  // Takes the line's base units (as stored, else converted from its unit) out of the product's stock as
  // a movement of `movement_type`: each selling path names its own type and note in `ref`. A stock
  // that does not hold them is refused by the ledger (std::invalid_argument).
  std::shared_ptr<StockMovement> take_stock(orm::Session& session, Product& product,
                                            const std::string& movement_type, const MovementRef& ref);
  // Takes the line's base units out of stock ("sale" movement). nullptr when the product is missing.
  // Refused with std::invalid_argument for a unit the product does not have ("Unit 'Crate' is not
  // available for Rice.") and when the stock is short ("Cannot sell 30.000 Piece of Rice: ...").
  // `sale` is the line's sale when the caller has it; otherwise it is looked up.
  std::shared_ptr<StockMovement> create_stock_movement(orm::Session& session, const Sale* sale = nullptr);
  static const orm::Table& orm_table();
};

}  // namespace kov::models
