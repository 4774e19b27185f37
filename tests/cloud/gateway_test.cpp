// The REST surface over real HTTP: keys, reads with filters and ordering, writes by upsert and update,
// server functions, and the error answers the cloud client maps.
#include <gtest/gtest.h>

#include "cloud/support.h"

namespace kov::cloud::testing {
namespace {

// Sends real HTTP requests to the gateway at the address in cloud_env() and checks the status, the
// answer's text and the rows left in the store. A Caller holds the key and tenant headers and
// returns each answer as a Reply. Tests on products run in a fixture that fills a fresh store
// before each of them, so the exact lists they expect hold no rows of other tests. Refusal tests
// there end by reading the store back, since an error status alone does not prove that nothing was
// written. Function tests make their own stores and use functions that echo their input or return
// rows.
TEST(Gateway, KeysDecideWhoMayAsk) {
  struct Case {
    const char* name;
    Caller caller;
    int status;
  };
  // Starts without a key of its own, which alone is answered 401 below, so the 200 expected for
  // this caller can come only from the Authorization header.
  Caller bearer_only = Caller::with_key("");
  bearer_only.header("Authorization", "Bearer " + cloud_env().anon_key);
  const std::vector<Case> cases = {
      {"publishable key", Caller::anon(), 200},
      {"service key", Caller::service(), 200},
      {"bearer header alone", bearer_only, 200},
      {"no key", Caller::with_key(""), 401},
      {"wrong key", Caller::with_key("not-a-key"), 401},
      {"key with a suffix", Caller::with_key(cloud_env().anon_key + "x"), 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each key is tried on a table and on a function, so the two routes cannot drift apart in whom
    // they admit. The limit keeps the answer small for the service key, which no tenant policy
    // narrows to one store.
    EXPECT_EQ(c.caller.get("product?select=uuid&limit=1").status, c.status);
    Reply rpc = c.caller.rpc("sync_server_time");
    EXPECT_EQ(rpc.status, c.status);
  }
  httplib::Client client(cloud_env().url);
  auto health = client.Get("/auth/v1/health", {{"apikey", cloud_env().anon_key}});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // The same probe without a key: the health route asks for one too, and its refusal must not
  // print the key that would have been accepted.
  auto refused = client.Get("/auth/v1/health");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_NE(refused->body.find("Invalid API key"), std::string::npos);
  EXPECT_EQ(refused->body.find(cloud_env().anon_key), std::string::npos);
}

// Four products of one store, with uuids that sort p1 < p2 < p3 < p4.
class Filters : public ::testing::Test {
 protected:
  // Runs before each test of the fixture. A failed assertion here makes gtest skip the test body,
  // so no test runs against a store that was only partly filled.
  void SetUp() override {
    store = new_store();
    std::string prefix = new_uuid().substr(0, 8);
    // The four uuids share a fresh 8-character prefix and differ in the last digit: prefix
    // 3f2a91bc gives 3f2a91bc-0000-4000-8000-000000000001 to ...004. Their order is therefore
    // known, and they do not clash with rows of earlier runs.
    for (int i = 1; i <= 4; ++i) uuid[i] = prefix + "-0000-4000-8000-00000000000" + std::to_string(i);
    // The values are chosen to tell filters apart, so changing one shifts many expected lists. The
    // comma and the parentheses in names need quoting inside lists and logic trees. p2 and p3 tie
    // on price and on time, which makes the second sort key visible. p2 has no quantity, p3 has no
    // sku and is the only deleted row, and just p1 and p2 name a branch.
    json rows = json::array({
        tenant_row(store,
                   {{"uuid", uuid[1]},
                    {"name", "apple"},
                    {"sku", "A1"},
                    {"price", 1.5},
                    {"quantity", "2"},
                    {"branch_uuid", "B"}},
                   t0),
        tenant_row(store,
                   {{"uuid", uuid[2]},
                    {"name", "banana, ripe"},
                    {"sku", "B2"},
                    {"price", 2.5},
                    {"quantity", nullptr},
                    {"branch_uuid", "other"}},
                   t1),
        tenant_row(store,
                   {{"uuid", uuid[3]},
                    {"name", "cherry"},
                    {"sku", nullptr},
                    {"price", 2.5},
                    {"quantity", "7"},
                    {"deleted", true}},
                   t1),
        tenant_row(
            store,
            {{"uuid", uuid[4]}, {"name", "date (dried)"}, {"sku", "D4"}, {"price", 10}, {"quantity", "1"}},
            t2),
    });
    json answer = bulk_upsert(Caller::anon(store), {{"product", rows}});
    ASSERT_TRUE(answer["errors"].empty()) << answer.dump();
  }

  // Reads the store's products through the filters given and returns their uuids in answer order.
  // Without an order in the parameters it sorts by uuid, so that callers can compare whole lists;
  // a case that sets its own order is left alone. A status other than 200 is recorded as a failure
  // and gives an empty list.
  std::vector<std::string> read(std::vector<std::pair<std::string, std::string>> params) {
    bool ordered = false;
    for (const auto& p : params) ordered |= p.first == "order";
    if (!ordered) params.emplace_back("order", "uuid.asc");
    params.emplace_back("select", "uuid");
    Reply r = Caller::anon(store).get("product" + query(params));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? uuids_of(r.data()) : std::vector<std::string>{};
  }

  // Turns product numbers into uuids and keeps the order given, so ids({2, 3}) equals an answer
  // only if p2 comes before p3.
  std::vector<std::string> ids(std::initializer_list<int> which) {
    std::vector<std::string> out;
    for (int i : which) out.push_back(uuid[i]);
    return out;
  }

  std::string store;
  // Indexed by product number from 1 to 4; element 0 stays empty.
  std::string uuid[5];
  const std::string t0 = "2024-05-01T10:00:00+00:00";
  // The time of both p2 and p3. Its fraction ends in zeros on purpose: the row is read back with
  // .25, which shows that the text comes from the database and is not the text that was sent.
  const std::string t1 = "2024-05-01T11:00:00.250000+00:00";
  const std::string t2 = "2024-05-01T12:00:00+00:00";
};

TEST_F(Filters, SelectFiltersAndOrdering) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> params;
    // Product numbers in the order the answer must have, not just the set of them.
    std::vector<int> expected;
  };
  // Expected lists follow from the rows of SetUp. Quantities are 2, null, 7 and 1, so gt.1.5 gives
  // p1 and p3: a null matches no comparison. Prices are 1.5, 2.5, 2.5 and 10, so
  // price.desc,uuid.asc gives 4, 2, 3, 1, with the tie settled by uuid. By time the order is 1, 2,
  // 3, 4, so offset 1 with limit 2 leaves 2, 3. An empty in.() list is valid and matches nothing.
  const std::vector<Case> cases = {
      {{{"name", "eq.apple"}}, {1}},
      {{{"name", "eq.banana, ripe"}}, {2}},
      {{{"price", "neq.2.5"}}, {1, 4}},
      {{{"price", "gt.2.5"}}, {4}},
      {{{"price", "gte.2.5"}}, {2, 3, 4}},
      {{{"price", "lt.2.5"}}, {1}},
      {{{"price", "lte.2.5"}}, {1, 2, 3}},
      {{{"quantity", "gt.1.5"}}, {1, 3}},
      {{{"quantity", "is.null"}}, {2}},
      {{{"sku", "not.is.null"}}, {1, 2, 4}},
      {{{"deleted", "eq.false"}}, {1, 2, 4}},
      {{{"deleted", "is.true"}}, {3}},
      {{{"last_updated", "gte." + t1}}, {2, 3, 4}},
      {{{"uuid", "in.(" + uuid[1] + "," + uuid[3] + ")"}}, {1, 3}},
      {{{"name", "in.(\"banana, ripe\",cherry)"}}, {2, 3}},
      {{{"uuid", "in.()"}}, {}},
      {{{"price", "gt.2"}, {"deleted", "eq.false"}}, {2, 4}},
      {{{"and", "(price.gte.2.5,deleted.eq.false)"}}, {2, 4}},
      {{{"or", "(name.eq.apple,price.gt.5)"}}, {1, 4}},
      {{{"and", "(name.eq.\"date (dried)\")"}}, {4}},
      {{{"and", "(name.eq.\"banana, ripe\")"}}, {2}},
      {{{"and", "(price.not.eq.2.5)"}}, {1, 4}},
      {{{"not.or", "(name.eq.apple,deleted.is.true)"}}, {2, 4}},
      {{{"and", "(store_uuid.eq." + store + ",or(branch_uuid.eq.B,branch_uuid.is.null))"}}, {1, 3, 4}},
      // the keyset page after (t1, p2), timestamps unquoted as the pull sends them
      {{{"and", "(store_uuid.eq." + store + ",or(last_updated.gt." + t1 + ",and(last_updated.eq." + t1 +
                    ",uuid.gt." + uuid[2] + ")))"}},
       {3, 4}},
      {{{"order", "price.desc,uuid.asc"}}, {4, 2, 3, 1}},
      {{{"order", "price.asc,uuid.desc"}, {"limit", "2"}}, {1, 3}},
      {{{"order", "sku.asc.nullsfirst,uuid.asc"}}, {3, 1, 2, 4}},
      {{{"order", "sku.desc.nullslast"}}, {4, 2, 1, 3}},
      {{{"order", "last_updated.asc,uuid.asc"}, {"limit", "2"}, {"offset", "1"}}, {2, 3}},
      {{{"limit", "0"}}, {}},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.params) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    std::vector<std::string> expected;
    for (int i : c.expected) expected.push_back(uuid[i]);
    EXPECT_EQ(read(c.params), expected);
  }
}

TEST_F(Filters, RowsComeBackInTheirWireForm) {
  // No select is given, so the whole row comes back, including columns that SetUp never named,
  // such as vector_clock.
  Reply r = Caller::anon(store).get("product" + query({{"uuid", "eq." + uuid[2]}}));
  ASSERT_EQ(r.status, 200);
  json row = r.data().at(0);
  EXPECT_EQ(row["name"], "banana, ripe");
  EXPECT_EQ(row["last_updated"], "2024-05-01T11:00:00.25+00:00");  // PostgreSQL's text: UTC, "+00:00"
  EXPECT_EQ(row["store_uuid"], store);
  EXPECT_TRUE(row["quantity"].is_null());
  EXPECT_EQ(row["deleted"], false);
  EXPECT_TRUE(row["vector_clock"].is_object());
  Reply some =
      Caller::anon(store).get("product" + query({{"select", "name,price"}, {"uuid", "eq." + uuid[1]}}));
  // Compared as parsed JSON, so spacing and key order do not matter, but a column beyond the two
  // selected would fail it.
  EXPECT_EQ(some.data(), json::parse(R"([{"name":"apple","price":1.5}])"));
}

TEST_F(Filters, BadRequestsAreRefusedAndChangeNothing) {
  struct Case {
    std::string target;
    int status;
    std::string text;
  };
  // Column names are looked up whole, so SQL appended to one just makes an unknown column. In a
  // filter value the same kind of text is plain data: it matches no name and gives 200 with an
  // empty list. The price "cheap" passes the filter parser and fails only when it is read as a
  // number, hence the different message. pg_class exists in every PostgreSQL database, yet gets
  // the same 404 as a table that does not.
  const std::vector<Case> cases = {
      {"product" + query({{"colour", "eq.red"}}), 400, "Could not find the 'colour' column of 'product'"},
      {"product" + query({{"select", "uuid,colour"}}), 400, "Could not find the 'colour' column"},
      {"product" + query({{"select", "uuid;DELETE FROM product"}}), 400, "Could not find"},
      {"product" + query({{"order", "price;DROP TABLE product"}}), 400, "Could not find"},
      {"product" + query({{"order", "price.sideways"}}), 400, "failed to parse"},
      {"product" + query({{"price", "between.1"}}), 400, "failed to parse"},
      {"product" + query({{"and", "(price.eq.1"}}), 400, "failed to parse"},
      {"product" + query({{"limit", "ten"}}), 400, "failed to parse"},
      {"product" + query({{"price", "eq.cheap"}}), 400, "invalid input syntax"},
      {"product" + query({{"name", "eq.x'); DROP TABLE product; --"}}), 200, "[]"},
      {"no_such_table", 404, "Could not find the table 'public.no_such_table'"},
      {"pg_class", 404, "Could not find the table"},
      {"kov_cloud.config", 404, "Could not find the table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = Caller::anon(store).get(c.target);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
  }
  EXPECT_EQ(read({}), ids({1, 2, 3, 4}));
}

// Copying or dumping a parsed document recurses once per level: one deep body used to end the gateway.
// Every body the gateway reads is refused in PostgREST's error shape, and it keeps answering.
TEST_F(Filters, DeepBodiesAndHugeNumbersAreRefusedAndTheGatewayKeepsAnswering) {
  // These bodies are built and sent as text. As json values they would recurse once per level in
  // the test program itself when copied or dumped.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // Repeats an opening object 200000 times around a single 1; with two levels it would be
  // {"a":{"a":1}}. It covers objects, as the text above covers arrays.
  const std::string deep_object = [] {
    std::string text;
    for (int i = 0; i < 200000; ++i) text += "{\"a\":";
    return text + "1" + std::string(200000, '}');
  }();
  struct Case {
    std::string method, target, body, details;
  };
  // Hides the fixture's array inside this test. The uuid is new and belongs to no row, so a 400 on
  // the PATCH cases is about the body and not about the row.
  const std::string uuid = "uuid=eq." + new_uuid();
  // The depth is also placed inside otherwise well-formed bodies: in the array an upsert takes and
  // in a function's argument. The two numbers, 1e999 and 400 nines, are both beyond the largest
  // double, about 1.8e308.
  const std::vector<Case> cases = {
      {"POST", "store", deep, "nested deeper"},
      {"POST", "store", deep_object, "nested deeper"},
      {"POST", "product?on_conflict=uuid", "[" + deep + "]", "nested deeper"},
      {"PATCH", "product?" + uuid, deep_object, "nested deeper"},
      {"POST", "rpc/echo_request", deep_object, "nested deeper"},
      {"POST", "rpc/sync_bulk_upsert", "{\"p_batches\": " + deep + "}", "nested deeper"},
      {"POST", "store", "{\"name\": 1e999}", "out of range"},
      {"PATCH", "product?" + uuid, "{\"price\": " + std::string(400, '9') + "}", "out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.details);
    Reply r = Caller::anon(store).send(c.method, c.target, c.body, {});
    // Stops the test at the first wrong status, because the checks below need an error object. The
    // message is cut to 300 characters since a body may be huge.
    ASSERT_EQ(r.status, 400) << r.body.substr(0, 300);
    const json body = r.data();
    EXPECT_EQ(body["code"], "PGRST102");
    EXPECT_EQ(body["message"], "Empty or invalid json");
    EXPECT_NE(body["details"].get<std::string>().find(c.details), std::string::npos) << body;
    EXPECT_TRUE(body.contains("hint"));
  }
  if (!cloud_env().control_url.empty()) {
    for (const char* control : {"/script", "/faults", "/clock"}) {
      SCOPED_TRACE(control);
      EXPECT_EQ(control_post_text(control, deep_object).status, 400);
    }
  }
  EXPECT_EQ(read({}), ids({1, 2, 3, 4}));
}

TEST_F(Filters, MergeUpsertUpdatesOnlyTheSentColumns) {
  Caller till = Caller::anon(store);
  Reply merged =
      till.post("product?on_conflict=uuid",
                json::array({{{"uuid", uuid[1]}, {"name", "apple, green"}, {"store_uuid", store}}}),
                "resolution=merge-duplicates,return=representation");
  ASSERT_EQ(merged.status, 201) << merged.body;
  ASSERT_EQ(merged.data().size(), 1u);
  // Merging is asked for, but the row matches no stored one, so it is inserted. That makes five
  // products, while the merge into p1 above added none.
  Reply inserted =
      till.post("product", json::array({tenant_row(store, {{"name", "elderberry"}, {"price", 4}})}),
                "resolution=merge-duplicates,return=representation");
  ASSERT_EQ(inserted.status, 201) << inserted.body;
  Reply row = till.get("product" + query({{"uuid", "eq." + uuid[1]}}));
  EXPECT_EQ(row.data()[0]["name"], "apple, green");
  EXPECT_EQ(row.data()[0]["price"], 1.5);  // not sent, so kept
  EXPECT_EQ(read({}).size(), 5u);

  // return=minimal answers without a body
  Reply minimal = till.post("product", json{{"uuid", uuid[2]}, {"name", "banana"}, {"store_uuid", store}},
                            "resolution=merge-duplicates,return=minimal");
  // The post repeated p2's uuid without on_conflict. With no resolution the same request is a 409,
  // as the refusal test below shows.
  EXPECT_EQ(minimal.status, 201);
  EXPECT_TRUE(minimal.body.empty());

  // by another unique key
  Reply by_sku =
      till.post("product?on_conflict=store_uuid,sku",
                json{{"uuid", new_uuid()}, {"sku", "D4"}, {"store_uuid", store}, {"name", "dates"}},
                "resolution=merge-duplicates,return=representation");
  // The uuid sent is new, so only the pair of store and sku can match a stored row, and D4 is the
  // sku of p4.
  ASSERT_EQ(by_sku.status, 201) << by_sku.body;
  EXPECT_EQ(by_sku.data()[0]["name"], "dates");
  EXPECT_EQ(read({{"sku", "eq.D4"}}).size(), 1u);  // merged into the row of that sku, not added

  // ignore-duplicates leaves the stored row
  Reply ignored = till.post("product", json{{"uuid", uuid[3]}, {"name", "ignored"}, {"store_uuid", store}},
                            "resolution=ignore-duplicates,return=representation");
  // The status is 201 although nothing was written; the list holds only rows the request wrote, so
  // it is empty.
  EXPECT_EQ(ignored.status, 201);
  EXPECT_EQ(ignored.data(), json::array());
  EXPECT_EQ(till.get("product" + query({{"uuid", "eq." + uuid[3]}})).data()[0]["name"], "cherry");
}

TEST_F(Filters, WriteRefusalsCarryTheTextsTheClientMaps) {
  Caller till = Caller::anon(store);
  struct Case {
    const char* name;
    std::string target;
    json body;
    std::string prefer;
    int status;
    std::string text;
  };
  // Clashes with stored keys or absent parents answer 409, and faults in the body or target answer
  // 400. In the missing-parent case the product is real, so the new sale_uuid is the reference
  // that fails. The "not json" body is a valid JSON string, but it is neither a row nor a list of
  // rows.
  const std::vector<Case> cases = {
      {"duplicate without resolution",
       "product",
       {{"uuid", uuid[1]}, {"name", "x"}, {"store_uuid", store}},
       "return=representation",
       409,
       "violates unique constraint"},
      {"missing parent", "sale_item",
       tenant_row(store, {{"sale_uuid", new_uuid()}, {"product_uuid", uuid[1]}}),
       "resolution=merge-duplicates", 409, "violates foreign key constraint"},
      {"unknown column",
       "product",
       {{"uuid", new_uuid()}, {"name", "x"}, {"colour", "red"}, {"store_uuid", store}},
       "resolution=merge-duplicates",
       400,
       "Could not find the 'colour' column"},
      {"missing required value",
       "product",
       {{"uuid", new_uuid()}, {"store_uuid", store}},
       "resolution=merge-duplicates",
       400,
       "violates not-null constraint"},
      {"not json", "product", json("not an object"), "", 400, "Empty or invalid json"},
      {"unknown conflict column",
       "product?on_conflict=colour",
       {{"uuid", uuid[1]}},
       "resolution=merge-duplicates",
       400,
       "Could not find the 'colour' column"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = till.post(c.target, c.body, c.prefer);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
  }
  EXPECT_EQ(read({}), ids({1, 2, 3, 4}));
}

TEST_F(Filters, PatchChangesTheFilteredRowsOnly) {
  Caller till = Caller::anon(store);
  Reply r = till.patch("product" + query({{"price", "eq.2.5"}}), {{"price", 3.0}, {"name", "changed"}},
                       "return=representation");
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> changed = uuids_of(r.data());
  // An update returns rows in no promised order, so they are sorted before the comparison.
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, ids({2, 3}));
  // Searched by name, because the patch moved the price to 3.0 and the first filter no longer
  // finds these rows. p3 is among them: its deleted flag does not keep it from being patched.
  EXPECT_EQ(read({{"name", "eq.changed"}}), ids({2, 3}));
  EXPECT_EQ(read({{"name", "eq.apple"}}), ids({1}));

  Reply minimal = till.patch("product" + query({{"uuid", "eq." + uuid[1]}}), {{"price", 9}});
  // Without a Prefer value the patch answers 204 and no rows, so the change is checked by reading
  // it back.
  EXPECT_EQ(minimal.status, 204);
  EXPECT_EQ(read({{"price", "eq.9"}}), ids({1}));

  EXPECT_EQ(till.patch("product" + query({{"uuid", "eq." + uuid[1]}}), {{"colour", "red"}}).status, 400);
  EXPECT_EQ(till.patch("product" + query({{"uuid", "eq." + uuid[1]}}), json::object()).status, 400);
}

TEST(Rpc, NamedArgumentsResultsAndMissingFunctions) {
  std::string store = new_store();
  Caller till = Caller::anon(store);
  till.header("x-branch-uuid", "B1").header("x-device-key", "dk").header("x-owner-uuid", "o1");

  // The apostrophe must come back unchanged, which shows that the text reaches SQL as a value and
  // not as part of the statement.
  Reply echo = till.rpc("echo_request", {{"p_text", "a'b"}, {"p_number", 4}, {"p_object", {{"k", {1, 2}}}}});
  ASSERT_EQ(echo.status, 200) << echo.body;
  json e = echo.data();
  EXPECT_EQ(e["text"], "a'b");
  EXPECT_EQ(e["number"], 4);
  EXPECT_EQ(e["object"], json({{"k", {1, 2}}}));
  EXPECT_EQ(e["role"], "kov_anon");
  // the tenant headers reach SQL as the transaction-local request.headers
  EXPECT_EQ(e["headers"]["x-store-uuid"], store);
  EXPECT_EQ(e["headers"]["x-branch-uuid"], "B1");
  EXPECT_EQ(e["headers"]["x-device-key"], "dk");
  EXPECT_EQ(e["headers"]["x-owner-uuid"], "o1");

  EXPECT_EQ(Caller::service().rpc("echo_request", {{"p_text", "x"}}).data()["role"], "kov_service");
  // A JSON null must arrive as SQL NULL and not as the text "null".
  EXPECT_TRUE(till.rpc("echo_request", {{"p_text", nullptr}}).data()["text"].is_null());

  // the settings end with the request's transaction
  Reply bare = Caller::anon().rpc("echo_request", {{"p_text", "x"}});
  // This caller names no store, so a uuid here would be left over from another request.
  EXPECT_EQ(bare.data()["headers"]["x-store-uuid"], nullptr);

  struct Case {
    const char* name;
    std::string function;
    json args;
    int status;
    std::string text;
  };
  // A function is found by its name together with the names of its arguments, so an unknown or a
  // missing argument gives the same 404 as an unknown function. p_text is required, while p_number
  // and p_object may be left out, as the calls above do. Only after that match can a missing grant
  // give 403 or a value of the wrong type give 400.
  const std::vector<Case> cases = {
      {"unknown function", "no_such_function", json::object(), 404, "Could not find the function"},
      {"unknown argument",
       "echo_request",
       {{"p_text", "x"}, {"p_colour", "red"}},
       404,
       "Could not find the function"},
      {"missing argument", "echo_request", json::object(), 404, "Could not find the function"},
      {"internal function", "header", {{"p_name", "x"}}, 404, "Could not find the function"},
      {"function granted to nobody", "ungranted_function", json::object(), 403, "permission denied"},
      {"argument of the wrong type",
       "echo_request",
       {{"p_text", "x"}, {"p_number", "four"}},
       400,
       "invalid input syntax"},
      {"not an object", "echo_request", json::array(), 400, "JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = till.rpc(c.function, c.args);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body;
  }
}

TEST(Rpc, SetReturningFunctionsAnswerAList) {
  std::string store = new_store();
  Caller till = Caller::anon(store);
  json answer =
      bulk_upsert(till, {{"product", json::array({tenant_row(store, {{"name", "a"}, {"price", 1}}),
                                                  tenant_row(store, {{"name", "b"}, {"price", 5}})})}});
  ASSERT_TRUE(answer["errors"].empty());
  Reply r = till.rpc("products_cheaper_than", {{"p_price", 3}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Checked before the size, because size() on an object would count its keys. One matching row
  // must still come as a list of one.
  ASSERT_TRUE(r.data().is_array());
  ASSERT_EQ(r.data().size(), 1u);
  EXPECT_EQ(r.data()[0]["name"], "a");
  // No product costs less than 0, and the answer is then an empty list, not null.
  EXPECT_EQ(till.rpc("products_cheaper_than", {{"p_price", 0}}).data(), json::array());
}

}  // namespace
}  // namespace kov::cloud::testing
