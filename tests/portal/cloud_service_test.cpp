// The program as the cloud service: APP_ENV "render" is in the environment when the configuration
// loads, as on the host, so the configuration names no database. Owners sign in through the cloud, the
// cloud confirms the signed-in owner on every request, and the process works over a cache of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/factory.h"
#include "cloud/support.h"
#include "platform/crypto/password.h"
#include "platform/web/test_client.h"
#include "support/log_capture.h"
#include "support/testing_till.h"
#include "support/till_rows.h"
#include "support/till_test.h"

namespace kov::portal_testing {
namespace {

using web::Json;
namespace cloud = kov::cloud::testing;

constexpr const char* PASSWORD = "correct-horse";

// Overriding make_app turns the base fixture's app into a cloud service. The building itself sits
// in service(), so a test can start a second one with another host or another cloud address.
class CloudService : public kov::testing::TillTest {
 protected:
  // A cloud service over its own temporary folder; `cloud_url` is where it finds the cloud.
  std::unique_ptr<web::App> service(kov::testing::TestingTill& host, const std::string& cloud_url) {
    // The environment has to be filled before options() and create_app run, because the
    // configuration is read from it while the app is built. Tests that change the cloud address
    // later do so through the app's settings instead.
    host.facts.environment["APP_ENV"] = "render";
    host.facts.environment["SUPABASE_URL"] = cloud_url;
    host.facts.environment["SUPABASE_ANON_KEY"] = cloud::cloud_env().anon_key;
    host.facts.environment["SUPABASE_SERVICE_ROLE_KEY"] = cloud::cloud_env().service_key;
    app::CreateAppOptions options = host.options();
    options.settings["TESTING"] = true;
    return app::create_app(true, options);
  }
  std::unique_ptr<web::App> make_app() override { return service(host_, cloud::cloud_env().url); }

  // An owner who exists only in the cloud (registered on another process, say).
  struct Owner {
    std::string user, store, username;
  };
  // The owner is made by calling the cloud directly, not through the app, so the service has seen
  // nothing of them before their first sign-in. The random tail of the username keeps owners of
  // repeated runs from clashing in the same cloud.
  static Owner cloud_owner() {
    Owner o{cloud::new_uuid(), cloud::new_uuid(), "owner_" + cloud::new_uuid().substr(0, 8)};
    cloud::Reply r = cloud::Caller::anon().rpc(
        "onboard_new_owner",
        {{"p_user_uuid", o.user},
         {"p_store_uuid", o.store},
         {"p_branch_uuid", cloud::new_uuid()},
         {"p_username", o.username},
         {"p_name", "Ada Owner"},
         {"p_email", ""},
         {"p_password_hash", crypto::generate_password_hash(PASSWORD, "pbkdf2:sha256:1000")},
         {"p_store_name", "Cloud Shop"},
         {"p_branch_name", "High Street"},
         {"p_branch_code", "HS"}});
    // An ASSERT cannot be used in a function that returns a value, so a failed onboarding is
    // reported here and the test goes on to fail at the sign-in.
    EXPECT_EQ(r.status, 200) << r.body;
    return o;
  }

  // Whether the browser is signed in: the portal's pages send anonymous requests to the sign-in.
  static bool signed_in(web::TestClient& browser) {
    // Each call is a full request, so it tests the session as it stands at that moment. Any status
    // but 200 counts as signed out, a server error included; a test that needs the exact refusal
    // looks at the response itself.
    const web::TestResponse r = browser.get("/portal/stores");
    return r.status == 200;
  }

  kov::testing::LogCapture log_{"app"};
  kov::testing::TestingTill& host_ = till_;  // the till the service runs on
};

TEST_F(CloudService, WorksOverAnOwnerOnlyCacheOfItsOwnInTheTemporaryFolder) {
  kov::testing::TestingTill other_host;
  // Both services share one temporary folder, which is where their caches could collide.
  other_host.facts.temp = host_.facts.temp;
  auto other = service(other_host, cloud::cloud_env().url);
  ASSERT_TRUE(app().extension<orm::Database>(app::DB_EXTENSION)) << "the service has a working database";
  EXPECT_EQ(app().settings().get("IS_RENDER"), Json(true));

  std::vector<std::filesystem::path> caches;
  for (const auto& entry : std::filesystem::directory_iterator(host_.facts.temp)) {
    // rfind with position 0 finds the prefix only at the very start of the name, so this skips
    // whatever else lies in the folder.
    if (entry.path().filename().string().rfind("kovrinda-cloud-", 0) != 0) continue;
    caches.push_back(entry.path());
    // The mask keeps the read, write and execute bits of owner, group and others and drops the
    // special bits. What remains must be 0700.
    EXPECT_EQ(std::filesystem::status(entry.path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::exists(entry.path() / "cache.db"));
  }
  EXPECT_EQ(caches.size(), 2u) << "two processes never share a cache";
  EXPECT_FALSE(std::filesystem::exists(host_.dir.path() / "pos.db")) << "no till database is opened";

  // Destroying the app is what removes its cache folder. Of the two paths collected above one is
  // then gone, so the sum of the exists() results is 1.
  other.reset();
  int left = 0;
  for (const auto& cache : caches) left += std::filesystem::exists(cache);
  EXPECT_EQ(left, 1) << "a service's cache goes with it; the other's stays";
}

TEST_F(CloudService, SignsInAnOwnerKnownOnlyToTheCloudAndKeepsThemSignedIn) {
  const Owner o = cloud_owner();
  const web::TestResponse r = kov::testing::post_login(client(), o.username, PASSWORD);
  ASSERT_EQ(r.status, 302) << r.body.substr(0, 300);
  EXPECT_NE(r.location().find("/portal"), std::string::npos) << r.location();
  EXPECT_TRUE(signed_in(client()));
  EXPECT_TRUE(signed_in(client())) << "and on the request after";

  // A second client on the same app has no cookie of the first. It stays anonymous although the
  // app has by now served this owner.
  web::TestClient stranger(app());
  EXPECT_FALSE(signed_in(stranger));
  // A wrong password shows the form again with 200; only a successful sign-in redirects.
  EXPECT_EQ(kov::testing::post_login(stranger, o.username, "wrong-password").status, 200);
  EXPECT_FALSE(signed_in(stranger));
}

// What the cloud may do to a signed-in owner's row meanwhile; each leaves the browser signed out.
TEST_F(CloudService, TreatsAnOwnerTheCloudNoLongerAdmitsAsSignedOut) {
  const struct {
    const char* what;
    Json change;  // null: the row is removed
  } cases[] = {
      {"blocked", {{"blocked", true}}},
      {"deleted", {{"deleted", true}}},
      {"inactive", {{"active", false}}},
      {"removed", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each change is lasting, so each round needs a new owner and a new browser.
    const Owner o = cloud_owner();
    web::TestClient browser(app());
    ASSERT_EQ(kov::testing::post_login(browser, o.username, PASSWORD).status, 302);
    // Checked before the change is made, so that the refusal afterwards can only come from the
    // change.
    ASSERT_TRUE(signed_in(browser));
    // The row is changed in the cloud with the service key and the app is not told. The uuid
    // filter confines the change to this owner's row.
    const cloud::Reply r = c.change.is_null()
                               ? cloud::Caller::service().del("user?uuid=eq." + o.user)
                               : cloud::Caller::service().patch("user?uuid=eq." + o.user, c.change);
    ASSERT_LT(r.status, 300) << r.body;
    const web::TestResponse page = browser.get("/portal/stores");
    EXPECT_EQ(page.status, 302);
    EXPECT_NE(page.location().find("/auth/login"), std::string::npos) << page.location();
  }
}

TEST_F(CloudService, SignsTheOwnerOutWhileTheCloudCannotConfirmThem) {
  const Owner o = cloud_owner();
  ASSERT_EQ(kov::testing::post_login(client(), o.username, PASSWORD).status, 302);
  ASSERT_TRUE(signed_in(client()));
  // The address points at a port of this machine where no cloud is expected to answer, so the
  // confirmation fails as it would in an outage. An owner who was confirmed a moment ago is still
  // refused, and no sign-in is needed once the address is put back.
  app().settings().set("SUPABASE_URL", "http://127.0.0.1:9");
  EXPECT_FALSE(signed_in(client()));
  app().settings().set("SUPABASE_URL", cloud::cloud_env().url);
  EXPECT_TRUE(signed_in(client())) << "the browser session itself was kept";
}

TEST_F(CloudService, RegistersOwnersInTheCloudOnly) {
  // Only the username varies between the two registrations, so nothing else in the form can
  // explain why one is accepted and the other refused.
  const auto form = [](const std::string& username) {
    web::RequestOptions o;
    o.form = {{"name", "Ada Owner"},   {"username", username},         {"email", ""},
              {"password", PASSWORD},  {"confirm_password", PASSWORD}, {"business_name", "New Shop"},
              {"branch_name", "Main"}, {"branch_code", "MAIN"}};
    return o;
  };
  const std::string username = "owner_" + cloud::new_uuid().substr(0, 8);
  ASSERT_EQ(client().post("/auth/register", form(username)).status, 302);
  EXPECT_TRUE(signed_in(client())) << "the registered owner is the cloud's";
  const cloud::Reply rows = cloud::Caller::service().get("user?username=eq." + username);
  ASSERT_EQ(rows.data().size(), 1u) << rows.body;

  // Without the cloud there is no owner to register: nothing is kept, nobody is signed in.
  kov::testing::TestingTill offline_host;
  // The second host brings its own folders, so the count of users at the end starts from an empty
  // cache.
  auto offline = service(offline_host, "http://127.0.0.1:9");
  web::TestClient browser(*offline);
  // The added "x" makes a username that the first registration has not taken, which rules out a
  // duplicate name as the cause of the refusal.
  const web::TestResponse r = browser.post("/auth/register", form(username + "x"));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(kov::testing::flashes(browser, r).dump().find("Registration failed. Please try again."),
            std::string::npos);
  EXPECT_FALSE(signed_in(browser));
  orm::Session s = offline->extension<orm::Database>(app::DB_EXTENSION)->session();
  EXPECT_EQ(s.execute("SELECT count(*) FROM \"user\"").front().at(0).as_integer(), 0);
}

TEST_F(CloudService, AnswersAWrongMethodWith405SignedInOrNot) {
  web::TestClient anonymous(app());
  // An anonymous GET gets 405 and not the redirect to the sign-in, so the method is judged before
  // the visitor's session is.
  EXPECT_EQ(anonymous.get("/portal/api/sync").status, 405);
  const Owner o = cloud_owner();
  ASSERT_EQ(kov::testing::post_login(client(), o.username, PASSWORD).status, 302);
  const web::TestResponse r = client().get("/portal/api/sync");
  EXPECT_EQ(r.status, 405);
  // The empty default makes a missing Allow header fail this check like a header without POST.
  EXPECT_NE(r.headers.get("Allow", "").find("POST"), std::string::npos);
}

}  // namespace
}  // namespace kov::portal_testing
