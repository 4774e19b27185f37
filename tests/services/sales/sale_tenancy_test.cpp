// Where a sale belongs: the checkout writes the sale's and its lines' store, branch and device from
// the actor that sells, and what the actor leaves out the data model's fill takes from the till's
// settings, as it always did.
#include <gtest/gtest.h>

#include "services/sales/checkout.h"
#include "services/sales/till_fixture.h"
#include "services/tenancy.h"

namespace kov::testing {
namespace {

namespace sales = services::sales;

// The branch and the device differ from kBranch and kDevice, which the settings fill in, so a
// record that holds these values can only have them from the actor.
constexpr const char* kUsersBranch = "55555555-5555-4555-8555-555555555555";
constexpr const char* kActorsDevice = "66666666-6666-4666-8666-666666666666";

// The fields are optional so that a missing value stays distinct from an empty text, and the
// defaulted comparison checks all three in one expectation.
struct Tenancy {
  std::optional<std::string> store, branch, device;
  bool operator==(const Tenancy&) const = default;
};

// A template, because a sale and its lines are separate types that carry the same three fields.
template <class T>
Tenancy tenancy_of(const T& record) {
  return {record.store_uuid, record.branch_uuid, record.device_uuid};
}

class SaleTenancy : public TillOperationTest {
 protected:
  // The base set-up has to come first, since the branch is added through the session it prepares.
  void SetUp() override {
    TillOperationTest::SetUp();
    auto branch = std::make_shared<models::Branch>();
    branch->uuid = kUsersBranch;
    branch->store_uuid = std::string(kStore);
    branch->name = "Market stall";
    session().add(branch);
    session().commit();
  }
};

TEST_F(SaleTenancy, TheSaleAndItsLinesBelongWhereTheActorSells) {
  struct Case {
    const char* what;
    // The actor is filled by position: the user, the user's own store, the branch, the device, and
    // last the till's store. Only the last one decides the store of the records, which the second
    // case shows by giving a different store as the user's own.
    services::Actor actor;
    Tenancy expected;
  } cases[] = {
      {"the actor's till, the user's own branch and the actor's device",
       {kActorUser, std::string(kStore), std::string(kUsersBranch), std::string(kActorsDevice),
        std::string(kStore)},
       {kStore, kUsersBranch, kActorsDevice}},
      {"the user's store is what they see; the records go to the till's store",
       {kActorUser, std::string("77777777-7777-4777-8777-777777777777"), std::string(kBranch),
        std::string(kDevice), std::string(kStore)},
       {kStore, kBranch, kDevice}},
      {"an actor naming nothing leaves the settings' fill",
       {kActorUser, {}, {}, {}, {}},
       {kStore, kBranch, kDevice}},
      {"empty texts count as naming nothing",
       {kActorUser, std::string(), std::string(), std::string(), std::string()},
       {kStore, kBranch, kDevice}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rice = product({.stock = 10});
    sales::CheckoutInput in;
    in.payment_mode = "Cash";
    in.amount_paid = "200";
    in.lines = Json::array({line(rice, 1), line(rice, 1)});
    auto sold = sales::checkout(session(), c.actor, in);
    ASSERT_TRUE(sold) << sold.refusal().message;

    // The records are read back through a new session, so the check sees what was stored,
    // including whatever was filled in while saving.
    auto db = open_session();
    auto sale = db->get<models::Sale>(orm::Value(sold->sale_uuid));
    ASSERT_TRUE(sale);
    EXPECT_EQ(tenancy_of(*sale), c.expected);
    auto items = db->query<models::SaleItem>().where("sale_uuid = :s", {{"s", sale->uuid}}).all();
    ASSERT_EQ(items.size(), 2u);
    for (const auto& item : items) EXPECT_EQ(tenancy_of(*item), c.expected);
  }
}

// A record that already names where it belongs keeps what the actor does not name.
TEST_F(SaleTenancy, StampingLeavesWhatTheActorDoesNotHold) {
  // The sale is only built in memory and never saved, so the settings' fill plays no part and the
  // stamping is seen alone.
  models::Sale sale;
  sale.store_uuid = "store-set-before";
  sale.branch_uuid = "branch-set-before";
  sale.device_uuid = "device-set-before";
  // The branch is missing and the device is an empty text, and both must leave the earlier value
  // in place.
  services::stamp_tenancy(sale, services::Actor{kActorUser, std::string(kStore), {}, std::string(), {}});
  EXPECT_EQ(tenancy_of(sale), (Tenancy{"store-set-before", "branch-set-before", "device-set-before"}))
      << "the user's store is no record's store, and no identifier clears one";
  // Now the branch and the till's store are named, so those two are replaced while the device
  // stays as it was.
  services::stamp_tenancy(sale,
                          services::Actor{kActorUser, {}, std::string(kBranch), {}, std::string(kStore)});
  EXPECT_EQ(tenancy_of(sale), (Tenancy{kStore, kBranch, "device-set-before"}));
}

}  // namespace
}  // namespace kov::testing
