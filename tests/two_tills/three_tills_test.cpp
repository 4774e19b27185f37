// Three tills of one store change one product apart and sell it to one customer, then come back in
// any order: each field ends with the change of it made last, whichever till brought it and whenever
// it came; every sale stands and the stock counts each once; and only the till whose change of a field
// gave way lists it on its sync page.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "two_tills/two_tills.h"

namespace kov::two_tills {
namespace {

class ThreeApart : public ThreeTills {
 protected:
  static double ledger_of(const Json& movements) {
    double sum = 0;
    for (const Json& m : movements) sum += number(m["quantity"]);
    return sum;
  }
  // The row of the sync page's table that names the record, empty when none does.
  static std::string listed_row(const Page& page, const std::string& name) {
    const std::size_t at = page.body.find("\u201c" + name + "\u201d");
    if (at == std::string::npos) return "";
    const std::size_t start = page.body.rfind("<tr data-resolution", at);
    const std::size_t end = page.body.find("<tr data-resolution", at);
    return page.body.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
};

// Stock 10 at 20. A raises the price to 25, B sets the minimum stock to 8 (its form sends back the 20
// it shows), C sets the price to 30 later; each sells one to the customer at the price it shows.
TEST_F(ThreeApart, ThePriceChangedLastTheMinimumStockAndEverySaleStandInEveryOrderOfComingBack) {
  struct Change {
    Till* till;
    double price;
    int min_stock;
  };
  for (const std::string order : {"abc", "cba", "bca", "acb", "bac", "cab"}) {
    SCOPED_TRACE("back in the order " + order);
    const std::string name = unique("Salt "), sku = unique("SALT-");
    const std::string product = a().user->add_product(name, sku, 10, 20, 10);
    const Json made = a().user->seed({{"customers", {{{"name", unique("Bola ")}, {"phone", unique("080")}}}}});
    const std::string customer = made.at("customers").at(0).get<std::string>();
    ASSERT_TRUE(settle());
    apart();
    std::map<std::string, double> sold;  // sale -> its total
    for (const Change& change : {Change{&a(), 25, 2}, Change{&b(), 20, 8}, Change{&c(), 30, 2}}) {
      edit_product(*change.till, product, name, sku, change.price, change.min_stock);
      const auto sale = change.till->user->sell({{product, 1}}, customer);
      ASSERT_TRUE(sale) << change.till->name << " could not sell";
      sold[*sale] = change.price;
      pause_between_edits();
    }
    ASSERT_TRUE(sync_in_turn(in_order(order)));

    expect_everywhere("product", product, "selling_price", 30);
    expect_everywhere("product", product, "min_stock_level", 8);
    expect_everywhere("product", product, "stock", 7);
    for (Till* t : tills()) {
      SCOPED_TRACE(t->name);
      const Json held = dump(*t);
      EXPECT_DOUBLE_EQ(ledger_of(rows_where(held, "stock_movement", "product_uuid", product)), 7);
      for (const auto& [sale, total] : sold) {
        const auto rows = rows_where(held, "sale", "uuid", sale);
        ASSERT_EQ(rows.size(), 1u) << sale;
        EXPECT_DOUBLE_EQ(number(rows[0]["total"]), total) << sale;
        EXPECT_EQ(rows[0].value("customer_uuid", Json()), Json(customer)) << sale;
        EXPECT_EQ(rows_where(held, "sale_item", "sale_uuid", sale).size(), 1u) << sale;
      }
    }
    EXPECT_DOUBLE_EQ(ledger_of(cloud_rows("stock_movement", "product_uuid=eq." + product)), 7);
    for (const auto& [sale, total] : sold) {
      const Json rows = cloud_rows("sale", "uuid=eq." + sale);
      ASSERT_EQ(rows.size(), 1u) << sale;
      EXPECT_DOUBLE_EQ(number(rows[0]["total"]), total) << sale;
      EXPECT_EQ(cloud_rows("sale_item", "sale_uuid=eq." + sale).size(), 1u) << sale;
    }
    expect_outboxes_empty();
    expect_tills_agree();

    // A's price gave way to C's later one: A lists it, with both prices, and nothing of the minimum
    // stock. B changed no price, and C's change replaced one it never saw: neither lists anything.
    const std::string lost = listed_row(conflicts_page(a()), name);
    ASSERT_FALSE(lost.empty()) << "A lists nothing of " << name;
    EXPECT_NE(lost.find("was the later and replaced this till"), std::string::npos) << lost;
    EXPECT_NE(lost.find("selling price"), std::string::npos) << lost;
    EXPECT_NE(lost.find("\u20a625.00"), std::string::npos) << "A's price: " << lost;
    EXPECT_NE(lost.find("\u20a630.00"), std::string::npos) << "C's price: " << lost;
    EXPECT_EQ(lost.find("min stock level"), std::string::npos) << lost;
    for (Till* t : {&b(), &c()}) EXPECT_EQ(listed_row(conflicts_page(*t), name), "") << t->name;
  }
}

}  // namespace
}  // namespace kov::two_tills
