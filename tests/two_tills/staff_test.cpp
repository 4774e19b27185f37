// Two tills apart both add a staff account of one user name, and that person signs in and sells on
// each. Whichever comes back first, the store ends with one account of the name, on both tills and in
// the cloud, both sales made under it and nothing left in an outbox.
#include <gtest/gtest.h>

#include "two_tills/two_tills.h"

namespace kov::two_tills {
namespace {

class Staff : public TwoTills {};

TEST_F(Staff, OneUserNameAddedOnBothTillsEndsAsOneAccountWithBothSales) {
  for (Order order : both_orders()) {
    SCOPED_TRACE(order_name(order));
    apart();
    const std::string username = unique("clerk_");
    std::vector<std::string> sales;
    for (Till* t : {&a(), &b()}) {
      SCOPED_TRACE(t->name);
      const std::string product = t->user->add_product(unique("Soap "), unique("SO-"), 50, 80, 10);
      t->user->seed({{"users", {{{"username", username}, {"password", password()}, {"role", "admin"},
                                  {"branch_uuid", branch_uuid()}}}}});
      // The person signs in on each till while it is apart from the cloud, and sells.
      TillUser clerk(t->process->url());
      clerk.sign_in(username, password());
      clerk.ensure_shift();
      const auto sale = clerk.sell({{product, 1}});
      ASSERT_TRUE(sale) << "the clerk could not sell on " << t->name;
      sales.push_back(*sale);
    }
    ASSERT_TRUE(sync_in_turn(order));

    const Json accounts = cloud_rows("user", "username=eq." + username);
    ASSERT_EQ(accounts.size(), 1u) << accounts.dump();
    const std::string account = accounts[0]["uuid"];
    for (const std::string& sale : sales) {
      const Json rows = cloud_rows("sale", "uuid=eq." + sale);
      ASSERT_EQ(rows.size(), 1u) << sale;
      EXPECT_EQ(rows[0]["user_uuid"], account) << sale;
      EXPECT_EQ(cloud_rows("sale_item", "sale_uuid=eq." + sale).size(), 1u) << sale;
    }
    for (Till* t : {&a(), &b()}) {
      SCOPED_TRACE(t->name);
      const Json held = dump(*t);
      const auto users = rows_where(held, "user", "username", username);
      ASSERT_EQ(users.size(), 1u);
      EXPECT_EQ(users[0]["uuid"], account);
      for (const std::string& sale : sales) {
        const auto rows = rows_where(held, "sale", "uuid", sale);
        ASSERT_EQ(rows.size(), 1u) << sale;
        EXPECT_EQ(rows[0]["user_uuid"], account) << sale;
      }
    }
    expect_outboxes_empty();
  }
}

}  // namespace
}  // namespace kov::two_tills
