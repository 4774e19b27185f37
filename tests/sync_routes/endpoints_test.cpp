// The sync JSON endpoints through the in-process client: the answers of a manual sync and a full pull
// (success, busy, clock block, failure, no tenant, no manager), the bearer rules of the two endpoints
// another till calls, and the repair's access and store limit.
#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/tz/tz.h"
#include "sync/engine/in_request.h"
#include "sync_fixture.h"

namespace kov::sync_route_testing {
namespace {

using Facts = SyncControl::Facts;

// The body of the 423 answers takes its error text and offset from here. 321.5 has an exact binary
// form, so it can be compared for equality after a trip through JSON.
Json clock_blocked_status() {
  return {{"status", "ready"},
          {"clock_status", "blocked"},
          {"clock_message", "Device time differs from the cloud."},
          {"clock_offset_seconds", 321.5}};
}

// One outcome of a cycle as the manager reports it: what the sync call returns, the status it
// shows, and its record of attempts before and after. A false result alone does not settle the
// answer; status and facts decide between 409, 423 and 500.
struct CycleCase {
  const char* name;
  bool result;
  Json status;
  // Empty stands for a default Facts, a till with no failure on record.
  std::optional<Facts> before;
  std::optional<Facts> after;
  int http;
  const char* error;  // null: the success message
};

// Each case runs on a fixture object of its own, so nothing set on one case's manager reaches the
// next.
class CycleAnswers : public SyncTill, public ::testing::WithParamInterface<CycleCase> {};

// The failure count is 1 whatever the time, so two failures made here differ in their stamp alone.
// That stamp is what tells a failure of this call from one that was there before.
Facts failed_at(const char* when) {
  Facts f;
  f.last_attempt_status = models::AttemptStatus::failed;
  f.last_attempt_at = when;
  f.consecutive_failures = 1;
  return f;
}

// With a false result a blocked clock gives 423. Otherwise a failure counts only if it is new:
// nothing before and 10:00 after gives 500, while 09:00 both before and after gives 409. A status
// in error form with no failed attempt is also 409, and its "db gone" text is not the error
// answered.
const CycleCase kCycleCases[] = {
    {"ran", true, Json::object(), {}, {}, 200, nullptr},
    {"busy", false, {{"status", "ready"}, {"clock_status", "verified"}}, {}, {}, 409, "Sync busy"},
    {"clock_blocked", false, clock_blocked_status(), {}, {}, 423, "Device time differs from the cloud."},
    {"this_attempt_failed",
     false,
     {{"status", "ready"}},
     {},
     failed_at("2026-12-26T10:00:00+00:00"),
     500,
     "Sync failed"},
    // A failure left by an earlier cycle is no failure of this call: another cycle held the manager.
    {"busy_after_an_earlier_failure",
     false,
     {{"status", "ready"}},
     failed_at("2026-12-26T09:00:00+00:00"),
     failed_at("2026-12-26T09:00:00+00:00"),
     409,
     "Sync busy"},
    {"status_in_error_form", false, {{"status", "error"}, {"error", "db gone"}}, {}, {}, 409, "Sync busy"},
};

// Both endpoints must read the manager's outcome alike. They differ in the success message and in
// the flags they pass to the cycle.
TEST_P(CycleAnswers, ManualSyncAndFullPullTellTheOutcomesApart) {
  const CycleCase& c = GetParam();
  sign_in("cashier");
  // The list's type is deduced from the first element, which is why that one names std::tuple and
  // the second can be plain braces.
  for (const auto& [path, message, manual] :
       {std::tuple{"/sync/trigger", "Bidirectional sync triggered successfully", true},
        {"/sync/force-pull-all", "Full server reconciliation completed", false}}) {
    SCOPED_TRACE(path);
    manager().sync_result = c.result;
    manager().status = c.status;
    // Set anew for each path, so that the second call does not start from what the first left. A
    // 10:00 failure already on record would count as an earlier one and turn the expected 500 into
    // 409.
    manager().current = c.before.value_or(Facts{});
    manager().facts_after = c.after;
    const auto r = client().post(path, json_body());
    EXPECT_EQ(r.status, c.http) << r.body;
    const Json body = r.json();
    EXPECT_EQ(body["success"], c.http == 200);
    if (c.error) {
      EXPECT_EQ(body["error"], c.error);
    } else {
      EXPECT_EQ(body["message"], message);
    }
    if (c.http == 423) {
      EXPECT_EQ(body["clock_blocked"], true);
      EXPECT_EQ(body["clock_offset_seconds"], 321.5);
    }
    // The two flags are opposites: the trigger asks for a manual cycle that is not a full one, the
    // full pull for a full cycle that is not manual.
    EXPECT_EQ(manager().last_manual, manual);
    EXPECT_EQ(manager().last_force_full, !manual);
  }
  // One call for each path in every case, busy and blocked included: the endpoints ask the manager
  // first and judge the outcome afterwards, rather than refusing on an earlier status.
  EXPECT_EQ(manager().sync_calls, 2);
}

// The case's name becomes the end of the test's name, so it must be unique in the table and made
// of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Sync, CycleAnswers, ::testing::ValuesIn(kCycleCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncTill, ManualSyncWithoutAStoreIsRefusedAsJsonAndRunsNoCycle) {
  // The sign-in comes before the hook is added, because the hook takes the store away from every
  // request that follows.
  sign_in("cashier");
  // The store disappears after the request guard let the request in, as when a concurrent request finds
  // the till revoked.
  app().before_request([](web::Request& req) -> std::optional<web::Response> {
    req.app().settings().erase("STORE_UUID");
    // No response from the hook lets the request go on, so the 409 below is the answer to the
    // missing store and not the hook's own.
    return std::nullopt;
  });
  const auto r = client().post("/sync/trigger", json_body());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json(),
            (Json{{"success", false}, {"error", "Operation blocked: No tenant context established."}}));
  EXPECT_EQ(manager().sync_calls, 0);
}

// Every answer here is compared as a whole object, so an extra member carrying the failure's text
// would fail the test too.
TEST_F(SyncTill, EndpointsWithoutAManagerOrWithAFailingOne) {
  sign_in("admin");
  // One status serves both rounds. The connection test answers 200 even when it could not be made,
  // so its caller has to read the success member.
  struct Call {
    const char* method;
    const char* path;
    int http;
    const char* unavailable;
    const char* failed;
  };
  const Call calls[] = {
      {"POST", "/sync/trigger", 500, "Sync engine unavailable", "Manual sync could not be completed."},
      {"POST", "/sync/force-pull-all", 500, "Sync manager unavailable",
       "Full reconciliation could not be completed."},
      {"POST", "/sync/force-upsert", 500, "Sync manager unavailable", "Force upsert could not be completed."},
      {"GET", "/sync/test-connection", 200, "Sync manager unavailable",
       "Connection test could not be completed."}};
  manager().fail_with = "cloud client exploded\nSELECT secret FROM somewhere";
  // The failing round has to come first: the manager is taken away in the second and nothing in
  // this test puts it back.
  for (bool with_manager : {true, false}) {
    if (!with_manager) without_manager();
    for (const Call& call : calls) {
      SCOPED_TRACE(std::string(call.path) + (with_manager ? " failing" : " without manager"));
      const auto r = client().open(call.method, call.path, json_body());
      EXPECT_EQ(r.status, call.http);
      // The failure's own text (here a client's, with a statement) stays in the log: the answer says
      // in our words what could not be done.
      EXPECT_EQ(r.json(),
                (Json{{"success", false}, {"error", with_manager ? call.failed : call.unavailable}}));
    }
  }
  // The loop has left the till without a manager. The status endpoint still answers success, and
  // says in the label and error inside the status that there is none.
  const Json status = client().get("/sync/status", json_body()).json();
  EXPECT_EQ(status["success"], true);
  EXPECT_EQ(status["status"]["status_label"], "Sync manager unavailable");
  EXPECT_EQ(status["status"]["error"], "Sync manager not available");
}

TEST_F(SyncTill, ConnectionTestAndForceUpsertAnswerTheirSuccess) {
  sign_in("cashier");
  manager().connection = false;
  // An unreachable cloud is a result of the test, not a failure of the call: success stays true
  // and connection_ok carries the answer.
  EXPECT_EQ(client().get("/sync/test-connection", json_body()).json(),
            (Json{{"success", true}, {"connection_ok", false}}));
  const auto r = client().post("/sync/force-upsert", json_body());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (Json{{"success", true}, {"message", "Force upsert scheduled"}}));
}

// A cloud that answers only its clock, with the till's own time.
class CloudClock : public http::Sender {
 public:
  // The clock call is known by a part of its URL; other requests get 404 and an empty object. As
  // the time given is the till's own, the measured offset stays near zero and the clock does not
  // hold back the cycles of the test below.
  http::Response send(const http::Request& request) override {
    http::Response r;
    r.status = request.url.find("rpc/sync_server_time") == std::string::npos ? 404 : 200;
    r.body = r.status == 200 ? Json{{"server_time", tz::format_iso(orm::utc_now())}}.dump() : "{}";
    return r;
  }
};

// The sync engine's own manager behind the pages: a cycle that fails is told apart from a busy manager,
// and the badge follows the manager's state.
TEST_F(SyncTill, TheApplicationsManagerFailingACycleAnswersSyncFailed) {
  sign_in("owner");  // before the manager exists: a sign-in runs a cycle of its own
  // The tick reads this by reference at each cycle, so changing it later turns the same manager
  // from failing to succeeding.
  bool fail = true;
  sync::engine::SyncManagerOptions o;
  o.database = app().extension<orm::Database>(app::DB_EXTENSION);
  // Stands in for the work of a cycle. What it throws becomes the failed attempt and its reason;
  // the figures returned otherwise describe a cycle with nothing left to send.
  o.tick = [&fail](orm::Session&, const sync::engine::TenantIds&, bool) -> sync::engine::TickResult {
    if (fail) throw std::runtime_error("the cloud refused the push");
    return {{"pushed", 0}, {"pulled", 0}, {"conflicts", 0}, {"backlog_drained", true}, {"remaining", 0}};
  };
  cloud_client::SupabaseClientOptions client_options;
  client_options.settings = &app().settings();
  client_options.transport = std::make_shared<CloudClock>();
  auto cloud = std::make_shared<cloud_client::SupabaseClient>("http://127.0.0.1:9", "anon-key", client_options);
  app().set_extension(sync::engine::SYNC_MANAGER_EXTENSION,
                      std::make_shared<sync::engine::SyncManager>(app(), cloud, o));
  use_factory_manager = true;

  const auto failed = client().post("/sync/trigger", json_body());
  EXPECT_EQ(failed.status, 500);
  // A failure that the manager records itself is answered with its text as the reason, unlike an
  // exception that leaves the manager, whose text is kept out of the answer.
  EXPECT_EQ(failed.json(),
            (Json{{"success", false}, {"error", "Sync failed"}, {"reason", "the cloud refused the push"}}));
  EXPECT_EQ(client().get("/pos/").last_template().context["sync_badge"]["state"], "failing");
  const Json status = client().get("/sync/status", json_body()).json()["status"];
  EXPECT_EQ(status["last_attempt_status"], "failed");
  EXPECT_EQ(status["status_label"], "Sync failing");
  // Pins the number of members in the status: adding or dropping one there means changing this
  // count.
  EXPECT_EQ(status.size(), 28u);

  fail = false;
  const auto ran = client().post("/sync/trigger", json_body());
  EXPECT_EQ(ran.status, 200) << ran.body;
  // The badge was failing after the first cycle, so this also shows that one good cycle clears it.
  EXPECT_EQ(client().get("/pos/").last_template().context["sync_badge"]["state"], "in_step");
}

// ---- Bearer rules -------------------------------------------------------------------------------------

struct BearerCase {
  // The header is the whole value sent, scheme included, so that a case can break the scheme, the
  // space or the key. A null error means the request is admitted.
  const char* name;
  std::string header;
  int http;
  const char* error;
};

// No user signs in here, so the header alone decides.
class BearerAnswers : public SyncTill, public ::testing::WithParamInterface<BearerCase> {
 protected:
  void SetUp() override {
    orm::Session s = db();
    // Each refused device differs from key-peer in a single respect (inactive, deleted, pending,
    // revoked or of another store), so its refusal can be put down to that one.
    const auto add = [&s](const std::string& key, const std::string& store, const std::string& status,
                          bool active, bool deleted) {
      auto d = std::make_shared<models::DeviceRegistry>();
      d->store_uuid = store;
      d->device_key = key;
      d->stable_identifier = "perm-" + key;
      d->activation_status = status;
      d->is_active = active;
      // A deleted device keeps its row and is marked by the stamp, so finding the key is not
      // enough to admit it.
      if (deleted) d->deleted_at = orm::utc_now();
      s.add(d);
    };
    add("key-peer", STORE, "active", true, false);
    add("key-inactive", STORE, "active", false, false);
    add("key-deleted", STORE, "active", true, true);
    add("key-pending", STORE, "pending", true, false);
    add("key-revoked", STORE, "revoked", true, false);
    add("key-foreign", OTHER_STORE, "active", true, false);
    // The requests can find the devices only once they are committed.
    s.commit();
  }
};

// The two messages mark two steps. A header that does not begin with exactly "Bearer " gets
// "Authentication required"; past that, the rest is the key as it stands. "Bearer " thus gives an
// empty key, and two spaces give " key-peer", which matches no device, so both get the second
// message.
const BearerCase kBearerCases[] = {
    {"peer_till", "Bearer key-peer", 200, nullptr},
    {"own_key", std::string("Bearer ") + TILL_KEY, 200, nullptr},
    {"no_header", "", 401, "Authentication required"},
    {"lower_case_scheme", "bearer key-peer", 401, "Authentication required"},
    {"no_space", "Bearerkey-peer", 401, "Authentication required"},
    {"other_scheme", "Basic a2V5LXBlZXI=", 401, "Authentication required"},
    {"empty_key", "Bearer ", 401, "Invalid or inactive device key"},
    {"two_spaces", "Bearer  key-peer", 401, "Invalid or inactive device key"},
    {"unknown", "Bearer key-nobody", 401, "Invalid or inactive device key"},
    {"inactive", "Bearer key-inactive", 401, "Invalid or inactive device key"},
    {"deleted", "Bearer key-deleted", 401, "Invalid or inactive device key"},
    {"pending", "Bearer key-pending", 401, "Invalid or inactive device key"},
    {"revoked", "Bearer key-revoked", 401, "Invalid or inactive device key"},
    {"another_store", "Bearer key-foreign", 401, "Invalid or inactive device key"},
};

TEST_P(BearerAnswers, StatusAndTriggerAdmitOnlyAnActiveDeviceOfThisStore) {
  const BearerCase& c = GetParam();
  const auto status = client().get("/sync/status", bearer(c.header));
  EXPECT_EQ(status.status, c.http) << status.body;
  const auto trigger = client().post("/sync/trigger", bearer(c.header));
  EXPECT_EQ(trigger.status, c.http) << trigger.body;
  if (c.error) {
    EXPECT_EQ(status.json(), (Json{{"error", c.error}}));
    EXPECT_EQ(trigger.json(), (Json{{"error", c.error}}));
    // Neither request may reach the manager when refused: the key is judged before a cycle starts.
    EXPECT_EQ(manager().sync_calls, 0);
  } else {
    EXPECT_EQ(status.json()["success"], true);
    EXPECT_EQ(status.json()["status"]["status_label"], "Up to date");
    // The trigger accounts for the one cycle; asking for the status runs none.
    EXPECT_EQ(manager().sync_calls, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Sync, BearerAnswers, ::testing::ValuesIn(kBearerCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncTill, ASignedInUserReachesTheDeviceKeyEndpointsWhateverTheHeader) {
  sign_in("cashier");
  // The same wrong key without a session gets 401, so it is the session that admits this request.
  EXPECT_EQ(client().get("/sync/status", bearer("Bearer wrong-key")).status, 200);
  EXPECT_EQ(client().post("/sync/trigger", bearer("Basic nonsense")).status, 200);
  // The key signs in only these two endpoints.
  client().clear_cookies();
  EXPECT_EQ(client().get("/sync/recent-sessions", bearer("Bearer key-till")).status, 401);
}

TEST_F(SyncTill, RoutesAnswerOnlyTheirMethod) {
  // Signed in, so that the refusal comes from the method and not from a missing session.
  sign_in("owner");
  EXPECT_EQ(client().get("/sync/trigger").status, 405);
  EXPECT_EQ(client().post("/sync/conflicts").status, 405);
}

// ---- Repair --------------------------------------------------------------------------------------------

TEST_F(SyncTill, RepairIsForAdministratorsAndChangesNothingForACashier) {
  // A row that retry_failed would set back to PENDING if it ran, so its unchanged status below
  // shows that the refusal came before any work.
  const std::string dead =
      add_outbox({.status = "DEAD_LETTER", .kind = "transport", .error = "HTTP 503", .retries = 10});
  sign_in("cashier");
  for (const char* action : {"retry_failed", "cleanup_orphaned"}) {
    const auto r = client().post("/sync/repair", json_body({{"action", action}}));
    EXPECT_EQ(r.status, 403);
  }
  EXPECT_EQ(outbox_row(dead)->status, "DEAD_LETTER");
  EXPECT_EQ(manager().sync_calls, 0);
}

// Which rows the re-queue touches is the sync service's rule (tests/services/sync_admin); the endpoint
// runs it for this till's store and answers its message.
TEST_F(SyncTill, RetryFailedRequeuesThisStoresFailuresAndSaysClockHeldChangesNeedNoResave) {
  // Three given-up rows: one of this store, one of another store that must stay as it is, and one
  // held for the clock, whose old advice to save again must be replaced.
  const std::string dead =
      add_outbox({.status = "DEAD_LETTER", .kind = "transport", .error = "503", .retries = 10});
  const std::string foreign =
      add_outbox({.status = "DEAD_LETTER", .store = OTHER_STORE, .kind = "transport", .retries = 10});
  const std::string skewed = add_outbox({.status = "DEAD_LETTER",
                                         .kind = "clock_skew",
                                         .error = "... then re-save this record.",
                                         .retries = 1});
  sign_in("admin");
  const auto r = client().post("/sync/repair", json_body({{"action", "retry_failed"}}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(
      r.json()["message"],
      "Failed operations re-queued. Changes refused because this till's clock ran ahead need no re-save: "
      "they are kept and sent by themselves once the cloud's time reaches them.");
  EXPECT_EQ(outbox_row(dead)->status, "PENDING");
  // Back from 10 to 0: the re-queued change starts its tries afresh.
  EXPECT_EQ(outbox_row(dead)->retry_count, 0);
  EXPECT_EQ(outbox_row(foreign)->status, "DEAD_LETTER");
  // A change given up for the clock by an older till comes back, no longer told to be saved again.
  EXPECT_EQ(outbox_row(skewed)->status, "PENDING");
  EXPECT_EQ(outbox_row(skewed)->last_error, models::kClockHoldMessage);
}

// Three rows are waiting but the message must count 2, as the transport failure is not held by the
// clock. Both paths see the same 2, since the fixture's manager leaves the rows as they are.
TEST_F(SyncTill, ASyncThatLeavesChangesWaitingForTheClockSaysSoInsteadOfPlainSuccess) {
  add_outbox({.table = "sale", .kind = "clock_skew", .error = "ahead"});
  add_outbox({.table = "sale_item", .kind = "clock_skew", .error = "ahead"});
  add_outbox({.table = "product", .kind = "transport", .error = "503", .retries = 1});  // not the clock's
  sign_in("cashier");
  for (const auto& [path, done] : {std::pair{"/sync/trigger", "Bidirectional sync triggered successfully"},
                                   {"/sync/force-pull-all", "Full server reconciliation completed"}}) {
    SCOPED_TRACE(path);
    const auto r = client().post(path, json_body());
    ASSERT_EQ(r.status, 200) << r.body;
    const Json body = r.json();
    EXPECT_EQ(body["success"], true);
    EXPECT_EQ(body["message"], std::string(done) +
                                   ", but 2 changes made while this till's clock ran ahead wait for the "
                                   "cloud's time to reach them. They are kept and sent by themselves.");
    // The count is also a member of its own, so a caller need not take it out of the message.
    EXPECT_EQ(body["waiting_for_clock"], 2);
  }
}

TEST_F(SyncTill, RepairAnswersUnknownActionsAndBrokenBodies) {
  sign_in("owner");
  // The number the manager reports as removed, which the cleanup's message must repeat.
  manager().purged = 3;
  EXPECT_EQ(client().post("/sync/repair", json_body({{"action", "cleanup_orphaned"}})).json()["message"],
            "Orphaned data cleanup completed: removed 3 records");
  struct Case {
    Json body;
    const char* error;
  };
  // A missing action and a null body both read as "None". Names are matched with their case, so
  // "Retry_Failed" is unknown, and a number is shown as its text rather than breaking the answer.
  for (const Case& c : {Case{Json::object(), "Unknown action: None"},
                        {nullptr, "Unknown action: None"},
                        {{{"action", "Retry_Failed"}}, "Unknown action: Retry_Failed"},
                        {{{"action", 5}}, "Unknown action: 5"}}) {
    const auto r = client().post("/sync/repair", json_body(c.body));
    EXPECT_EQ(r.status, 400) << c.body.dump();
    EXPECT_EQ(r.json()["error"], c.error);
  }
  // Valid JSON that is not an object is refused as well.
  EXPECT_EQ(client().post("/sync/repair", json_body(Json::array({1}))).status, 400);
  web::RequestOptions no_body;
  // json_body is not used for this request, so the header has to ask for a JSON answer itself.
  no_body.headers.set("Accept", "application/json");
  const auto r = client().post("/sync/repair", no_body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["success"], false);
  EXPECT_EQ(r.json()["error"], "The request body must be a JSON object naming an action.");
  // Kept for last, because the cleanup at the start of the test needs the manager.
  without_manager();
  EXPECT_EQ(client().post("/sync/repair", json_body({{"action", "cleanup_orphaned"}})).json()["error"],
            "Sync manager unavailable");
}

}  // namespace
}  // namespace kov::sync_route_testing
