// The request context: which tenant headers a portal request sends (and that it fails closed without a
// portal key), two owners served at once by the one client, and what get_owner_context answers whom.
#include <atomic>
#include <set>
#include <thread>

#include "cloud_client/fakes.h"
#include "cloud_client/supabase_client.h"
#include "portal/portal_fixture.h"

namespace kov::portal_testing {
namespace {

using cloud_client::PortalValues;

// The tenant headers one table read sends, for the given request values over a till's settings.
std::map<std::string, std::string> tenant_headers(const PortalValues& values) {
  // The settings hold a full till identity in every case, so a till value that slipped into a
  // portal request would show up in the result.
  web::Settings settings;
  settings.update({{"STORE_UUID", "till-store"}, {"DEVICE_KEY", "till-key"}, {"BRANCH_UUID", "till-branch"}});
  auto transport = std::make_shared<kov::cloud_client::testing::FakeTransport>();
  cloud_client::SupabaseClientOptions o;
  // The client keeps a pointer to the local settings. They are declared before it and so outlive
  // it.
  o.settings = &settings;
  o.transport = transport;
  o.portal_values = [values] { return values; };
  cloud_client::SupabaseClient client("http://127.0.0.1:9", "anon", std::move(o));
  client.table("store").select().execute();
  std::map<std::string, std::string> out;
  for (const char* name : {"x-store-uuid", "x-device-key", "x-owner-uuid", "x-branch-uuid"}) {
    // A header that was not sent leaves no entry, so comparing the whole map catches a header too
    // many as well as one missing.
    if (auto value = transport->last().headers.get(name)) out[name] = *value;
  }
  return out;
}

TEST(PortalHeaders, APortalRequestSendsItsOwnIdentityAndNeverTheTillsInItsPlace) {
  struct Case {
    const char* what;
    // In brace order these are the store, the key, the owner and the flag that makes it a portal
    // request. Empty braces leave the flag off, and the till's own headers are sent.
    cloud_client::PortalValues values;
    std::map<std::string, std::string> expected;
  };
  // The gaps matter most. With store s-1 and no key, the key header is left out and not filled
  // with till-key, which would pair one store with the credential of another. The till's branch
  // goes out in no portal case.
  const std::vector<Case> cases = {
      {"till page",
       {},
       {{"x-store-uuid", "till-store"}, {"x-device-key", "till-key"}, {"x-branch-uuid", "till-branch"}}},
      {"portal with store and key",
       {"s-1", "pk-1", "o-1", true},
       {{"x-store-uuid", "s-1"}, {"x-device-key", "pk-1"}, {"x-owner-uuid", "o-1"}}},
      {"portal without a key",
       {"s-1", std::nullopt, "o-1", true},
       {{"x-store-uuid", "s-1"}, {"x-owner-uuid", "o-1"}}},
      {"portal without a store", {std::nullopt, std::nullopt, "o-1", true}, {{"x-owner-uuid", "o-1"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(tenant_headers(c.values), c.expected) << c.what;
}

TEST_F(PortalSite, TwoOwnersServedAtOnceEachSeeOnlyTheirOwnStores) {
  const Owner a = owner("Alpha Shop"), b = owner("Beta Shop");
  auto browser_a = another_browser(), browser_b = another_browser();
  ASSERT_EQ(sign_in(a.username, browser_a.get()).status, 302);
  ASSERT_EQ(sign_in(b.username, browser_b.get()).status, 302);
  // Both threads write these counters, so they are atomic. The threads count and the main thread
  // does the asserting after the joins.
  std::atomic<int> wrong{0}, served{0};
  const auto work = [&](web::TestClient* browser, const std::string& mine) {
    for (int i = 0; i < 15; ++i) {
      web::TestResponse r = browser->get("/portal/stores");
      // A failed request adds to wrong alone, while a page with the wrong stores adds to both
      // counters. Two threads of 15 requests therefore give 30 served only when every request was
      // answered.
      if (r.status != 200) {
        ++wrong;
        continue;
      }
      // The template context is taken from the thread's own response, so the check does not depend
      // on which request the app rendered last.
      const Json data = r.last_template().context["store_data"];
      if (data.size() != 1 || data[0]["store"]["name"] != mine) ++wrong;
      ++served;
    }
  };
  std::thread first(work, browser_a.get(), "Alpha Shop"), second(work, browser_b.get(), "Beta Shop");
  // The threads use the counters by reference and the browsers by plain pointer, so both must have
  // ended before the totals are read and before these locals go away.
  first.join();
  second.join();
  EXPECT_EQ(served, 30);
  EXPECT_EQ(wrong, 0);
}

TEST_F(PortalSite, ASignInOnTheCloudServiceGetsTheOwnersKeysAndLandsOnTheStore) {
  const Owner o = owner();
  sign_in(o.username);
  web::TestResponse r = client().get("/portal/");
  ASSERT_EQ(r.status, 302);
  EXPECT_NE(r.location().find("/portal/dashboard"), std::string::npos);
  const Json s = session();
  EXPECT_EQ(s["active_store_uuid"], o.store);
  // Asserted before the key is read, since the lookup below needs the entry to exist.
  ASSERT_TRUE(s["portal_keys"].contains(o.store));
  const std::string key = s["portal_keys"][o.store];
  // The portal key is a credential, so its text must not turn up in any captured log line.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.text.find(key), std::string::npos) << line.text;
}

TEST_F(PortalSite, WithoutAPortalKeyThePortalSeesNothingOfTheStore) {
  // A till not yet enrolled serves the portal too, and has no service key to obtain a portal key with
  // (the cloud service never lacks it: without it nobody is signed in there).
  options_.settings["APP_ENV"] = "";
  const Owner o = owner();
  // Emptied after the owner is set up but before the sign-in, so that no step from the sign-in
  // onwards can obtain a portal key.
  app().settings().set("SUPABASE_SERVICE_ROLE_KEY", "");
  sign_in(o.username);
  // A local store of the owner makes it active, but nothing proves the owner to the cloud.
  {
    orm::Session s = db();
    auto store = s.get<models::Store>(orm::Value(o.store));
    store->owner_id = o.user;
    // The request below reads through a session of its own, so the new owner has to be committed
    // before the page is asked for.
    s.commit();
  }
  web::TestResponse r = client().get("/portal/branches");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.last_template().context["store"]["name"], "Local copy") << "only the local fallback is left";
  EXPECT_TRUE(r.last_template().context["enriched"].empty()) << "no cloud row is reached without a key";
}

TEST_F(PortalSite, OnATillItsOwnDeviceKeyProvesTheOwnerForItsStore) {
  options_.settings["APP_ENV"] = "";
  const Owner o = owner();
  // With the service key gone, the till's device key is the one credential left that could prove
  // anything to the cloud.
  app().settings().set("SUPABASE_SERVICE_ROLE_KEY", "");
  const std::string key = "till-key-" + cloud::new_uuid();
  // This registry row and the local device added below describe one till and must carry the same
  // device key, store and branch. Their stable identifiers differ, and the owner is served all the
  // same.
  cloud::Reply device = cloud::Caller::service().post(
      "device_registry", {{"uuid", cloud::new_uuid()},
                          {"created_at", cloud::iso_from_now(std::chrono::seconds(0))},
                          {"vector_clock", Json::object()},
                          {"store_uuid", o.store},
                          {"branch_uuid", o.branch},
                          {"device_name", "Front till"},
                          {"stable_identifier", "perm-" + key},
                          {"activation_status", "active"},
                          {"device_key", key},
                          {"is_active", true}});
  ASSERT_EQ(device.status, 201) << device.body;
  {
    orm::Session s = db();
    kov::testing::add_branch(s, o.branch, o.store, "High Street");
    s.commit();
    kov::testing::add_active_device(app(), s, o.store, o.branch, "perm-local-" + key, key);
  }
  ASSERT_EQ(sign_in(o.username).status, 302);
  web::TestResponse r = client().get("/portal/branches");
  ASSERT_EQ(r.status, 200);
  const Json enriched = r.last_template().context["enriched"];
  ASSERT_EQ(enriched.size(), 1u) << "the owner works on the till's store through a key of their own";
  EXPECT_EQ(enriched[0]["branch"]["name"], "High Street");
  // The till's key is only the way in: afterwards the session holds a portal key for the store,
  // which later requests can use.
  EXPECT_TRUE(session()["portal_keys"].contains(o.store));
}

TEST(OwnerContext, KeysGoOnlyToACallerThatAlreadySpeaksForTheOwner) {
  // An owner with two stores (the second made directly), and a stranger.
  const std::string owner = cloud::new_uuid(), first = cloud::new_uuid(), second = cloud::new_uuid();
  cloud::Reply made =
      cloud::Caller::anon().rpc("onboard_new_owner", {{"p_user_uuid", owner},
                                                      {"p_store_uuid", first},
                                                      {"p_branch_uuid", cloud::new_uuid()},
                                                      {"p_username", "ctx_" + owner.substr(0, 8)},
                                                      {"p_name", "Owner"},
                                                      {"p_email", ""},
                                                      {"p_password_hash", "pbkdf2:sha256:1000$x$y"},
                                                      {"p_store_name", "First"},
                                                      {"p_branch_name", "Main"},
                                                      {"p_branch_code", "MAIN"}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string first_key = made.data()["portal_key"];
  // The second store is inserted as a bare row and not through onboarding, so the test holds no
  // key for it. Only owner_id ties it to the owner, and its store_uuid is its own uuid.
  const Json store = {{"uuid", second},
                      {"created_at", cloud::iso_from_now(std::chrono::seconds(0))},
                      {"last_updated", cloud::iso_from_now(std::chrono::seconds(0))},
                      {"vector_clock", Json::object()},
                      {"name", "Second"},
                      {"store_uuid", second},
                      {"owner_id", owner}};
  cloud::Reply second_made = cloud::Caller::service().post("store", store);
  ASSERT_EQ(second_made.status, 201) << second_made.body;
  const std::string till_store = cloud::new_store();  // a till of a store this owner does not own

  // Asks for the owner's stores as the given caller and returns their uuids. The status must be
  // 200 even for a caller without proof, so a refusal shows as an empty list and not as an error.
  // The set makes the order of the rows irrelevant.
  const auto stores_answered = [&](const cloud::Caller& caller) {
    cloud::Reply r = caller.rpc("get_owner_context", {{"p_owner_uuid", owner}});
    EXPECT_EQ(r.status, 200) << r.body;
    std::set<std::string> out;
    for (const Json& row : r.data()) {
      // True only if the key starts with "pk_". A row without a key yields an empty string here
      // and fails the check.
      EXPECT_EQ(row.value("portal_key", "").rfind("pk_", 0), 0u);
      out.insert(row.value("store_uuid", ""));
    }
    return out;
  };
  const std::set<std::string> both = {first, second};
  EXPECT_EQ(stores_answered(cloud::Caller::service()), both);
  // The proof has three parts that must agree: a store, a key of that store, and the owner it
  // belongs to. The calls below drop all of them, then swap the owner, then use a till whose store
  // has a different owner.
  EXPECT_EQ(stores_answered(cloud::Caller::anon()
                                .header("x-store-uuid", first)
                                .header("x-device-key", first_key)
                                .header("x-owner-uuid", owner)),
            both)
      << "a key of one store proves the owner for the others";
  EXPECT_TRUE(stores_answered(cloud::Caller::anon()).empty()) << "no proof";
  EXPECT_TRUE(stores_answered(cloud::Caller::anon()
                                  .header("x-store-uuid", first)
                                  .header("x-device-key", first_key)
                                  .header("x-owner-uuid", cloud::new_uuid()))
                  .empty())
      << "someone else's owner header";
  EXPECT_TRUE(stores_answered(cloud::Caller::anon(till_store).header("x-owner-uuid", owner)).empty())
      << "a till of another owner's store";
}

}  // namespace
}  // namespace kov::portal_testing
