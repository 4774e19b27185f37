// One store never reads or writes another's rows: the tenant policies, driven by x-store-uuid, hold for
// reads, upserts, updates, the batched push and server functions; only the service key sees all.
#include <gtest/gtest.h>

#include "cloud/support.h"

namespace kov::cloud::testing {
namespace {

class Tenancy : public ::testing::Test {
 protected:
  void SetUp() override {
    a = new_store();
    b = new_store();
    product = tenant_row(a, {{"name", "a's product"}, {"price", 1}});
    ASSERT_TRUE(bulk_upsert(Caller::anon(a), {{"product", json::array({product})}})["errors"].empty());
    uuid = product["uuid"];
  }

  json as_seen_by(const Caller& caller, const std::string& table, const std::string& key = "uuid") {
    Reply r = caller.get(table + query({{key, "eq." + (table == "store" ? a : uuid)}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.data();
  }

  std::string a_name() { return as_seen_by(Caller::service(), "product").at(0).at("name"); }

  std::string a, b, uuid;
  json product;
};

TEST_F(Tenancy, RowsOfAnotherStoreAreInvisible) {
  EXPECT_EQ(as_seen_by(Caller::anon(a), "product").size(), 1u);
  EXPECT_EQ(as_seen_by(Caller::anon(a), "store").size(), 1u);
  struct Case {
    const char* name;
    Caller caller;
  };
  const std::vector<Case> blind = {{"another store", Caller::anon(b)},
                                   {"no store header", Caller::anon()},
                                   {"empty store header", Caller::anon().header("x-store-uuid", "")}};
  for (const auto& c : blind) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_seen_by(c.caller, "product"), json::array());
    EXPECT_EQ(as_seen_by(c.caller, "store"), json::array());
    EXPECT_EQ(as_seen_by(c.caller, "product", "store_uuid"), json::array());
    // a function running with the caller's rights sees what the caller sees
    EXPECT_EQ(c.caller.rpc("products_cheaper_than", {{"p_price", 100}}).data(), json::array());
  }
  // the owner header alone proves nothing
  EXPECT_EQ(as_seen_by(Caller::anon().header("x-owner-uuid", a), "product"), json::array());
  EXPECT_EQ(as_seen_by(Caller::service(), "product").size(), 1u);
}

TEST_F(Tenancy, WritesToAnotherStoreAreRefused) {
  Caller intruder = Caller::anon(b);
  Reply patched = intruder.patch("product" + query({{"uuid", "eq." + uuid}}), {{"name", "taken"}},
                                 "return=representation");
  EXPECT_EQ(patched.status, 200);
  EXPECT_EQ(patched.data(), json::array());

  Reply overwrite = intruder.post("product", json{{"uuid", uuid}, {"name", "taken"}, {"store_uuid", b}},
                                  "resolution=merge-duplicates,return=representation");
  EXPECT_EQ(overwrite.status, 403) << overwrite.body;
  EXPECT_NE(overwrite.body.find("row-level security"), std::string::npos);

  Reply planted = intruder.post("product", tenant_row(a, {{"name", "planted"}}), "return=representation");
  EXPECT_EQ(planted.status, 403) << planted.body;

  Reply moved = Caller::anon(a).patch("product" + query({{"uuid", "eq." + uuid}}), {{"store_uuid", b}});
  EXPECT_EQ(moved.status, 403) << moved.body;

  json pushed = product;
  pushed["store_uuid"] = b;
  pushed["name"] = "taken";
  pushed["last_updated"] = "2025-01-01T00:00:00+00:00";  // newer than a's copy, not ahead of the clock
  json answer = bulk_upsert(intruder, {{"product", json::array({pushed})}});
  ASSERT_EQ(answer["errors"].size(), 1u);
  EXPECT_EQ(answer["errors"][0]["code"], "42501");
  EXPECT_EQ(answer["batches"][0]["accepted"], json::array());

  json foreign = tenant_row(a, {{"name", "planted"}});
  EXPECT_EQ(bulk_upsert(intruder, {{"product", json::array({foreign})}})["errors"].size(), 1u);
  EXPECT_EQ(
      bulk_upsert(Caller::anon(), {{"product", json::array({tenant_row(b, {{"name", "x"}})})}})["errors"]
          .size(),
      1u);

  EXPECT_EQ(a_name(), "a's product");
  EXPECT_EQ(as_seen_by(Caller::service(), "product", "name").size(), 0u);
}

TEST_F(Tenancy, TheServiceKeyBypassesThePolicies) {
  Reply r = Caller::service().patch("product" + query({{"uuid", "eq." + uuid}}), {{"name", "by service"}},
                                    "return=representation");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data().size(), 1u);
  EXPECT_EQ(a_name(), "by service");
}

TEST_F(Tenancy, KeysAreRecordedByRoleNeverByValue) {
  ASSERT_FALSE(cloud_env().control_url.empty());
  Caller::anon(a).header("x-device-key", "dk-a").get("product?select=uuid");
  Reply r = control_get("/requests" + query({{"x-store-uuid", a}}));
  ASSERT_EQ(r.status, 200);
  json requests = r.data()["requests"];
  ASSERT_FALSE(requests.empty());
  const json& last = requests.back();
  EXPECT_EQ(last["path"], "/rest/v1/product");
  EXPECT_EQ(last["headers"]["apikey"], "anon");
  EXPECT_EQ(last["headers"]["authorization"], "Bearer anon");
  EXPECT_EQ(last["headers"]["x-device-key"], recorded_key("dk-a"));
  EXPECT_EQ(r.body.find(cloud_env().anon_key), std::string::npos);
  for (const auto& req : requests) EXPECT_EQ(req["headers"]["x-store-uuid"], a);

  Caller::anon(a).header("Authorization", "Bearer not-the-key").get("product?select=uuid");
  Caller::service().header("x-store-uuid", a).get("product?select=uuid");
  requests = control_get("/requests" + query({{"x-store-uuid", a}})).data()["requests"];
  ASSERT_GE(requests.size(), 2u);
  const json& mixed = requests[requests.size() - 2];
  EXPECT_EQ(mixed["headers"]["apikey"], "anon");
  EXPECT_EQ(mixed["headers"]["authorization"], "Bearer invalid");
  EXPECT_EQ(requests.back()["headers"]["apikey"], "service");
}

}  // namespace
}  // namespace kov::cloud::testing
