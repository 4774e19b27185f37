// A product's stock in the cloud follows the stock movements the tills push (the tills never push their
// cached stock): the sum of the live movements of every till, never below zero, set again whenever a
// movement is written, changed or deleted.
#include <gtest/gtest.h>

#include <string>

#include "cloud/support.h"

namespace kov::cloud::testing {
namespace {

class LedgerStock : public ::testing::Test {
 protected:
  void SetUp() override { add_product(product, "Tea"); }

  // A product row as a till pushes it: every column but the stock.
  void add_product(const std::string& uuid, const std::string& name,
                   const std::string& when = "2024-05-01T10:00:00+00:00") {
    push("product",
         {{"uuid", uuid},
          {"name", name},
          {"sku", uuid.substr(0, 8)},
          {"cost_price", 1.5},
          {"selling_price", 2.5}},
         when);
  }

  void push(const std::string& table, json fields, const std::string& when = "2024-05-01T10:00:00+00:00") {
    const json answer =
        bulk_upsert(till, {{table, json::array({tenant_row(store, std::move(fields), when)})}});
    ASSERT_EQ(answer["errors"], json::array()) << answer.dump();
  }
  // A movement of `quantity` pieces of the product (or another one), as a till pushes it.
  std::string move(double quantity, const std::string& of = "") {
    const std::string uuid = new_uuid();
    push("stock_movement", {{"uuid", uuid},
                            {"product_uuid", of.empty() ? product : of},
                            {"quantity", quantity},
                            {"movement_type", "adjustment"}});
    return uuid;
  }
  double stock(const std::string& of = "") const {
    const Reply r = Caller::service().get(
        "product" + query({{"uuid", "eq." + (of.empty() ? product : of)}, {"select", "stock"}}));
    EXPECT_EQ(r.status, 200) << r.body;
    const json rows = r.data();
    if (rows.empty()) return -1;
    const json& v = rows[0]["stock"];
    return v.is_string() ? std::stod(v.get<std::string>()) : v.get<double>();
  }

  std::string store = new_store();
  Caller till = Caller::anon(store);
  std::string product = new_uuid();
};

TEST_F(LedgerStock, FollowsTheMovementsOfEveryPush) {
  EXPECT_EQ(stock(), 0);
  move(10);
  EXPECT_EQ(stock(), 10);
  // One push with several movements, one of them of another till of the store.
  const json batch = json::array(
      {tenant_row(store, {{"product_uuid", product}, {"quantity", -3}, {"movement_type", "sale"}}),
       tenant_row(store, {{"product_uuid", product}, {"quantity", 0.5}, {"movement_type", "purchase"}})});
  ASSERT_EQ(bulk_upsert(till, {{"stock_movement", batch}})["errors"], json::array());
  EXPECT_EQ(stock(), 7.5);
  // A later push of the product itself leaves the figure alone: the push carries no stock.
  add_product(product, "Green tea", "2024-05-02T10:00:00+00:00");
  EXPECT_EQ(stock(), 7.5);
}

TEST_F(LedgerStock, CountsLiveMovementsOnlyAndNeverGoesBelowZero) {
  const std::string big = move(4);
  move(-6);  // two tills sold the same units while apart
  EXPECT_EQ(stock(), 0) << "a ledger below zero shows as none, as the till's reconciliation clamps it";
  move(5);
  EXPECT_EQ(stock(), 3);
  // The first movement deleted (a newer copy of it, marked deleted): it no longer counts.
  push("stock_movement",
       {{"uuid", big},
        {"product_uuid", product},
        {"quantity", 4},
        {"movement_type", "adjustment"},
        {"deleted", true}},
       "2024-05-03T10:00:00+00:00");
  EXPECT_EQ(stock(), 0);
}

TEST_F(LedgerStock, AMovementMovedToAnotherProductCountsThereOnly) {
  const std::string other = new_uuid();
  add_product(other, "Coffee");
  const std::string m = move(6);
  move(1, other);
  push("stock_movement",
       {{"uuid", m}, {"product_uuid", other}, {"quantity", 6}, {"movement_type", "adjustment"}},
       "2024-05-04T10:00:00+00:00");
  EXPECT_EQ(stock(), 0);
  EXPECT_EQ(stock(other), 7);
  // Removed from the cloud altogether (a tombstone purge): the product's figure follows.
  const Reply gone = Caller::service().del("stock_movement" + query({{"uuid", "eq." + m}}));
  ASSERT_LT(gone.status, 300) << gone.body;
  EXPECT_EQ(stock(other), 1);
}

}  // namespace
}  // namespace kov::cloud::testing
