// What a catalogue operation's test starts from: the operation fixture, products made through the
// creation operation, and fresh sessions to read back what was stored.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "services/catalogue/products.h"
#include "services/operation_test.h"

namespace kov::testing {

// A second store of the same cloud, whose rows the actor must neither list nor find.
inline constexpr const char* kOtherStore = "55555555-5555-4555-8555-555555555555";
inline constexpr const char* kOtherBranch = "66666666-6666-4666-8666-666666666666";

class CatalogueTest : public OperationTest {
 protected:
  // The actor's user, whom movements name as their creator.
  void SetUp() override {
    OperationTest::SetUp();
    auto user = std::make_shared<models::User>();
    user->uuid = kActorUser;
    user->username = "boss";
    user->role = "admin";
    user->password_hash = "not-a-hash";
    user->email = "boss@example.com";
    user->name = "Boss";
    session().add(user);
    session().commit();
    add_tenant_rows(kOtherStore, kOtherBranch);
  }

  // A product of the actor's store with `stock` opening units; the fields given override the defaults.
  std::string make_product(const std::string& sku, const std::string& stock = "0",
                           services::catalogue::ProductForm form = {}) {
    if (!form.name) form.name = "Item " + sku;
    if (!form.sku) form.sku = sku;
    if (!form.cost_price) form.cost_price = "10";
    if (!form.selling_price) form.selling_price = "15";
    if (!form.stock) form.stock = stock;
    auto s = open_session();
    auto made = services::catalogue::create_product(*s, actor(), form, std::chrono::seconds(0));
    EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.refusal().message);
    return made.ok() ? made.value()->uuid : "";
  }

  std::shared_ptr<models::Product> by_sku(orm::Session& s, const std::string& sku) {
    return s.query<models::Product>().where("sku = :s", {{"s", sku}}).first();
  }

  template <class T>
  std::int64_t count(orm::Session& s) {
    return s.query<T>().count();
  }
};

}  // namespace kov::testing
