#include "services/customers/credit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "models/finance.h"
#include "models/money_ledger.h"
#include "models/rule_text.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "platform/text/text.h"
#include "services/customers/scope.h"
#include "services/transaction.h"

namespace kov::services::customers {
namespace {

namespace rules = models::rules;

constexpr double SETTLE_TOLERANCE = 0.01;

// The customer's open instruments of one kind, oldest first.
std::vector<std::shared_ptr<models::FinancialInstrument>> open_instruments(orm::Session& session,
                                                                           const std::string& customer,
                                                                           const char* type) {
  return session.query<models::FinancialInstrument>()
      .where("customer_uuid = :c AND type = :t AND status = 'Outstanding'", {{"c", customer}, {"t", type}})
      .where(models::active_condition(models::FinancialInstrument::orm_table()))
      .order_by("created_at ASC, rowid ASC")
      .all();
}

AdjustedCredit apply_adjustment(WriteTurn& turn, models::Customer& customer, double amount,
                                const CreditAdjustment& a, const std::string& notes) {
  orm::Session& session = turn.session();
  double remaining = std::fabs(amount);
  const std::string base_note = "[Manual Adjustment] " + notes + " (Adjusted by " + a.username + " on " +
                                rules::utc_text(models::utcnow(), "%Y-%m-%d %H:%M") + ")";
  const bool credit = amount > 0;
  // Store credit first pays off what the customer owes, oldest first; a charge first uses up their store
  // credit. Every instrument it reaches moves in one go.
  std::vector<models::money::Move> moves;
  const auto reached = open_instruments(session, customer.uuid, credit ? "Receivable" : "Debt");
  for (const auto& fi : reached) {
    if (remaining <= SETTLE_TOLERANCE) break;
    const double deduction = std::min(remaining, fi->outstanding_balance.value_or(0.0));
    double left = models::rounded_money(fi->outstanding_balance.value_or(0.0) - deduction);
    remaining = models::rounded_money(remaining - deduction);
    if (left <= SETTLE_TOLERANCE) {
      fi->status = "Settled";
      left = 0.0;
    }
    moves.push_back({fi.get(), left,
                     base_note + (credit ? " -> Applied " : " -> Deducted ") + rules::naira(deduction) +
                         (credit ? " deduction." : " of store credit.")});
  }
  models::money::move_each_to(session, moves, models::money::kAdjustment);
  for (const auto& m : moves) {
    m.instrument->notes = m.instrument->notes.value_or("") + "\n" + *m.note;
    m.instrument->updated_at = models::utcnow();
  }
  if (remaining > SETTLE_TOLERANCE) {
    auto fi = std::make_shared<models::FinancialInstrument>();
    fi->type = credit ? "Debt" : "Receivable";
    fi->customer_uuid = customer.uuid;
    fi->lender_or_debtor_name = customer.name;
    fi->amount = remaining;
    fi->outstanding_balance = remaining;
    fi->start_date = orm::Date{std::chrono::floor<std::chrono::days>(models::utcnow())};
    if (a.user_uuid) fi->recorded_by_user_uuid = *a.user_uuid;
    fi->is_system_generated = false;
    fi->status = "Outstanding";
    fi->store_uuid = customer.store_uuid;
    fi->device_uuid = customer.device_uuid;
    fi->notes = base_note + " (Amount added: " + rules::naira(remaining) +
                (credit ? " after settling prior receivables)" : " of manual charge)");
    session.add(fi);
  }
  session.flush();
  customer.current_credit_balance = customer.get_total_outstanding_balance(session);
  turn.commit();
  return {customer.current_credit_balance};
}

}  // namespace

Outcome<AdjustedCredit> adjust_store_credit(orm::Session& session, const CreditAdjustment& a) {
  // The open instruments read below and the settlement written from them must see one state.
  WriteTurn turn(session);
  auto customer = find_customer(session, a.customer_uuid, a.store);
  if (!customer) return refuse(RefusalKind::not_found, "Customer not found");
  if (!a.amount || a.amount->empty()) return refuse(RefusalKind::invalid, "Amount is required.");
  const auto amount = text::parse_decimal(*a.amount);
  if (!amount) return refuse(RefusalKind::invalid, "Invalid amount format.");
  if (*amount == 0) return refuse(RefusalKind::invalid, "Amount cannot be zero.");
  const std::string notes(text::trim(a.notes));
  if (notes.empty()) return refuse(RefusalKind::invalid, "Notes are required for manual adjustments.");
  return apply_adjustment(turn, *customer, *amount, a, notes);
}

Outcome<PaymentTaken> take_sale_payment(orm::Session& session, const SalePayment& p) {
  // Two payments on one sale must not both start from the same amount paid.
  WriteTurn turn(session);
  PaymentTaken out;
  auto sale = session.query<models::Sale>()
                  .filter_by("uuid", orm::Value(p.sale_uuid))
                  .where(scope_condition("sale_store"), {{"sale_store", scope_value(p.store)}})
                  .first();
  if (!sale) return refuse(RefusalKind::not_found, "Sale not found");
  if (!sale->customer_uuid || *sale->customer_uuid != p.customer_uuid)
    return refuse(RefusalKind::invalid, "Sale does not belong to this customer.");

  const double old_paid = sale->amount_paid.value_or(0.0);
  out.old_balance = sale->balance.value_or(0.0);
  double new_paid = 0;
  if (p.new_payment.sent) {
    if (!p.new_payment.value) return refuse(RefusalKind::invalid, "Invalid payment amount.");
    if (*p.new_payment.value <= 0)
      return refuse(RefusalKind::invalid, "Payment amount must be greater than zero.");
    out.payment = *p.new_payment.value;
    new_paid = old_paid + out.payment;
  } else {
    const auto value = p.amount_paid.sent ? p.amount_paid.value : std::optional<double>(old_paid);
    if (!value) return refuse(RefusalKind::invalid, "Invalid number format for amount paid.");
    if (*value < 0) return refuse(RefusalKind::invalid, "Amount paid cannot be negative.");
    new_paid = *value;
    out.payment = new_paid - old_paid;
  }
  if (p.payment_mode) sale->payment_mode = *p.payment_mode;
  sale->amount_paid = new_paid;
  sale->calculate_balance(session);
  out.new_balance = sale->balance.value_or(0.0);

  // Looked at before the sale rule runs: a receivable that the rule creates gets no payment line.
  if (auto receivable = sale->related_instrument(session); receivable && out.payment > 0)
    receivable->append_payment_note(out.payment, out.new_balance, p.username);
  const models::FinancialImpact impact =
      models::FinancialManager::process_sale_financial_impact(session, *sale);
  sale->financial_instrument_needs_update = false;  // applied once, not again by the commit
  if (!impact.success) return refuse(RefusalKind::failed, impact.message);
  out.has_receivable = sale->related_instrument(session) != nullptr;
  out.new_amount_paid = sale->amount_paid.value_or(0.0);
  turn.commit();
  return out;
}

}  // namespace kov::services::customers
