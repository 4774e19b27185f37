// No store reaches into another through the generated tables: a row of store A that names a row of
// store B (a category, a branch, a product, a sale) is refused exactly as a row naming a uuid no store
// holds (the foreign key's refusal), by REST inserts and updates and by sync_bulk_upsert, and a movement
// naming B's product leaves B's stock as it was, while references within a store and the store's own
// stock keep working.
#include <gtest/gtest.h>

#include "cloud/support.h"
#include "gateway/pg.h"

namespace kov::cloud::testing {
namespace {

// One store's rows that other rows point at, pushed by its till.
struct Parents {
  std::string store = new_store();
  json branch = tenant_row(store, {{"name", "Main"}, {"code", "MAIN"}});
  json category = tenant_row(store, {{"name", "Drinks"}});
  json product =
      tenant_row(store, {{"name", "Tea"}, {"sku", "TEA-" + store.substr(0, 8)}, {"cost_price", 1}, {"selling_price", 2}});

  Parents() {
    json answer = bulk_upsert(Caller::anon(store), {{"store", json::array({store_row(store)})},
                                                    {"branch", json::array({branch})},
                                                    {"category", json::array({category})},
                                                    {"product", json::array({product})}});
    EXPECT_EQ(answer["errors"], json::array()) << answer.dump();
  }
  const json& of(const std::string& table) const {
    return table == "branch" ? branch : table == "category" ? category : product;
  }
};

json movement(const std::string& store, const json& product, double quantity) {
  return tenant_row(store, {{"product_uuid", product["uuid"]},
                            {"quantity", quantity},
                            {"movement_type", "restock"},
                            {"previous_stock", 0},
                            {"current_stock", quantity},
                            {"device_uuid", "d1"}});
}

double stock_of(const Parents& shop) {
  Reply r = Caller::anon(shop.store).get("product" + query({{"select", "stock"}, {"uuid", "eq." + shop.product["uuid"].get<std::string>()}}));
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 && r.data().size() == 1 ? r.data()[0]["stock"].get<double>() : -1;
}

TEST(StoreScope, AMovementNamingAnotherStoresProductIsRefusedAndItsStockStays) {
  Parents a, b;
  ASSERT_EQ(bulk_upsert(Caller::anon(b.store), {{"stock_movement", json::array({movement(b.store, b.product, 5)})}})["errors"],
            json::array());
  ASSERT_EQ(stock_of(b), 5);

  // A's till sends a movement of its own store that names B's product
  json answer = bulk_upsert(Caller::anon(a.store),
                            {{"stock_movement", json::array({movement(a.store, b.product, 1000)})}});
  ASSERT_EQ(answer["errors"].size(), 1u) << answer.dump();
  EXPECT_EQ(answer["errors"][0]["code"], "23503");
  EXPECT_EQ(answer["batches"][0]["accepted"], json::array());
  EXPECT_EQ(stock_of(b), 5);

  // A's own movement still sets A's stock, from A's movements alone
  answer = bulk_upsert(Caller::anon(a.store), {{"stock_movement", json::array({movement(a.store, a.product, 3)})}});
  EXPECT_EQ(answer["errors"], json::array()) << answer.dump();
  EXPECT_EQ(stock_of(a), 3);
  EXPECT_EQ(stock_of(b), 5);
}

// Only the product's own store's movements count, even for a row of another store that reached the
// table past every trigger (written as the database's owner with triggers off, as a restore would).
TEST(StoreScope, AProductsStockSumsOnlyItsOwnStoresMovements) {
  Parents a, b;
  PgConnection db{cloud_env().pg_dsn};
  db.exec("SET session_replication_role = replica");
  db.exec("INSERT INTO public.stock_movement SELECT * FROM jsonb_populate_record(NULL::public.stock_movement, $1::jsonb)",
          {movement(a.store, b.product, 1000).dump()});
  ASSERT_EQ(bulk_upsert(Caller::anon(b.store), {{"stock_movement", json::array({movement(b.store, b.product, 5)})}})["errors"],
            json::array());
  EXPECT_EQ(stock_of(b), 5);
}

// A row of store A naming, through `column`, the row of `parent` (a table whose rows B pushed).
struct Reference {
  const char* table;
  const char* column;
  const char* parent;
  json fields;  // the rest of a valid row
};

const std::vector<Reference>& references() {
  static const std::vector<Reference> cases = {
      {"product", "category_uuid", "category", {{"name", "Coffee"}, {"cost_price", 1}, {"selling_price", 2}}},
      {"category", "parent_uuid", "category", {{"name", "Herbal"}}},
      {"user", "branch_uuid", "branch", {{"username", "u"}, {"password_hash", "x"}, {"active", true}}},
      {"bulk_price",
       "product_uuid",
       "product",
       {{"unit_name", "box"}, {"quantity_per_unit", 6}, {"selling_price", 10}, {"cost_price", 7}}},
  };
  return cases;
}

json row_of(const Reference& c, const std::string& store, const json& parent) {
  json fields = c.fields;
  // names that are unique within a store get a fresh value per row
  if (fields.contains("username")) fields["username"] = "u-" + new_uuid().substr(0, 12);
  if (fields.contains("name")) fields["name"] = fields["name"].get<std::string>() + " " + new_uuid().substr(0, 12);
  if (std::string(c.table) == "product") fields["sku"] = "C-" + new_uuid().substr(0, 12);
  fields[c.column] = parent["uuid"];
  return tenant_row(store, fields);
}

// What the cloud answers a write, with a uuid put back as a placeholder: the answers of two writes
// that differ only in that uuid compare equal.
std::string answer_without(const std::string& answer, const std::string& uuid) {
  std::string out = answer;
  for (std::size_t at = out.find(uuid); at != std::string::npos; at = out.find(uuid, at))
    out.replace(at, uuid.size(), "<uuid>");
  return out;
}

TEST(StoreScope, ARowNamingAnotherStoresRowIsRefusedAsOneNamingAMissingRow) {
  Parents a, b;
  for (const Reference& c : references()) {
    SCOPED_TRACE(std::string(c.table) + "." + c.column);
    const Caller till = Caller::anon(a.store);

    // the same row naming A's own parent is accepted
    json own = row_of(c, a.store, a.of(c.parent));
    json answer = bulk_upsert(till, {{c.table, json::array({own})}});
    ASSERT_EQ(answer["errors"], json::array()) << answer.dump();
    const std::string own_uuid = own["uuid"];

    // every write path answers a row naming B's parent as it answers one naming a uuid nobody holds
    const auto answers = [&](const std::string& parent) {
      const json named = {{"uuid", parent}};
      json row = row_of(c, a.store, named);
      std::vector<std::string> out;
      json bulk = bulk_upsert(till, {{c.table, json::array({row})}});
      out.push_back(answer_without(answer_without(bulk.dump(), row["uuid"]), parent));
      Reply inserted = till.post(c.table, row_of(c, a.store, named));
      out.push_back(std::to_string(inserted.status) + " " + answer_without(inserted.body, parent));
      Reply updated = till.patch(std::string(c.table) + query({{"uuid", "eq." + own_uuid}}), {{c.column, parent}});
      out.push_back(std::to_string(updated.status) + " " + answer_without(updated.body, parent));
      EXPECT_EQ(Caller::service().get(std::string(c.table) + query({{"uuid", "eq." + row["uuid"].get<std::string>()}})).data(),
                json::array());
      return out;
    };
    const std::vector<std::string> foreign = answers(b.of(c.parent)["uuid"]);
    EXPECT_EQ(foreign, answers(new_uuid()));
    ASSERT_EQ(foreign.size(), 3u);
    EXPECT_NE(foreign[0].find("\"code\":\"23503\""), std::string::npos) << foreign[0];
    EXPECT_EQ(foreign[1].substr(0, 4), "409 ") << foreign[1];
    EXPECT_NE(foreign[1].find("violates foreign key constraint"), std::string::npos) << foreign[1];
    // the key's value goes only to a writer past the row-level security, as PostgreSQL words it
    EXPECT_NE(foreign[1].find("Key is not present in table \\\"" + std::string(c.parent) + "\\\"."),
              std::string::npos)
        << foreign[1];
    EXPECT_EQ(foreign[2].substr(0, 4), "409 ") << foreign[2];

    Reply kept = till.get(std::string(c.table) + query({{"select", c.column}, {"uuid", "eq." + own_uuid}}));
    ASSERT_EQ(kept.status, 200);
    ASSERT_EQ(kept.data().size(), 1u);
    EXPECT_EQ(kept.data()[0][c.column], a.of(c.parent)["uuid"]);
  }
}

// An owner's account is of one store and works in each store the owner owns: rows of those stores may
// name it, rows of any other store may not.
TEST(StoreScope, AnOwnersAccountMayBeNamedInEveryStoreTheyOwn) {
  Parents first, other;
  json owner = tenant_row(first.store, {{"username", "owner-" + new_uuid().substr(0, 12)},
                                        {"password_hash", "x"},
                                        {"active", true},
                                        {"role", "owner"}});
  ASSERT_EQ(bulk_upsert(Caller::anon(first.store), {{"user", json::array({owner})}})["errors"], json::array());
  const std::string annex = new_store();
  json annex_row = store_row(annex);
  annex_row["owner_id"] = owner["uuid"];
  // who owns a store is the cloud's to say: its own till could not name the owner
  ASSERT_EQ(bulk_upsert(Caller::service(), {{"store", json::array({annex_row})}})["errors"], json::array());

  const auto named_by = [&](const std::string& store) {
    json category = tenant_row(store, {{"name", "Bags " + new_uuid().substr(0, 8)},
                                       {"color", "#000000"},
                                       {"created_by_user_uuid", owner["uuid"]}});
    json answer = bulk_upsert(Caller::anon(store), {{"expense_category", json::array({category})}});
    return answer["errors"].empty() ? std::string("accepted") : answer["errors"][0]["code"].get<std::string>();
  };
  EXPECT_EQ(named_by(first.store), "accepted");
  EXPECT_EQ(named_by(annex), "accepted");
  EXPECT_EQ(named_by(other.store), "23503");
}

// The service role passes the tenant policies, not this check: no writer links two stores.
TEST(StoreScope, EvenTheServiceRoleCannotLinkTwoStores) {
  Parents a, b;
  const auto refusal = [&](const std::string& category) {
    Reply r = Caller::service().post("product", tenant_row(a.store, {{"name", "Coffee"},
                                                                      {"sku", "COFFEE"},
                                                                      {"cost_price", 1},
                                                                      {"selling_price", 2},
                                                                      {"category_uuid", category}}));
    return std::to_string(r.status) + " " + answer_without(r.body, category);
  };
  const std::string foreign = refusal(b.category["uuid"]);
  EXPECT_EQ(foreign, refusal(new_uuid()));
  EXPECT_EQ(foreign.substr(0, 4), "409 ") << foreign;
  EXPECT_NE(foreign.find("\"code\":\"23503\""), std::string::npos) << foreign;
  EXPECT_NE(foreign.find("Key (category_uuid)=(<uuid>) is not present in table \\\"category\\\"."),
            std::string::npos)
      << foreign;
}

}  // namespace
}  // namespace kov::cloud::testing
