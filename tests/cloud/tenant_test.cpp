// One store never reads or writes another's rows: the tenant policies, driven by the store a request's
// device key proves, hold for reads, upserts, updates, deletes, the batched push and server functions;
// only the service key sees all. A key that proves nothing is refused; the test controls take the
// service key and show device keys only as digests.
#include <gtest/gtest.h>

#include <functional>

#include "cloud/support.h"

namespace kov::cloud::testing {
namespace {

// Each test starts with two new stores and one product row that belongs to a. Tests act as a, as b
// or as the service role and then compare what each sees, so a refusal can be checked against what
// is really stored.
class Tenancy : public ::testing::Test {
 protected:
  // The product goes in through a's own batched push, which must come back without errors. A fatal
  // failure here makes gtest skip the test body, so no test runs against a row that was not
  // stored.
  void SetUp() override {
    a = new_store();
    b = new_store();
    product = tenant_row(a, {{"name", "a's product"}, {"price", 1}});
    ASSERT_TRUE(bulk_upsert(Caller::anon(a), {{"product", json::array({product})}})["errors"].empty());
    uuid = product["uuid"];
  }

  // The value compared follows the table: a's uuid for store, the product's uuid otherwise. Status
  // 200 is expected for callers who may see nothing too, because a read policy filters rows out
  // and does not refuse the request.
  json as_seen_by(const Caller& caller, const std::string& table, const std::string& key = "uuid") {
    Reply r = caller.get(table + query({{key, "eq." + (table == "store" ? a : uuid)}}));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.data();
  }

  // Reading as the service role gives the stored name, not what a policy lets a tenant see. If the
  // row has disappeared, at(0) throws and the test fails instead of comparing nothing.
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
  // Three ways of not being a: another store with a valid key, no store at all, and a store header
  // that is present but empty. The empty header must not count as a match for some row.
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
  // The service role still finds the row, so the empty answers above come from the policies and
  // not from a product that is missing.
  EXPECT_EQ(as_seen_by(Caller::service(), "product").size(), 1u);
}

TEST_F(Tenancy, WritesToAnotherStoreAreRefused) {
  Caller intruder = Caller::anon(b);
  // The row is invisible to b, so the update matches no row. PostgREST reports that as 200 with an
  // empty array, which is why the body has to be checked as well as the status.
  Reply patched = intruder.patch("product" + query({{"uuid", "eq." + uuid}}), {{"name", "taken"}},
                                 "return=representation");
  EXPECT_EQ(patched.status, 200);
  EXPECT_EQ(patched.data(), json::array());

  // The row names b as its store, so its owner column is in order. The uuid is already a's,
  // though, so the merge would have to update a row b may not touch, and the whole statement fails
  // with 403.
  Reply overwrite = intruder.post("product", json{{"uuid", uuid}, {"name", "taken"}, {"store_uuid", b}},
                                  "resolution=merge-duplicates,return=representation");
  EXPECT_EQ(overwrite.status, 403) << overwrite.body;
  EXPECT_NE(overwrite.body.find("row-level security"), std::string::npos);

  // A plain insert under a fresh row, but naming a as its store: here the check on the new row's
  // store refuses it.
  Reply planted = intruder.post("product", tenant_row(a, {{"name", "planted"}}), "return=representation");
  EXPECT_EQ(planted.status, 403) << planted.body;

  // The caller may see and change this row, yet the row it would leave behind belongs to b. The
  // policy is checked against the new values too, so a store cannot give its rows away.
  Reply moved = Caller::anon(a).patch("product" + query({{"uuid", "eq." + uuid}}), {{"store_uuid", b}});
  EXPECT_EQ(moved.status, 403) << moved.body;

  // A copy of a's row with the same uuid but b's store, the batched counterpart of the overwrite
  // above. The later last_updated keeps the push from being passed over as older, so the policy
  // has to decide.
  json pushed = product;
  pushed["store_uuid"] = b;
  pushed["name"] = "taken";
  pushed["last_updated"] = "2025-01-01T00:00:00+00:00";  // newer than a's copy, not ahead of the clock
  json answer = bulk_upsert(intruder, {{"product", json::array({pushed})}});
  // The function reports a refusal inside its answer, so the errors list is what tells. ASSERT
  // stops the test before element 0 of an empty list is read; 42501 is PostgreSQL's state for
  // insufficient privilege.
  ASSERT_EQ(answer["errors"].size(), 1u);
  EXPECT_EQ(answer["errors"][0]["code"], "42501");
  EXPECT_EQ(answer["batches"][0]["accepted"], json::array());

  // Unlike the row pushed above, this one openly names a as its store. The next push comes from a
  // caller without a store, and both must end in exactly one error.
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
  // The service key sends no store, and the same kind of patch that changed nothing for b now
  // returns one changed row.
  Reply r = Caller::service().patch("product" + query({{"uuid", "eq." + uuid}}), {{"name", "by service"}},
                                    "return=representation");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.data().size(), 1u);
  EXPECT_EQ(a_name(), "by service");
}

TEST_F(Tenancy, KeysAreRecordedByRoleNeverByValue) {
  ASSERT_FALSE(cloud_env().control_url.empty());
  // The reply is ignored on purpose. The request only has to reach the cloud and be recorded, with
  // a device key whose text is known, so that its recorded form can be compared below.
  Caller::anon(a).header("x-device-key", "dk-a").get("product?select=uuid");
  Reply r = control_get("/requests" + query({{"x-store-uuid", a}}));
  ASSERT_EQ(r.status, 200);
  json requests = r.data()["requests"];
  ASSERT_FALSE(requests.empty());
  // This reference points into requests, which is assigned anew further down. It must not be used
  // after that assignment.
  const json& last = requests.back();
  EXPECT_EQ(last["path"], "/rest/v1/product");
  EXPECT_EQ(last["headers"]["apikey"], "anon");
  EXPECT_EQ(last["headers"]["authorization"], "Bearer anon");
  EXPECT_EQ(last["headers"]["x-device-key"], recorded_key("dk-a"));
  // The search runs over the raw body, so the key would be found under whatever member it turned
  // up in, not just under the two headers checked above.
  EXPECT_EQ(r.body.find(cloud_env().anon_key), std::string::npos);
  for (const auto& req : requests) EXPECT_EQ(req["headers"]["x-store-uuid"], a);

  // Two more requests for the same store: one whose apikey and bearer token disagree, then one
  // with the service key. Their order matters, because they are found below by counting from the
  // end of the list.
  Caller::anon(a).header("Authorization", "Bearer not-the-key").get("product?select=uuid");
  Caller::service().header("x-store-uuid", a).get("product?select=uuid");
  requests = control_get("/requests" + query({{"x-store-uuid", a}})).data()["requests"];
  // The size is unsigned, so size() - 2 on a shorter list would wrap round to a huge index; the
  // ASSERT rules that out.
  ASSERT_GE(requests.size(), 2u);
  const json& mixed = requests[requests.size() - 2];
  EXPECT_EQ(mixed["headers"]["apikey"], "anon");
  EXPECT_EQ(mixed["headers"]["authorization"], "Bearer invalid");
  EXPECT_EQ(requests.back()["headers"]["apikey"], "service");

  // Forgetting one store's requests leaves every other store's, as tests sharing the stand-in need.
  Caller::anon(b).get("product?select=uuid");
  // The request by b was sent just before, so there is something of another store's that the
  // deletion could wrongly take along.
  ASSERT_EQ(control_delete("/requests" + query({{"x-store-uuid", a}})).status, 204);
  EXPECT_TRUE(control_get("/requests" + query({{"x-store-uuid", a}})).data()["requests"].empty());
  EXPECT_FALSE(control_get("/requests" + query({{"x-store-uuid", b}})).data()["requests"].empty());
}

// The device key decides: a store's till key reaches that store alone, a key that proves nothing is
// refused, a revoked or suspended till reads its own registry row and nothing else.
class DeviceKeys : public ::testing::Test {
 protected:
  // Here b owns the rows, a product and a note, and a owns none. A test can therefore send a's key
  // at b's rows, and whatever a reads back beyond an empty list is a leak.
  void SetUp() override {
    a = new_store();
    b = new_store();
    b_product = tenant_row(b, {{"name", "b's product"}, {"price", 1}});
    ASSERT_TRUE(bulk_upsert(Caller::anon(b), {{"product", json::array({b_product})}})["errors"].empty());
    b_note = new_uuid();
    ASSERT_EQ(
        Caller::anon(b).post("note", {{"uuid", b_note}, {"store_uuid", b}, {"body", "b's note"}}).status,
        201);
  }

  // What the service role sees of b's rows after each attempt: nothing may have changed.
  void expect_b_untouched() {
    // The complete lists are compared, not just a count. A planted row, a deleted one and a
    // changed product name would each make the comparison fail.
    Reply p = Caller::service().get("product" + query({{"store_uuid", "eq." + b}, {"select", "uuid,name"}}));
    EXPECT_EQ(p.data(), json::array({{{"uuid", b_product["uuid"]}, {"name", "b's product"}}}));
    Reply n = Caller::service().get("note" + query({{"store_uuid", "eq." + b}, {"select", "uuid"}}));
    EXPECT_EQ(uuids_of(n.data()), std::vector<std::string>{b_note});
  }

  std::string a, b, b_note;
  json b_product;
};

TEST_F(DeviceKeys, AStoresKeyGetsNothingOfAnotherStore) {
  const std::string b_uuid = b_product["uuid"];
  json planted = tenant_row(b, {{"name", "planted"}});
  json taken = b_product;
  taken["name"] = "taken";
  taken["last_updated"] = "2025-01-01T00:00:00+00:00";
  // One row per way of reaching a table. Each request is sent twice with a's device key, once
  // claiming to be b and once as a itself, and the two expected statuses differ because the
  // refusals come from different places.
  struct Attempt {
    const char* name;
    std::function<Reply(const Caller&)> send;
    int as_b_status;  // a's key naming b as its store
    int as_a_status;  // a's key in a's own name, aiming at b's rows
    json as_a_body;   // null: not checked
  };
  // Reads, updates and deletes sent as a get 200 with nothing in it, since b's rows are filtered
  // out. Inserts and upserts get 403, since the new row fails the policy. With b's name on a's key
  // the table requests stop at 401.
  const std::vector<Attempt> attempts = {
      {"read",
       [&](const Caller& c) {
         return c.get("product" + query({{"uuid", "eq." + b_uuid}}));
       },
       401, 200, json::array()},
      {"read all",
       [&](const Caller& c) {
         return c.get("product" + query({{"store_uuid", "eq." + b}}));
       },
       401, 200, json::array()},
      {"insert", [&](const Caller& c) { return c.post("product", planted, "return=representation"); }, 401,
       403, nullptr},
      {"update",
       [&](const Caller& c) {
         return c.patch("product" + query({{"uuid", "eq." + b_uuid}}), {{"name", "taken"}},
                        "return=representation");
       },
       401, 200, json::array()},
      {"upsert",
       [&](const Caller& c) {
         return c.post("product", taken, "resolution=merge-duplicates,return=representation");
       },
       401, 403, nullptr},
      {"delete",
       [&](const Caller& c) {
         return c.del("note" + query({{"uuid", "eq." + b_note}}), "return=representation");
       },
       401, 200, json::array()},
      {"sync_bulk_upsert",
       [&](const Caller& c) {
         // This function answers 200 even when it accepts nothing, and puts the refusal in its
         // body. The status says little here, so the loop after the table reads the answer itself.
         return c.rpc(
             "sync_bulk_upsert",
             {{"payload", {{"batches", json::array({{{"table", "product"}, {"records", {taken}}}})}}}});
       },
       200, 200, nullptr},
  };
  Caller as_b = Caller::anon(a).header("x-store-uuid", b);  // a's key, b's store
  Caller as_a = Caller::anon(a);
  for (const auto& t : attempts) {
    SCOPED_TRACE(t.name);
    Reply r = t.send(as_b);
    EXPECT_EQ(r.status, t.as_b_status) << r.body;
    r = t.send(as_a);
    EXPECT_EQ(r.status, t.as_a_status) << r.body;
    if (!t.as_a_body.is_null()) {
      EXPECT_EQ(r.data(), t.as_a_body);
    }
    // Checked after each attempt rather than once at the end, so that the trace names the attempt
    // that changed something.
    expect_b_untouched();
  }
  // the batched push answers its refusal per batch: nothing of it was accepted
  for (const Caller& c : {as_b, as_a}) {
    json answer = bulk_upsert(c, {{"product", json::array({taken})}});
    EXPECT_EQ(answer["batches"][0]["accepted"], json::array());
    ASSERT_EQ(answer["errors"].size(), 1u);
    EXPECT_EQ(answer["errors"][0]["code"], "42501");
  }
}

TEST_F(DeviceKeys, KeysThatProveNothingAreRefused) {
  const std::string product = "product" + query({{"select", "uuid"}});
  struct KeyCase {
    const char* name;
    Caller caller;
    int status;
  };
  // A device key that does not fit its store ends in 401. No device key is a valid but empty
  // identity: reads give 200 without rows, and the insert below gives 403, not 401.
  const std::vector<KeyCase> cases = {
      {"a wrong key", Caller::anon(a).header("x-device-key", "dk-guessed"), 401},
      {"a key without its store", Caller::anon().header("x-device-key", device_key_of(a)), 401},
      {"the anon key alone", Caller::anon().header("x-store-uuid", a), 200},
      {"the anon key alone, no store", Caller::anon(), 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = c.caller.get(product);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.data(), json::array());  // no tenant row without a key
      EXPECT_EQ(c.caller.get("device_registry").data(), json::array());
    }
    EXPECT_EQ(c.caller.post("note", {{"uuid", new_uuid()}, {"store_uuid", a}, {"body", "x"}}).status,
              c.status == 200 ? 403 : 401);
  }
  EXPECT_EQ(Caller::anon(a).get(product).data().size(), 0u);  // a has no product; the key itself works
  EXPECT_EQ(Caller::anon(a).get("device_registry").data().size(), 1u);
}

TEST_F(DeviceKeys, ARevokedOrSuspendedTillReadsItsOwnDeviceRowOnly) {
  struct Standing {
    const char* name;
    std::string status;
    bool is_active;
    bool revoked;
  };
  // The combinations keep the three markers apart. The third row is marked active in both other
  // columns and still revoked, so the revocation has to win by itself.
  const std::vector<Standing> standings = {{"revoked", "revoked", false, true},
                                           {"suspended", "active", false, false},
                                           {"revoked but still marked active", "active", true, true},
                                           {"pending", "pending", false, false}};
  for (const auto& s : standings) {
    SCOPED_TRACE(s.name);
    std::string device;
    // The new device's uuid comes back through the last argument. The key then replaces the one
    // that Caller::anon(a) sends.
    std::string key = seed_device(a, s.status, s.is_active, s.revoked, &device);
    Caller till = Caller::anon(a).header("x-device-key", key);
    // No filter is sent. The store has its first device as well, and earlier rounds add theirs, so
    // getting exactly this device back shows that the policy narrows the read to the key's own
    // row.
    Reply own = till.get("device_registry" + query({{"select", "uuid,activation_status"}}));
    EXPECT_EQ(own.status, 200) << own.body;
    EXPECT_EQ(uuids_of(own.data()), std::vector<std::string>{device});
    EXPECT_EQ(till.get("store").data(), json::array());
    EXPECT_EQ(till.get("note").data(), json::array());
    // The key is recognised, so the refusal is 403 from the policy and not the 401 of an unknown
    // key.
    Reply write = till.post("note", {{"uuid", new_uuid()}, {"store_uuid", a}, {"body", "x"}});
    EXPECT_EQ(write.status, 403) << write.body;
    Reply reactivate = till.patch("device_registry" + query({{"uuid", "eq." + device}}),
                                  {{"is_active", true}}, "return=representation");
    EXPECT_EQ(reactivate.data(), json::array());  // read, never write
  }
}

TEST_F(DeviceKeys, AnOwnersPortalKeySpeaksForItsStore) {
  const std::string owner = new_uuid();
  const std::string key = issue_portal_key(owner, b);
  // A portal key is bound to both its owner and its store. The two requests after the first good
  // read change one of them at a time, and each change alone is enough for a 401.
  Caller portal = Caller::anon(b).header("x-device-key", key).header("x-owner-uuid", owner);
  EXPECT_EQ(uuids_of(portal.get("product").data()), std::vector<std::string>{b_product["uuid"]});
  EXPECT_EQ(portal.header("x-owner-uuid", new_uuid()).get("product").status, 401);
  EXPECT_EQ(Caller::anon(a).header("x-device-key", key).header("x-owner-uuid", owner).get("product").status,
            401);
  // With the anon key alone the issuing function itself is refused, so a caller cannot make a
  // portal key for a store of its choosing.
  EXPECT_EQ(Caller::anon().rpc("issue_portal_key", {{"p_owner_uuid", owner}, {"p_store_uuid", a}}).status,
            403);
}

TEST_F(DeviceKeys, TheControlsTakeTheServiceKeyAndShowNoDeviceKey) {
  // A bare HTTP client is used because control_get would bring the service key along. It shows the
  // controls refusing a request with no key and one with the anon key, for a write as well as for
  // reads.
  httplib::Client controls(cloud_env().control_url);
  EXPECT_EQ(controls.Get("/requests")->status, 401);
  EXPECT_EQ(controls.Get("/requests", {{"apikey", cloud_env().anon_key}})->status, 401);
  EXPECT_EQ(controls.Post("/clock", R"({"offset_seconds": 9999})", "application/json")->status, 401);
  Caller::anon(a).get("product");
  Reply r = control_get("/requests" + query({{"x-store-uuid", a}}));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find(device_key_of(a)), std::string::npos);
  EXPECT_EQ(r.data()["requests"].back()["headers"]["x-device-key"], recorded_key(device_key_of(a)));
}

}  // namespace
}  // namespace kov::cloud::testing
