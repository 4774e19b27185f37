// The privileged access, the send limits' reading of the counters and the relay's ordered steps, over a
// scripted transport: what is sent, and every answer and log line of every outcome.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

#include "cloud_service/cloud_admin.h"
#include "cloud_service/device_identity.h"
#include "cloud_service/password_reset.h"
#include "support/log_capture.h"

namespace kov::cloud_service {
namespace {

constexpr const char* BASE = "https://cloud.example.test";
constexpr const char* STORE = "123e4567-e89b-12d3-a456-426614174000";
const std::string LINK = "http://192.168.1.20:8080/auth/reset_password/" + std::string(43, 'T');

// Answers by path (the URL without its query); an answer of status -1 is a transport failure.
class ScriptedTransport : public http::Sender {
 public:
  void answer(const std::string& path, int status, std::string body) {
    script_[path].push_back({status, body});
  }
  http::Response send(const http::Request& request) override {
    sent.push_back(request);
    std::string path = request.url.substr(std::string(BASE).size());
    path = path.substr(0, path.find('?'));
    auto& queue = script_[path];
    if (queue.empty()) throw std::runtime_error("unscripted request " + path);
    auto [status, body] = queue.front();
    queue.pop_front();
    if (status < 0) throw http::Error(http::Failure::ConnectFailed, "connection refused");
    http::Response r;
    r.status = status;
    r.body = body;
    return r;
  }
  std::vector<http::Request> sent;

 private:
  std::map<std::string, std::deque<std::pair<int, std::string>>> script_;
};

class Privileged : public ::testing::Test {
 protected:
  Privileged() {
    settings.set("SUPABASE_URL", BASE);
    settings.set("SUPABASE_SERVICE_ROLE_KEY", "service-key");
    settings.set("MAIL_USERNAME", "cloud");
    settings.set("MAIL_PASSWORD", "secret");
    settings.set("MAIL_DEFAULT_SENDER", "cloud@example.test");
  }
  AdminAccess access() { return AdminAccess{&settings, &transport}; }
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) out.push_back(l.text);
    return out;
  }

  kov::testing::LogCapture log{"app"};
  web::Settings settings;
  ScriptedTransport transport;
};

TEST_F(Privileged, SendsTheServiceKeyAndReadsEveryAnswer) {
  transport.answer("/rest/v1/rpc/f", 204, "");
  EXPECT_EQ(call_service_rpc(access(), "f", {{"a", 1}}), Json::object());
  const http::Request& sent = transport.sent.back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, std::string(BASE) + "/rest/v1/rpc/f");
  EXPECT_EQ(sent.headers.get("apikey"), "service-key");
  EXPECT_EQ(sent.headers.get("Authorization"), "Bearer service-key");
  EXPECT_EQ(sent.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(sent.body, R"({"a":1})");
  ASSERT_TRUE(sent.timeouts.has_value());
  EXPECT_EQ(sent.timeouts->connect, std::chrono::seconds(3));
  EXPECT_EQ(sent.timeouts->read, std::chrono::seconds(15));

  transport.answer("/rest/v1/rpc/f", 200, "[1,2]");
  EXPECT_EQ(call_service_rpc(access(), "f", Json::object()), Json::array({1, 2}));

  struct Failure {
    int status;
    std::string body, message;
  } failures[] = {{404, "{}", "f is not exposed to service_role \u2014 check migration 021 grants"},
                  {500, "boom", "f failed 500: boom"},
                  {409, "dup", "f failed 409: dup"}};
  for (const auto& c : failures) {
    transport.answer("/rest/v1/rpc/f", c.status, c.body);
    try {
      call_service_rpc(access(), "f", Json::object());
      ADD_FAILURE() << c.status;
    } catch (const APIClientError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  transport.answer("/rest/v1/rpc/f", -1, "");
  EXPECT_THROW(call_service_rpc(access(), "f", Json::object()), APIConnectionError);
  transport.answer("/rest/v1/rpc/f", 200, "<html>");
  EXPECT_THROW(call_service_rpc(access(), "f", Json::object()), Json::parse_error);

  transport.answer("/rest/v1/devices", 200, "[]");
  EXPECT_TRUE(
      read_service_rows(access(), "devices", {{"select", std::string("a,b")}, {"limit", 1LL}}).empty());
  EXPECT_EQ(transport.sent.back().url, std::string(BASE) + "/rest/v1/devices?select=a%2Cb&limit=1");
  EXPECT_EQ(transport.sent.back().headers.get("Accept"), "application/json");
  transport.answer("/rest/v1/devices", 200, R"({"a":1})");
  EXPECT_TRUE(read_service_rows(access(), "devices", {}).empty()) << "an object is no row";
  transport.answer("/rest/v1/devices", 404, "gone");
  try {
    read_service_rows(access(), "devices", {});
    ADD_FAILURE();
  } catch (const APIClientError& e) {
    EXPECT_EQ(std::string(e.what()), "read devices failed 404: gone");
  }
  transport.answer("/rest/v1/devices", 200, "");
  EXPECT_THROW(read_service_rows(access(), "devices", {}), Json::parse_error);

  const auto before = transport.sent.size();
  settings.set("SUPABASE_SERVICE_ROLE_KEY", "");
  EXPECT_THROW(call_service_rpc(access(), "f", Json::object()), APIConnectionError);
  EXPECT_THROW(read_service_rows(access(), "devices", {}), APIConnectionError);
  EXPECT_EQ(transport.sent.size(), before) << "nothing sent without the key";
  EXPECT_TRUE(log.lines().empty()) << "the privileged access logs nothing";
}

TEST_F(Privileged, TokenResolutionReadsTheHashAndTheRegistry) {
  const std::string registry_ok =
      R"([{"activation_status":"active","is_active":true,"revoked_at":null,"deleted":false}])";
  const std::string device_row = R"([{"device_id":"d1","store_uuid":"s1","revoked":null}])";
  struct Case {
    std::string devices, registry, reason;
  } cases[] = {
      {device_row, registry_ok, ""},
      {"[]", "", "unknown_device"},
      {R"([{"device_id":"d1","store_uuid":"s1","revoked":true}])", "", "revoked_device"},
      {R"([{"device_id":"d1","store_uuid":"s1","revoked":"yes"}])", "", "revoked_device"},
      {device_row, R"([{"activation_status":"active","is_active":false,"revoked_at":null}])",
       "revoked_device"},
      {device_row, R"([{"activation_status":"active","is_active":true,"revoked_at":"2024-01-01"}])",
       "revoked_device"},
      {device_row, R"([{"activation_status":"pending","is_active":true,"revoked_at":null}])",
       "revoked_device"},
      {device_row, R"([{"activation_status":"active","is_active":true,"revoked_at":null,"deleted":true}])",
       "revoked_device"},
      {device_row, "[]", "revoked_device"},
  };
  for (const auto& c : cases) {
    transport.answer("/rest/v1/devices", 200, c.devices);
    if (!c.registry.empty()) transport.answer("/rest/v1/device_registry", 200, c.registry);
    const auto [row, reason] = resolve_device_token(access(), "  tok  ");
    EXPECT_EQ(reason, c.reason) << c.devices << " " << c.registry;
    EXPECT_EQ(row.has_value(), c.reason.empty());
    if (row) {
      EXPECT_EQ(*row, (Json{{"device_id", "d1"}, {"store_uuid", "s1"}, {"revoked", nullptr}}));
    }
  }
  EXPECT_EQ(transport.sent.front().url,
            std::string(BASE) + "/rest/v1/devices?select=device_id%2Cstore_uuid%2Crevoked&token_hash=eq." +
                hash_device_token("tok") + "&limit=1")
      << "trimmed before hashing";

  const auto before = transport.sent.size();
  for (const char* token : {"", "   ", "\n"})
    EXPECT_EQ(resolve_device_token(access(), token).second, "missing_device_token");
  EXPECT_EQ(transport.sent.size(), before) << "no read for a missing token";

  transport.answer("/rest/v1/devices", 503, "down");
  EXPECT_EQ(resolve_device_token(access(), "tok"), (Resolution{std::nullopt, "device_lookup_failed"}));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, "device identity: token lookup failed: read devices failed 503: down");
  for (const auto& line : texts()) EXPECT_EQ(line.find("tok\""), std::string::npos);
}

TEST_F(Privileged, TheCountersGiveAClearYesOrARefusal) {
  const std::string addr = email_hash("olga@shop.test").substr(0, 8);
  const std::string refused_line = "] store=s1 device=d1 addr=" + addr;
  struct Case {
    int status;
    std::string body;
    std::pair<bool, std::string> result;
    std::string line;  // the one log line, empty: none
  } cases[] = {
      {200, R"({"allowed":true,"reason":""})", {true, ""}, ""},
      {200, R"([{"allowed":true}])", {true, ""}, ""},
      {200, R"({"allowed":true,"reason":"device_limit"})", {true, ""}, ""},
      {200,
       R"({"allowed":false,"reason":"device_limit"})",
       {false, "device_limit"},
       "password reset refused [device_limit" + refused_line},
      {200,
       R"({"allowed":false,"reason":"address_limit"})",
       {false, "address_limit"},
       "password reset refused [address_limit" + refused_line},
      {200,
       R"([{"allowed":false,"reason":"daily_limit"}])",
       {false, "daily_limit"},
       "password reset refused [daily_limit" + refused_line},
      {200,
       R"({"allowed":false,"reason":"limits_unconfigured"})",
       {false, "limits_unconfigured"},
       "password reset refused [limits_unconfigured" + refused_line},
      {200,
       R"({"allowed":false})",
       {false, "counters_unavailable"},
       "password reset: counters returned an unknown reason ''"},
      {200,
       R"({"allowed":1,"reason":""})",
       {false, "counters_unavailable"},
       "password reset: counters returned an unknown reason ''"},
      {200,
       R"({"allowed":"true","reason":"odd"})",
       {false, "counters_unavailable"},
       "password reset: counters returned an unknown reason 'odd'"},
      {200, "[]", {false, "counters_unavailable"}, "password reset: counters returned no verdict"},
      {200, "[1]", {false, "counters_unavailable"}, "password reset: counters returned no verdict"},
      {200, "true", {false, "counters_unavailable"}, "password reset: counters returned no verdict"},
      {200, "null", {false, "counters_unavailable"}, "password reset: counters returned no verdict"},
      {200, "\"yes\"", {false, "counters_unavailable"}, "password reset: counters returned no verdict"},
      {204, "", {false, "counters_unavailable"}, "password reset: counters returned no verdict"},
      {500,
       "oops",
       {false, "counters_unavailable"},
       "password reset: counters unreachable: password_reset_allowed failed 500: oops"},
      {404,
       "",
       {false, "counters_unavailable"},
       "password reset: counters unreachable: password_reset_allowed is not exposed to service_role \u2014 "
       "check "
       "migration 021 grants"},
  };
  for (const auto& c : cases) {
    const auto before = log.lines().size();
    transport.answer("/rest/v1/rpc/password_reset_allowed", c.status, c.body);
    EXPECT_EQ(reserve(access(), "s1", "d1", " Olga@Shop.test"), c.result) << c.body;
    const auto lines = log.lines();
    ASSERT_EQ(lines.size() - before, c.line.empty() ? 0u : 1u) << c.body;
    if (!c.line.empty()) {
      EXPECT_EQ(lines.back().text, c.line) << c.body;
    }
  }
  EXPECT_EQ(Json::parse(transport.sent.front().body), (Json{{"p_store_uuid", "s1"},
                                                            {"p_device_id", "d1"},
                                                            {"p_email_hash", email_hash("olga@shop.test")},
                                                            {"p_device_per_hour", 5},
                                                            {"p_email_per_hour", 3},
                                                            {"p_total_per_day", 200}}));

  transport.answer("/rest/v1/rpc/password_reset_allowed", 200, "<html>");
  EXPECT_EQ(reserve(access(), "s1", "d1", "olga@shop.test"),
            (std::pair<bool, std::string>{false, "counters_unavailable"}));
  EXPECT_EQ(log.lines().back().text.rfind("password reset: counters failed: JSONDecodeError: ", 0), 0u);

  settings.set("SUPABASE_SERVICE_ROLE_KEY", "");
  EXPECT_EQ(reserve(access(), "s1", "d1", "olga@shop.test").second, "counters_unavailable");
  EXPECT_EQ(log.lines().back().text.rfind("password reset: counters unreachable: ", 0), 0u);
  for (const auto& line : texts()) EXPECT_EQ(line.find("olga"), std::string::npos) << line;
}

// Every outcome of the relay, in the order of its steps.
TEST_F(Privileged, TheRelayAnswersEveryOutcome) {
  const Json device = {{"device_id", "d1"}, {"store_uuid", STORE}, {"revoked", false}};
  const Json payload = {{"email", "  Olga@Shop.Test "}, {"name", ""}, {"reset_url", " " + LINK + " "}};
  const std::string tag = email_hash("olga@shop.test").substr(0, 8);
  const std::string allowed = R"({"allowed":true,"reason":""})";
  const std::string owner = R"([{"uuid":"u1","name":"Olga","role":"owner"}])";
  struct Case {
    std::string what;
    Json device, payload;
    std::string counters, users;  // scripted answers; empty: not asked
    bool mail_ok;
    RelayAnswer answer;
    std::string line;  // the relay's own line; empty: none
  } cases[] = {
      {"store not a uuid",
       {{"device_id", "d1"}, {"store_uuid", "s1"}},
       payload,
       "",
       "",
       true,
       {false, "device_row_incomplete", 503},
       "password reset: device row is unusable"},
      {"no device id",
       {{"device_id", ""}, {"store_uuid", STORE}},
       payload,
       "",
       "",
       true,
       {false, "device_row_incomplete", 503},
       "password reset: device row is unusable"},
      {"empty payload", device, Json::object(), "", "", true, {false, "bad_email", 400}, ""},
      {"not an address",
       device,
       {{"email", "olga"}, {"reset_url", LINK}},
       "",
       "",
       true,
       {false, "bad_email", 400},
       ""},
      {"255 characters",
       device,
       {{"email", std::string(242, 'a') + "@shop.test.co"}, {"reset_url", LINK}},
       "",
       "",
       true,
       {false, "bad_email", 400},
       ""},
      {"public link",
       device,
       {{"email", "olga@shop.test"},
        {"reset_url", "http://8.8.8.8/auth/reset_password/" + std::string(43, 'T')}},
       "",
       "",
       true,
       {false, "bad_reset_url", 400},
       std::string("password reset refused [bad_reset_url] store=") + STORE + " device=d1"},
      {"device limit",
       device,
       payload,
       R"({"allowed":false,"reason":"device_limit"})",
       "",
       true,
       {false, "device_limit", 429},
       ""},
      {"address limit",
       device,
       payload,
       R"({"allowed":false,"reason":"address_limit"})",
       "",
       true,
       {false, "address_limit", 429},
       ""},
      {"daily limit",
       device,
       payload,
       R"({"allowed":false,"reason":"daily_limit"})",
       "",
       true,
       {false, "daily_limit", 429},
       ""},
      {"limits unconfigured",
       device,
       payload,
       R"({"allowed":false,"reason":"limits_unconfigured"})",
       "",
       true,
       {false, "limits_unconfigured", 503},
       ""},
      {"no verdict", device, payload, "[]", "", true, {false, "counters_unavailable", 503}, ""},
      {"lookup failed",
       device,
       payload,
       allowed,
       "!",
       true,
       {false, "lookup_failed", 503},
       "password reset: user read failed: read user failed 500: down"},
      {"no such owner",
       device,
       payload,
       allowed,
       "[]",
       true,
       {false, "no_such_owner", 200},
       std::string("password reset refused [no_such_owner] store=") + STORE + " addr=" + tag},
      {"send failed",
       device,
       payload,
       allowed,
       owner,
       false,
       {false, "send_failed", 503},
       std::string("password reset refused [send_failed] store=") + STORE + " addr=" + tag},
      {"sent",
       device,
       payload,
       allowed,
       owner,
       true,
       {true, "", 200},
       std::string("password reset mail sent store=") + STORE + " device=d1 addr=" + tag},
  };
  for (const auto& c : cases) {
    transport.sent.clear();
    if (!c.counters.empty()) transport.answer("/rest/v1/rpc/password_reset_allowed", 200, c.counters);
    if (c.users == "!")
      transport.answer("/rest/v1/user", 500, "down");
    else if (!c.users.empty())
      transport.answer("/rest/v1/user", 200, c.users);
    std::vector<std::vector<std::string>> mailed;
    const auto before = log.lines().size();
    const RelayAnswer answer =
        relay(access(), c.device, c.payload,
              [&](const std::string& to, const std::string& name, const std::string& url) {
                mailed.push_back({to, name, url});
                return c.mail_ok;
              });
    EXPECT_EQ(answer, c.answer) << c.what;
    EXPECT_EQ(transport.sent.size(), (c.counters.empty() ? 0u : 1u) + (c.users.empty() ? 0u : 1u)) << c.what;
    std::vector<std::string> relay_lines;
    const auto lines = log.lines();
    for (auto i = before; i < lines.size(); ++i) {
      const std::string& text = lines[i].text;
      // the counters' own lines are theirs, not the relay's
      if (text.rfind("password reset refused [" + c.answer.reason + "] store=" + STORE + " device=d1 addr=",
                     0) != 0 &&
          text.rfind("password reset: counters", 0) != 0)
        relay_lines.push_back(text);
    }
    if (c.line.empty()) {
      EXPECT_TRUE(relay_lines.empty()) << c.what << ": " << (relay_lines.empty() ? "" : relay_lines[0]);
    } else {
      EXPECT_EQ(relay_lines, std::vector<std::string>{c.line}) << c.what;
    }
    if (c.what == "sent") {
      ASSERT_EQ(mailed.size(), 1u);
      EXPECT_EQ(mailed[0], (std::vector<std::string>{"olga@shop.test", "Olga", LINK}));
      EXPECT_EQ(answer.body(), R"({"sent":true,"reason":""})");
    }
  }
  for (const auto& line : texts()) {
    EXPECT_EQ(line.find("olga@"), std::string::npos) << line;
    EXPECT_EQ(line.find(LINK), std::string::npos) << line;
  }
}

TEST_F(Privileged, TheRelayLooksUpAndGreetsAsItShould) {
  const Json device = {{"device_id", "d1"}, {"store_uuid", STORE}};
  const auto run = [&](const Json& payload, const std::string& users) {
    transport.answer("/rest/v1/rpc/password_reset_allowed", 200, R"({"allowed":true})");
    transport.answer("/rest/v1/user", 200, users);
    std::string greeted;
    relay(access(), device, payload, [&](const std::string&, const std::string& name, const std::string&) {
      greeted = name;
      return true;
    });
    return greeted;
  };
  EXPECT_EQ(run({{"email", "a@shop.test"}, {"reset_url", LINK}}, R"([{"name":"Row Name"}])"), "Row Name");
  EXPECT_EQ(run({{"email", "a@shop.test"}, {"reset_url", LINK}}, R"([{"name":null}])"), "");
  EXPECT_EQ(run({{"email", "a@shop.test"}, {"reset_url", LINK}, {"name", "   "}}, R"([{"name":"Row"}])"),
            "   ");
  EXPECT_EQ(run({{"email", "a@shop.test"}, {"reset_url", LINK}, {"name", std::string(200, 'n')}}, "[{}]"),
            std::string(120, 'n'));
  const std::string query = transport.sent.back().url.substr(transport.sent.back().url.find('?') + 1);
  EXPECT_EQ(
      query,
      std::string("select=uuid%2Cname%2Crole&store_uuid=eq.") + STORE +
          "&email=eq.a%40shop.test&role=in.%28owner%2Cadmin%29&blocked=eq.false&deleted=eq.false&limit=1");

  // An address of exactly 254 characters passes the length test.
  const std::string long_address = std::string(241, 'a') + "@shop.test.co";
  ASSERT_EQ(long_address.size(), 254u);
  EXPECT_EQ(run({{"email", long_address}, {"reset_url", LINK}}, "[{}]"), "");
  EXPECT_EQ(Json::parse(transport.sent[transport.sent.size() - 2].body)["p_email_hash"],
            email_hash(long_address));

  // Without a complete mail account nothing is counted.
  for (const char* name : {"MAIL_USERNAME", "MAIL_PASSWORD", "MAIL_DEFAULT_SENDER"}) {
    const Json saved = settings.get(name);
    settings.set(name, "");
    const auto before = transport.sent.size();
    const RelayAnswer a =
        relay(access(), device, {{"email", "a@shop.test"}, {"reset_url", LINK}},
              [](const std::string&, const std::string&, const std::string&) { return true; });
    EXPECT_EQ(a, (RelayAnswer{false, "mail_unconfigured", 503})) << name;
    EXPECT_EQ(transport.sent.size(), before) << name;
    settings.set(name, saved);
  }
}

}  // namespace
}  // namespace kov::cloud_service
