// Money between a customer and the store: store credit adjusted by hand, and a payment taken on one of
// the customer's credit sales. Both work through the financial instruments only; the customer's balance
// is then counted again from them. Both read what is open and then write, so both take the write lock.
#pragma once

#include <optional>
#include <string>

#include "platform/orm/orm.h"
#include "services/outcome.h"

namespace kov::services::customers {

// A manual adjustment: a positive amount is store credit given (it first pays off what the customer
// owes, oldest first), a negative one a charge (it first uses up their store credit).
struct CreditAdjustment {
  std::string customer_uuid;
  std::optional<std::string> store;   // the scope the customer must be in
  std::optional<std::string> amount;  // as posted
  std::string notes;                  // blanks around it are ignored
  std::optional<std::string> user_uuid;
  std::string username;  // who adjusted, in the notes
};
struct AdjustedCredit {
  double new_balance = 0.0;
};
// Refused when the customer is not in the scope (`not_found`, first), then for an amount missing,
// that is no finite number, or zero, then for blank notes (`invalid`); nothing is written then. Other
// errors propagate after rollback.
Outcome<AdjustedCredit> adjust_store_credit(orm::Session& session, const CreditAdjustment& adjustment);

// A number sent for a payment: absent, or sent and then a finite number or not (`value` empty).
struct SentNumber {
  bool sent = false;
  std::optional<double> value;
};
struct SalePayment {
  std::string sale_uuid, customer_uuid;
  std::optional<std::string> store;  // the scope the sale must be in
  SentNumber new_payment;            // what is paid now; when not sent (or sent as null), `amount_paid`
  SentNumber amount_paid;            // the sale's whole amount paid; not sent: unchanged
  std::optional<std::optional<std::string>> payment_mode;  // not sent: kept; none: emptied
  std::string username;                                    // who took it, in the receivable's notes
};
struct PaymentTaken {
  double payment = 0.0;  // what the amount paid went up by (below zero when it was lowered)
  double old_balance = 0.0, new_balance = 0.0, new_amount_paid = 0.0;
  bool has_receivable = false;  // the sale holds a receivable after the payment
};
// Records the payment on the sale, its receivable (a payment line in its notes) and an overpayment's
// debt, and commits. Refused for a sale not in the scope (`not_found`, "Sale not found"), of another
// customer, and for an amount that is no number, a new payment not above zero or an amount paid below
// zero (`invalid`); `failed` when the sale's instruments cannot be brought in line. Nothing is written
// then. Other errors propagate after rollback.
Outcome<PaymentTaken> take_sale_payment(orm::Session& session, const SalePayment& payment);

}  // namespace kov::services::customers
