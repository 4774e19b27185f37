// One sale edited on two real tills of one store that work apart and then sync in turn, in both orders:
// each edit counts as the changes it made to the sale its till held, so the lines, the total, what is
// owed and paid and the stock end as the shop did it, on both tills and in the cloud, each till's sync
// page says so, and no outbox keeps anything.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "two_tills/two_tills.h"

namespace kov::two_tills {
namespace {

constexpr double kCent = 0.005;

class SaleEdits : public TwoTills {
 protected:
  // The sale as its edit dialog sends it back, keeping its one line at `quantity`.
  static Json kept_at(const Json& line, double quantity, const std::string& customer, double paid) {
    return {{"sale_date", "2026-12-10T12:00:00"},
            {"customer_uuid", customer.empty() ? Json(nullptr) : Json(customer)},
            {"payment_mode", "Cash"},
            {"amount_paid", paid},
            {"items", Json::array({{{"sale_item_uuid", line["uuid"]},
                                    {"product_uuid", line["product_uuid"]},
                                    {"quantity", quantity},
                                    {"unit_price", line["unit_price"]},
                                    {"discount", 0},
                                    {"unit_name", "Piece"}}})}};
  }
  // How the sync page begins its line on a sale edited on two tills apart.
  static std::string listed(const std::string& sale) { return sale.substr(0, 8) + " was edited on two tills"; }
  static double entries_of(const Json& held, const std::string& instrument) {
    double sum = 0;
    for (const Json& e : rows_where(held, "instrument_ledger_entry", "instrument_uuid", instrument))
      sum += number(e["amount"]);
    return sum;
  }
};

struct EditCase {
  const char* name;
  bool on_credit;  // sold to a customer with nothing paid; else a walk-in sale paid in cash
};

// A sale of 10 at 10 (stock 50), kept at 8 on one till and at 7 on the other, both from 10: 5 returned
// in all, so the sale keeps 5, total 50, stock 45. On credit 50 is owed and its receivable's entries
// sum to it; paid in cash the sale keeps 50 and owes nothing.
TEST_F(SaleEdits, OneSaleEditedOnBothTillsKeepsBothEdits) {
  TillUser owner_on_b(b().process->url());
  owner_on_b.sign_in(owner_username(), password());
  const std::vector<EditCase> cases = {{"walk-in paid in cash", false}, {"on credit", true}};
  for (const EditCase& c : cases) {
    for (Order order : both_orders()) {
      SCOPED_TRACE(std::string(c.name) + ", " + order_name(order));
      const std::string product = a().user->add_product(unique("Edited "), unique("SE-"), 5, 10, 50);
      std::string customer;
      if (c.on_credit)
        customer = a().user->seed({{"customers", {{{"name", unique("Buyer ")}, {"phone", unique("081")},
                                                   {"credit_limit", 1000}}}}})
                       .at("customers")
                       .at(0)
                       .get<std::string>();
      const auto sale = a().user->sell({{product, 10}}, customer, c.on_credit ? 0 : -1);
      ASSERT_TRUE(sale);
      ASSERT_TRUE(settle());
      const auto lines = rows_where(dump(a()), "sale_item", "sale_uuid", *sale);
      ASSERT_EQ(lines.size(), 1u);
      const double paid = c.on_credit ? 0 : 100;

      apart();
      const Page on_a = a().user->web().post_json("/sales/" + *sale + "/edit", kept_at(lines[0], 8, customer, paid));
      ASSERT_EQ(on_a.status, 200) << on_a.body.substr(0, 400);
      const Page on_b = owner_on_b.web().post_json("/sales/" + *sale + "/edit", kept_at(lines[0], 7, customer, paid));
      ASSERT_EQ(on_b.status, 200) << on_b.body.substr(0, 400);
      ASSERT_TRUE(sync_in_turn(order));

      const double owed = c.on_credit ? 50 : 0;
      for (Till* t : {&a(), &b()}) {
        SCOPED_TRACE(t->name);
        const Json held = dump(*t);
        const auto line = rows_where(held, "sale_item", "sale_uuid", *sale);
        ASSERT_EQ(line.size(), 1u);
        EXPECT_DOUBLE_EQ(number(line[0]["quantity"]), 5);
        EXPECT_DOUBLE_EQ(number(line[0]["base_unit_quantity"]), 5);
        EXPECT_NEAR(number(line[0]["line_total"]), 50, kCent);
        const Json s = rows_where(held, "sale", "uuid", *sale).at(0);
        EXPECT_NEAR(number(s["total"]), 50, kCent);
        EXPECT_NEAR(number(s["balance"]), owed, kCent);
        EXPECT_NEAR(number(s["amount_paid"]), 50 - owed, kCent);
        EXPECT_DOUBLE_EQ(number(rows_where(held, "product", "uuid", product).at(0)["stock"]), 45);
        const auto receivables = rows_where(held, "financial_instrument", "related_sale_uuid", *sale);
        if (c.on_credit) {
          ASSERT_EQ(receivables.size(), 1u);
          EXPECT_NEAR(number(receivables[0]["outstanding_balance"]), 50, kCent);
          EXPECT_NEAR(entries_of(held, receivables[0]["uuid"]), 50, kCent);
        } else {
          EXPECT_TRUE(receivables.empty());
        }
        const Page page = conflicts_page(*t);
        EXPECT_NE(page.body.find(listed(*sale)), std::string::npos) << page.body.substr(0, 2000);
        EXPECT_NE(page.body.find("both edits count"), std::string::npos);
      }
      const Json in_cloud = cloud_rows("sale", "uuid=eq." + *sale);
      ASSERT_EQ(in_cloud.size(), 1u);
      EXPECT_NEAR(number(in_cloud[0]["total"]), 50, kCent);
      EXPECT_NEAR(number(in_cloud[0]["balance"]), owed, kCent);
      EXPECT_NEAR(number(in_cloud[0]["amount_paid"]), 50 - owed, kCent);
      const Json cloud_lines = cloud_rows("sale_item", "sale_uuid=eq." + *sale);
      ASSERT_EQ(cloud_lines.size(), 1u);
      EXPECT_DOUBLE_EQ(number(cloud_lines[0]["quantity"]), 5);
      EXPECT_DOUBLE_EQ(number(cloud_rows("product", "uuid=eq." + product).at(0)["stock"]), 45);
      expect_outboxes_empty();
    }
  }
}

// A sale of 10 (stock 50) edited on one till only, or on both one after the other (the second seeing
// the first's edit): it ends as the last edit left it, on both tills and in the cloud, and neither
// sync page lists it.
TEST_F(SaleEdits, ASaleEditedOnOneTillOrInTurnEndsAsTheLastEditLeftIt) {
  TillUser owner_on_b(b().process->url());
  owner_on_b.sign_in(owner_username(), password());
  struct InTurn {
    const char* name;
    bool b_edits_after;  // B keeps 7 once it has A's 8
    double kept;
  };
  for (const InTurn& c : {InTurn{"on one till", false, 8}, InTurn{"on both in turn", true, 7}}) {
    SCOPED_TRACE(c.name);
    const std::string product = a().user->add_product(unique("In turn "), unique("ST-"), 5, 10, 50);
    const auto sale = a().user->sell({{product, 10}});
    ASSERT_TRUE(sale);
    ASSERT_TRUE(settle());
    const auto lines = rows_where(dump(a()), "sale_item", "sale_uuid", *sale);
    ASSERT_EQ(lines.size(), 1u);
    const Page on_a = a().user->web().post_json("/sales/" + *sale + "/edit", kept_at(lines[0], 8, "", 100));
    ASSERT_EQ(on_a.status, 200) << on_a.body.substr(0, 400);
    ASSERT_TRUE(settle());
    if (c.b_edits_after) {
      const Page on_b = owner_on_b.web().post_json("/sales/" + *sale + "/edit", kept_at(lines[0], 7, "", 80));
      ASSERT_EQ(on_b.status, 200) << on_b.body.substr(0, 400);
      ASSERT_TRUE(settle());
    }
    for (Till* t : {&a(), &b()}) {
      SCOPED_TRACE(t->name);
      const Json held = dump(*t);
      const auto line = rows_where(held, "sale_item", "sale_uuid", *sale);
      ASSERT_EQ(line.size(), 1u);
      EXPECT_DOUBLE_EQ(number(line[0]["quantity"]), c.kept);
      const Json s = rows_where(held, "sale", "uuid", *sale).at(0);
      EXPECT_NEAR(number(s["total"]), 10 * c.kept, kCent);
      EXPECT_NEAR(number(s["amount_paid"]), 10 * c.kept, kCent);
      EXPECT_NEAR(number(s["balance"]), 0, kCent);
      EXPECT_DOUBLE_EQ(number(rows_where(held, "product", "uuid", product).at(0)["stock"]), 50 - c.kept);
      EXPECT_EQ(conflicts_page(*t).body.find(listed(*sale)), std::string::npos);
    }
    const Json in_cloud = cloud_rows("sale", "uuid=eq." + *sale);
    ASSERT_EQ(in_cloud.size(), 1u);
    EXPECT_NEAR(number(in_cloud[0]["total"]), 10 * c.kept, kCent);
    EXPECT_NEAR(number(in_cloud[0]["amount_paid"]), 10 * c.kept, kCent);
    EXPECT_NEAR(number(in_cloud[0]["balance"]), 0, kCent);
    expect_outboxes_empty();
  }
}

}  // namespace
}  // namespace kov::two_tills
