// Payments on supplier purchases: the purchase's amounts and status and its supplier debt move
// together, with a note line on the debt; and the one-line text forms of purchases and their lines.
#include <algorithm>
#include <stdexcept>

#include "models/catalogue.h"
#include "models/finance.h"
#include "models/money_ledger.h"
#include "models/rule_text.h"
#include "platform/text/said.h"

namespace kov::models {

namespace {

constexpr double kPaidTolerance = 0.001;

std::string plain_number(double v) { return rules::shortest(v); }

}  // namespace

void PurchaseExpense::record_payment(orm::Session& session, double amount, const std::string& recorded_by) {
  if (!(amount > 0)) throw text::InputError("Payment amount must be positive.");
  amount_paid = rules::round2(amount_paid + amount);
  balance = rules::round2(total_amount - amount_paid);
  const bool paid = balance <= kPaidTolerance;
  if (paid) balance = 0.0;
  payment_status = paid ? "paid" : "partial";

  if (!financial_instrument_uuid || financial_instrument_uuid->empty()) return;
  auto debt = session.get<FinancialInstrument>(*financial_instrument_uuid);
  if (!debt) return;
  // A purchase paid in full owes its supplier nothing, whatever fraction the debt still carried.
  const double outstanding =
      paid ? 0.0 : rules::round2(std::max(0.0, debt->outstanding_balance.value_or(0.0) - amount));
  const std::string line = "[Payment " + rules::utc_text(utcnow(), "%d/%b/%Y %H:%M") + "] Paid " +
                           rules::naira(amount) + " | Balance: " + rules::naira(outstanding) + " | By: " + recorded_by;
  money::move_to(session, *debt, outstanding, money::kPurchasePayment, line);
  debt->status = outstanding <= kPaidTolerance ? "Paid Off" : "Outstanding";
  debt->notes = debt->notes.value_or("") + "\n" + line;
}

std::string PurchaseExpense::repr() const {
  return "<PurchaseExpense " + uuid + " " + (date ? orm::format_date(*date) : "None") + " ₦" +
         plain_number(total_amount) + ">";
}

std::string PurchaseExpenseItem::repr(const std::optional<std::string>& product_name) const {
  auto opt_number = [](const std::optional<double>& v) { return v ? rules::shortest(*v) : "None"; };
  auto opt_quantity = [](const std::optional<double>& v) { return v ? rules::fixed3(*v) : "None"; };
  return "<PurchaseExpenseItem " + uuid + " " + product_name.value_or("Unknown") + " x" +
         opt_quantity(quantity) + " " + unit_name.value_or("None") + " (" +
         opt_quantity(quantity_base_units) + " pieces) @ ₦" + opt_number(unit_cost) + ">";
}

}  // namespace kov::models
