// What a test of the till's operations starts from: the operation fixture with the signed-in cashier's
// user record, and small helpers that seed products, bulk units, customers and their instruments.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "models/catalogue.h"
#include "models/finance.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "pos/till_records.h"
#include "services/operation_test.h"

namespace kov::testing {

// Seeds the records a till operation works on and reads back what it left behind. SetUp stores the
// cashier that the actor's id refers to; the helpers then add a product, bulk unit, customer or
// instrument through session(), commit at once and return the new uuid. Because of that commit,
// the stored_ helpers and sessions on other connections can see the rows. Products come first,
// since bulk units and sale lines take their uuid, and customers come before their instruments.
class TillOperationTest : public OperationTest {
 protected:
  using Json = nlohmann::json;

  // The base SetUp has to run first, as the code after it already uses session().
  void SetUp() override {
    OperationTest::SetUp();
    auto cashier = std::make_shared<models::User>();
    cashier->uuid = kActorUser;
    cashier->username = "cashier";
    cashier->name = "cashier";
    cashier->role = "cashier";
    cashier->active = true;
    cashier->store_uuid = std::string(kStore);
    cashier->password_hash = "x";
    session().add(cashier);
    session().commit();
  }

  // A test sets just the fields it cares about; the rest describe an active product of kStore with
  // 5 in stock.
  struct ProductSpec {
    std::string name = "Rice";
    double price = 100;
    double cost = 50;
    double stock = 5;
    bool active = true;
    std::string store = kStore;
  };
  std::string product(const ProductSpec& spec) {
    auto p = std::make_shared<models::Product>();
    p->name = spec.name;
    // The number keeps SKUs apart even when two products share a name: SKU-1, then SKU-2.
    p->sku = "SKU-" + std::to_string(++serial_);
    p->selling_price = spec.price;
    p->cost_price = spec.cost;
    p->stock = spec.stock;
    p->active = spec.active;
    p->store_uuid = spec.store;
    session().add(p);
    session().commit();
    return p->uuid;
  }
  std::string product() { return product(ProductSpec{}); }

  std::string bulk(const std::string& product_uuid, const std::string& unit, double per_unit, double price) {
    auto b = pos_testing::new_bulk(product_uuid, unit, per_unit, price);
    session().add(b);
    session().commit();
    return b->uuid;
  }

  std::string customer(bool allow_credit, double limit, double balance = 0.0, std::string store = kStore) {
    auto c = pos_testing::new_customer("0800" + std::to_string(++serial_), allow_credit, limit, balance, store);
    session().add(c);
    session().commit();
    return c->uuid;
  }

  // An outstanding instrument of the customer ("Debt": store credit, "Receivable": money owed).
  std::string instrument(const std::string& customer_uuid, const std::string& type, double amount,
                         const std::string& created_at) {
    auto f = pos_testing::new_instrument(customer_uuid, type, amount, created_at);
    session().add(f);
    session().commit();
    return f->uuid;
  }

  static Json line(const std::string& product_uuid, double quantity, const std::string& unit = "Piece") {
    return {{"product_uuid", product_uuid}, {"quantity", quantity}, {"unit_name", unit}};
  }

  // What the database holds, read through a session of its own.
  template <class T>
  std::int64_t stored_count() {
    return open_session()->query<T>().count();
  }
  // The product must exist, because the result is used without a null check.
  double stored_stock(const std::string& product_uuid) {
    return open_session()->get<models::Product>(orm::Value(product_uuid))->stock;
  }

  // Shared by products and customers. GoogleTest builds a new fixture object for each test, so it
  // restarts at 0.
  int serial_ = 0;
};

}  // namespace kov::testing
