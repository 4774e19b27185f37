// Fault injection through the test controls: scripted statuses, bodies, headers and delays reach the
// client over real HTTP, only for the requests they match, and then the stand-in answers normally again;
// random faults (statuses, dropped connections before or after the request ran, held answers) strike a
// seeded share of the matching requests.
#include <gtest/gtest.h>

#include <thread>

#include "cloud/support.h"
#include "gateway/control.h"

namespace kov::cloud::testing {
namespace {

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cloud_env().control_url.empty()) << "the fixture starts the gateway with its controls";
    store = new_store();
  }
  void TearDown() override {
    // answers and faults a failed test left behind must not linger
    control_delete("/script" + query({{"x-store-uuid", store}}));
    control_delete("/faults");
  }

  // Scripts answers for this test's store only.
  void script(json answers) {
    for (auto& a : answers) a["match_headers"] = {{"x-store-uuid", store}};
    ASSERT_EQ(control_post("/script", {{"answers", answers}}).status, 200);
  }

  // Sets the random faults, for this test's store unless the setting names its own headers.
  void faults(json setting) {
    if (!setting.contains("match_headers")) setting["match_headers"] = {{"x-store-uuid", store}};
    Reply r = control_post("/faults", setting);
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_TRUE(r.data()["active"]);
  }

  json fault_counts() { return control_get("/faults").data(); }

  // Pushes a new product of the store as its till; the uuid it sent goes to `uuid`.
  Reply push_product(const Caller& till, std::string& uuid) {
    json row = tenant_row(store, {{"name", "faulted"}});
    uuid = row["uuid"];
    return till.post("product", row);
  }

  bool has_product(const std::string& uuid) {
    Reply r = Caller::service().get("product" + query({{"uuid", "eq." + uuid}, {"select", "uuid"}}));
    return r.status == 200 && r.data().size() == 1;
  }

  std::string store;
};

TEST_F(Faults, ScriptedStatusesReachTheClientInOrder) {
  script(json::array({
      {{"status", 429}, {"headers", {{"Retry-After", "7"}}}, {"body", {{"message", "slow down"}}}},
      {{"status", 503}, {"body", "Service Unavailable"}, {"content_type", "text/plain"}},
      {{"status", 500}, {"body", {{"message", "boom"}}}},
      {{"status", 409},
       {"body", {{"message", "insert or update on table \"sale_item\" violates foreign key constraint"}}}},
  }));
  Caller till = Caller::anon(store);
  Reply first = till.get("product");
  EXPECT_EQ(first.status, 429);
  EXPECT_EQ(first.header("Retry-After"), "7");
  EXPECT_EQ(first.data()["message"], "slow down");
  Reply second = till.rpc("sync_server_time");
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.body, "Service Unavailable");
  EXPECT_EQ(till.post("product", json::object()).status, 500);
  Reply fourth = till.get("product");
  EXPECT_EQ(fourth.status, 409);
  EXPECT_NE(fourth.body.find("violates foreign key constraint"), std::string::npos);
  EXPECT_EQ(till.get("product").status, 200);
}

TEST_F(Faults, ScriptsMatchMethodPathAndStore) {
  script(
      json::array({{{"status", 502}, {"method", "POST"}, {"path_prefix", "/rest/v1/rpc/sync_bulk_upsert"}}}));
  Caller till = Caller::anon(store);
  EXPECT_EQ(till.get("product").status, 200);
  EXPECT_EQ(till.rpc("sync_server_time").status, 200);
  EXPECT_EQ(
      Caller::anon(new_uuid()).rpc("sync_bulk_upsert", {{"payload", {{"batches", json::array()}}}}).status,
      200);
  EXPECT_EQ(till.rpc("sync_bulk_upsert", {{"payload", {{"batches", json::array()}}}}).status, 502);
  EXPECT_EQ(till.rpc("sync_bulk_upsert", {{"payload", {{"batches", json::array()}}}}).status, 200);
}

TEST_F(Faults, DelaysMakeClientsTimeOut) {
  script(json::array({{{"delay_ms", 1500}}}));
  Caller impatient = Caller::anon(store);
  impatient.read_timeout(std::chrono::milliseconds(200));
  EXPECT_EQ(impatient.get("product").status, 0);  // no answer within the client's read time-out
  // a delay without a status lets the request run normally afterwards
  script(json::array({{{"delay_ms", 50}}}));
  Reply late = Caller::anon(store).get("product" + query({{"select", "uuid"}}));
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.data(), json::array());
}

TEST_F(Faults, UnusedAnswersCanBeDroppedPerStore) {
  std::string other = new_store();
  script(json::array({{{"status", 503}}}));
  ASSERT_EQ(control_post(
                "/script",
                {{"answers", json::array({{{"status", 504}, {"match_headers", {{"x-store-uuid", other}}}}})}})
                .status,
            200);
  EXPECT_EQ(control_delete("/script" + query({{"x-store-uuid", store}})).status, 204);
  EXPECT_EQ(Caller::anon(store).get("product").status, 200);
  EXPECT_EQ(Caller::anon(other).get("product").status, 504);
}

// One kept-alive connection carries several requests: a scripted answer to a POST whose body the
// gateway never reads, and item ranges, must leave the next request its own answer.
TEST_F(Faults, AKeptAliveConnectionAnswersEachRequestInTurn) {
  script(json::array(
      {{{"status", 200}, {"body", {{"scripted", true}}}, {"path_prefix", "/rest/v1/rpc/echo_request"}}}));
  httplib::Client client(cloud_env().url);
  client.set_keep_alive(true);
  httplib::Headers headers = {
      {"apikey", cloud_env().anon_key}, {"x-store-uuid", store}, {"x-device-key", device_key_of(store)}};
  const std::string big(20000, 'x');  // more than one read of the socket
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto scripted =
        client.Post("/rest/v1/rpc/echo_request", headers, json{{"p_text", big}}.dump(), "application/json");
    ASSERT_TRUE(scripted);
    if (round == 0) {
      EXPECT_EQ(scripted->body, R"({"scripted":true})");
    } else {
      EXPECT_EQ(json::parse(scripted->body).value("text", ""), big);  // the gateway's own answer
    }
    httplib::Headers ranged = headers;
    ranged.emplace("Range", "0-0");
    auto read = client.Get("/rest/v1/store?select=uuid", ranged);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->status, 200);
    EXPECT_EQ(read->body, json::array({{{"uuid", store}}}).dump());
    EXPECT_EQ(read->get_header_value("Content-Range"), "0-0/*");
  }
}

TEST_F(Faults, BadScriptsAreRefused) {
  EXPECT_EQ(control_post("/script", json::object()).status, 400);
  EXPECT_EQ(control_post("/clock", {{"offset_seconds", "soon"}}).status, 400);
}

Reply health(const std::string& store) {
  httplib::Client client(cloud_env().url);
  auto r = client.Get("/auth/v1/health", {{"apikey", cloud_env().anon_key}, {"x-store-uuid", store}});
  Reply reply;
  if (r) reply.status = r->status;
  return reply;
}

struct KindCase {
  const char* kind;
  json setting;  // besides the kind, at rate 1
  std::chrono::milliseconds client_timeout;
  int status;  // what the client sees: 0 for no answer
  bool row_lands;
};

// At rate 1 every matching request fails with the kind asked for: the client either gets the status,
// or no answer at all, and the row lands exactly when the request ran.
TEST_F(Faults, EachKindFailsTheRequestItsOwnWay) {
  using std::chrono::milliseconds;
  const KindCase cases[] = {
      {"status", {{"statuses", {503}}}, milliseconds(15000), 503, false},
      {"drop_before", json::object(), milliseconds(15000), 0, false},
      // the lost answer: the write committed, the client cannot know
      {"drop_after", json::object(), milliseconds(15000), 0, true},
      // a held answer: the impatient client times out while the write lands
      {"delay", {{"delay_ms", 3000}}, milliseconds(400), 0, true},
      {"delay", {{"delay_ms", 300}}, milliseconds(15000), 201, true},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.setting.dump());
    json setting = c.setting;
    setting["rate"] = 1.0;
    setting["kinds"] = {c.kind};
    faults(setting);
    Caller till = Caller::anon(store);
    till.read_timeout(c.client_timeout);
    std::string uuid;
    Reply reply = push_product(till, uuid);
    EXPECT_EQ(reply.status, c.status);
    if (c.status >= 500) {
      EXPECT_EQ(reply.data()["code"], std::to_string(c.status));
      EXPECT_EQ(reply.data()["message"], "Injected fault");
    }
    // The held answer's request committed before the hold began; give a loaded machine a moment.
    for (int i = 0; i < 20 && c.row_lands && !has_product(uuid); ++i)
      std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(has_product(uuid), c.row_lands);
    json counts = fault_counts();
    EXPECT_EQ(counts["matched"], 1);
    EXPECT_EQ(counts["injected"][c.kind], 1);
    json recorded = control_get("/requests" + query({{"x-store-uuid", store}})).data()["requests"];
    ASSERT_FALSE(recorded.empty());
    EXPECT_EQ(recorded.back()["fault"], c.kind);
    if (c.status >= 500) {
      EXPECT_EQ(recorded.back()["fault_status"], c.status);
    }
    control_delete("/requests" + query({{"x-store-uuid", store}}));
  }
}

TEST_F(Faults, RateZeroFaultsNothing) {
  faults({{"rate", 0}, {"seed", 1}});
  Caller till = Caller::anon(store);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(till.get("product" + query({{"select", "uuid"}})).status, 200);
  json counts = fault_counts();
  EXPECT_EQ(counts["matched"], 20);
  for (const auto& [kind, count] : counts["injected"].items()) EXPECT_EQ(count, 0) << kind;
}

// Over many requests the share faulted is near the rate, and the same seed strikes the same requests.
TEST_F(Faults, ARateFaultsAboutThatShareAndASeedRepeatsThem) {
  const json setting = {{"rate", 0.3}, {"kinds", {"status", "drop_before"}}, {"seed", 42}};
  auto outcomes = [&](int n) {
    Caller till = Caller::anon(store);
    std::vector<int> statuses;
    for (int i = 0; i < n; ++i) statuses.push_back(till.get("product" + query({{"select", "uuid"}})).status);
    return statuses;
  };
  faults(setting);
  std::vector<int> first = outcomes(200);
  long failed = std::count_if(first.begin(), first.end(), [](int s) { return s != 200; });
  EXPECT_GE(failed, 35);
  EXPECT_LE(failed, 85);
  json counts = fault_counts();
  EXPECT_EQ(counts["matched"], 200);
  EXPECT_EQ(counts["injected"]["status"].get<long>() + counts["injected"]["drop_before"].get<long>(), failed);
  EXPECT_GT(counts["injected"]["status"], 0);
  EXPECT_GT(counts["injected"]["drop_before"], 0);
  EXPECT_EQ(counts["injected"]["drop_after"], 0);
  faults(setting);  // the same seed again, counted afresh
  EXPECT_EQ(outcomes(50), std::vector<int>(first.begin(), first.begin() + 50));
  EXPECT_EQ(fault_counts()["matched"], 50);
}

// DELETE /faults stops them and answers what they did; /reset clears them and their counts (it is
// shared: this suite holds the stand-in's clock lock, which the other suite of this stand-in takes too).
TEST_F(Faults, DeletingOrResettingStopsThem) {
  Caller till = Caller::anon(store);
  faults({{"rate", 1}, {"kinds", {"status"}}, {"statuses", {502}}});
  EXPECT_EQ(till.get("product").status, 502);
  Reply stopped = control_delete("/faults");
  EXPECT_EQ(stopped.status, 200);
  EXPECT_FALSE(stopped.data()["active"]);
  EXPECT_EQ(stopped.data()["injected"]["status"], 1);
  EXPECT_EQ(till.get("product").status, 200);
  EXPECT_EQ(fault_counts()["injected"]["status"], 1);  // kept for reading after the stop

  faults({{"rate", 1}, {"kinds", {"status"}}, {"statuses", {502}}});
  EXPECT_EQ(till.get("product").status, 502);
  ASSERT_EQ(control_post("/reset", json::object()).status, 200);
  EXPECT_EQ(till.get("product").status, 200);
  json counts = fault_counts();
  EXPECT_FALSE(counts["active"]);
  EXPECT_EQ(counts["matched"], 0);
  EXPECT_EQ(counts["injected"]["status"], 0);
}

TEST_F(Faults, ScriptedAnswersWinOverFaults) {
  faults({{"rate", 1}, {"kinds", {"status"}}, {"statuses", {503}}});
  script(json::array({{{"status", 200}, {"body", {{"scripted", true}}}}, {{"delay_ms", 10}}}));
  Caller till = Caller::anon(store);
  Reply scripted = till.get("product");
  EXPECT_EQ(scripted.status, 200);
  EXPECT_EQ(scripted.data(), json({{"scripted", true}}));
  // a scripted delay without a status runs the request normally, unfaulted
  EXPECT_EQ(till.get("product" + query({{"select", "uuid"}})).data(), json::array());
  EXPECT_EQ(till.get("product").status, 503);
  EXPECT_EQ(fault_counts()["matched"], 1);
}

// Faults strike only the requests their filter matches; the health probe only when the filter names it.
TEST_F(Faults, FaultsMatchTheirFilterOnly) {
  faults({{"rate", 1},
          {"kinds", {"status"}},
          {"statuses", {503}},
          {"method", "POST"},
          {"path_prefix", "/rest/v1/rpc/sync_bulk_upsert"},
          // a device key is given as itself, as in scripts
          {"match_headers", {{"x-device-key", device_key_of(store)}}}});
  Caller till = Caller::anon(store);
  const json empty = {{"payload", {{"batches", json::array()}}}};
  EXPECT_EQ(till.get("product").status, 200);
  EXPECT_EQ(till.rpc("sync_server_time").status, 200);
  EXPECT_EQ(Caller::anon(new_store()).rpc("sync_bulk_upsert", empty).status, 200);
  EXPECT_EQ(till.rpc("sync_bulk_upsert", empty).status, 503);

  faults({{"rate", 1}, {"kinds", {"status"}}});
  EXPECT_EQ(health(store).status, 200);
  faults({{"rate", 1}, {"kinds", {"status"}}, {"statuses", {500}}, {"path_prefix", "/auth/v1/health"}});
  EXPECT_EQ(health(store).status, 500);
  EXPECT_EQ(till.get("product").status, 200);
}

// Settings of different names strike side by side: a store's unreliable cloud (held answers) and one
// till cut off, named by its key's digest as a test that only knows the digest does. A fault that keeps
// the request from running wins; stopping one name leaves the other striking.
TEST_F(Faults, NamedSettingsStrikeSideBySide) {
  Caller till = Caller::anon(store);
  faults({{"rate", 1}, {"kinds", {"delay"}}, {"delay_ms", 1}});
  faults({{"name", "cut-off"},
          {"rate", 1},
          {"kinds", {"status"}},
          {"statuses", {503}},
          {"match_headers", {{"x-device-key", key_digest(device_key_of(store))}}}});
  EXPECT_EQ(till.get("product").status, 503);
  EXPECT_EQ(Caller::anon(new_store()).get("product").status, 200);  // neither names another store
  json cut = control_get("/faults?name=cut-off").data();
  EXPECT_EQ(cut["name"], "cut-off");
  EXPECT_EQ(cut["matched"], 1);
  EXPECT_EQ(cut["injected"]["status"], 1);
  EXPECT_EQ(fault_counts()["injected"]["delay"], 1);  // drawn and counted, though the cut-off won

  Reply stopped = control_delete("/faults?name=cut-off");
  EXPECT_FALSE(stopped.data()["active"]);
  EXPECT_EQ(stopped.data()["injected"]["status"], 1);
  EXPECT_EQ(till.get("product").status, 200);  // only held now
  EXPECT_EQ(fault_counts()["injected"]["delay"], 2);
  EXPECT_TRUE(fault_counts()["active"]);

  faults({{"name", "cut-off"}, {"rate", 1}, {"kinds", {"drop_before"}}});
  control_delete("/faults");  // without a name: every setting stops
  EXPECT_FALSE(control_get("/faults?name=cut-off").data()["active"]);
  EXPECT_FALSE(fault_counts()["active"]);
  EXPECT_EQ(till.get("product").status, 200);
}

TEST_F(Faults, BadFaultSettingsAreRefused) {
  const json bad[] = {
      json::object(),
      {{"rate", 1.5}},
      {{"rate", "often"}},
      {{"rate", 0.5}, {"kinds", json::array()}},
      {{"rate", 0.5}, {"kinds", {"timeout"}}},
      {{"rate", 0.5}, {"statuses", {200}}},
      {{"rate", 0.5}, {"delay_ms", -1}},
      {{"rate", 0.5}, {"kind", "status"}},  // misspelt
      {{"rate", 0.5}, {"name", 7}},
  };
  for (const json& setting : bad) {
    SCOPED_TRACE(setting.dump());
    EXPECT_EQ(control_post("/faults", setting).status, 400);
  }
  EXPECT_FALSE(fault_counts()["active"]);
}

}  // namespace
}  // namespace kov::cloud::testing
