// Fault injection through the test controls: scripted statuses, bodies, headers and delays reach the
// client over real HTTP, only for the requests they match, and then the stand-in answers normally again.
#include <gtest/gtest.h>

#include "cloud/support.h"

namespace kov::cloud::testing {
namespace {

class Faults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cloud_env().control_url.empty()) << "the fixture starts the gateway with its controls";
    store = new_store();
  }
  void TearDown() override {
    // answers a failed test left unused must not linger
    control_delete("/script" + query({{"x-store-uuid", store}}));
  }

  // Scripts answers for this test's store only.
  void script(json answers) {
    for (auto& a : answers) a["match_headers"] = {{"x-store-uuid", store}};
    ASSERT_EQ(control_post("/script", {{"answers", answers}}).status, 200);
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

}  // namespace
}  // namespace kov::cloud::testing
