// The tenant guards: the texts and fields of every refusal, the security incident of a batch, the
// tenant context read from the settings, the request guard in front of a handler, the wrappers'
// precedence rules and the record filters.
#include "sync/guards.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "platform/web/app.h"
#include "platform/web/test_client.h"
#include "support/log_capture.h"

namespace kov::sync::testing {
namespace {

using Json = nlohmann::json;
using kov::testing::LogCapture;

// The two stores of these tests. In most cases S1 is the till's own store and S2 the foreign one;
// the precedence table further down also lets S2 be the store that is asked for.
const std::string S1 = "11111111-1111-4111-8111-111111111111";
const std::string S2 = "22222222-2222-4222-8222-222222222222";

// The store is a Json, so a caller can build three different records: text names a store, nullptr
// writes the key with a null value, and a discarded value leaves the key out. The guards meet all
// three, and the tests expect a missing key and a null to be refused in the same words.
Json record(const std::string& uuid, Json store) {
  Json r = {{"uuid", uuid}, {"name", "Tea"}};
  if (!store.is_discarded()) r["store_uuid"] = std::move(store);
  return r;
}
Json storeless(const std::string& uuid) { return record(uuid, Json(Json::value_t::discarded)); }

// One row of the refusal table. The last four fields are Json so that null can mean "the error
// carries no such value", which differs from empty text: the empty expected store is reported as
// "", while the refused query reports null.
struct Refusal {
  const char* name;
  std::function<void()> call;
  std::string message;
  Json record_uuid;
  Json expected_store;
  Json actual_store;
  Json operation;
};

TEST(TenantGuards, EachRefusalCarriesItsMessageAndFields) {
  // Records b and d are foreign, so the batch row expects a count of 2. The lambda of that row
  // captures this batch by reference, so the batch must outlive the loop that runs the calls.
  const Json batch2 = {record("a", S1), record("b", S2), record("c", S1), record("d", S2)};
  const std::vector<Refusal> cases = {
      {"record without a store", [] { assert_tenant(storeless("r1"), S1); },
       "Record missing store_uuid during operation", "r1", S1, nullptr, nullptr},
      {"record with a null store", [] { assert_tenant(record("r1", nullptr), S1); },
       "Record missing store_uuid during operation", "r1", S1, nullptr, nullptr},
      {"record with an empty store", [] { assert_tenant(record("r1", ""), S1); },
       "Record missing store_uuid during operation", "r1", S1, nullptr, nullptr},
      {"record of another store", [] { assert_tenant(record("r1", S2), S1, "push"); },
       "Cross-tenant data detected during push: expected " + S1 + ", got " + S2, "r1", S1, S2, nullptr},
      {"empty expected store", [] { assert_tenant(record("r1", S1), ""); },
       "Cross-tenant data detected during operation: expected , got " + S1, "r1", "", S1, nullptr},
      {"write without a store", [] { validate_tenant_write(storeless("r1"), S1); },
       "Record missing store_uuid during write (write)", "r1", S1, nullptr, nullptr},
      {"batch with two foreign records", [&] { validate_tenant_batch(batch2, S1); },
       "Batch validation failed: 2 records violate tenant isolation", nullptr, S1, nullptr, nullptr},
      {"batch with one foreign record", [] { validate_tenant_push(Json::array({record("a", S2)}), S1); },
       "Batch validation failed: 1 records violate tenant isolation", nullptr, S1, nullptr, nullptr},
      {"query without a store", [] { validate_tenant_query("", "product"); },
       "Query for product missing store_uuid during query", nullptr, nullptr, nullptr, "query"},
      {"no tenant context", [] { validate_tenant_context(nullptr); },
       "Tenant context not configured - device/store not linked", nullptr, nullptr, nullptr,
       "tenant_context_validation"},
  };
  // One capture spans the whole table, so the number of lines checked after the loop is the total
  // over all rows.
  LogCapture log("sync.guards");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // A non-fatal failure: a guard that lets its record through is reported under its row's name
      // and the remaining rows still run.
      ADD_FAILURE() << "not refused";
    } catch (const TenantViolationError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_STREQ(e.what(), c.message.c_str());
      EXPECT_EQ(e.record_uuid(), c.record_uuid);
      EXPECT_EQ(e.expected_store(), c.expected_store);
      EXPECT_EQ(e.actual_store(), c.actual_store);
      EXPECT_EQ(e.operation(), c.operation);
    }
  }
  // Only the two batch refusals log (their incidents); a single record's refusal writes nothing.
  ASSERT_EQ(log.lines().size(), 2u);
  for (const auto& line : log.lines()) EXPECT_EQ(line.level, spdlog::level::critical);
}

TEST(TenantGuards, ARecordOfTheStoreIsAcceptedSilently) {
  LogCapture log("sync.guards");
  EXPECT_TRUE(assert_tenant(record("r1", S1), S1));
  EXPECT_TRUE(validate_tenant_write(record("r1", S1), S1, "save"));
  // The query guard is given a store and a free text that is no table name, and accepts it: the
  // text serves to word a refusal, as in "Query for product missing store_uuid".
  EXPECT_TRUE(validate_tenant_query(S1, "anything at all"));
  EXPECT_TRUE(log.lines().empty());
}

TEST(TenantGuards, ACheckThatCannotBeMadeBlocksAndLogsTheFailure) {
  LogCapture log("sync.guards");
  // An array, a text and a null: none is an object, so no store_uuid can be looked up in them. The
  // guard must fail closed here, turning the inner std::invalid_argument into the refusal callers
  // already catch and naming its type in the message.
  for (const Json& not_a_record : {Json::array({S1}), Json(S1), Json(nullptr)}) {
    SCOPED_TRACE(not_a_record.dump());
    try {
      assert_tenant(not_a_record, S1, "push");
      ADD_FAILURE() << "not refused";
    } catch (const TenantViolationError& e) {
      EXPECT_EQ(e.message(),
                "Tenant validation could not be completed during push (std::invalid_argument) \u2014 "
                "blocking operation as a precaution");
      // Nothing could be read from the input, so the record's uuid and actual store stay null; the
      // expected store came from the caller and is still reported.
      EXPECT_TRUE(e.record_uuid().is_null());
      EXPECT_EQ(e.expected_store(), S1);
      EXPECT_TRUE(e.actual_store().is_null());
      EXPECT_TRUE(e.operation().is_null());
    }
  }
  auto lines = log.lines();
  // One error line for each of the three inputs. The assertion is fatal because the next lines
  // index into the list.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  // rfind with position 0 can match only at the start, so this is a prefix test; the text after
  // the prefix depends on the cause and is left open.
  EXPECT_EQ(lines[0].text.rfind("Error during tenant validation for push: ", 0), 0u) << lines[0].text;
}

TEST(TenantGuards, ABatchIsExaminedWholeAndItsViolationsLoggedAsOneIncident) {
  LogCapture log("sync.guards");
  // The valid record stands between two bad ones. A check that stopped at the first violation
  // would count 1, and one that stopped at the first valid record would miss "third".
  const Json records = {storeless("first"), record("second", S1), record("third", S2)};
  EXPECT_THROW(validate_tenant_batch(records, S1, "pull"), TenantViolationError);

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::critical);
  const std::string head =
      "TENANT ISOLATION VIOLATION: pull - 2 records violate tenant boundaries. Expected store: " + S1 +
      ". Details: ";
  // Fatal, because the JSON is cut out by the length of this prefix; with another prefix the parse
  // below would start in the wrong place.
  ASSERT_EQ(lines[0].text.rfind(head, 0), 0u) << lines[0].text;
  // ordered_json keeps the keys as they were written. The plain json type sorts them by name, and
  // the order check below would then say nothing about the log line.
  const auto incident = nlohmann::ordered_json::parse(lines[0].text.substr(head.size()));

  std::vector<std::string> keys;
  for (const auto& item : incident.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "operation", "expected_store", "violations_count",
                                            "violations"}));
  // The time must be in UTC with its offset written out, and the fraction is either absent or
  // exactly six digits: 2024-01-02T03:04:05+00:00 and 2024-01-02T03:04:05.000120+00:00 both match,
  // while a trailing Z does not.
  EXPECT_TRUE(std::regex_match(incident["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
      << incident["timestamp"];
  EXPECT_EQ(incident["operation"], "pull");
  EXPECT_EQ(incident["expected_store"], S1);
  EXPECT_EQ(incident["violations_count"], 2);
  nlohmann::ordered_json expected = nlohmann::ordered_json::array();
  // Entries follow the order of the batch, and each error is worded as the single-record guard
  // words it for the same operation. The valid "second" has no entry.
  expected.push_back({{"record_uuid", "first"},
                      {"actual_store", nullptr},
                      {"error", "Record missing store_uuid during pull"}});
  expected.push_back({{"record_uuid", "third"},
                      {"actual_store", S2},
                      {"error", "Cross-tenant data detected during pull: expected " + S1 + ", got " + S2}});
  EXPECT_EQ(incident["violations"], expected);
  EXPECT_EQ(incident["violations"][0].begin().key(), "record_uuid");
}

TEST(TenantGuards, AValidBatchComesBackWholeAndInOrder) {
  LogCapture log("sync.guards");
  // The uuids are out of alphabetical order on purpose of the comparison: a guard that sorted or
  // regrouped the records would fail it.
  const Json records = {record("c", S1), record("a", S1), record("b", S1)};
  auto [valid, invalid] = validate_tenant_batch(records, S1);
  EXPECT_EQ(valid, records);
  EXPECT_TRUE(invalid.empty());
  EXPECT_EQ(validate_tenant_push(records, S1), records);
  EXPECT_EQ(validate_tenant_pull(records, S1), records);

  // An empty batch is valid and gives back an empty array, not null.
  auto [none, no_entries] = validate_tenant_batch(Json::array(), S1);
  EXPECT_EQ(none, Json::array());
  EXPECT_TRUE(no_entries.empty());
  EXPECT_TRUE(log.lines().empty());
  // A batch that is not an array is a caller's mistake: std::invalid_argument reaches the caller,
  // whereas assert_tenant turns a malformed record into a refusal.
  EXPECT_THROW(validate_tenant_batch(Json::object(), S1), std::invalid_argument);
}

TEST(TenantContextTest, ReadsTheSettingsAtEachCall) {
  // The optionals keep two states apart: an absent or null setting reads as nullopt, an empty one
  // as "". Neither counts as configured, which takes both a device and a store with text in them.
  struct Case {
    const char* name;
    Json settings;
    std::optional<std::string> device;
    std::optional<std::string> store;
    bool configured;
  };
  const std::vector<Case> cases = {
      {"device only", {{"DEVICE_UUID", "d1"}}, "d1", std::nullopt, false},
      {"both", {{"DEVICE_UUID", "d1"}, {"STORE_UUID", S1}}, "d1", S1, true},
      {"null device", {{"DEVICE_UUID", nullptr}, {"STORE_UUID", S1}}, std::nullopt, S1, false},
      {"empty store", {{"DEVICE_UUID", "d1"}, {"STORE_UUID", ""}}, "d1", "", false},
      {"nothing", Json::object(), std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    web::App app;
    app.settings().update(c.settings);
    const TenantContext context = get_tenant_context(&app);
    EXPECT_EQ(context.device_uuid, c.device);
    EXPECT_EQ(context.store_uuid, c.store);
    EXPECT_EQ(context.configured, c.configured);
    if (c.configured) {
      EXPECT_TRUE(validate_tenant_context(&app));
      app.settings().erase("STORE_UUID");  // a revocation between two calls counts at the next one
      EXPECT_THROW(validate_tenant_context(&app), TenantViolationError);
    } else {
      EXPECT_THROW(validate_tenant_context(&app), TenantViolationError);
    }
  }
  // Without an application the context is simply empty and reading it does not throw; it is
  // validate_tenant_context that refuses a null application.
  const TenantContext outside = get_tenant_context(nullptr);
  EXPECT_FALSE(outside.device_uuid);
  EXPECT_FALSE(outside.store_uuid);
  EXPECT_FALSE(outside.configured);
}

class RequireTenantContext : public ::testing::Test {
 protected:
  RequireTenantContext() {
    // No DEVICE_UUID is set, yet the handler runs in the test below: the request guard asks for
    // the store alone, unlike validate_tenant_context, which needs the device too.
    app.settings().update({{"SECRET_KEY", "test-key"}, {"STORE_UUID", S1}});
    app.add_url_rule("/trigger", "sync.trigger_sync", require_tenant_context([this](web::Request&) {
                       ++runs;
                       return web::Response::text("synced");
                     }),
                     {"POST"});
  }
  web::App app;
  // Declared after app because members are built in declaration order and the client is made from
  // the application.
  web::TestClient client{app};
  int runs = 0;
};

TEST_F(RequireTenantContext, RunsTheHandlerWhileTheTillHasAStore) {
  LogCapture log("app");
  auto resp = client.post("/trigger");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "synced");
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(RequireTenantContext, RefusesWithoutAStoreAndLogsTheBreach) {
  for (bool removed : {true, false}) {
    SCOPED_TRACE(removed ? "removed" : "empty text");
    if (removed) {
      app.settings().erase("STORE_UUID");
    } else {
      app.settings().set("STORE_UUID", "");
    }
    // A fresh capture for each pass, so that lines[0] belongs to this pass's request and not to
    // the previous one.
    LogCapture log("app");
    auto resp = client.post("/trigger");
    EXPECT_EQ(resp.status, 500);
    EXPECT_EQ(runs, 0);
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], (kov::testing::LogLine{spdlog::level::critical,
                                               "TENANT ISOLATION BREACH: No STORE_UUID in config!"}));
  }
  // A store set again (enrolment) counts at the next request.
  app.settings().set("STORE_UUID", S2);
  EXPECT_EQ(client.post("/trigger").status, 200);
}

TEST(TenantWrappers, TenantGuardedChecksTheContextBeforeEveryCall) {
  web::App app;
  int runs = 0;
  // The wrapper is made while the application has no settings and is not rebuilt afterwards. The
  // same object refuses first and adds later, which shows that it reads the context at the call
  // and not when it is made.
  auto add = tenant_guarded(&app, [&](int a, int b) {
    ++runs;
    return a + b;
  });
  EXPECT_THROW(add(1, 2), TenantViolationError);
  EXPECT_EQ(runs, 0);
  app.settings().update({{"DEVICE_UUID", "d1"}, {"STORE_UUID", S1}});
  EXPECT_EQ(add(1, 2), 3);
}

TEST(TenantWrappers, TenantWriteGuardedChecksOnlyAConfiguredTill) {
  web::App app;
  std::vector<Json> saved;
  auto save = tenant_write_guarded(&app, "save_product", [&](const Json& r, int quantity) {
    saved.push_back(r);
    return quantity;
  });
  // not configured: no check, as it stands
  EXPECT_EQ(save(record("r1", S2), 4), 4);
  app.settings().update({{"DEVICE_UUID", "d1"}, {"STORE_UUID", S1}});
  EXPECT_EQ(save(record("r2", S1), 5), 5);
  try {
    save(record("r3", S2), 6);
    ADD_FAILURE() << "not refused";
  } catch (const TenantViolationError& e) {
    EXPECT_EQ(e.message(),
              "Cross-tenant data detected during write (save_product): expected " + S1 + ", got " + S2);
  }
  // r1 went through unchecked before the till was configured and r2 passed the check; r3 was
  // refused before the wrapped function ran, so it left no entry.
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[1]["uuid"], "r2");
}

TEST(TenantWrappers, TenantBatchGuardedTakesItsStoreByPrecedence) {
  // Json::array is spelled out because braces around a single value may be taken as a copy of that
  // value, which would give a bare record in place of a batch of one.
  const Json foreign = Json::array({record("r1", S2)});  // refused by S1, accepted by S2
  struct Case {
    const char* name;
    CallArguments call;
    bool refused;
  };
  // The store is the named one if it has text, otherwise the second positional argument, otherwise
  // none, and then nothing is checked. With S1 in second place, a named S2 accepts the foreign
  // record, but a named "" falls back to S1 and refuses it. The records are the first positional
  // argument, then the named ones, then an empty batch.
  const std::vector<Case> cases = {
      {"store as the second positional argument", {Json::array({foreign, S1}), Json::object()}, true},
      {"matching second positional argument", {Json::array({foreign, S2}), Json::object()}, false},
      {"no store at all", {Json::array({foreign}), Json::object()}, false},
      {"named store wins over the positional one", {Json::array({foreign, S1}), {{"store_uuid", S2}}}, false},
      {"named store refuses over a matching positional",
       {Json::array({foreign, S2}), {{"store_uuid", S1}}},
       true},
      {"empty named store gives way to the positional",
       {Json::array({foreign, S1}), {{"store_uuid", ""}}},
       true},
      {"records by name", {Json::array(), {{"records", foreign}, {"store_uuid", S1}}}, true},
      {"first positional wins over named records",
       {Json::array({Json::array(), S1}), {{"records", foreign}}},
       false},
      {"no records: an empty batch", {Json::array(), {{"store_uuid", S1}}}, false},
  };
  LogCapture log("sync.guards");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CallArguments> received;
    auto push = tenant_batch_guarded("push_records", [&](const CallArguments& call) {
      received.push_back(call);
      return call.positional.size();
    });
    if (c.refused) {
      EXPECT_THROW(push(c.call), TenantViolationError);
      EXPECT_TRUE(received.empty());
    } else {
      EXPECT_EQ(push(c.call), c.call.positional.size());
      ASSERT_EQ(received.size(), 1u);
      // The wrapper only looks at the arguments: the store and the records reach the wrapped
      // function in the places where the caller put them.
      EXPECT_EQ(received[0].positional, c.call.positional);
      EXPECT_EQ(received[0].named, c.call.named);
    }
  }
  // the incident names the wrapped operation
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.lines()[0].text.rfind("TENANT ISOLATION VIOLATION: push_records - 1 records", 0), 0u);
}

TEST(TenantFilters, CrossTenantRecordsAreThoseNamingAnotherStore) {
  struct Case {
    const char* name;
    Json record;
    bool cross;
  };
  // The filter is looser than assert_tenant: a missing or null store is kept here but refused
  // there. Empty text counts as naming another store, and a value that is not an object is kept.
  const std::vector<Case> cases = {
      {"no store", storeless("a"), false},         {"null store", record("b", nullptr), false},
      {"same store", record("c", S1), false},      {"other store", record("d", S2), true},
      {"empty-text store", record("e", ""), true}, {"not an object", Json::array({S2}), false},
  };
  Json records = Json::array();
  Json expected_kept = Json::array();
  Json expected_filtered = Json::array();
  for (const auto& c : cases) {
    EXPECT_EQ(is_cross_tenant_record(c.record, S1), c.cross) << c.name;
    records.push_back(c.record);
    (c.cross ? expected_filtered : expected_kept).push_back(c.record);
  }
  LogCapture log("sync.guards");
  // The six cases split into four kept and two filtered, each list in input order. Unlike a
  // refused batch, dropping records here writes no incident.
  auto [kept, filtered] = filter_cross_tenant_records(records, S1);
  EXPECT_EQ(kept, expected_kept);
  EXPECT_EQ(filtered, expected_filtered);
  EXPECT_TRUE(log.lines().empty());
}

TEST(TenantFilters, SanitizeGivesACopyInTheStore) {
  for (const Json& input : {storeless("a"), record("b", S2)}) {
    const Json before = input;
    const Json copy = sanitize_record_for_tenant(input, S1);
    EXPECT_EQ(copy["store_uuid"], S1);
    EXPECT_EQ(copy["uuid"], input["uuid"]);
    EXPECT_EQ(copy["name"], "Tea");
    // storeless has two keys, so the copy must have three for both inputs: the store is added to
    // the first and replaced in the second, and nothing else comes along.
    EXPECT_EQ(copy.size(), storeless("x").size() + 1);
    EXPECT_EQ(input, before);
  }
}

}  // namespace
}  // namespace kov::sync::testing
