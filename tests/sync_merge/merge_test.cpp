// One record per natural key of a store, against the stand-in on the real tables. Another till of the
// store has put its record of a key into the cloud (written here through the cloud's own sync function,
// as that till's push would); this till has made its own record of the same key, with something that
// names it. Whether this till meets the clash in its push (the cloud refuses its record) or in its pull
// (its own record refuses the store's), it ends with the store's record only, everything that named its
// own pointing at it, nothing of its own record left, and an empty outbox after the next round; the
// cloud holds what this till made under the store's record.
#include <gtest/gtest.h>

#include "cloud/support.h"
#include "models/catalogue.h"
#include "models/conflict_notes.h"
#include "models/registry.h"
#include "models/wire.h"
#include "services/catalogue/suppliers.h"
#include "sync/engine/natural_keys.h"
#include "sync/engine/pull.h"
#include "sync/push_support.h"

namespace kov::sync::testing {
namespace {

namespace cloud = kov::cloud::testing;
using cloud::json;

constexpr const char* kOtherDevice = "0d0d0d0d-0000-4000-8000-00000000000d";
constexpr const char* kHash = "pbkdf2:sha256:1$salt$0000";

class Merge : public PushFixture {
 protected:
  void SetUp() override {
    PushFixture::SetUp();
    const std::string store = cloud::new_store();
    start(store, cloud::cloud_env().url, cloud::cloud_env().anon_key, cloud::device_key_of(store),
          std::make_shared<http::Client>(), cloud::new_uuid());
    cashier_ = add("user", {{"username", "cashier-" + store.substr(0, 8)}, {"password_hash", kHash},
                            {"active", true}, {"role", "cashier"}});
    drain();
    ASSERT_EQ(outbox_count(), 0);
  }

  // A record of this till, written through the data model (stamped and queued as a person's change).
  std::string add(const std::string& table, json fields) {
    if (!fields.contains("uuid")) fields["uuid"] = models::new_uuid();
    fields["store_uuid"] = store_;
    auto record = models::wire::from_wire(*engine::model_by_table(table), fields, store_);
    session().add(record);
    session().commit();
    return fields["uuid"].get<std::string>();
  }
  // A record another till of the store (or of `store`) has pushed.
  json seed(const std::string& table, json fields, std::string store = "") {
    if (store.empty()) store = store_;
    json row = cloud::tenant_row(store, fields, cloud::iso_from_now(std::chrono::seconds(-60)));
    row["device_uuid"] = kOtherDevice;
    const json answer = cloud::bulk_upsert(cloud::Caller::anon(store), {{table, json::array({row})}});
    EXPECT_EQ(answer["errors"], json::array()) << answer.dump();
    return row;
  }

  void drain() {
    engine::enqueue_unsynced(session(), store_, kov::testing::kDevice, branch_);
    engine::dedupe_pending(session(), store_);
    for (int round = 0; round < 5; ++round)
      if (!push_all().has_more) return;
  }
  void pull() { engine::pull_all(*client_, session(), store_, models::syncable_models()); }

  std::int64_t count(const std::string& sql, orm::Params params = {}) {
    return open_session()->execute(sql, params).at(0)[0].as_integer();
  }
  std::int64_t outbox_count() { return count("SELECT COUNT(*) FROM operation_log"); }
  std::int64_t local_rows(const std::string& table, const std::string& uuid) {
    return count("SELECT COUNT(*) FROM " + orm::quote_identifier(table) + " WHERE uuid = :u", {{"u", uuid}});
  }
  std::string local_text(const std::string& table, const std::string& uuid, const std::string& column) {
    const orm::Rows rows = open_session()->execute(
        "SELECT " + orm::quote_identifier(column) + " FROM " + orm::quote_identifier(table) + " WHERE uuid = :u",
        {{"u", uuid}});
    return rows.empty() || rows[0][0].is_null() ? "" : rows[0][0].as_text();
  }
  json cloud_row(const std::string& table, const std::string& uuid) {
    cloud::Reply r = cloud::Caller::anon(store_).get(table + cloud::query({{"uuid", "eq." + uuid}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.data().empty() ? json() : r.data()[0];
  }
  std::int64_t notes(const std::string& table, const std::string& record, const std::string& resolution) {
    return count("SELECT COUNT(*) FROM conflict_log WHERE table_name = :t AND record_uuid = :r AND resolution = :k",
                 {{"t", table}, {"r", record}, {"k", resolution}});
  }

  std::string cashier_;
};

// ---- A key the cloud holds unique --------------------------------------------------------------

// The key's table, its fields on each side (the key the same, the rest apart), and a record that names
// it. `kept`: a column this till filled and the store's record left empty, which the merge keeps.
struct KeyCase {
  const char* name;
  const char* table;
  json store_fields;
  json own_fields;
  const char* child_table;
  const char* child_column;
  std::function<json(const std::string& cashier)> child_fields;
  const char* kept = nullptr;
};

json product_fields(const std::string& sku, json extra = json::object()) {
  json f = {{"name", "Item " + sku}, {"sku", sku}, {"cost_price", 1.0}, {"selling_price", 2.0}};
  f.update(extra);
  return f;
}
json movement() {
  return {{"quantity", 4.0}, {"movement_type", "adjustment"}, {"previous_stock", 0.0}, {"current_stock", 4.0}};
}

const std::vector<KeyCase>& key_cases() {
  static const std::vector<KeyCase> cases = {
      {"CategoryName", "category", {{"name", "Tea"}}, {{"name", "Tea"}, {"description", "loose leaf"}},
       "product", "category_uuid", [](const std::string&) { return product_fields("TEA-1"); }, "description"},
      {"ExpenseCategoryName", "expense_category", {{"name", "Rent"}, {"color", "primary"}},
       {{"name", "Rent"}, {"color", "danger"}},
       "expense", "category_uuid",
       [](const std::string&) {
         return json{{"date", "2024-05-01T10:00:00+00:00"}, {"amount", 250.0}, {"description", "May"}};
       }},
      {"ProductSku", "product", product_fields("SKU-7"), product_fields("SKU-7", {{"description", "ours"}}),
       "stock_movement", "product_uuid", [](const std::string&) { return movement(); }, "description"},
      {"ProductBarcode", "product", product_fields("SKU-A", {{"barcode", "4006381333931"}}),
       product_fields("SKU-B", {{"barcode", "4006381333931"}}), "stock_movement", "product_uuid",
       [](const std::string&) { return movement(); }},
      {"CustomerPhone", "customer", {{"name", "Ann"}, {"phone", "0700111222"}},
       {{"name", "Ann B."}, {"phone", "0700111222"}, {"email", "ann@example.com"}}, "sale", "customer_uuid",
       [](const std::string& cashier) { return json{{"user_uuid", cashier}, {"total", 100.0}}; }, "email"},
      {"CustomerEmail", "customer", {{"name", "Bo"}, {"phone", "0700333444"}, {"email", "bo@example.com"}},
       {{"name", "Bo"}, {"phone", "0700555666"}, {"email", "bo@example.com"}}, "sale", "customer_uuid",
       [](const std::string& cashier) { return json{{"user_uuid", cashier}, {"total", 30.0}}; }},
      {"StaffUserName", "user",
       {{"username", "sam"}, {"password_hash", "store-hash"}, {"active", true}, {"role", "manager"}},
       {{"username", "sam"}, {"password_hash", kHash}, {"active", true}, {"role", "cashier"}, {"name", "Sam"}},
       "sale", "user_uuid", [](const std::string&) { return json{{"total", 12.0}}; }, "name"},
  };
  return cases;
}

enum class Side { kPush, kPull };

class NaturalKeyClash : public Merge, public ::testing::WithParamInterface<std::tuple<KeyCase, Side>> {};

// Names the table's keys in the store's record and this till's, so that they cannot clash with another
// test's store (user names and e-mails are unique over every store).
json scoped(json fields, const std::string& store) {
  for (const char* key : {"username", "email"})
    if (fields.contains(key)) fields[key] = store.substr(0, 8) + "-" + fields[key].get<std::string>();
  return fields;
}

TEST_P(NaturalKeyClash, OneRecordRemainsAndWhatNamedOursNamesTheStores) {
  const auto& [c, side] = GetParam();
  const json store_row = seed(c.table, scoped(c.store_fields, store_));
  const std::string theirs = store_row["uuid"];
  const std::string ours = add(c.table, scoped(c.own_fields, store_));
  json child = c.child_fields(cashier_);
  child[c.child_column] = ours;
  const std::string named = add(c.child_table, child);

  if (side == Side::kPull) {
    pull();
    EXPECT_EQ(local_rows(c.table, ours), 0) << "our own record gives way when the store's arrives";
    EXPECT_EQ(local_text(c.child_table, named, c.child_column), theirs);
    EXPECT_EQ(count("SELECT COUNT(*) FROM operation_log WHERE record_uuid = :u", {{"u", ours}}), 0);
  }
  drain();

  // This till: the store's record alone, what named ours names it, nothing of ours left, nothing queued.
  EXPECT_EQ(local_rows(c.table, ours), 0);
  EXPECT_EQ(local_rows(c.table, theirs), 1);
  EXPECT_EQ(local_text(c.child_table, named, c.child_column), theirs);
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(notes(c.table, theirs, models::conflicts::kMerged), 1) << "the merge is shown on the sync page";
  // The merge is told to the cloud, once, for the till whose record was kept.
  cloud::Reply merges = cloud::Caller::anon(store_).get("record_merge" + cloud::query({{"gave_way_uuid", "eq." + ours}}));
  ASSERT_EQ(merges.status, 200) << merges.body;
  ASSERT_EQ(merges.data().size(), 1u) << merges.body;
  EXPECT_EQ(merges.data()[0]["table_name"], c.table);
  EXPECT_EQ(merges.data()[0]["kept_uuid"], theirs);
  EXPECT_EQ(merges.data()[0]["kept_device_uuid"], kOtherDevice);
  EXPECT_EQ(merges.data()[0]["gave_way_device_uuid"], kov::testing::kDevice);
  EXPECT_EQ(merges.data()[0]["uuid"], models::conflicts::merge_uuid(store_, c.table, ours));
  if (std::string(c.table) == "user") {
    EXPECT_EQ(merges.data()[0]["gave_way_data"].get<std::string>().find("password_hash"), std::string::npos)
        << "no secret of an account travels in the record of its merge";
  }
  // The cloud: the record that named ours is there, under the store's record; ours never arrived.
  EXPECT_TRUE(cloud_row(c.table, ours).is_null());
  const json cloud_child = cloud_row(c.child_table, named);
  ASSERT_TRUE(cloud_child.is_object()) << c.child_table << " never reached the cloud";
  EXPECT_EQ(cloud_child[c.child_column], theirs);
  if (c.kept) {
    EXPECT_EQ(cloud_row(c.table, theirs)[c.kept], scoped(c.own_fields, store_)[c.kept])
        << "what only this till knew of the record is kept as an edit of the store's";
  }
  if (std::string(c.table) == "user") {
    // One account: the store's password and role hold, so every till signs the person in alike.
    EXPECT_EQ(local_text("user", theirs, "password_hash"), "store-hash");
    EXPECT_EQ(local_text("user", theirs, "role"), "manager");
  }
}

INSTANTIATE_TEST_SUITE_P(EveryKey, NaturalKeyClash,
                         ::testing::Combine(::testing::ValuesIn(key_cases()),
                                            ::testing::Values(Side::kPush, Side::kPull)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Side::kPush ? "InThePush" : "InThePull");
                         });

// A record charged earlier for the parent that this till later adopts is not left waiting out its
// back-off or given up: it goes in the next round with the store's key.
TEST_F(Merge, ARecordGivenUpForItsParentGoesAgainOnceThatParentIsTheStores) {
  const std::string theirs = seed("category", {{"name", "Rice"}})["uuid"];
  const std::string ours = add("category", {{"name", "Rice"}});
  json product = product_fields("RICE-1");
  product["category_uuid"] = ours;
  const std::string named = add("product", product);
  session().execute(
      "UPDATE operation_log SET status = 'DEAD_LETTER', retry_count = 10, error_kind = 'foreign_key' "
      "WHERE record_uuid = :u",
      {{"u", named}});
  session().commit();
  drain();
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(cloud_row("product", named)["category_uuid"], theirs);
}

// ---- A merge another till made into this till's record ----------------------------------------

// Another till's record gave way to one this till made, and that till pushed the record of the merge:
// this till notes it after its pull, once however often it pulls, and only a merge into a record of
// its own, in its own store.
TEST_F(Merge, AMergeIntoThisTillsRecordIsNotedOnceAfterThePull) {
  const std::string other_store = cloud::new_store();
  struct Case {
    const char* name;
    std::string store;
    std::string kept_device;
    bool noted;
  };
  const std::vector<Case> cases = {
      {"into this till's record", store_, kov::testing::kDevice, true},
      {"into another till's record", store_, "0e0e0e0e-0000-4000-8000-00000000000e", false},
      {"of another store", other_store, kov::testing::kDevice, false},
  };
  std::vector<std::string> merges;
  for (const Case& c : cases) {
    const std::string ours = models::new_uuid(), theirs = models::new_uuid();
    const json kept = {{"uuid", ours}, {"name", std::string("Tea ") + c.name}, {"device_uuid", c.kept_device}};
    const json gave_way = {{"uuid", theirs}, {"name", "Tea"}, {"device_uuid", kOtherDevice}};
    merges.push_back(seed("record_merge",
                          {{"uuid", models::conflicts::merge_uuid(c.store, "category", theirs)},
                           {"table_name", "category"}, {"kept_uuid", ours}, {"gave_way_uuid", theirs},
                           {"kept_device_uuid", c.kept_device}, {"gave_way_device_uuid", kOtherDevice},
                           {"kept_data", kept.dump()}, {"gave_way_data", gave_way.dump()}},
                          c.store)["uuid"]);
  }
  for (int round = 0; round < 2; ++round) {
    pull();
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(count("SELECT COUNT(*) FROM conflict_log WHERE uuid = :u AND resolution = :k AND store_uuid = :s",
                      {{"u", merges[i]}, {"k", models::conflicts::kKept}, {"s", store_}}),
                cases[i].noted ? 1 : 0);
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM conflict_log"), 1);
}

// ---- A user name held by another store ---------------------------------------------------------

TEST_F(Merge, AUserNameAnotherStoreHoldsWaitsForARenameThenReachesTheCloud) {
  const std::string other_store = cloud::new_store();
  const std::string name = store_.substr(0, 8) + "-kim";
  seed("user", {{"username", name}, {"password_hash", kHash}, {"active", true}}, other_store);
  const std::string kim = add("user", {{"username", name}, {"password_hash", kHash}, {"active", true}});
  const std::string sale = add("sale", {{"user_uuid", kim}, {"total", 40.0}});

  // However long it waits, the account and its sale are held, never given up.
  for (int hour = 0; hour < 12; ++hour) {
    drain();
    clock.advance(std::chrono::hours(1));
  }
  for (const std::string& uuid : {kim, sale}) {
    auto row = outbox_row(uuid);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->status, "PENDING");
    EXPECT_EQ(row->error_kind, models::text_of(models::OutboxErrorKind::name_taken));
    EXPECT_EQ(row->retry_count, 0);
  }
  EXPECT_EQ(notes("user", kim, models::conflicts::kRenameAsked), 1) << "the owner is asked once";
  EXPECT_TRUE(cloud_row("user", kim).is_null());

  // The owner renames the account on this till: it and its sale reach the cloud in the next sync.
  auto user = session().get<models::User>(kim);
  user->username = name + "-2";
  session().commit();
  drain();
  EXPECT_EQ(outbox_count(), 0);
  EXPECT_EQ(cloud_row("user", kim)["username"], name + "-2");
  EXPECT_EQ(cloud_row("sale", sale)["user_uuid"], kim);
}

// An account held for a value another account holds takes what waits with it (its sale, the sale's
// line, a movement it made) to the cloud in the sync that follows its release, not at their recheck.
TEST_F(Merge, WhatWaitsWithAHeldAccountGoesInTheSyncAfterItsRelease) {
  const std::string product = add("product", product_fields("REL-" + store_.substr(0, 8)));
  drain();
  struct Case {
    const char* name;
    bool email;  // the account's e-mail is taken (by another account of the store), else its user name
  };
  for (const Case& c : {Case{"a user name another store holds, renamed", false},
                        Case{"an e-mail another account holds, changed", true}}) {
    SCOPED_TRACE(c.name);
    const std::string tag = models::new_uuid().substr(0, 8);
    const std::string name = tag + "-kim", email = tag + "@shop.test";
    if (c.email)
      seed("user", {{"username", tag + "-lee"}, {"email", email}, {"password_hash", kHash}, {"active", true}});
    else
      seed("user", {{"username", name}, {"password_hash", kHash}, {"active", true}}, cloud::new_store());
    const std::string kim = add("user", {{"username", name}, {"email", c.email ? json(email) : json(nullptr)},
                                         {"password_hash", kHash}, {"active", true}});
    const std::string sale = add("sale", {{"user_uuid", kim}, {"total", 2.0}});
    const std::string line = add("sale_item", {{"sale_uuid", sale}, {"product_uuid", product}, {"quantity", 1.0},
                                               {"unit_price", 2.0}, {"line_total", 2.0}});
    json made = movement();
    made["product_uuid"] = product;
    made["created_by"] = kim;
    const std::string moved = add("stock_movement", made);
    drain();
    for (const std::string& uuid : {kim, sale, line, moved}) {
      auto row = outbox_row(uuid);
      ASSERT_NE(row, nullptr) << uuid;
      EXPECT_EQ(row->error_kind, models::text_of(models::OutboxErrorKind::name_taken)) << uuid;
      EXPECT_TRUE(row->next_retry_at.has_value()) << uuid << " waits for its recheck";
    }

    auto user = session().get<models::User>(kim);
    if (c.email)
      user->email = "other-" + email;
    else
      user->username = name + "-2";
    session().commit();
    drain();  // no clock moves: "Sync now" right after the change
    EXPECT_EQ(outbox_count(), 0);
    EXPECT_EQ(cloud_row("user", kim)["username"], c.email ? name : name + "-2");
    EXPECT_EQ(cloud_row("sale", sale)["user_uuid"], kim);
    EXPECT_EQ(cloud_row("sale_item", line)["sale_uuid"], sale);
    EXPECT_EQ(cloud_row("stock_movement", moved)["created_by"], kim);
  }
}

// ---- A name the cloud holds twice --------------------------------------------------------------

// A supplier's name, and a bulk unit's name within its product, have no unique key in the cloud: two
// tills that each add one both reach it. The one the cloud received first stays on every till; the
// other is soft-deleted, here and in the cloud, once what named it names the first.
struct UnkeyedCase {
  const char* name;
  const char* table;
  std::function<json(const std::string& product)> fields;
  bool ours_first;
};

class NameHeldTwice : public Merge, public ::testing::WithParamInterface<UnkeyedCase> {};

TEST_P(NameHeldTwice, TheFirstTheCloudReceivedStaysEverywhere) {
  const UnkeyedCase& c = GetParam();
  const std::string product = add("product", product_fields("BOX-1"));
  drain();
  std::string ours, theirs, named;
  auto add_ours = [&] {
    ours = add(c.table, c.fields(product));
    if (std::string(c.table) == "supplier") {
      json p = product_fields("BOX-2");
      p["supplier_uuid"] = ours;
      named = add("product", p);
    }
    drain();
    ASSERT_EQ(outbox_count(), 0) << "both reach the cloud";
  };
  if (c.ours_first) add_ours();
  theirs = seed(c.table, c.fields(product))["uuid"];
  if (!c.ours_first) add_ours();

  pull();
  drain();
  const std::string first = c.ours_first ? ours : theirs, second = c.ours_first ? theirs : ours;
  EXPECT_EQ(local_text(c.table, first, "deleted"), "0");
  EXPECT_EQ(local_text(c.table, second, "deleted"), "1");
  if (!named.empty()) {
    EXPECT_EQ(local_text("product", named, "supplier_uuid"), first);
    EXPECT_EQ(cloud_row("product", named)["supplier_uuid"], first);
  }
  EXPECT_EQ(cloud_row(c.table, second)["deleted"], true);
  EXPECT_EQ(cloud_row(c.table, first)["deleted"], false);
  EXPECT_EQ(outbox_count(), 0);
  // Noted once, as this till's record giving way or as the other's giving way to it; only the till
  // whose record gave way tells the cloud.
  EXPECT_EQ(notes(c.table, first, c.ours_first ? models::conflicts::kKept : models::conflicts::kMerged), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM conflict_log"), 1);
  const cloud::Reply merges =
      cloud::Caller::anon(store_).get("record_merge" + cloud::query({{"gave_way_uuid", "eq." + second}}));
  ASSERT_EQ(merges.status, 200) << merges.body;
  EXPECT_EQ(merges.data().size(), c.ours_first ? 0u : 1u) << merges.body;
  if (std::string(c.table) == "supplier") {
    // The supplier that stays may be edited under its own name again.
    services::catalogue::SupplierForm form;
    form.supplier_uuid = first;
    form.name = "Acme";
    form.phone = "0700999000";
    EXPECT_TRUE(services::catalogue::save_supplier(session(), store_, form).ok());
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothOrders, NameHeldTwice,
    ::testing::Values(
        UnkeyedCase{"SupplierOursFirst", "supplier", [](const std::string&) { return json{{"name", "Acme"}}; }, true},
        UnkeyedCase{"SupplierTheirsFirst", "supplier", [](const std::string&) { return json{{"name", "Acme"}}; },
                    false},
        UnkeyedCase{"BulkUnitOursFirst", "bulk_price",
                    [](const std::string& product) {
                      return json{{"product_uuid", product}, {"unit_name", "Crate"}, {"quantity_per_unit", 12.0},
                                  {"selling_price", 20.0}, {"cost_price", 10.0}};
                    },
                    true},
        UnkeyedCase{"BulkUnitTheirsFirst", "bulk_price",
                    [](const std::string& product) {
                      return json{{"product_uuid", product}, {"unit_name", "Crate"}, {"quantity_per_unit", 12.0},
                                  {"selling_price", 20.0}, {"cost_price", 10.0}};
                    },
                    false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kov::sync::testing
