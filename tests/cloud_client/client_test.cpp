// The cloud client over a scripted transport: construction, headers, both retry layers, the error
// mapping, column stripping, the query builder, the wire form and the server functions.
#include <gtest/gtest.h>

#include "cloud_client/fakes.h"
#include "platform/web/app.h"
#include "platform/web/test_client.h"

namespace kov::cloud_client::testing {
namespace {

using namespace std::chrono_literals;
using http::Failure;

// --- Construction ------------------------------------------------------------------------------------

struct SourceCase {
  // The three optionals are the possible sources of the address. An absent value and an empty text
  // are different inputs, and the cases show that both let the next source decide.
  const char* name;
  std::optional<std::string> arg;
  std::optional<std::string> env;
  std::optional<std::string> setting;
  std::string expected;
};

class ClientSources : public CloudClientTest, public ::testing::WithParamInterface<SourceCase> {};

// The fixture's own SUPABASE_URL is removed first, so a case has just the sources it lists. The
// key is passed as absent and comes from the fixture's settings, so the address is the one thing
// that varies.
TEST_P(ClientSources, TakesArgumentThenEnvironmentThenSetting) {
  const SourceCase& c = GetParam();
  settings.erase("SUPABASE_URL");
  if (c.setting) settings.set("SUPABASE_URL", *c.setting);
  if (c.env) machine.environment["SUPABASE_URL"] = *c.env;
  SupabaseClient built(c.arg, std::nullopt, options());
  EXPECT_EQ(built.url(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClientSources,
    ::testing::Values(SourceCase{"ArgumentWins", "https://arg", "https://env", "https://set", "https://arg"},
                      SourceCase{"EmptyArgument", "", "https://env", "https://set", "https://env"},
                      SourceCase{"EnvironmentOverSetting", std::nullopt, "https://env", "https://set",
                                 "https://env"},
                      SourceCase{"EmptyEnvironment", std::nullopt, "", "https://set", "https://set"},
                      SourceCase{"SettingAlone", std::nullopt, std::nullopt, "https://set", "https://set"}),
    [](const auto& info) { return std::string(info.param.name); });

// Just the key is missing here, yet the message names both settings. It is one fixed text for
// either gap, and the factory test below expects the same words for a missing address.
TEST_F(CloudClientTest, RefusesAMissingKeyWithTheFixedMessage) {
  settings.erase("SUPABASE_ANON_KEY");
  try {
    SupabaseClient built(std::nullopt, std::nullopt, options());
    FAIL() << "built without a key";
  } catch (const SupabaseConfigError& error) {
    EXPECT_STREQ(error.what(), "SUPABASE_URL and SUPABASE_ANON_KEY must be set");
  }
}

TEST_F(CloudClientTest, AcceptsPlainHttpOnlyForLoopback) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://cloud.example", true},
      {"HTTPS://cloud.example", true},
      {"http://127.0.0.1:5432", true},
      {"http://127.9.0.1", true},
      {"http://localhost:8000", true},
      {"http://[::1]:8000", true},
      {"http://cloud.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://user@evil.example", false},
      {"ftp://cloud.example", false},
      {"cloud.example", false},
  };
  for (const auto& [address, accepted] : cases) {
    // Set back to true for each address, so one refusal does not carry over to the next case.
    bool built = true;
    try {
      SupabaseClient c(address, "k", options());
    } catch (const SupabaseConfigError&) {
      built = false;
    }
    EXPECT_EQ(built, accepted) << address;
  }
}

TEST_F(CloudClientTest, WithoutSettingsReadsTheEnvironmentAndLogsNothing) {
  machine.environment = {{"SUPABASE_URL", "https://env.example"},
                         {"SUPABASE_ANON_KEY", "k"},
                         {"STORE_UUID", "env-store"},
                         {"DEVICE_KEY", "env-key"}};
  // The copy of the options loses its settings pointer, which is what switches the identity over
  // to the environment. A value found in neither place, like the owner, stays absent rather than
  // empty.
  SupabaseClientOptions o = options();
  o.settings = nullptr;
  SupabaseClient built(std::nullopt, std::nullopt, o);
  EXPECT_EQ(built.store_uuid(), "env-store");
  EXPECT_EQ(built.device_key(), "env-key");
  EXPECT_EQ(built.owner_uuid(), std::nullopt);
  EXPECT_TRUE(sink->lines().empty());
}

// The opposite of the test above: once settings exist, a store missing from them stays missing. A
// leftover STORE_UUID in the environment must not give the till an identity its settings do not
// hold. The address behaves differently, since there the environment wins.
TEST_F(CloudClientTest, WithSettingsNeverFallsBackToTheEnvironment) {
  settings.erase("STORE_UUID");
  machine.environment["STORE_UUID"] = "env-store";
  EXPECT_EQ(client().store_uuid(), std::nullopt);
  EXPECT_TRUE(logged("Supabase client ready"));
}

// The factory does not swallow the error or turn it into a null client. It logs the text and lets
// the same exception type reach its caller.
TEST_F(CloudClientTest, FactoryLogsAndPassesTheConstructionErrorOn) {
  settings.erase("SUPABASE_URL");
  EXPECT_THROW(create_supabase_client(options()), SupabaseConfigError);
  EXPECT_TRUE(logged("Supabase client creation failed: SUPABASE_URL and SUPABASE_ANON_KEY must be set"));
}

TEST_F(CloudClientTest, ConnectionInfoNamesNoSecret) {
  settings.erase("DEVICE_KEY");
  // The fixed 200 lets the connection check succeed, so connection_valid is true without a
  // network.
  transport->always(answer(200, "{}"));
  Json info = client().get_connection_info();
  EXPECT_EQ(info["auth_mode"], "anon_key_with_rls");
  EXPECT_EQ(info["has_device_key"], false);
  EXPECT_EQ(info["store_uuid"], "store-1");
  EXPECT_EQ(info["connection_valid"], true);
  // Connect and read time-outs in seconds, in that order; they match the 3000 ms and 15000 ms that
  // the transport receives by default.
  EXPECT_EQ(info["timeout_settings"], Json::array({3.0, 15.0}));
  // The whole dump is searched, so the key would be noticed under whatever member it was added.
  EXPECT_EQ(info.dump().find("anon-key"), std::string::npos);
}

// --- Headers -------------------------------------------------------------------------------------------

struct HeaderCase {
  // present lists headers with their exact values and absent the ones that must not be sent at
  // all. A header named in neither list is left unchecked by that case.
  const char* name;
  PortalValues portal;
  // False removes the store, branch and device key from the settings, as on a till that has not
  // been activated yet.
  bool enrolled;
  std::map<std::string, std::string> present;
  std::vector<std::string> absent;
};

class Headers : public CloudClientTest, public ::testing::WithParamInterface<HeaderCase> {};

// One plain read is sent and its headers are inspected as the transport received them. The fixed
// headers are the same in every mode; the tenant headers depend on the portal values and the
// enrolment.
TEST_P(Headers, CarryTheTenantOfTheModeAndNeverTheDevice) {
  const HeaderCase& c = GetParam();
  portal = c.portal;
  if (!c.enrolled) settings.erase_many({"STORE_UUID", "BRANCH_UUID", "DEVICE_KEY"});
  client().table("product").select().execute();
  const http::Request sent = transport->last();
  EXPECT_EQ(sent.headers.get("apikey"), "anon-key");
  EXPECT_EQ(sent.headers.get("Authorization"), "Bearer anon-key");
  EXPECT_EQ(sent.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(sent.headers.get("Prefer"), "return=minimal");
  EXPECT_EQ(sent.headers.get("Connection"), "keep-alive");
  EXPECT_FALSE(sent.headers.contains("x-device-uuid"));
  for (const auto& [name, value] : c.present) EXPECT_EQ(sent.headers.get(name), value) << name;
  for (const auto& name : c.absent) EXPECT_FALSE(sent.headers.contains(name)) << name;
  // The device's uuid is searched for among the values too, since looking for x-device-uuid alone
  // would miss it under another name.
  for (const auto& [name, value] : sent.headers) EXPECT_NE(value, "device-1") << name;
}

// With an active portal store the portal's store and key replace the till's, and the till's branch
// is dropped because it belongs to another store. With an owner but no active store the till's own
// three values are sent.
INSTANTIATE_TEST_SUITE_P(
    Modes, Headers,
    ::testing::Values(
        HeaderCase{"Till",
                   {},
                   true,
                   {{"x-store-uuid", "store-1"},
                    {"x-branch-uuid", "branch-1"},
                    {"x-device-key", "secret-device-key"}},
                   {"x-owner-uuid"}},
        HeaderCase{
            "Portal",
            {"store-9", "portal-key-9", "owner-3"},
            true,
            {{"x-store-uuid", "store-9"}, {"x-device-key", "portal-key-9"}, {"x-owner-uuid", "owner-3"}},
            {"x-branch-uuid"}},
        HeaderCase{"PortalWithoutActiveStore",
                   {"", "", "owner-3"},
                   true,
                   {{"x-store-uuid", "store-1"},
                    {"x-branch-uuid", "branch-1"},
                    {"x-device-key", "secret-device-key"}},
                   {}},
        HeaderCase{
            "NotEnrolled", {}, false, {}, {"x-store-uuid", "x-branch-uuid", "x-device-key", "x-owner-uuid"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Headers are laid over each other, with the caller's last. The final check shows that an override
// lasts for one request and leaves the client's defaults as they were.
TEST_F(CloudClientTest, CallerHeadersWinOverDefaultAndTenantHeaders) {
  RequestOptions o;
  o.headers.set("Prefer", "count=exact");
  o.headers.set("x-store-uuid", "other");
  client().make_request("GET", "product", o);
  EXPECT_EQ(transport->last().headers.get("Prefer"), "count=exact");
  EXPECT_EQ(transport->last().headers.get("x-store-uuid"), "other");
  EXPECT_EQ(client().headers().get("Prefer"), "return=minimal");
}

TEST_F(CloudClientTest, TimeoutsPerCall) {
  RequestOptions zero;
  // Zero does not mean no time-out or an immediate one: it falls back to the client's defaults of
  // 3 and 15 seconds.
  zero.timeout = CloudTimeout{0, 0};
  client().make_request("GET", "product", zero);
  EXPECT_EQ(transport->last().timeouts->connect, 3000ms);
  EXPECT_EQ(transport->last().timeouts->read, 15000ms);
  transport->always(answer(200, R"({"batches":[],"errors":[]})"));
  // A batched push may carry many rows, so it gets 60 seconds for both phases instead of the
  // defaults. The answer set above has to be an object, because the call refuses other JSON types.
  client().rpc_bulk_upsert(
      Json::array({{{"table", "sale"}, {"records", {{{"uuid", "u"}, {"last_updated", "t"}}}}}}));
  EXPECT_EQ(transport->last().timeouts->connect, 60000ms);
  EXPECT_EQ(transport->last().timeouts->read, 60000ms);
}

// --- Retries -------------------------------------------------------------------------------------------

// One retry layer per request: the transport sends each attempt once, and the request core's attempts
// and waits are all there is. (Two layers used to multiply into 16 sends and an error text naming two
// counts.)
TEST_F(CloudClientTest, RetriedStatusesAreTheCoresAttemptsAlone) {
  struct Case {
    const char* method;
    std::string endpoint;
  };
  for (const Case& c :
       {Case{"GET", "product"}, Case{"POST", "product"}, Case{"POST", "rpc/sync_bulk_upsert"}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.endpoint);
    transport->always(answer(503, "busy"));
    // Transport and clock keep counting across the cases, so the totals are noted first and each
    // case looks at what it added.
    const std::size_t sent = transport->count(), slept = sleeps().size();
    try {
      client().make_request(c.method, c.endpoint);
      FAIL();
    } catch (const APIServerError& error) {
      EXPECT_STREQ(error.what(), "Server error 503: busy");
    }
    // Four sends are one first attempt and three retries, with the three waits lying between them:
    // 1 s, 2.5 s and 5 s. A second retrying layer would show up as more sends or as extra waits.
    EXPECT_EQ(transport->count() - sent, 4u);
    const std::vector<Ms> all = sleeps();
    EXPECT_EQ(std::vector<Ms>(all.begin() + static_cast<std::ptrdiff_t>(slept), all.end()),
              (std::vector<Ms>{1000ms, 2500ms, 5000ms}));
  }
}

TEST_F(CloudClientTest, PatchIsNeverRetriedByTheSessionAndBacksOffInTheCore) {
  transport->always(answer(503, "boom"));
  try {
    client().table("product").update({{"name", "x"}}).execute();
    FAIL();
  } catch (const APIServerError& error) {
    EXPECT_STREQ(error.what(), "Server error 503: boom");
  }
  EXPECT_EQ(transport->count(), 4u);
  // Server errors follow their own list of waits, unlike rate limits and lost connections, which
  // double from one second. Nothing is waited after the fourth answer, as no attempt follows it.
  EXPECT_EQ(sleeps(), (std::vector<Ms>{1000ms, 2500ms, 5000ms}));
  // The list is compared whole: one warning per wait, and none for the last failure, which reaches
  // the caller as the exception.
  EXPECT_EQ(log_texts(spdlog::level::warn),
            (std::vector<std::string>{"Server error 503: boom. Retry in 1.0s",
                                      "Server error 503: boom. Retry in 2.5s",
                                      "Server error 503: boom. Retry in 5.0s"}));
}

TEST_F(CloudClientTest, PatchRecoversAfterThreeServerErrors) {
  // Three failures use up the retries and the fourth send is the last one allowed. The success
  // queued after them must be what the caller gets.
  for (int i = 0; i < 3; ++i) transport->queue(answer(503, "boom"));
  transport->queue(answer(200, R"([{"uuid":"a"}])"));
  EXPECT_EQ(client().table("product").update({{"name", "x"}}).execute().data,
            Json::parse(R"([{"uuid":"a"}])"));
}

// The 5 of the Retry-After replaces the client's own first wait of one second, and the second send
// then succeeds, so exactly one wait of 5000 ms is recorded.
TEST_F(CloudClientTest, SessionHonoursRetryAfterOnPost) {
  transport->queue(answer(429, "", {{"Retry-After", "5"}}));
  transport->queue(answer(201, ""));
  client().table("product").upsert({{"uuid", "a"}}).execute();
  EXPECT_EQ(sleeps(), (std::vector<Ms>{5000ms}));
}

// The waits of `call` on a client of its own whose cloud answers once 429, then 200.
std::vector<Ms> waits_after_one_rate_limit(const SupabaseClientOptions& base,
                                           const std::optional<std::string>& retry_after,
                                           const std::function<void(SupabaseClient&)>& call) {
  // A transport and clock of its own for each call keep the queue and the recorded waits from
  // mixing with those of the fixture or of an earlier case.
  auto fresh = std::make_shared<FakeTransport>();
  sys::TestClock fresh_clock;
  SupabaseClientOptions o = base;
  o.transport = fresh;
  // The client keeps a pointer to this local clock. The clock is declared before the client, so it
  // is destroyed after it.
  o.clock = &fresh_clock;
  SupabaseClient client(std::nullopt, std::nullopt, o);
  http::Headers h;
  if (retry_after) h.set("Retry-After", *retry_after);
  // The queue is answered in order: the 429 causes the one wait that is measured, and the 200 ends
  // the call. An empty array is a valid result for the table calls as well as for the function.
  fresh->queue(answer(429, "", h));
  fresh->queue(answer(200, "[]"));
  call(client);
  return as_ms(fresh_clock.sleeps());
}

void patch_product(SupabaseClient& c) { c.table("product").update({{"name", "x"}}).execute(); }

TEST_F(CloudClientTest, CoreWaitsForRateLimitsOnPatch) {
  struct Case {
    // A plain number of seconds is honoured, so 7 gives 7000 ms. The date form of the header is
    // treated like a missing one and gives the usual first wait of 1000 ms.
    std::optional<std::string> retry_after;
    std::vector<Ms> waits;
  };
  // Without a Retry-After the wait doubles as after any caught failure: a minute per answer would
  // hold a sync cycle or a page for minutes.
  for (const Case& c :
       {Case{"7", {7000ms}}, Case{std::nullopt, {1000ms}}, Case{"Mon, 21 Dec 2026 06:00:30 GMT", {1000ms}}}) {
    EXPECT_EQ(waits_after_one_rate_limit(options(), c.retry_after, patch_product), c.waits)
        << c.retry_after.value_or("none");
  }
}

// One answer of the cloud must not hang a till's request thread for hours: every wait a
// Retry-After asks for ends after a minute, whatever the method or call.
TEST_F(CloudClientTest, EveryRetryAfterWaitIsBoundedAtAMinute) {
  // The cap has to hold on each path that waits: an update, an upsert and a function that is
  // otherwise not sent again. 86400 seconds would be a whole day and 999999999 over thirty years;
  // both become 60000 ms.
  struct Case {
    const char* name;
    std::string retry_after;
    std::function<void(SupabaseClient&)> call;
  };
  const auto patch = patch_product;
  const auto upsert = [](SupabaseClient& c) { c.table("product").upsert({{"uuid", "a"}}).execute(); };
  const auto one_shot = [](SupabaseClient& c) { c.rpc("register_owner", {{"p_code_hash", "h"}}); };
  for (const Case& c : {Case{"patch", "999999999", patch}, Case{"upsert", "999999999", upsert},
                        Case{"one-shot call", "86400", one_shot}}) {
    EXPECT_EQ(waits_after_one_rate_limit(options(), c.retry_after, c.call), std::vector<Ms>{60000ms})
        << c.name;
  }
}

// A whole error page would flood the log and every text built from the exception.
TEST_F(CloudClientTest, ErrorTextsKeepAFewHundredCharactersOfTheBody) {
  // The cut falls inside the two bytes of the é: it moves before the character.
  const std::string page = std::string(299, 'a') + "\u00e9" + std::string(20000, 'b');
  for (int status : {400, 409, 500}) {
    SCOPED_TRACE(status);
    transport->always(answer(status, page));
    RequestOptions once;
    // No retries, so each status is sent once and its error text comes straight from that answer.
    once.retries = 0;
    try {
      client().make_request("PATCH", "product", once);
      FAIL() << "no error";
    } catch (const std::exception& error) {
      const std::string text = error.what();
      EXPECT_LT(text.size(), 400u) << text;
      // The size named is that of the whole body: 299 letters, 2 bytes for the é and 20000 letters
      // make 20301. The part kept ends at 299, because one byte more would leave half a character
      // and invalid UTF-8 in the text.
      EXPECT_NE(text.find(std::string(299, 'a') + "... (20301 bytes)"), std::string::npos) << text;
    }
  }
  transport->always(answer(500, page));
  // This call retries, which writes a warning per wait. Those lines quote the body too and must be
  // as short as the exception's text.
  EXPECT_THROW(client().table("product").select("*").execute(), std::exception);
  for (const std::string& line : log_texts(spdlog::level::warn)) EXPECT_LT(line.size(), 400u);
}

// A rate limit that lasts ends as a connection error and not as a client error, so callers treat
// it as something to try again later. Its text still quotes the last answer.
TEST_F(CloudClientTest, RateLimitedToTheEndNamesTheLastAnswerAndDoesNotWaitAfterIt) {
  transport->always(answer(429, "slow down"));
  try {
    client().table("product").update({{"name", "x"}}).execute();
    FAIL();
  } catch (const APIConnectionError& error) {
    EXPECT_STREQ(error.what(), "Request failed after 4 attempts: Rate limited (429): slow down");
  }
  EXPECT_EQ(transport->count(), 4u);
  // Without a Retry-After the wait doubles: 1 s, 2 s, 4 s. Four attempts have three gaps, so an 8
  // s wait at the end would mean the client slept before giving up.
  EXPECT_EQ(sleeps(), (std::vector<Ms>{1000ms, 2000ms, 4000ms}));
  EXPECT_TRUE(logged("Rate limited, waiting 1s"));
}

// No HTTP answer exists here, so the error text is built from the transport's own words after the
// number of attempts.
TEST_F(CloudClientTest, UnreachableCloudIsOneSendPerAttemptAndTheTransportsText) {
  transport->always(failure(Failure::ConnectFailed, "GET https://cloud.example/rest/v1/product: refused"));
  try {
    client().make_request("GET", "product");
    FAIL();
  } catch (const APIConnectionError& error) {
    EXPECT_STREQ(error.what(),
                 "Request failed after 4 attempts: GET https://cloud.example/rest/v1/product: refused");
  }
  EXPECT_EQ(transport->count(), 4u);
  EXPECT_EQ(sleeps(), (std::vector<Ms>{1000ms, 2000ms, 4000ms}));
}

// A page's requests share what they learned: a connection that could not be made is not tried again,
// and the page's later requests fail the same way unsent. A cloud that was reached but is busy or
// failing keeps every attempt, and so does work without a memo.
struct ReachCase {
  const char* name;
  FakeTransport::Outcome outcome;
  // Whether the client is given a memo at all; without one, a refused connection is retried like
  // other failures.
  bool memo;
  std::size_t sends;  // of the first request
  // Whether the failure must be left in the memo. If not, the test stops after the first request.
  bool remembered;
};

class ReachMemos : public CloudClientTest, public ::testing::WithParamInterface<ReachCase> {};

TEST_P(ReachMemos, ANoConnectionEndsThePagesRequestsAndABusyCloudDoesNot) {
  const ReachCase& c = GetParam();
  // The options hand out a pointer to this local object. It is declared before the client, so it
  // outlives it.
  ReachMemo memo;
  SupabaseClientOptions o = options();
  // The client gets a function and not the memo itself, so it can ask anew which memo applies, as
  // pages come and go while the client stays.
  if (c.memo) o.reach_memo = [&memo] { return &memo; };
  SupabaseClient built(std::nullopt, std::nullopt, std::move(o));
  transport->always(c.outcome);
  EXPECT_THROW(built.make_request("GET", "product"), CloudError);
  EXPECT_EQ(transport->count(), c.sends);
  EXPECT_EQ(memo.unreached.has_value(), c.remembered);
  if (!c.remembered) return;
  // The first refused connection ends the request at once, without the 1, 2 and 4 second waits it
  // would have without a memo.
  EXPECT_TRUE(sleeps().empty());
  // Another method and another endpoint than the one that failed: the memo speaks of the
  // connection, not of one address. The error still quotes the first failure's text, so the log
  // shows the real cause.
  for (const char* method : {"GET", "POST"}) {
    try {
      built.make_request(method, "rpc/get_owner_context");
      FAIL() << method;
    } catch (const APIConnectionError& error) {
      EXPECT_STREQ(error.what(),
                   "Request not sent: no connection to the cloud could be made earlier in this request: "
                   "GET https://cloud.example/rest/v1/product: refused");
    }
  }
  EXPECT_EQ(transport->count(), c.sends) << "nothing more sent";
  // The first request that was refused and the two that were not sent make three. Unsent requests
  // count as unreached as well.
  EXPECT_EQ(built.failure_tally().unreached, 3u);
}

// Just a connection that could not be made is remembered, and then one send is enough. A time-out,
// a dropped connection, a 503 or a 429 shows that something was there, so these keep all four
// sends.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ReachMemos,
    ::testing::Values(
        ReachCase{"Refused", failure(Failure::ConnectFailed, "GET https://cloud.example/rest/v1/product: refused"),
                  true, 1, true},
        ReachCase{"RefusedWithoutAMemo", failure(Failure::ConnectFailed), false, 4, false},
        ReachCase{"TimedOut", failure(Failure::Timeout, "GET x: no data"), true, 4, false},
        ReachCase{"Dropped", failure(Failure::Transport, "GET x: reset"), true, 4, false},
        ReachCase{"ServerError", answer(503, "busy"), true, 4, false},
        ReachCase{"RateLimited", answer(429, "slow down"), true, 4, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Two requests, one ending in an answer and one in a time-out, give two sends. With no retry to
// come there is nothing to wait for, so neither path may sleep.
TEST_F(CloudClientTest, NoRetriesMeansNoWait) {
  RequestOptions once;
  once.retries = 0;
  transport->always(answer(500, "x"));
  EXPECT_THROW(client().make_request("PATCH", "product", once), APIServerError);
  transport->always(failure(Failure::Timeout, "PATCH x: no data"));
  EXPECT_THROW(client().make_request("PATCH", "product", once), APIConnectionError);
  EXPECT_EQ(transport->count(), 2u);
  EXPECT_TRUE(sleeps().empty());
}

// sends is the number expected for one call of a function, and server_error picks the exception
// type, since an answered 503 and a missing answer are reported differently.
struct OneShotCase {
  const char* name;
  FakeTransport::Outcome outcome;
  std::size_t sends;
  bool server_error;
};

class OneShotCalls : public CloudClientTest, public ::testing::WithParamInterface<OneShotCase> {};

// These functions create or use up something, so running one twice is not the same as running it
// once. Whether the call is repeated depends on whether the server can have received it.
TEST_P(OneShotCalls, AreSentAgainOnlyWhenTheServerNeverHadThem) {
  const OneShotCase& c = GetParam();
  transport->always(c.outcome);
  for (const char* function : {"register_owner", "onboard_new_owner", "activate_pos_device"}) {
    // The transport is shared by the three functions, so the sends of the earlier ones are
    // subtracted.
    const std::size_t before = transport->count();
    if (c.server_error) {
      EXPECT_THROW(client().rpc(function, {{"p_code_hash", "h"}}), APIServerError);
    } else {
      EXPECT_THROW(client().rpc(function, {{"p_code_hash", "h"}}), APIConnectionError);
    }
    EXPECT_EQ(transport->count() - before, c.sends) << function;
  }
}

// A time-out or a dropped connection leaves open whether the call was carried out, and a 503 came
// from a server that had it, so one send is the limit. A refused connection and a 429 mean it was
// not carried out, and all three attempts are used.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, OneShotCalls,
    ::testing::Values(OneShotCase{"ReadTimeout", failure(Failure::Timeout, "POST x: no data"), 1, false},
                      OneShotCase{"DroppedAfterSending", failure(Failure::Transport, "POST x: reset"), 1,
                                  false},
                      OneShotCase{"ServerError", answer(503, "down"), 1, true},
                      // Nothing reached the server: sent again, once per attempt of the call.
                      OneShotCase{"Refused", failure(Failure::ConnectFailed, "POST x: refused"), 3, false},
                      OneShotCase{"RateLimited", answer(429, "", {{"Retry-After", "1"}}), 3, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The same time-out that ends a one-shot call after one send is tried again here: repeating an
// upsert of the same rows by uuid ends in the same rows.
TEST_F(CloudClientTest, UpsertsAndReadsKeepTheFullRetryPolicy) {
  transport->always(failure(Failure::Timeout, "POST x: no data"));
  EXPECT_THROW(client().rpc("sync_bulk_upsert", {{"payload", {{"batches", Json::array()}}}}),
               APIConnectionError);
  EXPECT_EQ(transport->count(), 3u);  // the call's 3 attempts, each sent once
}

// --- Error mapping -------------------------------------------------------------------------------------

enum class Outcome { Result, Connection, Client, Server, ForeignKey };

// One answer of the cloud and what the caller must get for it. Either result or message applies,
// depending on outcome.
struct MappingCase {
  const char* name;
  std::string method;
  std::string endpoint;
  int status;
  std::string body;
  Outcome outcome;
  Json result;          // for Result
  std::string message;  // for the errors
  std::string warning;  // a warning that must have been logged, "" for none
};

class ErrorMapping : public CloudClientTest, public ::testing::WithParamInterface<MappingCase> {};

// The four error types are caught separately and noted in got, so a wrong mapping shows as a wrong
// outcome together with its message, not as an uncaught exception.
TEST_P(ErrorMapping, MapsStatusAndBodyToResultOrError) {
  const MappingCase& c = GetParam();
  transport->always(answer(c.status, c.body));
  RequestOptions o;
  if (c.method != "GET") o.data = Json{{"uuid", "a"}};
  std::optional<Json> result;
  std::string message;
  Outcome got = Outcome::Result;
  try {
    result = client().make_request(c.method, c.endpoint, o);
  } catch (const APIConnectionError& e) {
    got = Outcome::Connection;
    message = e.what();
  } catch (const APIClientError& e) {
    got = Outcome::Client;
    message = e.what();
  } catch (const APIServerError& e) {
    got = Outcome::Server;
    message = e.what();
  } catch (const ForeignKeyViolationError& e) {
    got = Outcome::ForeignKey;
    message = e.what();
  }
  // This has to be an ASSERT: result is filled only when nothing was thrown, and it is
  // dereferenced below.
  ASSERT_EQ(got, c.outcome) << message;
  if (got == Outcome::Result) {
    EXPECT_EQ(*result, c.result);
  } else {
    EXPECT_EQ(message, c.message);
  }
  if (!c.warning.empty()) {
    bool found = false;
    // The warning is compared as a prefix, since the text that follows it, such as a parser's
    // message, is not fixed.
    for (const auto& text : log_texts(spdlog::level::warn)) found = found || text.rfind(c.warning, 0) == 0;
    EXPECT_TRUE(found) << c.warning;
  }
}

// A refusal for a missing parent row, in the JSON form PostgREST sends. The mapping keeps the body
// word for word in the error text, so the same constant is used for input and expectation.
const char* kFk = R"({"message":"insert on table \"sale_item\" violates foreign key constraint \"fk\""})";
const char* kUnique = R"({"message":"duplicate key value violates unique constraint \"uq\""})";

// The same 404 means three things: a read of a missing table is an empty list, a write to it is a
// client error, and a function gets its own message. In a 409 that mentions both constraints the
// foreign key wins. A success that is not JSON becomes an empty object plus a warning.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ErrorMapping,
    ::testing::Values(
        MappingCase{"EmptyBody", "GET", "product", 200, "", Outcome::Result, Json::object(), "", ""},
        MappingCase{"JsonNull", "GET", "product", 200, "null", Outcome::Result, Json(), "", ""},
        MappingCase{"Rows", "GET", "product", 200, R"([{"uuid":"a"}])", Outcome::Result,
                    Json::parse(R"([{"uuid":"a"}])"), "", ""},
        MappingCase{"NotJson", "POST", "product", 201, "<html>", Outcome::Result, Json::object(), "",
                    "Invalid JSON response: "},
        MappingCase{"ForeignKey",
                    "POST",
                    "sale_item",
                    409,
                    kFk,
                    Outcome::ForeignKey,
                    {},
                    std::string("FK violation: ") + kFk,
                    ""},
        MappingCase{"ForeignKeyAndUnique",
                    "POST",
                    "sale_item",
                    409,
                    "violates unique constraint and violates foreign key constraint",
                    Outcome::ForeignKey,
                    {},
                    "FK violation: violates unique constraint and violates foreign key constraint",
                    ""},
        MappingCase{"UniqueOnTableWrite",
                    "POST",
                    "product",
                    409,
                    kUnique,
                    Outcome::Client,
                    {},
                    std::string("Client error 409: ") + kUnique,
                    ""},
        MappingCase{"UniqueOnFunction",
                    "POST",
                    "rpc/register_owner",
                    409,
                    kUnique,
                    Outcome::Client,
                    {},
                    std::string("Client error 409: ") + kUnique,
                    ""},
        MappingCase{"OtherConflict",
                    "POST",
                    "product",
                    409,
                    "conflict",
                    Outcome::Client,
                    {},
                    "Client error 409: conflict",
                    ""},
        MappingCase{"MissingFunction",
                    "POST",
                    "rpc/nope",
                    404,
                    "{}",
                    Outcome::Client,
                    {},
                    "RPC not found: rpc/nope",
                    "Resource not found: rpc/nope"},
        MappingCase{"MissingTableRead", "GET", "nope", 404, "{}", Outcome::Result, Json::array(), "",
                    "Resource not found: nope"},
        MappingCase{"MissingTableWrite",
                    "POST",
                    "nope",
                    404,
                    "gone",
                    Outcome::Client,
                    {},
                    "Client error 404: gone",
                    "Resource not found: nope"},
        MappingCase{"BadRequest",
                    "GET",
                    "product",
                    400,
                    "bad filter",
                    Outcome::Client,
                    {},
                    "Client error 400: bad filter",
                    ""},
        MappingCase{
            "Redirect", "GET", "product", 302, "moved", Outcome::Client, {}, "Client error 302: moved", ""},
        MappingCase{"NotImplemented",
                    "GET",
                    "product",
                    501,
                    "no",
                    Outcome::Server,
                    {},
                    "Server error 501: no",
                    "Server error 501: no. Retry in 1.0s"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a caller decides on (retry later, charge the record, give up on the call) is the failure's kind
// and the status the cloud answered, never its message.
TEST_F(CloudClientTest, FailuresCarryTheirKindAndTheStatusTheCloudAnswered) {
  // Every case is sent as a POST with a body, so a missing table is a refusal here and not the
  // empty list a read would get.
  struct Case {
    const char* name;
    std::string endpoint;
    FakeTransport::Outcome outcome;
    bool require_json;
    CloudFailureKind kind;
    // Zero stands for no answer at all. An answer that arrived but could not be read keeps its
    // 200, so the two can be told apart although they share a kind.
    int status;
  };
  const std::vector<Case> cases = {
      {"missing parent", "sale_item", answer(409, kFk), false, CloudFailureKind::kMissingParent, 409},
      {"duplicate", "product", answer(409, kUnique), false, CloudFailureKind::kRefused, 409},
      {"bad request", "product", answer(400, "bad filter"), false, CloudFailureKind::kRefused, 400},
      {"time-out answered", "product", answer(408, "too slow"), false, CloudFailureKind::kRefused, 408},
      {"table write the cloud lacks", "nope", answer(404, "gone"), false, CloudFailureKind::kRefused, 404},
      {"redirect", "product", answer(302, "moved"), false, CloudFailureKind::kRefused, 302},
      // The message of a function the cloud lacks holds no status, its status is still known.
      {"function the cloud lacks", "rpc/nope", answer(404, "{}"), false, CloudFailureKind::kNotOffered, 404},
      {"server failing", "product", answer(503, "down"), false, CloudFailureKind::kServerFailed, 503},
      {"unreadable answer", "rpc/sync_server_time", answer(200, "<html>"), true, CloudFailureKind::kNoAnswer,
       200},
      {"no connection", "product", failure(Failure::ConnectFailed), false, CloudFailureKind::kNoAnswer, 0},
  };
  for (const Case& c : cases) {
    transport->always(c.outcome);
    RequestOptions o;
    o.data = Json{{"uuid", "a"}};
    // One send per case: the failures that would be retried end at once, and the kind comes from
    // that single outcome.
    o.retries = 0;
    // With this set, a 200 that is not JSON is an error. Without it the same answer would be an
    // empty object, which a caller could mistake for a real result.
    o.require_json = c.require_json;
    try {
      client().make_request("POST", c.endpoint, o);
      // ADD_FAILURE records the missing error and lets the remaining cases run, where FAIL would
      // leave the test.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const CloudError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
      EXPECT_EQ(e.status(), c.status) << c.name << ": " << e.what();
    }
  }
}

// --- Column stripping ----------------------------------------------------------------------------------

const char* kUnknownColumn =
    R"({"message":"Could not find the 'loyalty' column of 'product' in the schema cache"})";

// The cloud may lack a column that the till already has. Its 400 names the column, the client
// drops it from the row and sends the rest at once, so the other values still arrive.
TEST_F(CloudClientTest, StripsAnUnknownColumnAndRemembersIt) {
  transport->queue(answer(400, kUnknownColumn));
  transport->queue(answer(201, ""));
  const Json row = {{"uuid", "a"}, {"name", "Tea"}, {"loyalty", 3}};
  RequestOptions o;
  o.data = row;
  client().make_request("POST", "product", o);
  ASSERT_EQ(transport->count(), 2u);
  EXPECT_EQ(Json::parse(transport->sent()[1].body), (Json{{"uuid", "a"}, {"name", "Tea"}}));
  // The resend is a corrected request and not a retry of a busy server, so it does not wait.
  EXPECT_TRUE(sleeps().empty());
  EXPECT_TRUE(logged("Stripping unsupported column 'loyalty' from product"));
  EXPECT_EQ(o.data, row);  // the caller's data is untouched

  // Another call, by another method, leaves the column out on its first send: what was learned
  // belongs to the client and the table, not to the request.
  client().table("product").update({{"name", "x"}, {"loyalty", 4}}).execute();
  EXPECT_EQ(Json::parse(transport->last().body), (Json{{"name", "x"}}));
}

// The second send no longer holds the column, so the same complaint cannot be answered by
// stripping again. The client stops there; otherwise this answer would keep it sending for ever.
TEST_F(CloudClientTest, TheSameRejectionTwiceEndsTheRequest) {
  transport->always(answer(400, kUnknownColumn));
  RequestOptions o;
  o.data = Json{{"uuid", "a"}, {"loyalty", 3}};
  try {
    client().make_request("POST", "product", o);
    FAIL();
  } catch (const APIClientError& error) {
    EXPECT_EQ(std::string(error.what()), std::string("Client error 400: ") + kUnknownColumn);
  }
  EXPECT_EQ(transport->count(), 2u);
}

// The members of a function call are arguments and not columns. Dropping one would change what the
// call means, so the refusal goes to the caller after one send and nothing is remembered.
TEST_F(CloudClientTest, FunctionsLearnNoColumns) {
  transport->always(answer(400, kUnknownColumn));
  EXPECT_THROW(client().rpc("verify_login_user", {{"loyalty", 1}}), APIClientError);
  EXPECT_EQ(transport->count(), 1u);
  EXPECT_TRUE(client().unsupported_columns("rpc/verify_login_user").empty());
}

// No retries are allowed, yet two sends are expected. The resend after stripping is not counted as
// a retry, otherwise a column learned on the last attempt would fail a request that could now
// succeed.
TEST_F(CloudClientTest, AColumnLearnedOnTheLastAttemptStillGetsItsSend) {
  transport->queue(answer(400, kUnknownColumn));
  transport->queue(answer(201, R"([{"uuid":"a"}])"));
  RequestOptions o;
  o.data = Json{{"uuid", "a"}, {"loyalty", 3}};
  o.retries = 0;
  EXPECT_EQ(client().make_request("POST", "product", o), Json::parse(R"([{"uuid":"a"}])"));
  EXPECT_EQ(transport->count(), 2u);
}

TEST_F(CloudClientTest, SanitizeKeepsShapesAndReturnsTheSameValueWhenNothingApplies) {
  // Nothing has been learned yet, so even a row with the loyalty column must come back unchanged.
  const Json untouched = Json::array({{{"loyalty", 1}}});
  EXPECT_EQ(client().sanitize_payload_for_table("product", untouched), untouched);
  transport->queue(answer(400, kUnknownColumn));
  transport->queue(answer(201, ""));
  RequestOptions o;
  o.data = Json{{"uuid", "a"}, {"loyalty", 3}};
  client().make_request("POST", "product", o);
  // Objects inside an array are stripped one by one, and an element that is not an object keeps
  // its place. The next two checks show that a bare number passes through and that another table
  // keeps its column of the same name.
  EXPECT_EQ(client().sanitize_payload_for_table("product", Json::array({{{"a", 1}, {"loyalty", 2}}, "text"})),
            Json::array({{{"a", 1}}, "text"}));
  EXPECT_EQ(client().sanitize_payload_for_table("product", 5), 5);
  EXPECT_EQ(client().sanitize_payload_for_table("sale", Json{{"loyalty", 1}}), (Json{{"loyalty", 1}}));
}

// A missing body, an empty one and empty quotes give no name, so nothing would be stripped. Of two
// names the first is taken; the second can be learned from the next refusal.
TEST(ExtractUnknownColumn, FindsTheFirstQuotedName) {
  EXPECT_EQ(SupabaseClient::extract_unknown_column(std::nullopt), std::nullopt);
  EXPECT_EQ(SupabaseClient::extract_unknown_column(""), std::nullopt);
  EXPECT_EQ(SupabaseClient::extract_unknown_column("Could not find the '' column"), std::nullopt);
  EXPECT_EQ(
      SupabaseClient::extract_unknown_column("Could not find the 'a' column; Could not find the 'b' column"),
      "a");
}

// --- Query builder -------------------------------------------------------------------------------------

TEST_F(CloudClientTest, BuilderSendsSelectAloneByDefault) {
  client().table("user").select().execute();
  EXPECT_EQ(transport->last().method, "GET");
  EXPECT_EQ(transport->last().url, "https://cloud.example/rest/v1/user?select=%2A");
  // A second select replaces the first rather than adding to it, and an empty filter must not send
  // an empty group.
  client().table("user").select("uuid").select("uuid,name").filter({}).execute();
  EXPECT_EQ(query_param(transport->last().url, "select"), "uuid,name");
  EXPECT_EQ(query_param(transport->last().url, "and"), "");
}

// Both filter calls end in one and=(...) group, in the order they were written: store_uuid stays
// before deleted. A boolean is written as the word true.
TEST_F(CloudClientTest, FiltersAccumulateInOneGroup) {
  client()
      .table("device_registry")
      .filter({{"store_uuid", "S"}, {"deleted", "false"}})
      .filter({{"is_active", true}})
      .execute();
  EXPECT_EQ(query_param(transport->last().url, "and"),
            "(store_uuid.eq.S,deleted.eq.false,is_active.eq.true)");
}

TEST(PostgrestQuote, QuotesReservedCharactersSoAValueStaysOneValue) {
  // A uuid and a plain word stay as they are. A comma, parenthesis, dot, colon or space would be
  // read as syntax, so the value is put in quotes, with a backslash before inner quotes and
  // backslashes. Without them, x),or(deleted.eq.true would close the group and add a condition of
  // its own.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0b7c6a1e-2f7d-4c1a-9a59-3f3c2d7e8a10", "0b7c6a1e-2f7d-4c1a-9a59-3f3c2d7e8a10"},
      {"false", "false"},
      {"a,b", "\"a,b\""},
      {"x(y)", "\"x(y)\""},
      {"v1.2", "\"v1.2\""},
      {"10:30", "\"10:30\""},
      {"two words", "\"two words\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"x),or(deleted.eq.true", "\"x),or(deleted.eq.true\""},
      {"2024-05-01T10:00:00+00:00", "\"2024-05-01T10:00:00+00:00\""},
  };
  for (const auto& [value, quoted] : cases) EXPECT_EQ(postgrest_quote(value), quoted) << value;
}

TEST_F(CloudClientTest, FilterValuesArePercentEncodedSoAPlusArrivesAsAPlus) {
  // In a query string a bare + is commonly read as a space, and & starts a new parameter. Neither
  // may show up raw in the address, while the decoded parameter must give back the exact value.
  client().table("sale").filter({{"name", "a&b=c+d"}}).execute();
  const std::string url = transport->last().url;
  EXPECT_EQ(url.find('+'), std::string::npos) << url;
  EXPECT_EQ(url.find("&b="), std::string::npos) << url;
  EXPECT_EQ(query_param(url, "and"), "(name.eq.a&b=c+d)");
}

TEST_F(CloudClientTest, UpsertMergesOnTheConflictColumn) {
  // The three tables cover a listed one, an explicit column and a name the client does not know.
  // Each must end up with uuid, so an upsert without a conflict column still merges instead of
  // failing on a duplicate.
  for (const auto& [table, on_conflict] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"sale", std::nullopt}, {"log", std::string("uuid")}, {"not_listed", std::nullopt}}) {
    client().table(table).upsert(Json::array({{{"uuid", "a"}}}), on_conflict).execute();
    EXPECT_EQ(transport->last().method, "POST");
    EXPECT_EQ(query_param(transport->last().url, "on_conflict"), "uuid");
    EXPECT_EQ(transport->last().headers.get("Prefer"), "resolution=merge-duplicates,return=representation");
  }
  // An update returns the changed rows but carries no merge preference, because PATCH does not
  // insert.
  client().table("user").update({{"name", "x"}}).execute();
  EXPECT_EQ(transport->last().method, "PATCH");
  EXPECT_EQ(transport->last().headers.get("Prefer"), "return=representation");
}

TEST_F(CloudClientTest, RpcPostsOneObject) {
  transport->always(answer(200, R"([{"store_uuid":"s","portal_key":"k"}])"));
  Json rows = client().rpc("get_owner_context", {{"p_owner_uuid", "o"}});
  EXPECT_EQ(rows[0]["store_uuid"], "s");
  EXPECT_EQ(path_of(transport->last().url), "/rest/v1/rpc/get_owner_context");
  EXPECT_EQ(Json::parse(transport->last().body), (Json{{"p_owner_uuid", "o"}}));
  EXPECT_EQ(transport->last().headers.get("Prefer"), "return=representation");
  // A call without arguments still posts an empty object, as the function endpoint expects a JSON
  // body.
  client().rpc("get_owner_context");
  EXPECT_EQ(transport->last().body, "{}");
}

// --- Wire form -----------------------------------------------------------------------------------------

struct WireCase {
  const char* name;
  Json value;
  WireKind kind;
  // Digits after the point, used by the decimal kind; the other cases pass -1 for no scale.
  int scale;
  Json expected;
};

class WireValues : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireValues, ConvertByColumnKind) {
  const WireCase& c = GetParam();
  EXPECT_EQ(to_wire_value(c.value, c.kind, c.scale), c.expected);
}

// Decimals travel as text, so 12.5 at scale 3 becomes "12.500" and no digit depends on floating
// point. A timestamp without an offset is taken as UTC, one with an offset keeps it, and a text
// that cannot be read passes unchanged so that the cloud can judge it.
INSTANTIATE_TEST_SUITE_P(
    Kinds, WireValues,
    ::testing::Values(WireCase{"NaiveTimestampIsUtc", "2024-05-01 10:00:00", WireKind::Timestamp, -1,
                               "2024-05-01T10:00:00+00:00"},
                      WireCase{"Microseconds", "2024-05-01 10:00:00.250000", WireKind::Timestamp, -1,
                               "2024-05-01T10:00:00.250000+00:00"},
                      WireCase{"OffsetKept", "2024-05-01T11:00:00+01:00", WireKind::Timestamp, -1,
                               "2024-05-01T11:00:00+01:00"},
                      WireCase{"ZuluWrittenAsOffset", "2024-05-01T10:00:00Z", WireKind::Timestamp, -1,
                               "2024-05-01T10:00:00+00:00"},
                      WireCase{"UnreadableTimestampPasses", "soon", WireKind::Timestamp, -1, "soon"},
                      WireCase{"Date", "2024-05-01", WireKind::Date, -1, "2024-05-01"},
                      WireCase{"UuidLowerCase", "0B7C6A1E-2F7D-4C1A-9A59-3F3C2D7E8A10", WireKind::Uuid, -1,
                               "0b7c6a1e-2f7d-4c1a-9a59-3f3c2d7e8a10"},
                      WireCase{"UuidHyphenated", "0b7c6a1e2f7d4c1a9a593f3c2d7e8a10", WireKind::Uuid, -1,
                               "0b7c6a1e-2f7d-4c1a-9a59-3f3c2d7e8a10"},
                      WireCase{"DecimalTextKeepsZeros", "12.500", WireKind::Decimal, 3, "12.500"},
                      WireCase{"DecimalNumberToScale", 12.5, WireKind::Decimal, 3, "12.500"},
                      WireCase{"DecimalInteger", 12, WireKind::Decimal, 2, "12.00"},
                      WireCase{"BooleanFromInteger", 1, WireKind::Boolean, -1, true},
                      WireCase{"BooleanZero", 0, WireKind::Boolean, -1, false},
                      WireCase{"JsonText", R"({"d1":2})", WireKind::Json, -1, Json{{"d1", 2}}},
                      WireCase{"NullStaysNull", nullptr, WireKind::Timestamp, -1, nullptr},
                      WireCase{"TextUnchanged", "x", WireKind::Text, -1, "x"},
                      WireCase{"RealUnchanged", 1.5, WireKind::Real, -1, 1.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CloudClientTest, SerializeConvertsDescribedColumnsAndPassesTheRest) {
  const WireColumns columns = {{"last_updated", WireKind::Timestamp},
                               {"active", WireKind::Boolean},
                               {"quantity", WireKind::Decimal, 3}};
  // flag and n have no description, so they show that nothing is guessed from a value: n stays the
  // number 0 and does not become false. The timestamp inside meta must stay as written, because
  // only top-level columns are converted.
  Json row = {{"uuid", "u"},   {"last_updated", "2024-05-01 10:00:00"},   {"active", 1}, {"quantity", 2.5},
              {"flag", false}, {"meta", {{"at", "2024-05-01 10:00:00"}}}, {"n", 0}};
  std::optional<Json> wire = client().serialize_record(row, &columns);
  ASSERT_TRUE(wire);
  EXPECT_EQ((*wire)["last_updated"], "2024-05-01T10:00:00+00:00");
  EXPECT_EQ((*wire)["active"], true);
  EXPECT_EQ((*wire)["quantity"], "2.500");
  EXPECT_EQ((*wire)["flag"], false);
  EXPECT_EQ((*wire)["meta"], row["meta"]);
  EXPECT_EQ((*wire)["n"], 0);
}

// The identity is filled in from the settings, but a value the row already has wins. What counts
// as missing differs by column, which the three rows below take one by one.
TEST_F(CloudClientTest, SerializeFillsIdentityOnlyWhereMissing) {
  const std::string lu = "2024-05-01T10:00:00+00:00";
  // The optional is dereferenced without a check, which holds because each row passed in has a
  // last_updated.
  auto wire = [&](Json row) { return *client().serialize_record(row); };
  Json store_row = wire({{"uuid", "s"}, {"last_updated", lu}});
  EXPECT_EQ(store_row["device_uuid"], "device-1");
  EXPECT_EQ(store_row["store_uuid"], "store-1");
  // A branch is filled in only if the row has the column. This row has none, as a store's own row
  // would, and must not gain a column its table may lack.
  EXPECT_FALSE(store_row.contains("branch_uuid"));
  Json sale = wire({{"uuid", ""}, {"last_updated", lu}, {"branch_uuid", nullptr}, {"device_uuid", ""}});
  EXPECT_EQ(sale["branch_uuid"], "branch-1");
  EXPECT_EQ(sale["device_uuid"], "device-1");
  // An empty uuid is replaced by a new one. 36 characters is the hyphenated form, and index 14
  // holds the version digit, 4 for a random uuid.
  EXPECT_EQ(sale["uuid"].get<std::string>().size(), 36u);
  EXPECT_EQ(sale["uuid"].get<std::string>()[14], '4');
  Json kept = wire({{"uuid", "k"}, {"last_updated", lu}, {"branch_uuid", ""}, {"store_uuid", "mine"}});
  // An empty branch is kept although an empty device is filled: for the branch, null alone asks
  // for the till's value.
  EXPECT_EQ(kept["branch_uuid"], "");
  EXPECT_EQ(kept["store_uuid"], "mine");

  // With nothing to fill in, no empty column is invented: the device stays absent and the branch
  // stays null.
  settings.erase_many({"DEVICE_UUID", "BRANCH_UUID"});
  Json bare = wire({{"uuid", "b"}, {"last_updated", lu}, {"branch_uuid", nullptr}});
  EXPECT_FALSE(bare.contains("device_uuid"));
  EXPECT_TRUE(bare["branch_uuid"].is_null());
}

TEST_F(CloudClientTest, SerializeRefusesARowWithoutLastUpdated) {
  EXPECT_EQ(client().serialize_record(Json::array()), std::nullopt);
  EXPECT_EQ(client().serialize_record(Json::object()), std::nullopt);
  std::vector<std::string> errors = log_texts(spdlog::level::err);
  // Two values were refused but one error was logged. An array is not a record and is turned away
  // quietly; the empty object is a record without last_updated and is reported.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Refusing to serialize ", 0), 0u);
  EXPECT_NE(errors[0].find(" without last_updated"), std::string::npos);
  // The row had no uuid, yet the message has 36 characters between its fixed parts. That is the
  // length of a uuid, so one was given to the row before the check for last_updated.
  EXPECT_EQ(errors[0].size(), std::string("Refusing to serialize  without last_updated").size() + 36);
}

// A stock movement without previous_stock gets 0, while a stored 0.0 is kept as it is and not
// taken for missing. Other tables do not gain the column, and an empty record is no record at all.
TEST_F(CloudClientTest, ValidateRecordDefaultsPreviousStockOfMovementsOnly) {
  EXPECT_EQ((*client().validate_record({{"uuid", "m"}}, "stock_movement"))["previous_stock"], 0);
  EXPECT_EQ((*client().validate_record({{"previous_stock", 0.0}}, "stock_movement"))["previous_stock"], 0.0);
  EXPECT_FALSE(client().validate_record({{"uuid", "p"}}, "product")->contains("previous_stock"));
  EXPECT_EQ(client().validate_record(Json::object(), "product"), std::nullopt);
}

// --- Sync server functions -----------------------------------------------------------------------------

TEST_F(CloudClientTest, BulkUpsertSendsOrderedBatchesAndSkipsEmptyOnes) {
  const Json ok = {{"uuid", "a"}, {"last_updated", "2024-05-01T10:00:00+00:00"}};
  // Five ways of having nothing to send: null, an empty list, a batch without a table, one without
  // records, and one whose only row lacks last_updated. Each gives the empty answer a caller can
  // read as usual, without a request.
  for (const Json& nothing :
       {Json(), Json::array(), Json::array({{{"records", {ok}}}}), Json::array({{{"table", "sale"}}}),
        Json::array({{{"table", "sale"}, {"records", {{{"uuid", "x"}}}}}})}) {
    EXPECT_EQ(client().rpc_bulk_upsert(nothing),
              (Json{{"batches", Json::array()}, {"errors", Json::array()}}));
  }
  EXPECT_EQ(transport->count(), 0u);

  transport->always(answer(200, R"({"batches":[]})"));
  // This row has no last_updated and is dropped. That empties its batch, so sale is left out,
  // while sale_item and customer keep the order in which they were given.
  const Json refused = {{"uuid", "r"}};
  client().rpc_bulk_upsert(Json::array({{{"table", "sale"}, {"records", {refused}}},
                                        {{"table", "sale_item"}, {"records", {ok}}},
                                        {{"table", "customer"}, {"records", {ok}}}}));
  const Json body = Json::parse(transport->last().body);
  ASSERT_EQ(body["payload"]["batches"].size(), 2u);
  EXPECT_EQ(body["payload"]["batches"][0]["table"], "sale_item");
  EXPECT_EQ(body["payload"]["batches"][1]["table"], "customer");
  EXPECT_EQ(path_of(transport->last().url), "/rest/v1/rpc/sync_bulk_upsert");
  EXPECT_EQ(transport->last().headers.get("Prefer"), "return=representation");

  // The batches may also be given as an object from table name to rows.
  client().rpc_bulk_upsert(Json{{"sale", {ok}}, {"sale_item", {ok}}});
  EXPECT_EQ(Json::parse(transport->last().body)["payload"]["batches"].size(), 2u);
}

// Callers look up batches and errors by name, so an array is refused with its type in the message.
// An empty object has the right type and is passed on as it is.
TEST_F(CloudClientTest, BulkUpsertRefusesAnAnswerThatIsNotAnObject) {
  const Json batch =
      Json::array({{{"table", "sale"}, {"records", {{{"uuid", "a"}, {"last_updated", "t"}}}}}});
  transport->always(answer(200, "[]"));
  try {
    client().rpc_bulk_upsert(batch);
    FAIL();
  } catch (const APIClientError& error) {
    EXPECT_STREQ(error.what(), "sync_bulk_upsert unexpected type: array");
  }
  transport->always(answer(200, "{}"));
  EXPECT_EQ(client().rpc_bulk_upsert(batch), Json::object());
}

TEST_F(CloudClientTest, BulkUpsertAppliesTheTablesWireColumns) {
  transport->always(answer(200, "{}"));
  // The descriptions are looked up by the batch's table name, so the 1 in paid becomes true here
  // and would stay a number in a table that is not described.
  const WireSchema schema = {{"sale", {{"last_updated", WireKind::Timestamp}, {"paid", WireKind::Boolean}}}};
  client().rpc_bulk_upsert(
      Json::array({{{"table", "sale"},
                    {"records", {{{"uuid", "a"}, {"last_updated", "2024-05-01 10:00:00"}, {"paid", 1}}}}}}),
      &schema);
  const Json row = Json::parse(transport->last().body)["payload"]["batches"][0]["records"][0];
  EXPECT_EQ(row["last_updated"], "2024-05-01T10:00:00+00:00");
  EXPECT_EQ(row["paid"], true);
}

struct TimeCase {
  const char* name;
  std::string body;
  std::optional<std::string> utc;  // expected instant; absent: an error
  std::string message;
};

class ServerTime : public CloudClientTest, public ::testing::WithParamInterface<TimeCase> {};

// Whatever offset the answer uses, the result is compared as UTC text. The probe makes one send
// even when the answer cannot be read, and waits 5 seconds for it instead of the default 15.
TEST_P(ServerTime, IsReadAsAnInstantInUtc) {
  const TimeCase& c = GetParam();
  transport->always(answer(200, c.body));
  if (c.utc) {
    EXPECT_EQ(tz::format_iso(client().get_server_time()), *c.utc);
  } else {
    try {
      client().get_server_time();
      FAIL();
    } catch (const APIClientError& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  EXPECT_EQ(transport->count(), 1u);
  EXPECT_EQ(transport->last().body, "{}");
  EXPECT_EQ(transport->last().timeouts->read, 5000ms);
}

// 11:00 at +01:00 is 10:00 in UTC, a time without an offset counts as UTC, and a bare JSON text is
// accepted in place of the object. A missing member, null and a number share one message; a text
// that is no time is quoted in its own.
INSTANTIATE_TEST_SUITE_P(
    Answers, ServerTime,
    ::testing::Values(
        TimeCase{"Zulu", R"({"server_time":"2024-05-01T10:00:00Z"})", "2024-05-01T10:00:00+00:00", ""},
        TimeCase{"Offset", R"({"server_time":"2024-05-01T11:00:00+01:00"})", "2024-05-01T10:00:00+00:00", ""},
        TimeCase{"Naive", R"({"server_time":"2024-05-01T10:00:00"})", "2024-05-01T10:00:00+00:00", ""},
        TimeCase{"Fraction", R"({"server_time":"2024-05-01T10:00:00.123456+00:00"})",
                 "2024-05-01T10:00:00.123456+00:00", ""},
        TimeCase{"BareText", R"("2024-05-01T10:00:00Z")", "2024-05-01T10:00:00+00:00", ""},
        TimeCase{"Missing", R"({"now":"x"})", std::nullopt, "sync_server_time returned no server_time"},
        TimeCase{"Null", R"({"server_time":null})", std::nullopt, "sync_server_time returned no server_time"},
        TimeCase{"Number", R"({"server_time":17})", std::nullopt, "sync_server_time returned no server_time"},
        TimeCase{"Unreadable", R"({"server_time":"yesterday"})", std::nullopt,
                 "sync_server_time returned invalid time: 'yesterday'"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CloudClientTest, ServerTimeFailsOnTheFirstFailure) {
  struct Case {
    Failure failure;
    std::size_t sends;
    // The expected waits include the zero wait of the immediate resend, so ConnectFailed has one
    // entry of 0 ms and a time-out has an empty list.
    std::vector<Ms> sleeps;
  };
  // One attempt of the request core, no wait of the core's: the session resends a connection that was
  // refused once, at once, and never a probe that timed out.
  for (const Case& c : {Case{Failure::Timeout, 1, {}}, Case{Failure::ConnectFailed, 2, {Ms(0)}}}) {
    SCOPED_TRACE(http::failure_name(c.failure));
    transport->always(failure(c.failure, "POST x: no data"));
    const std::size_t sent = transport->count(), slept = sleeps().size();
    EXPECT_THROW(client().get_server_time(), APIConnectionError);
    EXPECT_EQ(transport->count() - sent, c.sends);
    const std::vector<Ms> all = sleeps();
    EXPECT_EQ(std::vector<Ms>(all.begin() + static_cast<std::ptrdiff_t>(slept), all.end()), c.sleeps);
  }
}

// The answer holds for less than 600 seconds: at 599 the cached one is used and no second send is
// made, and one second later the cloud is asked again.
TEST_F(CloudClientTest, AvailabilityIsCachedForTenMinutes) {
  transport->always(answer(200, "{}"));
  EXPECT_TRUE(client().rpc_sync_available());
  clock.advance(599s);
  EXPECT_TRUE(client().rpc_sync_available());
  EXPECT_EQ(transport->count(), 1u);
  clock.advance(1s);
  transport->always(failure(Failure::Timeout, "POST x: timed out"));
  EXPECT_TRUE(client().rpc_sync_available());  // a time-out keeps the earlier answer and its time
  // The time-out did not renew the cached answer's time, so the next call asks again without the
  // clock moving. Otherwise the 404 would go unseen for another ten minutes.
  transport->always(answer(404, "{}"));
  const std::size_t before = transport->count();
  EXPECT_FALSE(client().rpc_sync_available());
  EXPECT_EQ(transport->count(), before + 1);
  // A negative answer is cached as well: the second call returns false without another send.
  EXPECT_FALSE(client().rpc_sync_available());
  EXPECT_EQ(transport->count(), before + 1);
}

}  // namespace
}  // namespace kov::cloud_client::testing

namespace kov::cloud_client::testing {
namespace {

// The portal's request values reach the identity through the request being handled on the thread.
TEST(PortalValuesOfTheRequest, DecideTheIdentityOnlyWithinTheirRequest) {
  web::App app;
  app.settings().update({{"SECRET_KEY", "s"},
                         {"SUPABASE_URL", "https://cloud.example"},
                         {"SUPABASE_ANON_KEY", "k"},
                         {"STORE_UUID", "till-store"},
                         {"BRANCH_UUID", "till-branch"},
                         {"DEVICE_KEY", "till-key"}});
  // No portal source is set here, unlike in the fixture's tests, so the client uses its own way of
  // finding the values of the request being handled.
  SupabaseClientOptions o;
  o.settings = &app.settings();
  o.transport = std::make_shared<FakeTransport>();
  SupabaseClient client(std::nullopt, std::nullopt, o);
  // Four values in a fixed order, store, branch, device key and owner, with a dash for an absent
  // one, so that one text shows which source each came from.
  auto identity = [&client] {
    return client.store_uuid().value_or("-") + " " + client.branch_uuid().value_or("-") + " " +
           client.device_key().value_or("-") + " " + client.owner_uuid().value_or("-");
  };
  // The handler puts the values on the request and hands the client nothing. identity() must be
  // called inside the handler, while this request is the current one on the thread.
  app.add_url_rule("/portal", "portal", [&](web::Request& req) {
    req.g().set("active_store_uuid", std::string("portal-store"));
    req.g().set("portal_key", std::string("portal-key"));
    req.g().set("owner_uuid", std::string("owner-1"));
    return web::Response::text(identity());
  });
  app.add_url_rule("/till", "till", [&](web::Request&) { return web::Response::text(identity()); });
  web::TestClient browser(app);
  // The branch is a dash although the settings hold one: till-branch belongs to the till's store
  // and must not be joined to the portal's.
  EXPECT_EQ(browser.get("/portal").body, "portal-store - portal-key owner-1");
  // The same client serves this request right after the portal's, so a value kept from the earlier
  // request would show up here.
  EXPECT_EQ(browser.get("/till").body, "till-store till-branch till-key -");
  // Called with no request in progress, as background work would: the client must fall back to the
  // settings and not fail for want of a request.
  EXPECT_EQ(identity(), "till-store till-branch till-key -");
}

}  // namespace
}  // namespace kov::cloud_client::testing
