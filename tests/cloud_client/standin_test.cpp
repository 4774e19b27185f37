// The cloud client over real HTTP against the cloud stand-in: the headers it records, the keyset pager
// over more rows than one page, the bulk upsert, the server clock, and refusals mapped end to end.
// Each test works in a store of its own; waits go to a test clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "cloud/support.h"
#include "cloud_client/fakes.h"

namespace kov::cloud_client::testing {
namespace {

namespace cloud = kov::cloud::testing;

// Settings, clock, portal values and logger belong to the fixture, and the client gets pointers to
// the first two. A fresh store per test keeps rows, recorded requests and scripted answers apart,
// so a test can expect an empty table at its start.
class StandIn : public ::testing::Test {
 protected:
  StandIn() : store(cloud::new_store()) {
    settings.update({{"STORE_UUID", store},
                     {"BRANCH_UUID", cloud::new_uuid()},
                     {"DEVICE_UUID", "device-" + store.substr(0, 8)},
                     {"DEVICE_KEY", cloud::device_key_of(store)}});
    // The sink has its value before this body runs, because default member initialisers come
    // first.
    logger = std::make_shared<spdlog::logger>("standin-test", sink);
  }
  // Scripted answers are matched by store header, so this drops those a test left unused without
  // touching another store's.
  ~StandIn() override { cloud::control_delete("/script" + cloud::query({{"x-store-uuid", store}})); }

  // Built on the first call and then kept, so what the client learns in one call, such as a column
  // the cloud refused, is still there in the next.
  SupabaseClient& client() {
    if (!client_) {
      SupabaseClientOptions o;
      o.settings = &settings;
      // The lambda reads the member at each call, so a test may assign `portal` before or after
      // the client is built.
      o.portal_values = [this] { return portal; };
      o.clock = &clock;
      o.logger = logger;
      client_ = std::make_unique<SupabaseClient>(cloud::cloud_env().url, cloud::cloud_env().anon_key, o);
    }
    return *client_;
  }

  // Requests the stand-in recorded for this test's store, oldest first.
  Json recorded(const std::string& header, const std::string& value) {
    // The filter is on the header as sent: a request made with portal values is found under the
    // portal's store, not the fixture's.
    cloud::Reply r = cloud::control_get("/requests" + cloud::query({{header, value}}));
    EXPECT_EQ(r.status, 200);
    return r.data()["requests"];
  }

  // Each call makes a new uuid. To push another version of the same row, copy the returned object
  // and change the copy. The time is kept as given, so callers can pass different spellings of it.
  Json product(const std::string& name, const std::string& last_updated) {
    return {{"uuid", cloud::new_uuid()},
            {"name", name},
            {"store_uuid", store},
            {"last_updated", last_updated},
            {"deleted", false}};
  }

  std::string store;
  web::Settings settings;
  PortalValues portal;
  sys::TestClock clock;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<spdlog::logger> logger;

 private:
  // Declared last so that it is destroyed first, while the settings, clock and portal values it
  // refers to still exist.
  std::unique_ptr<SupabaseClient> client_;
};

TEST_F(StandIn, RecordsTheTillsHeaders) {
  client().table("product").select().execute();
  Json requests = recorded("x-store-uuid", store);
  ASSERT_FALSE(requests.empty());
  const Json& h = requests.back()["headers"];
  EXPECT_EQ(requests.back()["path"], "/rest/v1/product");
  EXPECT_EQ(h["apikey"], "anon");
  EXPECT_EQ(h["authorization"], "Bearer anon");
  EXPECT_EQ(h["x-branch-uuid"], settings.get_string("BRANCH_UUID"));
  EXPECT_EQ(h["x-device-key"], cloud::recorded_key(settings.get_string("DEVICE_KEY")));
  EXPECT_EQ(h["prefer"], "return=minimal");
  EXPECT_EQ(h["connection"], "keep-alive");
  EXPECT_FALSE(h.contains("x-owner-uuid"));
  // The device's uuid must not travel in any header, under whatever name, so the values are
  // searched rather than one name.
  for (const auto& [name, value] : h.items()) EXPECT_NE(value, settings.get_string("DEVICE_UUID")) << name;
}

TEST_F(StandIn, RecordsThePortalsHeaders) {
  // A store other than the fixture's, so finding the request under it proves that the portal's
  // values took the place of the settings. The branch header must then be absent although
  // BRANCH_UUID is set.
  const std::string portal_store = cloud::new_store();
  const std::string portal_key = cloud::issue_portal_key("owner-1", portal_store);
  portal = {portal_store, portal_key, "owner-1"};
  client().table("product").select("uuid").execute();
  Json requests = recorded("x-store-uuid", portal_store);
  ASSERT_FALSE(requests.empty());
  const Json& h = requests.back()["headers"];
  EXPECT_EQ(h["x-device-key"], cloud::recorded_key(portal_key));
  EXPECT_EQ(h["x-owner-uuid"], "owner-1");
  EXPECT_FALSE(h.contains("x-branch-uuid"));
}

TEST_F(StandIn, KeysetPagerReadsEveryRowOnceAcrossPages) {
  // Three rows share a time, so that the uuid has to break the ties between pages.
  Json rows = Json::array();
  for (int i = 0; i < 3; ++i) rows.push_back(product("tie " + std::to_string(i), "2024-05-01 10:00:00"));
  for (int i = 0; i < 4; ++i) {
    // The seconds run from 01.5 to 04.5, in a spelling with "T", a fraction and "Z", unlike the
    // tied rows' plain text. The schema below has the client bring both to one wire form.
    rows.push_back(
        product("later " + std::to_string(i), "2024-05-01T10:00:0" + std::to_string(i + 1) + ".5Z"));
  }
  const WireSchema schema = {{"product", {{"last_updated", WireKind::Timestamp}}}};
  Json answer = client().rpc_bulk_upsert(Json::array({{{"table", "product"}, {"records", rows}}}), &schema);
  ASSERT_EQ(answer["batches"][0]["accepted"].size(), 7u) << answer.dump();

  // The expected order is worked out here from the same wire conversion the client uses. Pairs
  // compare by time and then by uuid, which is the pager's order.
  std::vector<std::pair<std::string, std::string>> expected;
  for (const Json& r : rows) {
    tz::Timestamp at =
        *tz::parse_iso(to_wire_value(r["last_updated"], WireKind::Timestamp).get<std::string>());
    expected.emplace_back(tz::format_iso(at), r["uuid"]);
  }
  std::sort(expected.begin(), expected.end());

  std::vector<std::string> seen;
  // Both start empty, which asks for the first page. Afterwards they move together to the last row
  // read, since the time alone can't tell tied rows apart.
  std::optional<std::string> cursor_time, cursor_uuid;
  int pages = 0;
  for (;;) {
    Json page = client().get_changes_page("product", cursor_time, cursor_uuid, std::nullopt, 3);
    ++pages;
    if (page.empty()) break;
    ASSERT_LE(page.size(), 3u);
    for (const Json& r : page) seen.push_back(r["uuid"]);
    cursor_time = page.back()["last_updated"].get<std::string>();  // the cloud's own text, "+00:00" and all
    cursor_uuid = page.back()["uuid"].get<std::string>();
  }
  // Seven rows in pages of 3 come as 3, 3 and 1, and a fourth, empty page ends the loop. A short
  // page does not end it.
  EXPECT_EQ(pages, 4);
  std::vector<std::string> expected_uuids;
  for (const auto& e : expected) expected_uuids.push_back(e.second);
  // Comparing whole sequences catches a row that is skipped, read twice or out of order, which a
  // count could miss.
  EXPECT_EQ(seen, expected_uuids);

  // With pages of 2, the three rows that share a time can't fit in one page, so a page boundary is
  // sure to fall among them or beside them.
  Json walked = client().fetch_all_pages("product",
                                          {{"select", "uuid,last_updated"},
                                           {"order", "last_updated.asc,uuid.asc"},
                                           {"and", "(store_uuid.eq." + store + ")"}},
                                          2);
  EXPECT_EQ(cloud::uuids_of(walked), expected_uuids);
  // The loop stops before moving the cursor on the empty page, so it still names the last row, and
  // nothing may follow it.
  EXPECT_EQ(client().get_changes_page("product", cursor_time, cursor_uuid), Json::array());
}

TEST_F(StandIn, BulkUpsertAnswersPerRecordAndReadsBack) {
  Json newer = product("tea", "2024-05-02T10:00:00+00:00");
  Json answer = client().rpc_bulk_upsert(Json{{"product", {newer}}});
  EXPECT_EQ(answer["batches"][0]["accepted"], Json::array({newer["uuid"]}));
  // The copy keeps the uuid, so this is an earlier version of the stored row. It is reported as
  // stale, not as an error, and the read below must still find the name "tea".
  Json older = newer;
  older["last_updated"] = "2024-05-01T10:00:00+00:00";
  older["name"] = "old tea";
  answer = client().rpc_bulk_upsert(Json{{"product", {older}}});
  EXPECT_EQ(answer["batches"][0]["stale"], Json::array({newer["uuid"]}));

  // The second uuid belongs to no row. It is left out of the result, with no null in its place.
  Json fetched = client().fetch_records_by_uuids("product", {newer["uuid"], cloud::new_uuid()});
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0]["name"], "tea");
  EXPECT_EQ(fetched[0]["store_uuid"], store);
  // product() sets no device_uuid, so the stored value was filled in on the way.
  EXPECT_EQ(fetched[0]["device_uuid"], settings.get_string("DEVICE_UUID"));
}

TEST_F(StandIn, ServerTimeIsTheServersClockInUtc) {
  const auto before = std::chrono::system_clock::now();
  tz::Timestamp server = client().get_server_time();
  EXPECT_LT(std::chrono::abs(server - std::chrono::time_point_cast<std::chrono::microseconds>(before)),
            std::chrono::seconds(30));
  // Only the server's clock moves, by an hour. A client that answered from the machine's own clock
  // would pass the check above but fail this one.
  cloud::ClockOffset ahead(3600);
  tz::Timestamp moved = client().get_server_time();
  EXPECT_GT(moved - server, std::chrono::seconds(3500));
}

TEST_F(StandIn, FilterValuesWithReservedCharactersStayOneValue) {
  const std::string name = "O'Brien, (Jr.) \"x\" \\ y: 1+1";
  Json stored = client().table("product").upsert(product(name, "2024-05-01T10:00:00+00:00")).execute().data;
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  // A second row in the store, so that a filter that was dropped or misread would return 2 rows,
  // or none, instead of 1.
  client().table("product").upsert(product("other", "2024-05-01T10:00:00+00:00")).execute();
  EXPECT_EQ(client().table("product").filter({{"name", name}}).execute().data.size(), 1u);
  // A typed value that tries to widen the query matches nothing instead of everything.
  EXPECT_EQ(client().table("product").filter({{"name", "x),or(name.neq.zzz"}}).execute().data, Json::array());
}

TEST_F(StandIn, UnknownColumnIsStrippedAndTheRowStored) {
  Json row = product("tea", "2024-05-01T10:00:00+00:00");
  row["loyalty_points"] = 3;
  Json stored = client().table("product").upsert(row).execute().data;
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  // This relies on client() returning the same object, as the refused column is remembered per
  // client.
  EXPECT_EQ(client().unsupported_columns("product"), std::set<std::string>{"loyalty_points"});
  EXPECT_FALSE(stored[0].contains("loyalty_points"));
}

TEST_F(StandIn, RefusalsRaiseTheirTypes) {
  // The sale and product uuids are freshly made and name no rows, so the line has no parents to
  // refer to.
  Json item = {{"uuid", cloud::new_uuid()},
               {"sale_uuid", cloud::new_uuid()},
               {"product_uuid", cloud::new_uuid()},
               {"store_uuid", store},
               {"last_updated", "2024-05-01T10:00:00+00:00"}};
  EXPECT_THROW(client().table("sale_item").upsert(item).execute(), ForeignKeyViolationError);

  Json first = product("tea", "2024-05-01T10:00:00+00:00");
  first["sku"] = "T-1";
  first["store_uuid"] = store;
  // A different uuid with the same store and sku: not a new version of the first row but a clash
  // with it, so the upsert can't resolve it by uuid.
  Json second = product("tea again", "2024-05-01T10:00:00+00:00");
  second["sku"] = "T-1";
  second["store_uuid"] = store;
  client().table("product").upsert(first).execute();
  try {
    client().table("product").upsert(second).execute();
    FAIL() << "a duplicate was taken as stored";
  } catch (const APIClientError& error) {
    // rfind from position 0 tests the prefix only, leaving the server's own wording after it free.
    EXPECT_EQ(std::string(error.what()).rfind("Client error 409: ", 0), 0u) << error.what();
  }

  // An unknown table reads as an empty page, while an unknown function below raises.
  EXPECT_EQ(client().get_changes_page("no_such_table"), Json::array());
  try {
    client().rpc("no_such_function");
    FAIL();
  } catch (const APIClientError& error) {
    EXPECT_STREQ(error.what(), "RPC not found: rpc/no_such_function");
  }
}

// Each attempt of a read is one request on the wire, with the core's waits on the test clock; a read
// that keeps failing ends after its attempts with the last answer's text, which names no count.
TEST_F(StandIn, AFailingReadIsOneRequestPerAttempt) {
  struct Case {
    const char* name;
    int failures;  // 503 answers before the stand-in answers normally
    std::size_t sends;
    std::vector<Ms> waits;
    bool fails;
  };
  // Two failures take 3 sends with 2 waits between them. With 10 failures scripted, the read gives
  // up after 4 sends and 3 waits, as no wait follows the last attempt.
  for (const Case& c : {Case{"recovers", 2, 3, {Ms(1000), Ms(2500)}, false},
                        Case{"keeps failing", 10, 4, {Ms(1000), Ms(2500), Ms(5000)}, true}}) {
    SCOPED_TRACE(c.name);
    // Both cases share one store, so the requests of the earlier case have to go before this one's
    // are counted.
    cloud::control_delete("/requests" + cloud::query({{"x-store-uuid", store}}));
    // The test clock's list of sleeps keeps growing across cases. Its length here marks where this
    // case's waits begin.
    const std::size_t slept = clock.sleeps().size();
    Json answers = Json::array();
    for (int i = 0; i < c.failures; ++i) {
      answers.push_back({{"status", 503},
                         {"body", "busy"},
                         {"path_prefix", "/rest/v1/product"},
                         {"match_headers", {{"x-store-uuid", store}}}});
    }
    ASSERT_EQ(cloud::control_post("/script", {{"answers", answers}}).status, 200);
    if (c.fails) {
      try {
        client().table("product").select().execute();
        FAIL();
      } catch (const APIServerError& error) {
        EXPECT_STREQ(error.what(), "Server error 503: busy");
      }
    } else {
      EXPECT_EQ(client().table("product").select().execute().data, Json::array());
    }
    // The failing case uses 4 of its 10 answers. The other 6 would otherwise answer later product
    // requests of this store.
    cloud::control_delete("/script" + cloud::query({{"x-store-uuid", store}}));
    const auto sleeps = as_ms(clock.sleeps());
    EXPECT_EQ(std::vector<Ms>(sleeps.begin() + static_cast<std::ptrdiff_t>(slept), sleeps.end()), c.waits);
    std::size_t sends = 0;
    // The comparison adds 1 or 0, so requests to other paths don't count as attempts.
    for (const Json& r : recorded("x-store-uuid", store)) sends += r["path"] == "/rest/v1/product";
    EXPECT_EQ(sends, c.sends);
  }
}

TEST_F(StandIn, SignInLookupsAndTableAccessOverHttp) {
  const Json user = {{"uuid", "u-1"}, {"username", "ada"}, {"password_hash", "h"}};
  ASSERT_EQ(cloud::control_post("/script", {{"answers",
                                             {{{"status", 200},
                                               {"body", {{"data", {user}}}},
                                               {"path_prefix", "/rest/v1/rpc/login_user_bootstrap"},
                                               {"match_headers", {{"x-store-uuid", store}}}}}}})
                .status,
            200);
  EXPECT_EQ(client().fetch_login_user("ada", store), user);
  // The stand-in offers no such function: one warning, and no row.
  EXPECT_EQ(client().verify_login_user("ada", "pa55", store), std::nullopt);
  // The script above covers one function's path, so this read reaches the real table, where the
  // new store has no products.
  Json access = client().test_table_access("product");
  EXPECT_EQ(access["can_read"], true);
  EXPECT_EQ(access["record_count"], 0);
}

TEST_F(StandIn, ProbesTellAReachableCloudFromAWrongKey) { EXPECT_TRUE(client().validate_connection()); }

TEST(StandInProbe, WrongKeyIsTwoRefusedProbes) {
  auto sink = std::make_shared<CaptureSink>();
  SupabaseClientOptions o;
  web::Settings settings;
  o.settings = &settings;
  o.logger = std::make_shared<spdlog::logger>("probe", sink);
  SupabaseClient wrong(cloud::cloud_env().url, "not-the-key", o);
  EXPECT_FALSE(wrong.validate_connection());
  int refusals = 0;
  // Refusals are counted from the client's log lines, since validate_connection returns false
  // without telling how many probes it made. The sink is this test's own and starts empty.
  for (const auto& line : sink->lines()) refusals += line.text.find(" \u2192 401") != std::string::npos;
  EXPECT_EQ(refusals, 2);
}

}  // namespace
}  // namespace kov::cloud_client::testing
