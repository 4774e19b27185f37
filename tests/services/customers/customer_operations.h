// What the customer operations' tests start from: the operation fixture with a second store and a user
// who records sales, and customers, instruments and sales written through the data layer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/finance.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "services/operation_test.h"

namespace kov::testing {

inline constexpr const char* kOtherStore = "55555555-5555-4555-8555-555555555555";
inline constexpr const char* kOtherBranch = "66666666-6666-4666-8666-666666666666";

// A second store beside the actor's, and the actor as a user who records sales.
class ShopOperations : public OperationTest {
 protected:
  void SetUp() override {
    OperationTest::SetUp();
    add_tenant_rows(kOtherStore, kOtherBranch);
    auto user = std::make_shared<models::User>();
    user->uuid = kActorUser;
    user->username = "ada.manager";
    user->password_hash = "h";
    session().add(user);
    session().commit();
  }
};

class CustomerOperations : public ShopOperations {
 protected:
  struct CustomerSpec {
    std::string name = "Ada";
    std::string phone = "";  // empty: a fresh number
    std::optional<std::string> store = std::string(kStore);
    bool deleted = false;
  };
  std::shared_ptr<models::Customer> customer(const CustomerSpec& spec) {
    auto c = std::make_shared<models::Customer>();
    c->name = spec.name;
    c->phone = spec.phone.empty() ? "080" + std::to_string(1000000 + ++serial_) : spec.phone;
    c->store_uuid = spec.store;
    c->deleted = spec.deleted;
    session().add(c);
    session().commit();
    return c;
  }
  std::shared_ptr<models::Customer> customer() { return customer(CustomerSpec{}); }

  std::shared_ptr<models::FinancialInstrument> instrument(const models::Customer& c, const std::string& type,
                                                          double outstanding,
                                                          const std::string& status = "Outstanding") {
    auto f = std::make_shared<models::FinancialInstrument>();
    f->type = type;
    f->amount = outstanding;
    f->outstanding_balance = outstanding;
    f->status = status;
    f->customer_uuid = c.uuid;
    f->start_date = orm::parse_date("2026-01-01");
    f->created_at = orm::parse_timestamp("2026-01-01 10:0" + std::to_string(serial_++ % 10) + ":00");
    session().add(f);
    session().commit();
    return f;
  }

  // A sale of the customer without lines, its receivable made by the sale rule.
  std::shared_ptr<models::Sale> sale(const models::Customer& c, double total, double paid,
                                     const std::string& date = "2026-03-10 12:00:00",
                                     const std::string& store = kStore) {
    auto s = std::make_shared<models::Sale>();
    s->user_uuid = kActorUser;
    s->customer_uuid = c.uuid;
    s->total = total;
    s->amount_paid = paid;
    s->sale_date = orm::parse_timestamp(date);
    s->payment_mode = "Cash";
    s->store_uuid = store;
    session().add(s);
    s->calculate_balance(session());
    session().commit();
    return s;
  }

  // The row as stored now, read by a session of its own.
  template <class T>
  std::shared_ptr<T> fresh(const std::string& uuid) {
    auto other = open_session();
    auto row = other->get<T>(orm::Value(uuid));
    return row ? std::make_shared<T>(*row) : nullptr;
  }

  template <class T>
  long long count() {
    auto other = open_session();
    return other->query<T>().count();
  }

  int serial_ = 0;
};

}  // namespace kov::testing
