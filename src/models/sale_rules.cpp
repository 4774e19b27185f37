// The sale rules: balance, the stock movements of a sale's lines and their reversal, and the receivable
// or debt that mirrors the sale's balance together with the customer's credit balance.
#include <spdlog/logger.h>

#include <cmath>
#include <stdexcept>

#include "models/catalogue.h"
#include "models/finance.h"
#include "models/money_ledger.h"
#include "models/rule_text.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/text/said.h"

namespace kov::models {

namespace {

constexpr double kMoneyTolerance = SALE_MONEY_TOLERANCE;
constexpr const char* kNoteTime = "%Y-%m-%d %H:%M";

// Null stands for both an empty identifier and a product that is not found, so callers need a
// single check.
std::shared_ptr<Product> product_of(orm::Session& session, const std::string& product_uuid) {
  if (product_uuid.empty()) return nullptr;
  return session.get<Product>(product_uuid);
}

std::string short_id(const std::string& uuid) { return uuid.substr(0, 8); }

// The sum covers one instrument type at a time. "IS NOT 1" also keeps rows whose deleted flag is
// NULL, and SUM over no rows is NULL, which becomes 0 here.
double sum_outstanding(orm::Session& session, const std::string& customer_uuid, const char* type) {
  const orm::Value v = session.query<FinancialInstrument>()
                           .where("customer_uuid = :c AND type = :t AND status = 'Outstanding'",
                                  {{"c", customer_uuid}, {"t", type}})
                           .where("deleted IS NOT 1")
                           .scalar("SUM(outstanding_balance)");
  return v.is_null() ? 0.0 : v.as_real();
}

// The customer's net balance: live outstanding receivables less live outstanding debts.
void recompute_credit_balance(orm::Session& session, const std::optional<std::string>& customer_uuid) {
  if (!customer_uuid || customer_uuid->empty()) return;
  auto customer = session.get<Customer>(*customer_uuid);
  if (!customer) return;
  // A positive result means the customer owes the store, a negative one that the store owes the
  // customer: receivables of 500 and debts of 120 give 380. It is recounted from the rows each
  // time, so repeating the call does not shift it.
  customer->current_credit_balance = sum_outstanding(session, *customer_uuid, "Receivable") -
                                     sum_outstanding(session, *customer_uuid, "Debt");
}

}  // namespace

// ---- Lines -------------------------------------------------------------------------------------------

double rounded_money(double amount) {
  // 10^MONEY_DECIMALS, and the size from which a double has no such decimals left to round.
  constexpr double kScale = 1e6;
  static_assert(MONEY_DECIMALS == 6, "kScale is 10 to the power MONEY_DECIMALS");
  constexpr double kWhole = 4503599627370496.0;  // 2^52
  // Binary noise disappears in this rounding: 0.1 + 0.2 - 0.3 leaves about 5.6e-17, which scales
  // to far less than one half and rounds to 0.
  const double scaled = amount * kScale;
  // From 2^52 a double holds whole numbers only, so rounding could change nothing; that is reached
  // at an amount of about 4.5 billion. Infinite and NaN amounts also come back as they are.
  if (!std::isfinite(scaled) || std::fabs(scaled) >= kWhole) return amount;
  return std::round(scaled) / kScale + 0.0;  // + 0.0: noise below zero leaves 0, not -0
}

// Gives the change as a positive amount, or 0 when none is due. A total of 800 with 1,000 paid is
// a balance of -200, hence 200 for a walk-in cash sale. For a named customer the result is 0
// unless the caller passes cashier_gives_change.
double change_to_hand_back(double balance, const std::optional<std::string>& payment_mode, bool walk_in,
                           bool cashier_gives_change) {
  // This is a prefix test that respects case: every mode that starts with "Cash" counts, and a
  // missing mode does not.
  const bool gives_change = payment_mode && payment_mode->rfind("Cash", 0) == 0;
  balance = rounded_money(balance);
  if (balance > -SALE_MONEY_TOLERANCE || !gives_change || !(walk_in || cashier_gives_change)) return 0.0;
  return -balance;
}

// Works from the line's quantity and unit, not from the stored base_unit_quantity. A missing
// quantity counts as 0 and a missing unit as "Piece"; without a product the entered quantity is
// returned unconverted.
double SaleItem::calculate_base_unit_quantity(orm::Session& session) {
  const double qty = quantity.value_or(0.0);
  auto product = product_of(session, product_uuid);
  if (!product) return qty;
  return product->convert_to_base_units(session, qty, unit_name.value_or("Piece"));
}

// The figures are copied as given, with nothing recalculated or checked. The sale and product must
// already have their uuids, and the caller has to add the line to a session.
std::shared_ptr<SaleItem> SaleItem::new_line(const Sale& sale, const Product& product, const Figures& f) {
  auto item = std::make_shared<SaleItem>();
  item->sale_uuid = sale.uuid;
  item->product_uuid = product.uuid;
  item->store_uuid = sale.store_uuid;
  item->unit_name = f.unit_name;
  item->quantity = f.quantity;
  item->base_unit_quantity = f.base_unit_quantity;
  item->unit_price = f.unit_price;
  item->unit_cost_price = f.unit_cost_price;
  item->discount = f.discount;
  item->line_total = f.line_total;
  return item;
}

std::shared_ptr<StockMovement> SaleItem::take_stock(orm::Session& session, Product& product,
                                                    const std::string& movement_type,
                                                    const MovementRef& ref) {
  // A stored base quantity wins over a fresh conversion; a missing or zero one is converted from
  // the line's quantity and unit.
  const double base =
      base_unit_quantity.value_or(0.0) != 0
          ? *base_unit_quantity
          : product.convert_to_base_units(session, quantity.value_or(0.0), unit_name.value_or("Piece"));
  // The minus sign makes this an outgoing movement: a line of 2 units with 12 base units each is
  // recorded as -24.
  return product.add_stock_movement(session, -base, movement_type, ref);
}

// Returns null when the line has no product to move. The caller may pass the sale it already
// holds; with null it is looked up, and only to name the user on the movement.
std::shared_ptr<StockMovement> SaleItem::create_stock_movement(orm::Session& session, const Sale* sale) {
  auto product = product_of(session, product_uuid);
  if (!product) return nullptr;
  const std::string unit = unit_name.value_or("Piece");
  // A unit the product does not have would silently take base units out of stock.
  if (!product->base_units_per(session, unit))
    throw text::InputError("Unit '" + unit + "' is not available for " + product->name.value_or("None") +
                                ".");
  // Declared outside the block so that it keeps the looked-up sale alive for as long as the raw
  // pointer is used.
  std::shared_ptr<Sale> looked_up;
  if (!sale && !sale_uuid.empty()) {
    looked_up = session.get<Sale>(sale_uuid);
    sale = looked_up.get();
  }
  MovementRef ref;
  ref.reference_uuid = sale_uuid.empty() ? std::nullopt : std::optional(sale_uuid);
  ref.reference_type = "sale";
  if (sale && !sale->user_uuid.empty()) ref.created_by = sale->user_uuid;
  // Only std::invalid_argument is reworded, adding quantity, unit and product name to the message;
  // other exceptions pass through unchanged.
  try {
    return take_stock(session, *product, "sale", ref);
  } catch (const std::invalid_argument& e) {
    throw text::InputError("Cannot sell " + rules::fixed3(quantity.value_or(0.0)) + " " + unit + " of " +
                                product->name.value_or("None") + ": " +
                                text::shown_text(e, "the stock could not be taken."));
  }
}

// ---- Sale: balance and stock ---------------------------------------------------------------------------

void Sale::calculate_balance(orm::Session& session) {
  // With either figure missing the old balance stays, so a caller that needs one must check it
  // afterwards, as update_financial_instrument does.
  if (!total || !amount_paid) return;
  // Set through the session rather than by plain assignment, because the registry has a listener
  // for changes of sale.balance that receives the new and the old value.
  session.set(*this, "balance", orm::Value(rounded_money(*total - *amount_paid)));
}

namespace {

std::vector<std::shared_ptr<SaleItem>> items_of(orm::Session& session, Sale& sale) {
  // Lines are fetched only for a persistent sale that belongs to this session. A new, unflushed
  // sale has no rows to fetch, so the lines held in memory are used.
  if (!sale.sale_items.loaded() && session.contains(sale) && sale.state() == orm::ObjectState::kPersistent)
    session.children(sale, "sale_items");
  return sale.sale_items.items();
}

}  // namespace

// An error on one line ends the loop and reaches the caller, whose transaction then decides about
// the movements already made. Lines without a product add nothing to the result.
std::vector<std::shared_ptr<StockMovement>> Sale::process_stock_movements(orm::Session& session) {
  std::vector<std::shared_ptr<StockMovement>> out;
  for (const auto& item : items_of(session, *this))
    if (auto m = item->create_stock_movement(session, this)) out.push_back(std::move(m));
  return out;
}

// Unlike process_stock_movements, a failing line is logged and the loop goes on, so the result can
// hold fewer movements than the sale has lines.
std::vector<std::shared_ptr<StockMovement>> Sale::reverse_stock_movements(orm::Session& session) {
  std::vector<std::shared_ptr<StockMovement>> out;
  for (const auto& item : items_of(session, *this)) {
    // The flag is optional: only an explicit true skips the line, and a missing value counts as
    // live.
    if (item->deleted == true) continue;
    auto product = product_of(session, item->product_uuid);
    if (!product) continue;
    try {
      MovementRef ref;
      ref.reference_uuid = uuid;
      ref.reference_type = "sale_cancellation";
      if (!user_uuid.empty()) ref.created_by = user_uuid;
      // The quantity is positive here, the opposite sign to take_stock, so the movement brings
      // stock back in.
      out.push_back(product->add_stock_movement(session, item->calculate_base_unit_quantity(session),
                                                "sale_reversal", ref));
    } catch (const std::exception& e) {
      rules::app_log()->error("Error reversing stock for {}: {}", product->name.value_or("None"), e.what());
    }
  }
  return out;
}

// ---- Sale: receivable and debt --------------------------------------------------------------------------

namespace {

// Builds the row only: the caller adds it to the session and records the matching ledger entry.
// Amount and outstanding balance start equal.
std::shared_ptr<FinancialInstrument> new_sale_instrument(const Sale& sale, const char* type, double amount,
                                                         const std::optional<std::string>& debtor_name) {
  auto fi = std::make_shared<FinancialInstrument>();
  fi->type = type;
  fi->related_sale_uuid = sale.uuid;
  fi->customer_uuid = sale.customer_uuid;
  fi->lender_or_debtor_name = debtor_name;
  fi->amount = amount;
  fi->outstanding_balance = amount;
  // floor drops the time of day, so a sale at 18:40 starts its instrument on that same day.
  if (sale.sale_date) fi->start_date = orm::Date{std::chrono::floor<std::chrono::days>(*sale.sale_date)};
  fi->recorded_by_user_uuid = sale.user_uuid.empty() ? std::nullopt : std::optional(sale.user_uuid);
  fi->is_system_generated = true;
  fi->status = "Outstanding";
  fi->store_uuid = sale.store_uuid;
  fi->device_uuid = sale.device_uuid;
  return fi;
}

}  // namespace

// Brings the receivable and debt in line with the sale's current balance, then recounts the
// customer's credit. It can be called repeatedly, since only the difference to what is already
// recorded goes into the ledger. Returns the receivable, or null if the sale has none and owes
// nothing; failures are logged and thrown again.
std::shared_ptr<FinancialInstrument> Sale::update_financial_instrument(orm::Session& session) {
  // Kept outside the try block so that the handler can reach it; it stays empty if opening the
  // savepoint itself fails.
  std::optional<orm::Savepoint> savepoint;
  try {
    // All or nothing: a failure half-way must not leave a receivable without its customer balance.
    savepoint.emplace(session.begin_nested());
    calculate_balance(session);
    if (!balance) throw text::InputError("the sale has no balance (total or amount paid is missing)");
    // Nobody is owed the change of a walk-in cash sale: it went back over the counter, so the sale
    // keeps only its total.
    if (change_to_hand_back(*balance, payment_mode, is_walk_in(), false) > 0) {
      // With a total of 800 and 1,000 paid, the amount paid becomes 800 and the balance 0, so no
      // debt arises below. A named customer's overpayment does not come through here and becomes a
      // debt instead.
      amount_paid = total;
      calculate_balance(session);
    }
    const double b = rounded_money(*balance);
    std::optional<std::string> debtor;
    if (!customer_uuid || customer_uuid->empty()) debtor = "Walk-in Sale #" + short_id(uuid);

    auto receivable = related_instrument(session);
    auto debt = session.query<FinancialInstrument>()
                    .where("related_sale_uuid = :s AND type = 'Debt'", {{"s", uuid}})
                    .where("deleted IS NOT 1")
                    .first();

    // What the sale owes or is owed is the sum of what its rules recorded on its receivable and debt;
    // each call records only the change of it, so that a payment taken on another till, a draw on
    // the overpayment's store credit or a person's adjustment keep their own entries.
    const double owed = b > kMoneyTolerance ? b : 0.0;
    // At most one of the two amounts is above zero: a balance of -200 gives owed 0 and owed_back
    // 200, and a balance inside the tolerance gives 0 for both.
    const double owed_back = b <= -kMoneyTolerance ? -b : 0.0;
    bool created_receivable = false;
    if (!receivable && b > kMoneyTolerance) {
      receivable = new_sale_instrument(*this, "Receivable", b, debtor);
      receivable->notes = "Auto-generated from Sale #" + short_id(uuid);
      session.add(receivable);
      set_related_instrument(receivable);
      money::record(session, *receivable, b, money::kSaleOwed);
      // Flushed so that the new receivable and its first entry are in the database before the
      // ledger is summed below.
      session.flush();
      created_receivable = true;
    }

    if (receivable) {
      const double old_outstanding = receivable->outstanding_balance.value_or(0.0);
      if (!created_receivable) {
        money::open_ledger(session, *receivable);
        // Only the sale's own kinds of entry are summed. If they hold 500 and the balance is now
        // 300, -200 is recorded; a payment of 100 entered under another kind stays untouched, and
        // the full sum below gives 200 outstanding.
        const double recorded = money::ledger_sum(session, receivable->uuid, {money::kSaleOwed, money::kSaleOverpaid,
                                                                             money::kSaleReversal, money::kSaleOpening});
        money::record(session, *receivable, rounded_money(owed - recorded), money::kSaleOwed);
      }
      const double outstanding = money::ledger_sum(session, receivable->uuid);
      const orm::Timestamp now = utcnow();
      if (b > kMoneyTolerance) {
        const double change = rounded_money(old_outstanding - b);
        receivable->outstanding_balance = outstanding;
        // The amount keeps the highest balance seen, while the outstanding balance follows the
        // ledger: after 500 and then 300 it remains 500.
        receivable->amount = std::max(receivable->amount.value_or(0.0), b);
        receivable->status = "Outstanding";
        receivable->updated_at = now;
        if (std::fabs(change) > kMoneyTolerance)
          receivable->notes = receivable->notes.value_or("") + "\n[System] Removed " + rules::naira(change) +
                              " on " + rules::utc_text(now, kNoteTime) + ". Balance: " + rules::naira(b) +
                              ".";
      } else {
        receivable->outstanding_balance = outstanding;
        receivable->status = "Paid Off";
        receivable->updated_at = now;
        std::string line = "\n[System] Fully Paid Off " + rules::naira(old_outstanding) + " on " +
                           rules::utc_text(now, kNoteTime) + ".";
        if (b <= -kMoneyTolerance)
          line += " Added excess " + rules::naira(std::fabs(b)) + " to business debts.";
        receivable->notes = receivable->notes.value_or("") + line;
      }
    }

    // The overpayment's own part of the debt; store credit drawn from it stays drawn.
    auto move_debt = [&]() -> double {
      // Needs an existing debt, which both callers check first. With 200 recorded, 50 of it drawn
      // as store credit and a new overpayment of 300, it records +100 and returns 250.
      money::open_ledger(session, *debt);
      const double recorded =
          money::ledger_sum(session, debt->uuid, {money::kSaleOwed, money::kSaleOverpaid, money::kSaleReversal,
                                                  money::kSaleOpening});
      money::record(session, *debt, rounded_money(owed_back - recorded), money::kSaleOverpaid);
      return money::ledger_sum(session, debt->uuid);
    };
    if (b <= -kMoneyTolerance) {
      const double excess = std::fabs(b);
      if (debt) {
        debt->outstanding_balance = move_debt();
        debt->amount = std::max(debt->amount.value_or(0.0), excess);
        debt->status = "Outstanding";
        debt->updated_at = utcnow();
      } else {
        auto created = new_sale_instrument(*this, "Debt", excess, debtor);
        created->notes = "Generated from Overpayment on Sale #" + short_id(uuid) + " (" +
                         rules::utc_text(utcnow(), kNoteTime) + ")";
        session.add(created);
        // The new debt already has its outstanding balance from new_sale_instrument; this entry
        // makes its ledger add up to the same figure.
        money::record(session, *created, excess, money::kSaleOverpaid);
      }
    } else if (debt && debt->outstanding_balance.value_or(0.0) > 0) {
      // The sale is no longer overpaid, so owed_back is 0 and move_debt takes back all that the
      // sale had recorded on the debt.
      debt->outstanding_balance = move_debt();
      // Settled only if nothing remains either way. If 50 of a 200 credit was already drawn, the
      // sum is -50 and the debt stays Outstanding, which adds 50 to what the customer owes in the
      // recount.
      if (std::fabs(*debt->outstanding_balance) <= kMoneyTolerance) debt->status = "Settled";
      debt->updated_at = utcnow();
    }

    // Comes after the status changes because only Outstanding instruments are counted, and before
    // the commit so that the balance stands or falls with them.
    recompute_credit_balance(session, customer_uuid);
    savepoint->commit();
    return receivable;
  } catch (const std::exception& e) {
    // The savepoint may never have been opened or may already be finished; only an active one is
    // rolled back.
    if (savepoint && savepoint->active()) savepoint->rollback();
    rules::app_log()->error("Error updating instrument for sale {}: {}", uuid, e.what());
    throw;
  }
}

// Reports failure by its result rather than by throwing: {true, no uuid} means there was no
// receivable, {true, uuid} names the reversed one, and {false, no uuid} means an error was logged.
std::pair<bool, std::optional<std::string>> Sale::reverse_financial_instrument(orm::Session& session,
                                                                               double original_balance) {
  try {
    auto receivable = related_instrument(session);
    if (!receivable) return {true, std::nullopt};
    const orm::Timestamp now = utcnow();
    // The passed balance is only kept for the record, here and in the note; the ledger entries
    // below are worked out from the ledger itself.
    receivable->original_balance_before_change = original_balance;
    receivable->status = "Reversed";
    // Nothing is owed on it any more: the sale's own part is reversed, and whatever else was recorded
    // on it (a person's adjustment) is taken back with it.
    money::open_ledger(session, *receivable);
    const double own = money::ledger_sum(
        session, receivable->uuid, {money::kSaleOwed, money::kSaleOverpaid, money::kSaleReversal, money::kSaleOpening});
    // The order matters: the sale's own part goes first, so that the next sum holds only what
    // others recorded. With 500 owed and a separate entry of -100, this records -500, the sum is
    // then -100, and +100 brings the ledger to 0.
    money::record(session, *receivable, -own, money::kSaleReversal);
    money::record(session, *receivable, -money::ledger_sum(session, receivable->uuid), money::kAdjustment);
    receivable->outstanding_balance = 0.0;
    receivable->reversal_notes = "Reversed on " + rules::utc_text(now, "%Y-%m-%d %H:%M:%S") +
                                 " due to sale edit (original balance: " + rules::fixed2(original_balance) +
                                 ")";
    receivable->updated_at = now;
    // Recounted from the instruments: subtracting would wipe out credit the store owes the customer.
    recompute_credit_balance(session, customer_uuid);
    return {true, receivable->uuid};
  } catch (const std::exception& e) {
    rules::app_log()->error("Error reversing instrument for sale {}: {}", uuid, e.what());
    return {false, std::nullopt};
  }
}

}  // namespace kov::models
