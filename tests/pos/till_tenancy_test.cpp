// What a sale made at the till says about where it was made: the till's store and device, and the
// cashier's branch, else the till's.
#include <gtest/gtest.h>

#include "pos/pos_fixture.h"

namespace kov::pos_testing {
namespace {

constexpr const char* OTHER_BRANCH = "branch-2";

class TillTenancy : public PosTill {
 protected:
  TillTenancy() {
    orm::Session s = db();
    kov::testing::add_branch(s, OTHER_BRANCH, STORE, "Market stall");
    s.commit();
  }

  // The checkout of one unit of a fresh product by the signed-in cashier.
  std::string sell_one() {
    const std::string rice = add_product();
    EXPECT_EQ(add(rice).status, 200);
    auto r = checkout({{"payment_mode", "Cash"}, {"amount_paid", "100"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("sale_uuid", "");
  }

  void set_cashiers_branch(const std::optional<std::string>& branch) {
    orm::Session s = db();
    s.get<models::User>(orm::Value(cashier_->uuid))->branch_uuid = branch;
    s.commit();
  }
};

// Sign-in gives the cashier the till's branch; a branch the cashier holds by the time of the sale (set
// on another till and pulled, say) is the one the sale takes, and a cashier without one sells for the
// till's branch.
TEST_F(TillTenancy, ASaleAndItsLinesBelongToTheTillsStoreAndDeviceAndTheCashiersBranch) {
  const std::string device = app().settings().get_string("DEVICE_UUID");
  ASSERT_FALSE(device.empty());
  struct Case {
    std::optional<std::string> cashiers_branch;
    std::string sale_branch;
  } cases[] = {{std::nullopt, BRANCH}, {OTHER_BRANCH, OTHER_BRANCH}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cashiers_branch.value_or("no branch"));
    set_cashiers_branch(c.cashiers_branch);
    const std::string sale_uuid = sell_one();
    ASSERT_FALSE(sale_uuid.empty());

    orm::Session s = db();
    auto sale = s.get<models::Sale>(orm::Value(sale_uuid));
    ASSERT_TRUE(sale);
    EXPECT_EQ(sale->store_uuid, std::string(STORE));
    EXPECT_EQ(sale->branch_uuid, c.sale_branch);
    EXPECT_EQ(sale->device_uuid, device);
    auto items = s.query<models::SaleItem>().where("sale_uuid = :s", {{"s", sale_uuid}}).all();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->store_uuid, std::string(STORE));
    EXPECT_EQ(items[0]->branch_uuid, c.sale_branch);
    EXPECT_EQ(items[0]->device_uuid, device);
  }
}

}  // namespace
}  // namespace kov::pos_testing
