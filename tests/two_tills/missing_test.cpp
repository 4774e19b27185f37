// A missing-stock record resolved on two real tills of one store: found on one and written off on the
// other while apart, it is settled once whichever comes back first (the first to reach the cloud
// stands, the other is undone), and resolved in turn it merges as one record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "two_tills/two_tills.h"

namespace kov::two_tills {
namespace {

class MissingSettled : public TwoTills {
 protected:
  // A product of no stock counted 4 short on the first till: its one missing record, on both tills.
  std::string missing_record(std::string& product) {
    product = a().user->add_product(unique("Missing "), unique("MS-"), 100, 150, 0);
    EXPECT_TRUE(settle());
    a().user->adjust_stock(product, -4, "Counted short");
    EXPECT_TRUE(settle());
    const auto records = rows_where(dump(a()), "missing_stock", "product_uuid", product);
    EXPECT_EQ(records.size(), 1u);
    return records.empty() ? std::string() : records[0]["uuid"].get<std::string>();
  }
  static void resolve(Till& till, const std::string& record, double found, double written_off) {
    const Page page = till.user->web().post_form("/inventory/missing-stock/" + record + "/resolve",
                                                 {{"found_quantity", std::to_string(found)},
                                                  {"writeoff_quantity", std::to_string(written_off)},
                                                  {"resolution_notes", ""}});
    EXPECT_EQ(page.status, 302) << page.body;
  }

  struct Expected {
    std::string status;
    double found, written_off, stock;
  };
  // The record as every till and the cloud hold it, the product's stock the sum of its movements and
  // its missing quantity what its records leave.
  static void expect_everywhere(const std::string& product, const std::string& record, const Expected& e) {
    const auto expect_record = [&](const Json& r) {
      EXPECT_EQ(r.value("status", ""), e.status) << r.dump();
      EXPECT_EQ(r.value("resolution_status", ""), "complete");
      EXPECT_DOUBLE_EQ(number(r["found_quantity"]), e.found);
      EXPECT_DOUBLE_EQ(number(r["writeoff_quantity"]), e.written_off);
      EXPECT_DOUBLE_EQ(number(r["remaining_quantity"]), 0);
    };
    for (Till* t : {&a(), &b()}) {
      SCOPED_TRACE(t->name);
      const Json held = dump(*t);
      expect_record(rows_where(held, "missing_stock", "uuid", record).at(0));
      double ledger = 0;
      for (const Json& m : rows_where(held, "stock_movement", "product_uuid", product)) ledger += number(m["quantity"]);
      const Json p = rows_where(held, "product", "uuid", product).at(0);
      EXPECT_DOUBLE_EQ(ledger, e.stock);
      EXPECT_DOUBLE_EQ(number(p["stock"]), e.stock);
      EXPECT_DOUBLE_EQ(number(p["missing_quantity"]), 0);
    }
    SCOPED_TRACE("cloud");
    const Json cloud_record = cloud_rows("missing_stock", "uuid=eq." + record);
    ASSERT_EQ(cloud_record.size(), 1u);
    expect_record(cloud_record[0]);
    const Json cloud_product = cloud_rows("product", "uuid=eq." + product);
    ASSERT_EQ(cloud_product.size(), 1u);
    EXPECT_DOUBLE_EQ(number(cloud_product[0]["stock"]), e.stock);
    EXPECT_DOUBLE_EQ(number(cloud_product[0]["missing_quantity"]), 0);
  }
  static void expect_page_says(Till& till, const std::vector<std::string>& sentences) {
    const Page page = conflicts_page(till);
    for (const std::string& s : sentences)
      EXPECT_NE(page.body.find(s), std::string::npos) << till.name << " lacks: " << s << "\n"
                                                      << page.body.substr(0, 3000);
  }
};

// Found (4) on the first till and written off (4) on the second, apart. Whichever reached the cloud
// first stands on both tills and in the cloud; a find undone is taken back out of stock by a movement
// of the till that made it, a write-off undone moved nothing; both tills say which stood.
TEST_F(MissingSettled, FoundOnOneTillAndWrittenOffOnTheOtherTheFirstToReachTheCloudStands) {
  for (Order order : both_orders()) {
    SCOPED_TRACE(order_name(order));
    std::string product;
    const std::string record = missing_record(product);
    apart();
    resolve(a(), record, 4, 0);
    resolve(b(), record, 0, 4);
    ASSERT_TRUE(sync_in_turn(order));

    const bool found_stands = order == Order::kAThenB;
    const auto expect_settled = [&] {
      if (found_stands)
        expect_everywhere(product, record, {"resolve:found", 4, 0, 4});
      else
        expect_everywhere(product, record, {"resolve:lost", 0, 4, 0});
      std::size_t reversals = 0;
      for (const Json& m : rows_where(dump(b()), "stock_movement", "reference_uuid", record))
        if (m.value("movement_type", "") == "missing_found_reversal") {
          ++reversals;
          EXPECT_EQ(m.value("device_uuid", ""), a().device_uuid) << "the till whose find was undone takes it back";
          EXPECT_DOUBLE_EQ(number(m["quantity"]), -4);
        }
      EXPECT_EQ(reversals, found_stands ? 0u : 1u);
    };
    expect_settled();
    // Another round of syncs undoes nothing more.
    ASSERT_TRUE(settle());
    expect_settled();
    // Before the pages: signing the owner in to read them is a change of its own.
    expect_outboxes_empty();

    const std::string named =
        "The missing stock of \u201c" + rows_where(dump(a()), "product", "uuid", product).at(0).value("name", "") +
        "\u201d was resolved on two tills without either seeing the other: this till ";
    expect_page_says(a(), {named + "found 4", "wrote off 4"});
    expect_page_says(b(), {named + "wrote off 4", "found 4"});
    if (found_stands) {
      expect_page_says(a(), {"reached the cloud first and stands; the other was undone."});
      expect_page_says(b(), {"reached the cloud first and stands; this till", "was undone, and the record reads as"});
    } else {
      expect_page_says(a(), {"reached the cloud first and stands; this till",
                             "was undone: the 4 found here were taken back out of stock."});
      expect_page_says(b(), {"reached the cloud first and stands; the other was undone, and the 4 found there "
                             "were taken back out of stock."});
    }
  }
}

// One till finds 1 of the 4 and syncs; the other, having pulled that, writes off the 3 left: nothing
// was done twice, so both stand (1 found, 3 written off) and nothing is undone or listed.
TEST_F(MissingSettled, AResolutionThatSawTheOneBeforeItMergesWithIt) {
  std::string product;
  const std::string record = missing_record(product);
  resolve(a(), record, 1, 0);
  ASSERT_TRUE(settle());
  resolve(b(), record, 0, 3);
  ASSERT_TRUE(settle());
  expect_everywhere(product, record, {"resolve:lost", 1, 3, 1});
  expect_outboxes_empty();
  const std::string name = rows_where(dump(a()), "product", "uuid", product).at(0).value("name", "");
  for (Till* t : {&a(), &b()}) {
    const Page page = conflicts_page(*t);
    EXPECT_EQ(page.body.find("The missing stock of \u201c" + name + "\u201d"), std::string::npos) << t->name;
  }
}

}  // namespace
}  // namespace kov::two_tills
