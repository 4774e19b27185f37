// One product's price edited on two tills apart: whichever till comes back first, both end with the
// later edit, and the till whose edit lost says so on its sync page (the one whose edit won cannot
// tell what it replaced, and says nothing).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "two_tills/two_tills.h"

namespace kov::two_tills {
namespace {

class LastWriter : public TwoTills {};

TEST_F(LastWriter, ThePriceEditedLaterWinsOnBothAndTheTillWhoseEditLostShowsIt) {
  for (Order order : both_orders()) {
    SCOPED_TRACE(order_name(order));
    const std::string name = unique("Tea ");
    const std::string sku = unique("TEA-");
    const std::string product = a().user->add_product(name, sku, 100, 150, 10);
    ASSERT_TRUE(settle());
    ASSERT_EQ(rows_where(dump(b()), "product", "uuid", product).size(), 1u);

    apart();
    ASSERT_TRUE(a().user->edit_product(product, name, sku, 100, 170));
    // Stamps are the tills' clocks: B's edit is the later by a margin no clock step blurs.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(b().user->edit_product(product, name, sku, 100, 190));
    ASSERT_TRUE(sync_in_turn(order));

    for (Till* t : {&a(), &b()}) {
      SCOPED_TRACE(t->name);
      const auto rows = rows_where(dump(*t), "product", "uuid", product);
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_DOUBLE_EQ(number(rows[0]["selling_price"]), 190);
    }
    const Json in_cloud = cloud_rows("product", "uuid=eq." + product);
    ASSERT_EQ(in_cloud.size(), 1u);
    EXPECT_DOUBLE_EQ(number(in_cloud[0]["selling_price"]), 190);
    expect_outboxes_empty();

    // A's edit lost: its page names the product, says whose edit stands and shows both prices.
    const Page lost = conflicts_page(a());
    ASSERT_EQ(lost.status, 200);
    EXPECT_TRUE(lost.contains("product \u201c" + name + "\u201d")) << lost.body;
    EXPECT_TRUE(lost.contains("was the later and replaced this till"));
    EXPECT_TRUE(lost.contains("selling price"));
    EXPECT_TRUE(lost.contains("170")) << "this till's price";
    // B's edit replaced one it never saw: nothing for it to say.
    const Page won = conflicts_page(b());
    ASSERT_EQ(won.status, 200);
    EXPECT_FALSE(won.contains(name));
  }
}

}  // namespace
}  // namespace kov::two_tills
