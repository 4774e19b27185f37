// Real records through sync_bulk_upsert into the generated tables: a parent-first push is accepted
// (forward references included), a child before its parent gets the foreign-key error, unique keys hold
// within a store, values the till keeps wider than declared survive, and stores do not see each other.
#include <gtest/gtest.h>

#include "cloud/support.h"

namespace kov::cloud::testing {
namespace {

const std::string kWhen = "2024-05-01T10:00:00+00:00";

json batch_of(const json& answer, const std::string& table) {
  for (const auto& b : answer.at("batches"))
    if (b.at("table") == table) return b;
  return nullptr;
}

std::vector<std::string> accepted(const json& answer, const std::string& table) {
  json b = batch_of(answer, table);
  std::vector<std::string> out;
  if (!b.is_null())
    for (const auto& u : b.at("accepted")) out.push_back(u.get<std::string>());
  return out;
}

json stored(const std::string& store, const std::string& table, const std::string& uuid) {
  Reply r = Caller::anon(store).get(table + query({{"uuid", "eq." + uuid}}));
  return r.status == 200 && !r.data().empty() ? r.data()[0] : json();
}

// The rows of a small store, each as the till's push sends it (tenant identity filled, no `stock`).
struct Shop {
  std::string store = new_store();  // enrolled: a till pushes with its device key
  std::string branch = new_uuid(), user = new_uuid(), product = new_uuid(), sale = new_uuid();
  std::string item = new_uuid();

  json row(const std::string& table) const {
    if (table == "store") return store_row(store);
    if (table == "branch") return tenant_row(store, {{"uuid", branch}, {"name", "Main"}, {"code", "MAIN"}});
    if (table == "user")
      return tenant_row(store, {{"uuid", user},
                                {"username", "owner-" + store.substr(0, 8)},
                                // a scrypt hash: longer than the 128 characters the till declares
                                {"password_hash", "scrypt:32768:8:1$" + std::string(145, 'a')},
                                {"active", true},
                                {"branch_uuid", branch}});
    if (table == "product")
      return tenant_row(store, {{"uuid", product},
                                {"name", "Tea"},
                                {"sku", "TEA-1"},
                                {"cost_price", 1.5},
                                {"selling_price", 2.25},
                                {"expiry_date", "2025-01-31"}});
    if (table == "sale")
      return tenant_row(store, {{"uuid", sale},
                                {"user_uuid", user},
                                {"branch_uuid", branch},
                                {"total", 4.5},
                                {"sale_date", "2024-05-01T09:59:00.250000+00:00"}});
    if (table == "sale_item")
      return tenant_row(store, {{"uuid", item},
                                {"sale_uuid", sale},
                                {"product_uuid", product},
                                {"quantity", "2.000"},  // fixed-point values travel as text
                                {"unit_price", 2.25},
                                {"line_total", 4.5}});
    throw std::invalid_argument(table);
  }
};

TEST(RealSchemaPush, ParentsFirstAreAccepted) {
  Shop shop;
  Caller till = Caller::anon(shop.store);
  // one request per table, as the till pushes
  for (const char* table : {"store", "branch", "user", "product", "sale", "sale_item"}) {
    json row = shop.row(table);
    json answer = bulk_upsert(till, {{table, json::array({row})}});
    EXPECT_EQ(answer["errors"], json::array()) << table;
    EXPECT_EQ(accepted(answer, table), std::vector<std::string>{row["uuid"].get<std::string>()}) << table;
  }

  json user = stored(shop.store, "user", shop.user);
  EXPECT_EQ(user["password_hash"].get<std::string>().size(), 162u);
  json product = stored(shop.store, "product", shop.product);
  EXPECT_EQ(product["stock"], 0);  // left out by the push: the cloud's default, as on the till
  EXPECT_EQ(product["missing_quantity"], 0);
  EXPECT_EQ(product["expiry_date"], "2025-01-31");
  EXPECT_EQ(product["vector_clock"], json::object());
  json sale = stored(shop.store, "sale", shop.sale);
  EXPECT_EQ(sale["sale_date"], "2024-05-01T09:59:00.25+00:00");
  EXPECT_EQ(sale["last_updated"], kWhen);
  EXPECT_EQ(stored(shop.store, "sale_item", shop.item)["quantity"], 2);

  // a retried push of the whole shop in one request changes nothing and is accepted again
  std::vector<std::pair<std::string, json>> batches;
  for (const char* table : {"store", "branch", "user", "product", "sale", "sale_item"})
    batches.emplace_back(table, json::array({shop.row(table)}));
  json again = bulk_upsert(till, batches);
  EXPECT_EQ(again["errors"], json::array());
  for (const auto& [table, rows] : batches) EXPECT_EQ(accepted(again, table).size(), 1u) << table;
}

TEST(RealSchemaPush, AChildBeforeItsParentGetsTheForeignKeyError) {
  Shop shop;
  Caller till = Caller::anon(shop.store);
  ASSERT_EQ(bulk_upsert(till, {{"store", json::array({shop.row("store")})}})["errors"], json::array());
  struct Case {
    std::string table;
    json row;
  };
  // A store that was never pushed has no enrolled till: only the service role can try to write for it.
  const std::vector<Case> cases = {
      {"branch", tenant_row(new_uuid(), {{"name", "of a store never pushed"}})},
      {"sale", tenant_row(shop.store, {{"user_uuid", new_uuid()}, {"total", 1}})},
      {"sale_item", shop.row("sale_item")},
      {"bulk_price", tenant_row(shop.store, {{"product_uuid", new_uuid()},
                                             {"unit_name", "Box"},
                                             {"quantity_per_unit", "12.000"},
                                             {"selling_price", 20},
                                             {"cost_price", 15}})},
  };
  for (const auto& c : cases) {
    std::string store = c.row["store_uuid"];
    Caller caller = device_key_of(store).empty() ? Caller::service() : Caller::anon(store);
    json answer = bulk_upsert(caller, {{c.table, json::array({c.row})}});
    ASSERT_EQ(answer["errors"].size(), 1u) << c.table << ": " << answer.dump();
    EXPECT_EQ(answer["errors"][0]["table"], c.table);
    EXPECT_EQ(answer["errors"][0]["code"], "23503") << c.table;
    EXPECT_NE(answer["errors"][0]["error"].get<std::string>().find("foreign key"), std::string::npos);
    EXPECT_TRUE(accepted(answer, c.table).empty());
  }
}

// The push order names two references forward; both must let the referring row through first.
TEST(RealSchemaPush, ForwardReferencesDoNotRefuseTheFirstPush) {
  Shop shop;
  Caller till = Caller::anon(shop.store);
  json store = shop.row("store");
  store["owner_id"] = shop.user;  // the user comes after the store
  EXPECT_EQ(accepted(bulk_upsert(till, {{"store", json::array({store})}}), "store"),
            std::vector<std::string>{shop.store});
  // a till's copy names its owner too, but only a writer that knows the owner sets it (onboarding, in the
  // database, writes the store before its owner's account as well)
  EXPECT_EQ(accepted(bulk_upsert(Caller::service(), {{"store", json::array({store})}}), "store"),
            std::vector<std::string>{shop.store});
  EXPECT_EQ(accepted(bulk_upsert(till, {{"branch", json::array({shop.row("branch")})}}), "branch").size(),
            1u);
  EXPECT_EQ(accepted(bulk_upsert(till, {{"user", json::array({shop.row("user")})}}), "user"),
            std::vector<std::string>{shop.user});
  EXPECT_EQ(stored(shop.store, "store", shop.store)["owner_id"], shop.user);

  std::string instrument = new_uuid();
  json purchase = tenant_row(shop.store, {{"date", "2024-05-01"},
                                          {"total_amount", 100},
                                          {"balance", 100},
                                          {"payment_status", "unpaid"},
                                          {"financial_instrument_uuid", instrument}});
  EXPECT_EQ(bulk_upsert(till, {{"purchase_expense", json::array({purchase})}})["errors"], json::array());
  json payable = tenant_row(shop.store, {{"uuid", instrument},
                                         {"type", "Payable"},
                                         {"amount", 100},
                                         {"outstanding_balance", 100},
                                         {"start_date", "2024-05-01"},
                                         {"status", "Open"}});
  EXPECT_EQ(
      accepted(bulk_upsert(till, {{"financial_instrument", json::array({payable})}}), "financial_instrument"),
      std::vector<std::string>{instrument});
}

// A table that refers to itself keeps its key: the rows of one batch are written in one statement, so
// a sub-category may come before its parent within the batch.
TEST(RealSchemaPush, RowsOfOneBatchMayReferToEachOther) {
  Shop shop;
  Caller till = Caller::anon(shop.store);
  ASSERT_EQ(bulk_upsert(till, {{"store", json::array({shop.row("store")})}})["errors"], json::array());
  json parent = tenant_row(shop.store, {{"name", "Drinks"}});
  json child = tenant_row(shop.store, {{"name", "Tea"}, {"parent_uuid", parent["uuid"]}});
  json answer = bulk_upsert(till, {{"category", json::array({child, parent})}});
  EXPECT_EQ(answer["errors"], json::array());
  EXPECT_EQ(accepted(answer, "category").size(), 2u);

  json orphan = tenant_row(shop.store, {{"name", "Coffee"}, {"parent_uuid", new_uuid()}});
  EXPECT_EQ(bulk_upsert(till, {{"category", json::array({orphan})}})["errors"][0]["code"], "23503");
}

TEST(RealSchemaPush, UniqueKeysHoldWithinAStore) {
  Shop a, b;
  for (const Shop* s : {&a, &b}) {
    Caller till = Caller::anon(s->store);
    json answer = bulk_upsert(
        till, {{"store", json::array({s->row("store")})}, {"product", json::array({s->row("product")})}});
    EXPECT_EQ(answer["errors"], json::array()) << "two stores may use one SKU";
  }
  json twin = a.row("product");
  twin["uuid"] = new_uuid();
  json answer = bulk_upsert(Caller::anon(a.store), {{"product", json::array({twin})}});
  ASSERT_EQ(answer["errors"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["errors"][0]["code"], "23505");
}

TEST(RealSchemaPush, OneStoresRowsAreInvisibleToAnother) {
  Shop a, b;
  ASSERT_EQ(bulk_upsert(Caller::anon(a.store), {{"store", json::array({a.row("store")})},
                                                {"product", json::array({a.row("product")})}})["errors"],
            json::array());
  ASSERT_EQ(bulk_upsert(Caller::anon(b.store), {{"store", json::array({b.row("store")})}})["errors"],
            json::array());

  EXPECT_FALSE(stored(a.store, "product", a.product).is_null());
  EXPECT_TRUE(stored(b.store, "product", a.product).is_null());
  Reply all = Caller::anon(b.store).get("product" + query({{"select", "uuid"}}));
  ASSERT_EQ(all.status, 200);
  EXPECT_EQ(all.data(), json::array());
  EXPECT_TRUE(stored(b.store, "store", a.store).is_null());

  // nor may it write one in the other's name
  json intruder = a.row("product");
  intruder["name"] = "changed by b";
  intruder["last_updated"] = "2024-06-01T10:00:00+00:00";
  json answer = bulk_upsert(Caller::anon(b.store), {{"product", json::array({intruder})}});
  ASSERT_EQ(answer["errors"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["errors"][0]["code"], "42501");
  EXPECT_EQ(stored(a.store, "product", a.product)["name"], "Tea");
}

}  // namespace
}  // namespace kov::cloud::testing
