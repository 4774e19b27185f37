// Stock figures that sum other rows, and what a person may do once, with two real tills of one store
// that work apart and then sync in turn, in both orders: each figure equals the sum of its parts on
// both tills and in the cloud, each thing done on both tills counts once, and no outbox keeps anything.
#include <gtest/gtest.h>

#include <cmath>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "two_tills/two_tills.h"

namespace kov::two_tills {
namespace {

class StockOnce : public TwoTills {
 protected:
  // A product both tills hold, added on the first and synced to the second.
  std::string shared_product(double cost, double price, int stock) {
    const std::string uuid = a().user->add_product(unique("Stock "), unique("SO-"), cost, price, stock);
    EXPECT_TRUE(settle());
    return uuid;
  }
  static Json product_on(Till& till, const std::string& uuid) {
    const auto rows = rows_where(dump(till), "product", "uuid", uuid);
    return rows.size() == 1 ? rows[0] : Json();
  }
  static Json cloud_product(const std::string& uuid) {
    const Json rows = cloud_rows("product", "uuid=eq." + uuid);
    return rows.size() == 1 ? rows[0] : Json();
  }
  static Json receive(Till& till, const std::string& product, double quantity, double unit_cost) {
    const Page page = till.user->web().post_json(
        "/inventory/purchases/new",
        {{"amount_paid", quantity * unit_cost},
         {"items", Json::array({{{"product_uuid", product}, {"quantity", quantity}, {"unit_cost", unit_cost}}})}});
    EXPECT_EQ(page.status, 201) << page.body;
    return page.json();
  }
  // The product's average cost and stock on both tills, and its cost in the cloud.
  static void expect_cost_everywhere(const std::string& product, double cost, double stock) {
    for (Till* t : {&a(), &b()}) {
      SCOPED_TRACE(t->name);
      const Json p = product_on(*t, product);
      EXPECT_NEAR(number(p["cost_price"]), cost, 1e-6);
      EXPECT_DOUBLE_EQ(number(p["stock"]), stock);
    }
    EXPECT_NEAR(number(cloud_product(product)["cost_price"]), cost, 1e-6);
  }
  static void resolve_found(Till& till, const std::string& record, double quantity) {
    const Page page = till.user->web().post_form("/inventory/missing-stock/" + record + "/resolve",
                                                 {{"found_quantity", std::to_string(quantity)},
                                                  {"writeoff_quantity", "0"},
                                                  {"resolution_notes", ""}});
    EXPECT_EQ(page.status, 302) << page.body;
  }
  // The live rows of a table in a dump that name `value` in `column`, of a given kind in `kind_column`.
  static std::vector<Json> of_kind(const Json& held, const std::string& table, const std::string& column,
                                   const std::string& value, const std::string& kind_column, const std::string& kind) {
    std::vector<Json> out;
    for (const Json& row : rows_where(held, table, column, value))
      if (row.value(kind_column, "") == kind) out.push_back(row);
    return out;
  }
  static double ledger_of(const Json& held, const std::string& product) {
    double sum = 0;
    for (const Json& m : rows_where(held, "stock_movement", "product_uuid", product)) sum += number(m["quantity"]);
    return sum;
  }
};

// Stock 10 at 100; one till receives 10 at 120, the other 10 at 140: the average of the three lots.
TEST_F(StockOnce, BothTillsReceivingOneProductEndWithTheAverageOfBothReceipts) {
  for (Order order : both_orders()) {
    SCOPED_TRACE(order_name(order));
    const std::string product = shared_product(100, 150, 10);
    apart();
    receive(a(), product, 10, 120);
    receive(b(), product, 10, 140);
    ASSERT_TRUE(sync_in_turn(order));
    expect_cost_everywhere(product, 120, 30);
    expect_outboxes_empty();
  }
}

// Stock 10 at 100; one till receives 10 at 120 (110), then raises that line's cost to 300 with its
// quantity unchanged and receives and deletes 5 at 500 (a blend that stays); the other receives 10 at
// 140. What each receipt brought in is fixed when its goods came: every till and the cloud end with
// the blend of the receipts as received, however the tills sync, and the syncs alone move nothing.
TEST_F(StockOnce, AReceiptEditedOrDeletedLaterMovesNoCostOnEitherTill) {
  for (Order order : both_orders()) {
    SCOPED_TRACE(order_name(order));
    const std::string product = shared_product(100, 150, 10);
    apart();
    const Json received = receive(a(), product, 10, 120);
    const std::string purchase = received.value("purchase_uuid", "");
    const auto lines = rows_where(dump(a()), "purchase_expense_item", "purchase_uuid", purchase);
    ASSERT_EQ(lines.size(), 1u);
    const Page edited = a().user->web().post_json(
        "/inventory/purchases/" + purchase + "/edit",
        {{"items", Json::array({{{"product_uuid", product}, {"quantity", 10}, {"unit_cost", 300},
                                 {"item_uuid", lines[0]["uuid"]}}})}});
    EXPECT_EQ(edited.status, 200) << edited.body.substr(0, 400);
    const std::string deleted = receive(a(), product, 5, 500).value("purchase_uuid", "");
    const Page gone = a().user->web().post_json("/inventory/purchases/" + deleted + "/delete", Json::object());
    EXPECT_EQ(gone.status, 200) << gone.body.substr(0, 400);
    // 110 blended with 5 at 500 over the 20 in stock: 188; the edit and the deletion leave it.
    EXPECT_NEAR(number(product_on(a(), product)["cost_price"]), 188, 1e-6);
    receive(b(), product, 10, 140);
    ASSERT_TRUE(sync_in_turn(order));
    // In the order made: 110, then 188 (25 in stock), then B's 10 at 140 over the 20 left after the
    // deletion: (20 x 188 + 10 x 140) / 30 = 172.
    expect_cost_everywhere(product, 172, 30);
    // Another round of syncs changes nothing.
    ASSERT_TRUE(settle());
    expect_cost_everywhere(product, 172, 30);
    expect_outboxes_empty();
  }
}

// Counted short on both (3 and 2), while one of them raised the price: 5 missing, the new price.
TEST_F(StockOnce, MissingOnBothTillsAddsUpAndKeepsTheOthersNewPrice) {
  for (Order order : both_orders()) {
    SCOPED_TRACE(order_name(order));
    const std::string product = shared_product(100, 150, 0);
    const Json before = product_on(a(), product);
    apart();
    ASSERT_TRUE(a().user->edit_product(product, before["name"], before["sku"], 100, 175));
    a().user->adjust_stock(product, -3, "Counted short");
    b().user->adjust_stock(product, -2, "Counted short");
    ASSERT_TRUE(sync_in_turn(order));
    for (Till* t : {&a(), &b()}) {
      SCOPED_TRACE(t->name);
      const Json held = dump(*t);
      const Json p = rows_where(held, "product", "uuid", product).at(0);
      double parts = 0;
      for (const Json& m : rows_where(held, "missing_stock", "product_uuid", product)) parts += number(m["remaining_quantity"]);
      EXPECT_DOUBLE_EQ(parts, 5);
      EXPECT_DOUBLE_EQ(number(p["missing_quantity"]), 5);
      EXPECT_DOUBLE_EQ(number(p["selling_price"]), 175);
    }
    const Json cloud = cloud_product(product);
    EXPECT_DOUBLE_EQ(number(cloud["missing_quantity"]), 5);
    EXPECT_DOUBLE_EQ(number(cloud["selling_price"]), 175);
    expect_outboxes_empty();
  }
}

// One record of 4 missing, found on both tills apart: the 4 come back once, one till takes its find
// back out by a movement of its own, and the record says so.
TEST_F(StockOnce, ARecordFoundOnBothTillsComesBackOnce) {
  for (Order order : both_orders()) {
    SCOPED_TRACE(order_name(order));
    const std::string product = shared_product(100, 150, 0);
    a().user->adjust_stock(product, -4, "Counted short");
    ASSERT_TRUE(settle());
    const auto records = rows_where(dump(a()), "missing_stock", "product_uuid", product);
    ASSERT_EQ(records.size(), 1u);
    const std::string record = records[0]["uuid"];
    apart();
    resolve_found(a(), record, 4);
    resolve_found(b(), record, 4);
    ASSERT_TRUE(sync_in_turn(order));
    for (Till* t : {&a(), &b()}) {
      SCOPED_TRACE(t->name);
      const Json held = dump(*t);
      EXPECT_DOUBLE_EQ(ledger_of(held, product), 4);
      EXPECT_DOUBLE_EQ(number(rows_where(held, "product", "uuid", product).at(0)["stock"]), 4);
      EXPECT_EQ(of_kind(held, "stock_movement", "reference_uuid", record, "movement_type", "missing_found").size(), 2u);
      EXPECT_EQ(of_kind(held, "stock_movement", "reference_uuid", record, "movement_type", "missing_found_reversal")
                    .size(),
                1u);
      const Json r = rows_where(held, "missing_stock", "uuid", record).at(0);
      EXPECT_NE(r.value("resolution_notes", "").find("Found on two tills"), std::string::npos) << r.dump();
    }
    EXPECT_DOUBLE_EQ(number(cloud_product(product)["stock"]), 4);
    expect_outboxes_empty();
  }
}

// Worth 1000, revalued to 900 on one till and later to 800 on the other, both from 1000. On one date
// the later revaluation sets the value as its valuer entered it (800) everywhere; when the later one
// carries the earlier date, the last by date does (900). Each equity entry is the change from the value
// before it in that order, no revaluation's record changes, and the till whose entry that changed says so
// on its sync page.
TEST_F(StockOnce, OneAssetRevaluedOnBothTillsEndsAtTheLastAsEntered) {
  // How many revaluations the till's sync page says it put right.
  const auto revaluations_listed = [this](Till& till) {
    const std::string body = conflicts_page(till).body;
    const std::string said = "the order of their dates, the last sets the asset";
    std::size_t n = 0;
    for (auto at = body.find(said); at != std::string::npos; at = body.find(said, at + 1)) ++n;
    return n;
  };
  struct Case {
    const char* name;
    const char* b_date;      // A's is 2024-06-01
    double value;            // where the asset ends
    const char* reason;
    std::multiset<double> entries;
    bool a_says;             // whose entry was put right: A's (else B's)
  };
  const std::vector<Case> cases = {
      {"one date", "2024-06-01", 800, "Dented", {-100, -100}, false},
      {"the later made dated earlier", "2024-05-01", 900, "Worn", {-200, 100}, true},
  };
  for (const Case& c : cases) {
    for (Order order : both_orders()) {
      SCOPED_TRACE(std::string(c.name) + ", " + order_name(order));
      const std::string name = unique("Van ");
      const Page added = a().user->web().post_form("/finance/assets", {{"name", name},
                                                                       {"purchase_price", "1000"},
                                                                       {"current_value", "1000"},
                                                                       {"purchase_date", "2024-01-01"},
                                                                       {"category", "Equipment"},
                                                                       {"description", ""}});
      ASSERT_EQ(added.status, 302);
      ASSERT_TRUE(settle());
      const auto assets = rows_where(dump(a()), "asset", "name", name);
      ASSERT_EQ(assets.size(), 1u);
      const std::string asset = assets[0]["uuid"];
      const std::size_t listed_before[] = {revaluations_listed(a()), revaluations_listed(b())};
      apart();
      for (auto [till, value, date, reason] : {std::tuple{&a(), "900", "2024-06-01", "Worn"},
                                               std::tuple{&b(), "800", c.b_date, "Dented"}}) {
        const Page page = till->user->web().post_form(
            "/finance/assets/revalue",
            {{"asset_uuid", asset}, {"new_value", value}, {"revaluation_date", date}, {"reason", reason}});
        EXPECT_EQ(page.status, 302);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ASSERT_TRUE(sync_in_turn(order));
      const auto expect_held = [&](const std::string& who, const Json& asset_row, const Json& entries,
                                   const Json& history) {
        SCOPED_TRACE(who);
        EXPECT_NEAR(number(asset_row["current_value"]), c.value, 0.001);
        EXPECT_EQ(asset_row.value("revaluation_reason", ""), c.reason);
        std::multiset<double> amounts;
        double equity = 0;
        for (const Json& e : entries)
          if (!is_deleted(e)) {
            amounts.insert(std::round(number(e["amount"]) * 100) / 100);
            equity += number(e["amount"]);
          }
        EXPECT_EQ(amounts, c.entries);
        EXPECT_NEAR(equity, number(asset_row["current_value"]) - 1000, 0.001);
        std::set<std::pair<double, double>> lines;
        for (const Json& h : history) lines.emplace(number(h["old_value"]), number(h["new_value"]));
        EXPECT_EQ(lines, (std::set<std::pair<double, double>>{{1000, 900}, {1000, 800}}));
      };
      for (Till* t : {&a(), &b()}) {
        const Json held = dump(*t);
        expect_held(t->name, rows_where(held, "asset", "uuid", asset).at(0),
                    Json(rows_where(held, "owner_equity_transaction", "related_asset_uuid", asset)),
                    Json(rows_where(held, "asset_revaluation_history", "asset_uuid", asset)));
      }
      const Json cloud_asset = cloud_rows("asset", "uuid=eq." + asset);
      ASSERT_EQ(cloud_asset.size(), 1u);
      expect_held("cloud", cloud_asset[0],
                  cloud_rows("owner_equity_transaction", "related_asset_uuid=eq." + asset),
                  cloud_rows("asset_revaluation_history", "asset_uuid=eq." + asset));
      expect_outboxes_empty();
      // The till whose entry the order changed put it right and says so; the other had no entry to change.
      EXPECT_EQ(revaluations_listed(c.a_says ? a() : b()), listed_before[c.a_says ? 0 : 1] + 1);
      EXPECT_EQ(revaluations_listed(c.a_says ? b() : a()), listed_before[c.a_says ? 1 : 0]);
    }
  }
}

// The owner's shift, opened on the first till and pulled by the second, sells on both while they are
// apart and is closed on the first: its expected cash counts both tills' cash sales.
TEST_F(StockOnce, ALateSaleIntoAShiftClosedOnTheOtherTillIsCounted) {
  TillUser owner_on_b(b().process->url());
  owner_on_b.sign_in(owner_username(), password());
  for (Order order : both_orders()) {
    SCOPED_TRACE(order_name(order));
    const std::string product = shared_product(100, 150, 50);
    a().user->ensure_shift();
    ASSERT_TRUE(settle());
    std::string shift;
    for (const Json& s : rows_where(dump(a()), "pos_shift", "status", "Open"))
      if (s.value("device_uuid", "") == a().device_uuid) shift = s["uuid"];
    ASSERT_FALSE(shift.empty());
    apart();
    const auto sale_a = a().user->sell({{product, 2}});
    const auto sale_b = owner_on_b.sell({{product, 1}});
    ASSERT_TRUE(sale_a && sale_b);
    const Page closed = a().user->web().post_json("/pos/shift/close", {{"actual_cash", 0}, {"notes", ""}});
    ASSERT_EQ(closed.status, 200) << closed.body;
    ASSERT_TRUE(sync_in_turn(order));
    for (Till* t : {&a(), &b()}) {
      SCOPED_TRACE(t->name);
      const Json held = dump(*t);
      const Json s = rows_where(held, "pos_shift", "uuid", shift).at(0);
      double cash = 0;
      for (const Json& sale : rows_where(held, "sale", "shift_uuid", shift)) cash += number(sale["amount_paid"]);
      EXPECT_NEAR(cash, 450, 0.001);  // both tills' sales
      EXPECT_NEAR(number(s["expected_cash"]), number(s["starting_cash"]) + cash, 0.001);
      EXPECT_NEAR(number(s["difference"]), -number(s["expected_cash"]), 0.001);
    }
    const Json cloud_shift = cloud_rows("pos_shift", "uuid=eq." + shift);
    ASSERT_EQ(cloud_shift.size(), 1u);
    EXPECT_NEAR(number(cloud_shift[0]["expected_cash"]), number(cloud_shift[0]["starting_cash"]) + 450, 0.001);
    expect_outboxes_empty();
  }
  a().user->ensure_shift();
}

}  // namespace
}  // namespace kov::two_tills
