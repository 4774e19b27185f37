// The records the till's tests seed, built the same way whether a test drives the pages or calls the
// operations: a bulk unit of a product, a customer with its credit terms, and an outstanding
// instrument of theirs.
#pragma once

#include <memory>
#include <string>

#include "models/catalogue.h"
#include "models/finance.h"
#include "models/tenancy.h"

namespace kov::pos_testing {

// A bulk unit of `per_unit` base units sold at `price`, at no cost of its own.
inline std::shared_ptr<models::BulkPrice> new_bulk(const std::string& product, const std::string& unit,
                                                   double per_unit, double price, bool active = true) {
  auto b = std::make_shared<models::BulkPrice>();
  b->product_uuid = product;
  b->unit_name = unit;
  b->quantity_per_unit = per_unit;
  b->selling_price = price;
  b->cost_price = 0.0;
  b->active = active;
  return b;
}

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
