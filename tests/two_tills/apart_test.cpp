// What two tills make apart, each of its own, reaches the other and the cloud whole, in either order
// of coming back: the ground every other case of this folder stands on.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "two_tills/two_tills.h"

namespace kov::two_tills {
namespace {

class Apart : public TwoTills {};

TEST_F(Apart, EachTillsOwnProductsAndSalesReachTheOtherAndTheCloud) {
  for (Order order : both_orders()) {
    SCOPED_TRACE(order_name(order));
    apart();
    const std::string name_a = unique("Rice A"), name_b = unique("Beans B");
    const std::string product_a = a().user->add_product(name_a, unique("RA-"), 100, 150, 20);
    const std::string product_b = b().user->add_product(name_b, unique("BB-"), 200, 260, 10);
    const auto sale_a = a().user->sell({{product_a, 3}});
    const auto sale_b = b().user->sell({{product_b, 4}});
    ASSERT_TRUE(sale_a && sale_b);
    // Apart for real: a few cycles later the cloud has heard of neither sale.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(cloud_rows("sale", "uuid=in.(" + *sale_a + "," + *sale_b + ")").size(), 0u);
    ASSERT_TRUE(sync_in_turn(order));

    for (Till* t : {&a(), &b()}) {
      SCOPED_TRACE(t->name);
      const Json held = dump(*t);
      const auto a_rows = rows_where(held, "product", "uuid", product_a);
      const auto b_rows = rows_where(held, "product", "uuid", product_b);
      ASSERT_EQ(a_rows.size(), 1u);
      ASSERT_EQ(b_rows.size(), 1u);
      EXPECT_DOUBLE_EQ(number(a_rows[0]["stock"]), 17);
      EXPECT_DOUBLE_EQ(number(b_rows[0]["stock"]), 6);
      for (const std::string& sale : {*sale_a, *sale_b}) {
        EXPECT_EQ(rows_where(held, "sale", "uuid", sale).size(), 1u) << sale;
        EXPECT_EQ(rows_where(held, "sale_item", "sale_uuid", sale).size(), 1u) << sale;
      }
    }
    for (const std::string& sale : {*sale_a, *sale_b}) {
      EXPECT_EQ(cloud_rows("sale", "uuid=eq." + sale).size(), 1u) << sale;
      EXPECT_EQ(cloud_rows("sale_item", "sale_uuid=eq." + sale).size(), 1u) << sale;
    }
    const Json cloud_a = cloud_rows("product", "uuid=eq." + product_a);
    ASSERT_EQ(cloud_a.size(), 1u);
    EXPECT_DOUBLE_EQ(number(cloud_a[0]["stock"]), 17);
    expect_outboxes_empty();
  }
}

}  // namespace
}  // namespace kov::two_tills
