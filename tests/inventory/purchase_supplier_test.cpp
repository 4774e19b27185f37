// The supplier an order names and the body it comes in, on receiving and on editing a purchase: a
// supplier that gave way in a merge of two tills' suppliers is taken as the one kept, one the store does
// not hold is refused with a sentence, and a body that is missing or no JSON is answered in JSON.
#include "models/logs.h"
#include "models/sync_record.h"
#include "purchase_fixture.h"

namespace kov::inventory_testing {
namespace {

constexpr const char* kNotFound = "Supplier not found: choose the supplier again.";

// Receiving and editing take the same order; the edit's purchase is received first with no supplier.
enum class Road { receive, edit };

std::string road_name(Road road) { return road == Road::receive ? "receiving" : "editing"; }

class OrderSuppliers : public PurchaseTill {
 protected:
  void SetUp() override {
    PurchaseTill::SetUp();
    rice_ = add_product("Rice", 0, 100.0);
  }

  std::string add_deleted_supplier(const std::string& name) {
    const std::string uuid = add_supplier(name);
    orm::Session s = db();
    auto supplier = s.get<models::Supplier>(orm::Value(uuid));
    supplier->deleted = true;
    s.commit();
    return uuid;
  }

  // A supplier written before rows carried their store.
  std::string add_storeless_supplier(const std::string& name) {
    const std::string uuid = add_supplier(name);
    orm::Session s = db();
    s.execute("UPDATE supplier SET store_uuid = NULL WHERE uuid = :u", {{"u", uuid}});
    s.commit();
    return uuid;
  }

  // A merge another till recorded: `gave_way` became `kept`.
  void add_merge(const std::string& gave_way, const std::string& kept, const std::string& table = "supplier",
                 const std::string& store = kStore) {
    auto m = models::make_record<models::RecordMerge>();
    m->store_uuid = store;
    m->table_name = table;
    m->gave_way_uuid = gave_way;
    m->kept_uuid = kept;
    orm::Session s = db();
    s.add(m);
    s.commit();
  }

  // The order posted on the road: answers the response and the purchase it was about (the edited one,
  // or the new one when receiving succeeded). The edited purchase was paid in full, so an edit that
  // leaves money owed makes its debt then.
  std::pair<web::TestResponse, std::string> post_order(Road road, const Json& order) {
    if (road == Road::receive) {
      auto r = receive(order);
      const std::string uuid = r.status == 201 ? r.json().value("purchase_uuid", "") : "";
      return {r, uuid};
    }
    const std::string uuid = received({{"items", {line(rice_, 1, 100)}}, {"amount_paid", 100}});
    return {post_json("/inventory/purchases/" + uuid + "/edit", order), uuid};
  }

  std::string rice_;
};

TEST_F(OrderSuppliers, TheStoredSupplierIsTheOneTheStoreHoldsAfterAnyMerge) {
  const std::string kept = add_supplier("Dairy Co");
  const std::string gave_way = "supplier-gone-in-merge";
  add_merge(gave_way, kept);
  const std::string twice = "supplier-merged-twice";
  add_merge(twice, gave_way);
  const std::string deleted = add_deleted_supplier("Old Mill");
  // A till that pulled the supplier before it gave way may still hold it, deleted.
  const std::string held_gave_way = add_deleted_supplier("Dairy Company");
  add_merge(held_gave_way, kept);
  const std::string legacy = add_storeless_supplier("Farm Gate");
  // A merge into a supplier this till has not pulled yet leaves the one it holds standing.
  const std::string half_merged = add_supplier("Half Merged");
  add_merge(half_merged, "supplier-not-pulled-yet");

  const struct {
    const char* name;
    std::string sent;
    std::string stored;
    std::string creditor;
  } cases[] = {
      {"the store's supplier", kept, kept, "Dairy Co"},
      {"one that gave way in a merge", gave_way, kept, "Dairy Co"},
      {"one that gave way to one that gave way in its turn", twice, kept, "Dairy Co"},
      {"a deleted supplier of the store", deleted, deleted, "Old Mill"},
      {"one that gave way in a merge but is still held, deleted", held_gave_way, kept, "Dairy Co"},
      {"a supplier without a store", legacy, legacy, "Farm Gate"},
      {"a held one merged into one not held yet", half_merged, half_merged, "Half Merged"},
  };
  for (Road road : {Road::receive, Road::edit}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(road_name(road) + ": " + c.name);
      auto [r, uuid] = post_order(road, {{"supplier_uuid", c.sent}, {"items", {line(rice_, 2, 100)}}});
      ASSERT_EQ(r.status, road == Road::receive ? 201 : 200) << r.body;
      EXPECT_EQ(purchase(uuid)->supplier_uuid, std::optional<std::string>(c.stored));
      auto debt = debt_of(uuid);
      ASSERT_TRUE(debt);
      EXPECT_EQ(debt->lender_or_debtor_name, std::optional<std::string>(c.creditor));
    }
  }
}

TEST_F(OrderSuppliers, ASupplierTheStoreDoesNotHoldIsRefusedAndNothingIsWritten) {
  const std::string kept = add_supplier("Dairy Co");
  add_merge("merged-into-nothing", "never-pulled-supplier");
  add_merge("merged-elsewhere", kept, "supplier", "store-2");
  add_merge("a-customer-merged", kept, "customer");
  add_merge("loop-a", "loop-b");
  add_merge("loop-b", "loop-a");
  // Another store's supplier the till holds, sent as it is or reached through this store's merge.
  const std::string foreign = add_supplier("Elsewhere Ltd", "store-2");
  add_merge("merged-into-elsewhere", foreign);

  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"a uuid no supplier has", "no-such-supplier"},
      {"a merge into a supplier the till does not hold", "merged-into-nothing"},
      {"another store's merge", "merged-elsewhere"},
      {"a merge of another kind of record", "a-customer-merged"},
      {"merges that lead round in a circle", "loop-a"},
      {"another store's supplier the till holds", foreign},
      {"a merge into another store's supplier", "merged-into-elsewhere"},
  };
  for (Road road : {Road::receive, Road::edit}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(road_name(road) + ": " + c.name);
      const auto purchases_before = count_purchases();
      const auto debts_before = count_debts();
      const double stock_before = product(rice_)->stock;
      const auto moves_before = movements(rice_).size();
      auto [r, uuid] = post_order(road, {{"supplier_uuid", c.sent}, {"items", {line(rice_, 5, 100)}}});
      EXPECT_EQ(r.status, 400) << r.body;
      EXPECT_EQ(r.json(), Json({{"error", kNotFound}}));
      if (road == Road::edit) {
        // The edited purchase keeps what it had: one line of 1, no supplier.
        EXPECT_EQ(purchase(uuid)->supplier_uuid, std::nullopt);
        EXPECT_DOUBLE_EQ(purchase(uuid)->total_amount, 100);
        EXPECT_EQ(lines(uuid).size(), 1u);
        EXPECT_DOUBLE_EQ(*lines(uuid)[0]->quantity, 1);
        EXPECT_EQ(count_purchases(), purchases_before + 1);
        EXPECT_EQ(count_debts(), debts_before);
        EXPECT_DOUBLE_EQ(product(rice_)->stock, stock_before + 1);
        EXPECT_EQ(movements(rice_).size(), moves_before + 1);
      } else {
        EXPECT_EQ(count_purchases(), purchases_before);
        EXPECT_EQ(count_debts(), debts_before);
        EXPECT_DOUBLE_EQ(product(rice_)->stock, stock_before);
        EXPECT_EQ(movements(rice_).size(), moves_before);
      }
    }
  }
}

TEST_F(OrderSuppliers, AnOrderWithoutSupplierStaysAccepted) {
  for (const std::optional<Json>& none :
       {std::optional<Json>(), std::optional<Json>(""), std::optional<Json>(nullptr)}) {
    Json order = {{"items", {line(rice_, 1, 100)}}};
    if (none) order["supplier_uuid"] = *none;
    SCOPED_TRACE(order.dump());
    const std::string uuid = received(order);
    EXPECT_EQ(purchase(uuid)->supplier_uuid, std::nullopt);
    EXPECT_EQ(debt_of(uuid)->lender_or_debtor_name, std::optional<std::string>("Supplier"));
  }
}

// ---- The body ------------------------------------------------------------------------------------

struct Body {
  const char* name;
  std::optional<std::string> text;  // none: no body at all
  std::string content_type;
  std::string error;
};

TEST_F(OrderSuppliers, BodiesThatHoldNoOrderAreAnsweredInJson) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const Body bodies[] = {
      {"no body", std::nullopt, "", "No data provided."},
      {"no body, declared as JSON", std::nullopt, "application/json", "No data provided."},
      {"blanks", std::string(" \n"), "application/json", "No data provided."},
      {"JSON null", std::string("null"), "application/json", "No data provided."},
      {"not JSON", std::string("{\"items\": [1,"), "application/json",
       "The order could not be read: it is not valid JSON."},
      {"JSON sent as text", std::string("{\"items\": []}"), "text/plain",
       "The order could not be read: it must be sent as JSON."},
      {"a form", std::string("items=1"), "application/x-www-form-urlencoded",
       "The order could not be read: it must be sent as JSON."},
      {"nested too deeply", deep, "application/json",
       "The order could not be read: it is nested too deeply."},
      {"a number out of range", std::string("{\"amount_paid\": 1e999, \"items\": []}"), "application/json",
       "The order could not be read: a number in it is out of range."},
      {"a list", std::string("[1]"), "application/json", "Invalid value: the order must be a JSON object"},
      {"items that are no list", std::string("{\"items\": {\"a\": 1}}"), "application/json",
       "Invalid value: 'items' must be a list"},
      {"a line that is no object", std::string("{\"items\": [7]}"), "application/json",
       "Invalid value: Item 1: the line must be an object"},
      {"notes that are no text", std::string("{\"notes\": 5, \"items\": []}"), "application/json",
       "Invalid value: 'notes' must be a text"},
  };
  for (Road road : {Road::receive, Road::edit}) {
    const std::string target =
        road == Road::receive
            ? "/inventory/purchases/new"
            : "/inventory/purchases/" + received({{"items", {line(rice_, 1, 100)}}}) + "/edit";
    const auto purchases_before = count_purchases();
    for (const Body& b : bodies) {
      SCOPED_TRACE(road_name(road) + ": " + b.name);
      web::RequestOptions o;
      o.body = b.text;
      o.content_type = b.content_type;
      auto r = client().post(target, o);
      EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
      EXPECT_TRUE(r.headers.get("Content-Type", "").starts_with("application/json"))
          << r.headers.get("Content-Type", "");
      EXPECT_EQ(r.json(), Json({{"error", b.error}}));
    }
    EXPECT_EQ(count_purchases(), purchases_before);
    EXPECT_DOUBLE_EQ(product(rice_)->stock, road == Road::receive ? 0 : 1);
  }
}

// Numbers that each read but multiply past a double's range are refused naming the line and field.
TEST_F(OrderSuppliers, LineFiguresBeyondRangeNameTheirField) {
  const struct {
    const char* name;
    Json line;
    std::string error;
  } cases[] = {
      {"base quantity", line(rice_, 1e200, 1, 1e200), "Item 1: quantity is too large."},
      {"cost of a base unit", line(rice_, 1, 1e300, 1e-300), "Item 1: unit cost per base unit is too large."},
      {"line total", line(rice_, 1e200, 1e200), "Item 1: line total is too large."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = receive({{"items", {c.line}}});
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.json().value("error", ""), c.error);
  }
  auto r = receive({{"items", {line(rice_, 1e150, 1e158), line(rice_, 1e150, 1e158)}}});
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.json().value("error", ""), "The order's total is too large.");
  EXPECT_EQ(count_purchases(), 0);
  EXPECT_DOUBLE_EQ(product(rice_)->stock, 0);
}

}  // namespace
}  // namespace kov::inventory_testing
