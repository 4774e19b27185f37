// Edits of one record on two tills apart merge field by field: a change of one field never undoes
// another till's change of another field, whichever till comes back first; a computation over other
// rows (the customer scores) changes only its own fields and is nobody's edit; an owner portal edit
// that a till's later change replaced is listed on that till. (Two changes of the same field: the
// last-writer test.)
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "two_tills/two_tills.h"

namespace kov::two_tills {
namespace {

class FieldMerge : public TwoTills {
 protected:
  static void expect_not_listed(const std::string& name) {
    for (Till* t : {&a(), &b()}) {
      const Page page = conflicts_page(*t);
      ASSERT_EQ(page.status, 200);
      EXPECT_FALSE(page.contains(name)) << t->name << " lists a change of another field";
    }
  }
};

TEST_F(FieldMerge, ThePriceChangedOnOneTillAndTheMinimumStockOnTheOtherBothStand) {
  for (Order order : both_orders()) {
    SCOPED_TRACE(order_name(order));
    const std::string name = unique("Soap "), sku = unique("SOAP-");
    const std::string product = a().user->add_product(name, sku, 10, 20, 10);
    ASSERT_TRUE(settle());
    apart();
    edit_product(a(), product, name, sku, 25, 2);
    pause_between_edits();
    // B's form sends back the price it shows (20): only the minimum stock is B's change.
    edit_product(b(), product, name, sku, 20, 8);
    ASSERT_TRUE(sync_in_turn(order));

    expect_everywhere("product", product, "selling_price", 25);
    expect_everywhere("product", product, "min_stock_level", 8);
    expect_outboxes_empty();
    expect_not_listed(name);
  }
}

TEST_F(FieldMerge, TheScoresRunOnOneTillKeepTheCreditLimitRaisedOnTheOther) {
  for (Order order : both_orders()) {
    SCOPED_TRACE(order_name(order));
    const std::string name = unique("Ada ");
    const Json made = a().user->seed(
        {{"customers", {{{"name", name}, {"phone", unique("081")}, {"credit_limit", 1000}}}}});
    const std::string customer = made.at("customers").at(0).get<std::string>();
    ASSERT_TRUE(settle());
    const auto rows = rows_where(dump(a()), "customer", "uuid", customer);
    ASSERT_EQ(rows.size(), 1u);
    apart();
    ASSERT_TRUE(edit_limit(a(), rows[0], 2000));
    pause_between_edits();
    const Page scored = b().user->web().post_form("/customer/analytics/rfm/calculate", {});
    ASSERT_LT(scored.status, 400) << scored.body.substr(0, 400);
    ASSERT_TRUE(sync_in_turn(order));

    expect_everywhere("customer", customer, "credit_limit", 2000);
    for (Till* t : {&a(), &b()}) {
      const auto held = rows_where(dump(*t), "customer", "uuid", customer);
      ASSERT_EQ(held.size(), 1u);
      EXPECT_EQ(held[0].value("rfm_segment", Json()), Json("New")) << t->name << ": B's scores";
    }
    expect_outboxes_empty();
    expect_not_listed(name);
  }
}

TEST_F(FieldMerge, AnOwnerPortalEditThatATillsLaterChangeReplacedIsListedOnThatTill) {
  const std::string name = unique("Rice "), sku = unique("RICE-");
  const std::string product = a().user->add_product(name, sku, 10, 20, 10);
  ASSERT_TRUE(settle());
  apart();
  // The owner changes the price in the portal (a write to the cloud, by the cloud's clock) ...
  cloud().update("product", "uuid=eq." + product, {{"selling_price", 22}});
  pause_between_edits();
  // ... and a till that never saw it changes the price later.
  edit_product(b(), product, name, sku, 24, 2);
  ASSERT_TRUE(sync_in_turn(Order::kBThenA));

  expect_everywhere("product", product, "selling_price", 24);
  expect_outboxes_empty();
  const Page listed = conflicts_page(b());
  ASSERT_EQ(listed.status, 200);
  EXPECT_TRUE(listed.contains("product \u201c" + name + "\u201d")) << listed.body;
  EXPECT_TRUE(listed.contains("the owner portal"));
  EXPECT_TRUE(listed.contains("22")) << "the portal's price";
  const Page other = conflicts_page(a());
  EXPECT_FALSE(other.contains(name));
}

}  // namespace
}  // namespace kov::two_tills
