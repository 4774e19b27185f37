// A till for the customer pages: the sales history's fixture (a signed-in cashier, an owner and an
// admin of the store) with customers, their instruments and sales written through the data layer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sales/sales_fixture.h"

namespace kov::customer_testing {

using pos_testing::STORE;
using web::Json;

// Tests name just the fields that matter to them. Designated initializers must follow the order of
// declaration, so moving a field can break callers.
struct CustomerSpec {
  std::string name = "Ada";
  std::string phone = "";  // empty: a fresh number
  std::optional<std::string> email = std::nullopt;
  std::string store = STORE;
  std::optional<bool> deleted = false;
  bool allow_credit = true;
  double credit_limit = 0;
};

struct InstrumentSpec {
  std::string type = "Receivable";
  // Fills both the original amount and the outstanding balance.
  double outstanding = 100;
  std::string status = "Outstanding";
  // Must begin with YYYY-MM-DD, because the first ten characters also become the start date.
  std::string created_at = "2026-01-01 10:00:00.000000+00:00";
  bool deleted = false;
};

// Rows are written directly, without the pages' own logic: adding an instrument here leaves the
// customer's stored balance as it was.
class CustomerTill : public sales_testing::SalesTill {
 protected:
  std::string new_customer(const CustomerSpec& spec) {
    auto c = std::make_shared<models::Customer>();
    c->name = spec.name;
    // The running number gives each customer without a phone a different one, such as 0701000001
    // for serial 1.
    c->phone = spec.phone.empty() ? "070" + std::to_string(1000000 + ++serial_) : spec.phone;
    c->email = spec.email;
    c->store_uuid = spec.store;
    c->deleted = spec.deleted;
    c->allow_credit = spec.allow_credit;
    c->credit_limit = spec.credit_limit;
    orm::Session s = db();
    s.add(c);
    s.commit();
    return c->uuid;
  }
  std::string new_customer() { return new_customer(CustomerSpec{}); }

  std::string new_instrument(const std::string& customer, const InstrumentSpec& spec) {
    auto f = std::make_shared<models::FinancialInstrument>();
    f->type = spec.type;
    f->amount = spec.outstanding;
    f->outstanding_balance = spec.outstanding;
    f->status = spec.status;
    f->start_date = orm::parse_date(spec.created_at.substr(0, 10));
    f->customer_uuid = customer;
    f->created_at = orm::parse_timestamp(spec.created_at);
    f->deleted = spec.deleted;
    f->store_uuid = STORE;
    orm::Session s = db();
    s.add(f);
    s.commit();
    return f->uuid;
  }

  // Returns a copy that stays usable after the session closes, or null when there is no such row.
  std::shared_ptr<models::Customer> stored_customer(const std::string& uuid) {
    orm::Session s = db();
    auto c = s.get<models::Customer>(orm::Value(uuid));
    return c ? std::make_shared<models::Customer>(*c) : nullptr;
  }

  // The row must exist, as the result is dereferenced without a check.
  std::shared_ptr<models::FinancialInstrument> stored_instrument(const std::string& uuid) {
    orm::Session s = db();
    return std::make_shared<models::FinancialInstrument>(
        *s.get<models::FinancialInstrument>(orm::Value(uuid)));
  }

  // The customer's instruments, oldest first.
  std::vector<std::shared_ptr<models::FinancialInstrument>> instruments_of(const std::string& customer) {
    // Deleted rows are included. Instruments that share a creation time, as the default one does,
    // fall back to the order of insertion.
    orm::Session s = db();
    return copies(s.query<models::FinancialInstrument>()
                      .where("customer_uuid = :c", {{"c", customer}})
                      .order_by("created_at, rowid")
                      .all());
  }

  // What the customer's live open instruments add up to: the balance the customer must show.
  double instruments_balance(const std::string& customer) {
    double net = 0;
    for (const auto& fi : instruments_of(customer)) {
      // A flag that was never set counts as not deleted.
      if (fi->deleted.value_or(false) || fi->status != "Outstanding") continue;
      // Receivables add and other types subtract: 10 receivable and 30 debt give -20. A missing
      // outstanding balance counts as 0.
      net += (fi->type == "Receivable" ? 1 : -1) * fi->outstanding_balance.value_or(0.0);
    }
    return net;
  }

  static web::RequestOptions form(web::MultiDict fields) {
    web::RequestOptions o;
    o.form = std::move(fields);
    return o;
  }
  static web::RequestOptions json_request(Json body) {
    web::RequestOptions o;
    o.json = std::move(body);
    return o;
  }
};

}  // namespace kov::customer_testing
