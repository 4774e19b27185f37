// The activity-log page (search, paging) and the recovery of deleted products: the store's list,
// restoring, and removing for good only what the cloud cannot bring back.
#include <map>

#include "owner/admin_fixture.h"

namespace kov::admin_testing {
namespace {

class LogPage : public AdminTill {
 protected:
  // Only the lines a test writes: the owner's sign-in line is put out of sight.
  LogPage() {
    as("owner");
    orm::Session s = db();
    s.execute("UPDATE log SET deleted = 1");
    s.commit();
  }
  void add_lines(int n, const std::string& text, const std::string& store = STORE, bool deleted = false) {
    orm::Session s = db();
    for (int i = 0; i < n; ++i) {
      auto line = std::make_shared<models::Log>();
      line->message = text + " " + std::to_string(i);
      line->store_uuid = store;
      line->deleted = deleted;
      line->timestamp = *orm::parse_timestamp("2026-12-01 08:00:00") + std::chrono::seconds(serial_++);
      s.add(line);
    }
    s.commit();
  }
  Json logs(const std::string& query) {
    return as("owner").get("/owner/logs" + query).last_template().values["logs"];
  }
  int serial_ = 0;
};

TEST_F(LogPage, PagesHoldFiftyNewestFirstAndBadPageNumbersMeanTheFirst) {
  add_lines(120, "Sold rice");
  for (const char* query : {"", "?page=0", "?page=-3", "?page=two", "?page=1.5"}) {
    SCOPED_TRACE(query);
    const Json page = logs(query);
    EXPECT_EQ(page["page"], 1);
    EXPECT_EQ(page["items"].size(), 50u);
    EXPECT_EQ(page["items"][0]["message"], "Sold rice 119");
  }
  const Json third = logs("?page=3");
  EXPECT_EQ(third["pages"], 3);
  EXPECT_EQ(third["total"], 120);
  EXPECT_EQ(third["items"].size(), 20u);
  EXPECT_EQ(third["has_next"], false);
  EXPECT_EQ(third["prev_num"], 2);
  EXPECT_EQ(logs("?page=9")["items"].size(), 0u);
  EXPECT_EQ(as("owner").get("/owner/logs?page=9").status, 200);
  EXPECT_EQ(app().url_for("owner.view_all_logs"), "/owner/logs");
}

TEST_F(LogPage, SearchIgnoresLetterCaseKeepsWildcardsAndHidesDeletedLines) {
  add_lines(2, "Sold RICE");
  add_lines(1, "Sold beans", OTHER_STORE);
  add_lines(3, "Sold rice secretly", STORE, true);
  add_lines(1, "Paid 50% down");
  struct Case {
    const char* search;
    int found;
  } cases[] = {{"rice", 2}, {"RICE", 2}, {"sold", 3}, {"Sold%s", 1},
               {"S_ld", 3}, {"50%", 1},  {"", 4},     {"nothing", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.search);
    const auto r = as("owner").get("/owner/logs", [&] {
      web::RequestOptions o;
      o.query = {{"search", c.search}};
      return o;
    }());
    EXPECT_EQ(r.last_template().values["logs"]["total"], c.found);
    EXPECT_EQ(r.last_template().values["search"], c.search);
  }
}

class Recovery : public AdminTill {
 protected:
  std::string add_product(const std::string& name, bool deleted, const std::string& store = STORE) {
    auto p = std::make_shared<models::Product>();
    p->name = name;
    p->sku = "SKU-" + name;
    p->selling_price = 100;
    p->cost_price = 50;
    p->stock = 1;
    p->base_unit = "Piece";
    p->store_uuid = store;
    orm::Session s = db();
    s.add(p);
    s.commit();
    if (deleted) {
      p->deleted = true;
      s.add(p);
      s.commit();
    }
    return p->uuid;
  }
  std::int64_t outbox_rows(const std::string& uuid) {
    return count<models::OperationLog>("record_uuid = :u", {{"u", uuid}});
  }
  web::TestResponse restore(const std::string& uuid) {
    return as("owner").post("/owner/api/owner/products/" + uuid + "/restore", json());
  }
  web::TestResponse remove(const std::string& uuid) {
    return as("owner").del("/owner/api/owner/products/" + uuid + "/hard-delete", json());
  }
  static web::RequestOptions json() {
    web::RequestOptions o;
    o.json = Json::object();
    return o;
  }
};

TEST_F(Recovery, TheListHoldsOnlyTheStoresDeletedProducts) {
  const std::string gone = add_product("Gone", true);
  add_product("Live", false);
  add_product("Far gone", true, OTHER_STORE);
  const auto r = as("owner").get("/owner/api/owner/products/deleted", json());
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.json().size(), 1u);
  EXPECT_EQ(r.json()[0]["uuid"], gone);
  EXPECT_TRUE(r.json()[0]["bulk_prices"].is_array());
}

// Each deleted product lists its own bulk units, in the order they were made, read for every product
// at once.
TEST_F(Recovery, EachListedProductCarriesItsOwnBulkUnits) {
  const std::map<std::string, std::vector<std::string>> units = {
      {"Rice", {"Bag", "Sack"}}, {"Beans", {}}, {"Salt", {"Carton"}}};
  std::map<std::string, std::string> uuid_of;
  for (const auto& [name, names] : units) {
    uuid_of[name] = add_product(name, false);
    orm::Session s = db();
    for (const auto& unit_name : names) {
      auto unit = std::make_shared<models::BulkPrice>();
      unit->product_uuid = uuid_of[name];
      unit->unit_name = unit_name;
      unit->quantity_per_unit = 10;
      unit->selling_price = 900;
      unit->cost_price = 450;
      s.add(unit);
      s.commit();
    }
    auto product = s.get<models::Product>(orm::Value(uuid_of[name]));
    product->deleted = true;
    s.commit();
  }
  const auto r = as("owner").get("/owner/api/owner/products/deleted", json());
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.json().size(), units.size());
  for (const auto& listed : r.json()) {
    const std::string name = listed["name"];
    SCOPED_TRACE(name);
    EXPECT_EQ(listed["uuid"], uuid_of.at(name));
    std::vector<std::string> names;
    for (const auto& unit : listed["bulk_prices"]) names.push_back(unit["unit_name"]);
    EXPECT_EQ(names, units.at(name));
  }
}

TEST_F(Recovery, RestoringBringsADeletedProductOfTheStoreBackOnce) {
  const std::string gone = add_product("Gone", true);
  const std::string far = add_product("Far gone", true, OTHER_STORE);
  const std::string live = add_product("Live", false);
  EXPECT_EQ(restore(gone).json(), (Json{{"message", "Product restored successfully"}}));
  for (const std::string& uuid : {gone, far, live, std::string("no-such")}) {
    const auto r = restore(uuid);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.json(), (Json{{"error", "Deleted product not found"}}));
  }
  orm::Session s = db();
  EXPECT_FALSE(s.get<models::Product>(orm::Value(gone))->deleted.value_or(false));
  EXPECT_TRUE(s.get<models::Product>(orm::Value(far))->deleted.value_or(false));
}

// Which products may go for good is the operation's rule (tested without a server); the page answers
// each outcome with its status and message.
TEST_F(Recovery, RemovalForGoodAnswersEachOutcome) {
  const std::string fresh = add_product("Fresh", false);
  const auto removed = remove(fresh);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json(), (Json{{"message", "Product permanently deleted"}}));
  EXPECT_EQ(count<models::Product>("uuid = :u", {{"u", fresh}}), 0);
  EXPECT_EQ(outbox_rows(fresh), 0);
  const auto again = remove(fresh);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.json(), (Json{{"error", "Product not found"}}));

  const std::string seen = add_product("Seen", false);
  {
    orm::Session s = db();
    s.execute("UPDATE product SET last_synced = last_updated WHERE uuid = :u", {{"u", seen}});
    s.execute("DELETE FROM operation_log WHERE record_uuid = :u", {{"u", seen}});
    s.commit();
  }
  const auto kept = remove(seen);
  EXPECT_EQ(kept.status, 409);
  EXPECT_EQ(kept.json(),
            (Json{{"error", "Delete the product and let the till sync before removing it permanently."}}));
  EXPECT_EQ(count<models::Product>("uuid = :u", {{"u", seen}}), 1);

  const std::string far = add_product("Far", true, OTHER_STORE);
  EXPECT_EQ(remove(far).status, 404);
}

TEST_F(Recovery, AProductThatOtherRowsNameStays) {
  const std::string held = add_product("Held", true);
  {
    orm::Session s = db();
    auto b = std::make_shared<models::BulkPrice>();
    b->product_uuid = held;
    b->unit_name = "Crate";
    b->quantity_per_unit = 12;
    b->selling_price = 1000;
    b->cost_price = 0.0;
    b->active = true;
    s.add(b);
    s.commit();
  }
  const auto r = remove(held);
  EXPECT_EQ(r.status, 500);
  const std::string error = r.json().value("error", "");
  EXPECT_EQ(error,
            "The product could not be removed for good: other records, such as its bulk prices or sale "
            "lines, still name it. Nothing was changed.");
  EXPECT_EQ(count<models::Product>("uuid = :u", {{"u", held}}), 1);
}

}  // namespace
}  // namespace kov::admin_testing
