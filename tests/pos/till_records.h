// The records the till's tests seed, built the same way whether a test drives the pages or calls the
// operations: a customer with its credit terms, and an outstanding instrument of theirs.
#pragma once

#include <memory>
#include <string>

#include "models/finance.h"
#include "models/tenancy.h"

namespace kov::pos_testing {

inline std::shared_ptr<models::Customer> new_customer(const std::string& phone, bool allow_credit, double limit,
                                                      double balance, const std::string& store) {
  auto c = std::make_shared<models::Customer>();
  c->name = "Ada";
  c->phone = phone;
  c->allow_credit = allow_credit;
  c->credit_limit = limit;
  c->current_credit_balance = balance;
  c->store_uuid = store;
  return c;
}

// An outstanding instrument of the customer ("Debt": store credit, "Receivable": money owed).
inline std::shared_ptr<models::FinancialInstrument> new_instrument(const std::string& customer,
                                                                   const std::string& type, double amount,
                                                                   const std::string& created_at) {
  auto f = std::make_shared<models::FinancialInstrument>();
  f->type = type;
  f->amount = amount;
  f->outstanding_balance = amount;
  f->status = "Outstanding";
  f->start_date = orm::parse_date(created_at);
  f->customer_uuid = customer;
  f->created_at = orm::parse_timestamp(created_at);
  f->lender_or_debtor_name = "Ada";
  return f;
}

}  // namespace kov::pos_testing
