// A scoring run on one till and a person's edit of the same customer on the other, the tills apart: the
// run writes only the figures it changed, so the name, phone and credit limit edited on the other till
// stand everywhere, though the run came later, and the scores stand beside them.
#include <gtest/gtest.h>

#include "two_tills/two_tills.h"

namespace kov::two_tills {
namespace {

using ScoringMerge = TwoTills;

TEST_F(ScoringMerge, ALaterScoringRunKeepsTheNamePhoneAndLimitEditedOnTheOtherTill) {
  for (Order order : both_orders()) {
    SCOPED_TRACE(order_name(order));
    const std::string name = unique("Bola "), renamed = unique("Bola Renamed ");
    const std::string phone = unique("082"), new_phone = unique("083");
    const Json made =
        a().user->seed({{"customers", {{{"name", name}, {"phone", phone}, {"credit_limit", 500}}}}});
    const std::string customer = made.at("customers").at(0).get<std::string>();
    ASSERT_TRUE(settle());
    const auto rows = rows_where(dump(a()), "customer", "uuid", customer);
    ASSERT_EQ(rows.size(), 1u);
    apart();
    const Page edited = a().user->web().post_form("/customer/edit/" + customer, {{"name", renamed},
                                                                                 {"phone", new_phone},
                                                                                 {"email", ""},
                                                                                 {"allow_credit", "on"},
                                                                                 {"credit_limit", "900"}});
    ASSERT_TRUE(edited.status == 302 || edited.status == 303) << edited.status;
    pause_between_edits();
    // B has never scored this customer: its run changes the three scores (0 to 1) and nothing else.
    const Page scored = b().user->web().post_form("/customer/analytics/rfm/calculate", {});
    ASSERT_LT(scored.status, 400) << scored.body.substr(0, 400);
    ASSERT_TRUE(sync_in_turn(order));

    for (Till* t : {&a(), &b()}) {
      const auto held = rows_where(dump(*t), "customer", "uuid", customer);
      ASSERT_EQ(held.size(), 1u);
      EXPECT_EQ(held[0].value("name", Json()), Json(renamed)) << t->name;
      EXPECT_EQ(held[0].value("phone", Json()), Json(new_phone)) << t->name;
    }
    expect_everywhere("customer", customer, "credit_limit", 900);
    expect_everywhere("customer", customer, "recency_score", 1);
    expect_everywhere("customer", customer, "monetary_score", 1);
    expect_outboxes_empty();
  }
}

}  // namespace
}  // namespace kov::two_tills
