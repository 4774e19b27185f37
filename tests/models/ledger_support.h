// A small shop for the stock, sale and finance rule tests: the tenant rows, a cashier, and "Rice"
// sold by the piece or in a bag of 50.
#pragma once

#include <memory>
#include <string>

#include "model_test_support.h"

namespace kov::testing {

class LedgerTest : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    add_tenant_rows();
    auto user = std::make_shared<models::User>();
    user->username = "cashier";
    user->password_hash = "h";
    session().add(user);
    session().commit();
    cashier_ = user->uuid;
  }

  // Rice at 100 a piece (cost 80), with an active "Bag" of 50 and an inactive "Sack" of 100; stock
  // taken in through the ledger and committed.
  std::shared_ptr<models::Product> rice(double opening_stock = 0.0, const std::string& sku = "RICE") {
    auto p = std::make_shared<models::Product>();
    p->name = "Rice";
    p->sku = sku;
    p->cost_price = 80.0;
    p->selling_price = 100.0;
    session().add(p);
    p->bulk_prices.add(bulk(*p, "Bag", 50.0, 4500.0, true));
    p->bulk_prices.add(bulk(*p, "Sack", 100.0, 8500.0, false));
    session().flush();
    if (opening_stock != 0.0) p->add_stock_movement(session(), opening_stock, "restock");
    session().commit();
    return p;
  }

  static std::shared_ptr<models::BulkPrice> bulk(const models::Product&, const std::string& name,
                                                 double per_unit, double price, bool active) {
    auto bp = std::make_shared<models::BulkPrice>();
    bp->unit_name = name;
    bp->quantity_per_unit = per_unit;
    bp->selling_price = price;
    bp->cost_price = price * 0.8;
    bp->active = active;
    return bp;
  }

  double stored_stock(const std::string& product_uuid) {
    return session()
        .execute("SELECT stock FROM product WHERE uuid = :u", {{"u", product_uuid}})
        .at(0)
        .at(0)
        .as_real();
  }
  std::int64_t movement_count(const std::string& product_uuid) {
    return session()
        .execute("SELECT COUNT(*) FROM stock_movement WHERE product_uuid = :u", {{"u", product_uuid}})
        .at(0)
        .at(0)
        .as_integer();
  }

  std::string cashier_;
};

}  // namespace kov::testing
