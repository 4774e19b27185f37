// The synchronisation functions over real HTTP: sync_bulk_upsert's answer per record (accepted, stale,
// clock_skew), its table-level errors for missing parents, and the server clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "cloud/support.h"
#include "gateway/pg.h"

namespace kov::cloud::testing {
namespace {

json batch_of(const json& answer, const std::string& table) {
  for (const auto& b : answer.at("batches"))
    if (b.at("table") == table) return b;
  return nullptr;
}

std::vector<std::string> list(const json& answer, const std::string& table, const std::string& key) {
  json b = batch_of(answer, table);
  std::vector<std::string> out;
  if (b.is_null()) return out;
  for (const auto& u : b.at(key)) out.push_back(u.get<std::string>());
  std::sort(out.begin(), out.end());
  return out;
}

json stored(const std::string& store, const std::string& table, const std::string& uuid) {
  Reply r = Caller::anon(store).get(table + query({{"uuid", "eq." + uuid}}));
  return r.data().empty() ? json() : r.data()[0];
}

TEST(BulkUpsert, AnswersEveryBatchInItsForm) {
  std::string store = new_store();
  Caller till = Caller::anon(store);
  json product = tenant_row(store, {{"name", "p"}, {"device_uuid", "d1"}});
  json answer =
      bulk_upsert(till, {{"store", json::array({store_row(store)})}, {"product", json::array({product})}});
  ASSERT_TRUE(answer.contains("batches"));
  ASSERT_EQ(answer["errors"], json::array());
  ASSERT_EQ(answer["batches"].size(), 2u);
  EXPECT_EQ(answer["batches"][0]["table"], "store");
  EXPECT_EQ(answer["batches"][1]["table"], "product");
  for (const auto& b : answer["batches"])
    for (const char* key : {"accepted", "stale", "clock_skew"}) EXPECT_TRUE(b.at(key).is_array()) << key;
  // store rows carry a device_uuid the store table lacks: identity fields are ignored, not refused
  EXPECT_EQ(list(answer, "store", "accepted"), std::vector<std::string>{store});
  EXPECT_EQ(list(answer, "product", "accepted"), std::vector<std::string>{product["uuid"]});
  EXPECT_EQ(stored(store, "product", product["uuid"])["name"], "p");

  // the probe form, and nothing at all
  EXPECT_EQ(bulk_upsert(till, {}), json::parse(R"({"batches":[],"errors":[]})"));
  EXPECT_EQ(till.rpc("sync_bulk_upsert", json::object()).data(),
            json::parse(R"({"batches":[],"errors":[]})"));
}

// Edits merge field by field: a change marked with its fields (changed_fields, changed_from) is
// applied to those fields only, each when newer than the change the cloud holds; a row of a till of
// the earlier wire form (no marks) counts as a change of every field it carries, at its last_updated.
TEST(BulkUpsert, MergesMarkedFieldsAndCountsUnmarkedRowsAsEveryFieldChanged) {
  std::string store = new_store();
  Caller old_till = Caller::anon(store);
  std::string new_device;
  Caller new_till = Caller::with_key(cloud_env().anon_key, store);
  new_till.header("x-device-key", seed_device(store, "active", true, false, &new_device));
  const json made = tenant_row(store, {{"name", "p"}, {"sku", new_uuid()}, {"price", 1}, {"quantity", 5}},
                               "2024-05-01T10:00:00+00:00");
  const std::string uuid = made["uuid"];
  ASSERT_TRUE(bulk_upsert(old_till, {{"product", json::array({made})}})["errors"].empty());

  // The new till raises the price at 12:00; its row carries the quantity it shows, unmarked.
  json priced = made;
  priced["price"] = 2;
  priced["quantity"] = 4;
  priced["last_updated"] = "2024-05-01T12:00:00+00:00";
  priced["changed_fields"] = {{"price", "2024-05-01T12:00:00+00:00"}};
  priced["changed_from"] = {{"price", 1}};
  json answer = bulk_upsert(new_till, {{"product", json::array({priced})}});
  EXPECT_EQ(list(answer, "product", "accepted"), std::vector<std::string>{uuid});
  EXPECT_EQ(stored(store, "product", uuid)["price"], 2);
  EXPECT_EQ(stored(store, "product", uuid)["quantity"], 5) << "an unmarked field is not taken";

  // A till of the earlier wire form changed the quantity at 11:00 and sends its whole row (its old
  // price with it): every field counts as changed at 11:00, so its quantity is taken, and its price,
  // older than the one held, gives way and is noted for it.
  json whole = made;
  whole["quantity"] = 7;
  whole["last_updated"] = "2024-05-01T11:00:00+00:00";
  answer = bulk_upsert(old_till, {{"product", json::array({whole})}});
  EXPECT_EQ(list(answer, "product", "accepted"), std::vector<std::string>{uuid});
  json held = stored(store, "product", uuid);
  EXPECT_EQ(held["price"], 2);
  EXPECT_EQ(held["quantity"], 7);
  EXPECT_EQ(held["last_updated"], "2024-05-01T12:00:00+00:00");
  ASSERT_TRUE(held["field_stamps"].is_object()) << held.dump();
  EXPECT_EQ(held["field_stamps"]["price"]["by"], new_device);
  EXPECT_EQ(held["field_stamps"]["price"]["lost"].size(), 1u) << "the earlier till's price gave way";

  // The same field changed later by the new till, having seen nothing of the other: taken; changed
  // earlier than the held one: nothing is taken (stale), and the change is noted as one that gave way.
  json later = held;
  later.erase("field_stamps");
  later.erase("arrived_at");
  later["quantity"] = 9;
  later["last_updated"] = "2024-05-01T13:00:00+00:00";
  later["changed_fields"] = {{"quantity", "2024-05-01T13:00:00+00:00"}};
  later["changed_from"] = {{"quantity", 5}};
  EXPECT_EQ(list(bulk_upsert(new_till, {{"product", json::array({later})}}), "product", "accepted"),
            std::vector<std::string>{uuid});
  held = stored(store, "product", uuid);
  EXPECT_EQ(held["quantity"], 9);
  EXPECT_EQ(held["field_stamps"]["quantity"]["lost"].size(), 1u)
      << "the 11:00 quantity was replaced by a change that never saw it";
  json earlier = later;
  earlier["price"] = 8;
  earlier["last_updated"] = "2024-05-01T11:30:00+00:00";
  earlier["changed_fields"] = {{"price", "2024-05-01T11:30:00+00:00"}};
  earlier["changed_from"] = {{"price", 1}};
  answer = bulk_upsert(new_till, {{"product", json::array({earlier})}});
  EXPECT_EQ(list(answer, "product", "stale"), std::vector<std::string>{uuid});
  held = stored(store, "product", uuid);
  EXPECT_EQ(held["price"], 2);
  EXPECT_EQ(held["field_stamps"]["price"]["lost"].size(), 2u);

  // A whole row later than every field: every field it carries is taken.
  json newest = made;
  newest["price"] = 3;
  newest["last_updated"] = "2024-05-01T14:00:00+00:00";
  ASSERT_EQ(list(bulk_upsert(old_till, {{"product", json::array({newest})}}), "product", "accepted"),
            std::vector<std::string>{uuid});
  held = stored(store, "product", uuid);
  EXPECT_EQ(held["price"], 3);
  EXPECT_EQ(held["quantity"], 5);

  // A write from outside the upsert (the owner portal's, through the service role) stamps the fields
  // it changes by the cloud's clock: an older till change of that field then gives way.
  ASSERT_EQ(Caller::service().patch("product" + query({{"uuid", "eq." + uuid}}), {{"name", "portal"}}).status, 204);
  held = stored(store, "product", uuid);
  EXPECT_EQ(held["field_stamps"]["name"]["by"], "portal");
  json renamed = made;
  renamed["name"] = "till";
  renamed["last_updated"] = "2024-05-01T15:00:00+00:00";
  renamed["changed_fields"] = {{"name", "2024-05-01T15:00:00+00:00"}};
  renamed["changed_from"] = {{"name", "p"}};
  EXPECT_EQ(list(bulk_upsert(new_till, {{"product", json::array({renamed})}}), "product", "stale"),
            std::vector<std::string>{uuid});
  EXPECT_EQ(stored(store, "product", uuid)["name"], "portal");
}

// Three tills change three fields of one row apart: whatever the order in which they come back, the
// row ends with all three changes, and nothing is noted as given way.
TEST(BulkUpsert, ThreeTillsChangingThreeFieldsEndAlikeInEveryOrder) {
  std::string store = new_store();
  std::vector<Caller> tills;
  for (int i = 0; i < 3; ++i) {
    tills.push_back(Caller::with_key(cloud_env().anon_key, store));
    tills.back().header("x-device-key", seed_device(store));
  }
  std::vector<int> order = {0, 1, 2};
  do {
    SCOPED_TRACE(std::to_string(order[0]) + std::to_string(order[1]) + std::to_string(order[2]));
    const json made = tenant_row(store, {{"name", "p"}, {"sku", new_uuid()}, {"price", 1}, {"quantity", 5}},
                                 "2024-05-01T10:00:00+00:00");
    const std::string uuid = made["uuid"];
    ASSERT_TRUE(bulk_upsert(tills[0], {{"product", json::array({made})}})["errors"].empty());
    // Each till's whole row as it holds it, with its own field changed and marked.
    const std::vector<std::tuple<std::string, json, std::string>> changes = {
        {"name", "q", "2024-05-01T11:00:00+00:00"},
        {"price", 2, "2024-05-01T12:00:00+00:00"},
        {"quantity", 9, "2024-05-01T13:00:00+00:00"}};
    for (int till : order) {
      const auto& [column, value, at] = changes[static_cast<std::size_t>(till)];
      json row = made;
      row[column] = value;
      row["last_updated"] = at;
      row["changed_fields"] = {{column, at}};
      row["changed_from"] = {{column, made[column]}};
      EXPECT_EQ(list(bulk_upsert(tills[static_cast<std::size_t>(till)], {{"product", json::array({row})}}),
                     "product", "accepted"),
                std::vector<std::string>{uuid});
    }
    const json held = stored(store, "product", uuid);
    EXPECT_EQ(held["name"], "q");
    EXPECT_EQ(held["price"], 2);
    EXPECT_EQ(held["quantity"], 9);
    EXPECT_EQ(held["last_updated"], "2024-05-01T13:00:00+00:00");
    for (const char* column : {"name", "price", "quantity"})
      EXPECT_FALSE(held["field_stamps"][column].contains("lost")) << column;
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(BulkUpsert, NewerStoredCopiesMakeWritesStale) {
  std::string store = new_store();
  Caller till = Caller::anon(store);
  json a = tenant_row(store, {{"name", "a v2"}}, "2024-05-02T10:00:00+00:00");
  json b = tenant_row(store, {{"name", "b v1"}}, "2024-05-01T10:00:00+00:00");
  ASSERT_TRUE(bulk_upsert(till, {{"product", json::array({a, b})}})["errors"].empty());

  json older_a = a, newer_b = b, same_a = a;
  older_a["name"] = "a v1";
  older_a["last_updated"] = "2024-05-01T10:00:00+00:00";
  newer_b["name"] = "b v2";
  newer_b["last_updated"] = "2024-05-01T10:00:00.000001+00:00";
  json answer = bulk_upsert(till, {{"product", json::array({older_a, newer_b})}});
  EXPECT_EQ(list(answer, "product", "stale"), std::vector<std::string>{a["uuid"]});
  EXPECT_EQ(list(answer, "product", "accepted"), std::vector<std::string>{b["uuid"]});
  EXPECT_EQ(stored(store, "product", a["uuid"])["name"], "a v2");
  EXPECT_EQ(stored(store, "product", b["uuid"])["name"], "b v2");

  // the same version again (a retried push) is accepted
  same_a["name"] = "a v2 again";
  EXPECT_EQ(list(bulk_upsert(till, {{"product", json::array({same_a})}}), "product", "accepted"),
            std::vector<std::string>{a["uuid"]});

  // one uuid twice in a batch: written once, the newer copy wins
  json first = tenant_row(store, {{"name", "first"}}, "2024-06-01T10:00:00+00:00");
  json second = first;
  second["name"] = "second";
  second["last_updated"] = "2024-06-02T10:00:00+00:00";
  json twice = bulk_upsert(till, {{"product", json::array({second, first})}});
  EXPECT_EQ(list(twice, "product", "accepted"), std::vector<std::string>{first["uuid"]});
  EXPECT_EQ(stored(store, "product", first["uuid"])["name"], "second");
}

TEST(BulkUpsert, RecordsAheadOfTheServerClockAreRefused) {
  std::string store = new_store();
  Caller till = Caller::anon(store);
  json ahead = tenant_row(store, {{"name", "ahead"}}, iso_from_now(std::chrono::hours(1)));
  json within = tenant_row(store, {{"name", "within"}}, iso_from_now(std::chrono::seconds(120)));
  json answer = bulk_upsert(till, {{"product", json::array({ahead, within})}});
  EXPECT_EQ(list(answer, "product", "clock_skew"), std::vector<std::string>{ahead["uuid"]});
  EXPECT_EQ(list(answer, "product", "accepted"), std::vector<std::string>{within["uuid"]});
  EXPECT_TRUE(stored(store, "product", ahead["uuid"]).is_null());

  // the allowance is a setting; the same record passes once the server clock has caught up
  {
    ClockOffset later(2 * 3600);
    json again = bulk_upsert(till, {{"product", json::array({ahead})}});
    EXPECT_EQ(list(again, "product", "accepted"), std::vector<std::string>{ahead["uuid"]});
  }
  ASSERT_EQ(control_post("/clock", {{"skew_allowance_seconds", 10}}).status, 200);
  json soon = tenant_row(store, {{"name", "x"}}, iso_from_now(std::chrono::seconds(120)));
  json strict = bulk_upsert(till, {{"product", json::array({soon})}});
  control_post("/clock", {{"skew_allowance_seconds", 300}});
  EXPECT_EQ(list(strict, "product", "clock_skew").size(), 1u);
}

TEST(BulkUpsert, ChildBeforeParentFailsWithTheForeignKeyError) {
  std::string store = new_store();
  Caller till = Caller::anon(store);
  json product = tenant_row(store, {{"name", "p"}});
  ASSERT_TRUE(bulk_upsert(till, {{"product", json::array({product})}})["errors"].empty());

  json sale = tenant_row(store, {{"total", 10}});
  json item = tenant_row(
      store, {{"sale_uuid", sale["uuid"]}, {"product_uuid", product["uuid"]}, {"quantity", "1.000"}});
  json wrong_order = bulk_upsert(till, {{"sale_item", json::array({item})}, {"sale", json::array({sale})}});
  ASSERT_EQ(wrong_order["errors"].size(), 1u);
  const json& error = wrong_order["errors"][0];
  EXPECT_EQ(error["table"], "sale_item");
  std::string text = error["error"];
  EXPECT_NE(text.find("23503"), std::string::npos) << text;
  EXPECT_NE(text.find("violates foreign key constraint"), std::string::npos) << text;
  EXPECT_TRUE(list(wrong_order, "sale_item", "accepted").empty());
  EXPECT_EQ(list(wrong_order, "sale", "accepted"), std::vector<std::string>{sale["uuid"]});
  EXPECT_TRUE(stored(store, "sale_item", item["uuid"]).is_null());

  json sale2 = tenant_row(store, {{"total", 20}});
  json item2 = tenant_row(store, {{"sale_uuid", sale2["uuid"]}, {"product_uuid", product["uuid"]}});
  json right_order = bulk_upsert(till, {{"sale", json::array({sale2})}, {"sale_item", json::array({item2})}});
  EXPECT_EQ(right_order["errors"], json::array());
  EXPECT_EQ(list(right_order, "sale", "accepted"), std::vector<std::string>{sale2["uuid"]});
  EXPECT_EQ(list(right_order, "sale_item", "accepted"), std::vector<std::string>{item2["uuid"]});
}

TEST(BulkUpsert, AFailingBatchWritesNothingAndTheOthersGoOn) {
  std::string store = new_store();
  Caller till = Caller::anon(store);
  json product = tenant_row(store, {{"name", "p"}});
  ASSERT_TRUE(bulk_upsert(till, {{"product", json::array({product})}})["errors"].empty());
  json sale = tenant_row(store, {{"total", 1}});
  json good = tenant_row(store, {{"sale_uuid", sale["uuid"]}, {"product_uuid", product["uuid"]}});
  json orphan = tenant_row(store, {{"sale_uuid", new_uuid()}, {"product_uuid", product["uuid"]}});
  json other = tenant_row(store, {{"name", "other"}});
  json answer = bulk_upsert(till, {{"sale", json::array({sale})},
                                   {"sale_item", json::array({good, orphan})},
                                   {"product", json::array({other})}});
  ASSERT_EQ(answer["errors"].size(), 1u);
  EXPECT_TRUE(list(answer, "sale_item", "accepted").empty());
  EXPECT_TRUE(stored(store, "sale_item", good["uuid"]).is_null());
  EXPECT_EQ(list(answer, "product", "accepted"), std::vector<std::string>{other["uuid"]});
}

TEST(BulkUpsert, MalformedBatchesGetTableErrors) {
  std::string store = new_store();
  Caller till = Caller::anon(store);
  json no_time = tenant_row(store, {{"name", "x"}});
  no_time.erase("last_updated");
  json bad_time = tenant_row(store, {{"name", "x"}}, "yesterday-ish");
  struct Case {
    const char* name;
    json batch;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"unknown table", {{"table", "no_such_table"}, {"records", json::array()}}, "unknown table"},
      {"internal table", {{"table", "kov_cloud.config"}, {"records", json::array()}}, "unknown table"},
      {"no table", {{"records", json::array()}}, "unknown table"},
      {"records not a list", {{"table", "product"}, {"records", {{"uuid", "x"}}}}, "records must be a list"},
      {"record without last_updated",
       {{"table", "product"}, {"records", json::array({no_time})}},
       "needs a uuid and a last_updated"},
      {"unreadable time", {{"table", "product"}, {"records", json::array({bad_time})}}, "22007"},
      {"missing required column",
       {{"table", "product"}, {"records", json::array({tenant_row(store, json::object())})}},
       "23502"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = till.rpc("sync_bulk_upsert", {{"payload", {{"batches", json::array({c.batch})}}}});
    ASSERT_EQ(r.status, 200) << r.body;
    json answer = r.data();
    ASSERT_EQ(answer["errors"].size(), 1u) << answer.dump();
    EXPECT_NE(answer["errors"][0]["error"].get<std::string>().find(c.text), std::string::npos)
        << answer.dump();
    EXPECT_EQ(answer["batches"][0]["accepted"], json::array());
  }
}

// The gateway, the policies and sync_bulk_upsert name no table: one registered later is served and
// synchronised at once, as the generated schema's tables will be.
TEST(Pluggable, ATableRegisteredLaterIsServedAndSynchronised) {
  PgConnection admin(cloud_env().pg_dsn);
  admin.exec(
      "CREATE TABLE IF NOT EXISTS plugged_in (uuid varchar(36) PRIMARY KEY, "
      "store_uuid varchar(36) REFERENCES store (uuid), note text, last_updated timestamptz)");
  admin.exec("SELECT kov_cloud.register_synced_table('plugged_in')");
  std::string store = new_store();
  json row = {{"uuid", new_uuid()},
              {"store_uuid", store},
              {"note", "n"},
              {"last_updated", "2024-05-01T10:00:00+00:00"}};
  json answer = bulk_upsert(Caller::anon(store), {{"plugged_in", json::array({row})}});
  EXPECT_EQ(list(answer, "plugged_in", "accepted"), std::vector<std::string>{row["uuid"]});
  Reply mine = Caller::anon(store).get("plugged_in?select=note");
  EXPECT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(mine.data(), json::parse(R"([{"note":"n"}])"));
  EXPECT_EQ(Caller::anon(new_uuid()).get("plugged_in").data(), json::array());
}

TEST(ServerTime, FollowsTheServerClockInUtc) {
  auto parse = [](const std::string& text) {
    std::tm tm{};
    EXPECT_NE(strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << text;
    return static_cast<long>(timegm(&tm));
  };
  Reply r = Caller::anon().rpc("sync_server_time");
  ASSERT_EQ(r.status, 200);
  std::string text = r.data().at("server_time");
  EXPECT_EQ(text.substr(text.size() - 6), "+00:00");
  long now = static_cast<long>(std::time(nullptr));
  EXPECT_LE(std::labs(parse(text) - now), 60);
  ClockOffset ahead(3600);
  std::string moved = Caller::anon().rpc("sync_server_time").data().at("server_time");
  EXPECT_LE(std::labs(parse(moved) - now - 3600), 60);
}

}  // namespace
}  // namespace kov::cloud::testing
