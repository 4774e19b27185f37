// Every account signs in wherever the store is reached, whichever side made it or last set its
// password. Each way of making an account or setting a password runs through the real pages of the
// side that does it (a till's registration, owner, profile and reset pages; the portal's registration,
// staff and reset pages), so every hash is the one that path writes; the tills then sync with the
// cloud stand-in, and the person signs in on the till that did it, a second till of the store, the
// portal process that served the owner before, and a fresh portal process with a cache file of its own.
#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <regex>
#include <vector>

#include "../portal/portal_fixture.h"
#include "cloud_client/supabase_client.h"
#include "models/tenancy.h"
#include "platform/crypto/password.h"
#include "platform/http/client.h"
#include "platform/mail/sender.h"
#include "routes/auth/blueprint.h"
#include "sync/engine/in_request.h"
#include "sync/engine/manager.h"

namespace kov::portal_testing {
namespace {

constexpr const char* FIRST = "first-pass-1";
constexpr const char* SECOND = "second-pass-2";
constexpr const char* INVALID = "Invalid username or password.";
constexpr const char* PORTAL_ONLY =
    "Access to the web portal is restricted to store owners and administrators.";

web::RequestOptions form_of(web::MultiDict form) {
  web::RequestOptions r;
  r.form = std::move(form);
  return r;
}

// The till's calls to the cloud service's mail relay: a device token, and each reset mail taken as
// sent, its link kept for the test to open.
class RelayCatch : public http::Sender {
 public:
  http::Response send(const http::Request& request) override {
    std::lock_guard lock(mutex_);
    http::Response r;
    r.status = 200;
    if (request.url.find("/api/device/register") != std::string::npos) {
      r.body = R"({"device_token": "relay-token"})";
    } else {
      links_.push_back(Json::parse(request.body).value("reset_url", ""));
      r.body = R"({"sent": true})";
    }
    return r;
  }
  std::string last_link() {
    std::lock_guard lock(mutex_);
    return links_.empty() ? "" : links_.back();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> links_;
};

// The portal's own reset mails, caught instead of sent.
class CaughtMail : public mail::Sender {
 public:
  CaughtMail() : mail::Sender(mail::Settings{}) {}
  void send(const mail::Message& message) override {
    std::lock_guard lock(mutex_);
    bodies_.push_back(message.text_body);
  }
  std::string last_body() {
    std::lock_guard lock(mutex_);
    return bodies_.empty() ? "" : bodies_.back();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> bodies_;
};

// The reset link's path in a mail or relay request: "/auth/reset_password/<token>".
std::string reset_path(const std::string& text) {
  std::smatch m;
  static const std::regex path("/auth/reset_password/[A-Za-z0-9_%\\-]+");
  return std::regex_search(text, m, path) ? m.str() : "";
}

// A till of the store: the testing application over its own encrypted database, its cloud client on
// the stand-in, the sync manager as start-up makes it (without its loop).
struct Till {
  Till() : options(side.options()) {
    options.settings["TESTING"] = true;
    auto relay = this->relay;
    options.services.blueprints = [relay](const routes::network::LocalIp& ip) {
      auto blueprints = app::default_blueprints(ip);
      for (auto& bp : blueprints) {
        if (bp.name() != "auth") continue;
        routes::auth::AuthOptions o = app::auth_options(ip);
        o.portal_transport = relay;
        bp = routes::auth::bp(o);
      }
      return blueprints;
    };
    app = app::create_app(true, options);
    app->settings().update({{"SUPABASE_URL", cloud::cloud_env().url},
                            {"SUPABASE_ANON_KEY", cloud::cloud_env().anon_key},
                            {"RENDER_PORTAL_URL", "http://portal.test"}});
    browser = std::make_unique<web::TestClient>(*app);
    auto device = std::make_shared<models::DeviceRegistry>();
    device->stable_identifier = "perm-" + cloud::new_uuid();
    device->device_name = "till-host";
    device->activation_status = "pending";
    orm::Session s = db();
    s.add(device);
    s.commit();
    app->settings().set("DEVICE_UUID", device->uuid);
    cloud_client::SupabaseClientOptions client_options;
    client_options.settings = &app->settings();
    sync::engine::SyncManagerOptions manager_options;
    manager_options.database = app->extension<orm::Database>(app::DB_EXTENSION);
    manager_options.check_own_device = true;
    manager = std::make_shared<sync::engine::SyncManager>(
        *app, std::make_shared<cloud_client::SupabaseClient>(std::nullopt, std::nullopt, client_options),
        manager_options);
    app->set_extension(sync::engine::SYNC_MANAGER_EXTENSION, manager);
  }
  ~Till() { manager.reset(); }

  orm::Session db() { return app->extension<orm::Database>(app::DB_EXTENSION)->session(); }

  // Enrols the till into a branch with a one-time code, as the owner does from the portal.
  void enrol(const std::string& store, const std::string& branch) {
    const std::string code = cloud::new_uuid().substr(0, 4) + "-" + cloud::new_uuid().substr(0, 4);
    cloud::Reply r = cloud::Caller::service().rpc(
        "create_activation_code",
        {{"p_store_uuid", store}, {"p_branch_uuid", branch}, {"p_code", code}, {"p_lifetime_minutes", 30}});
    ASSERT_EQ(r.status, 200) << r.body;
    web::TestResponse enrolled = browser->post("/auth/activate", form_of({{"activation_code", code}}));
    ASSERT_EQ(enrolled.status, 302) << enrolled.body.substr(0, 500);
    ASSERT_EQ(app->settings().get_string("STORE_UUID"), store);
  }
  void sync() {
    ASSERT_TRUE(manager->sync(true, false)) << manager->state().last_error.value_or("");
    orm::Session s = db();
    EXPECT_EQ(s.execute("SELECT COUNT(*) FROM operation_log").at(0)[0].as_integer(), 0)
        << "the cycle left changes queued";
  }

  kov::testing::TestingTill side;
  app::CreateAppOptions options;
  std::shared_ptr<RelayCatch> relay = std::make_shared<RelayCatch>();
  std::unique_ptr<web::App> app;
  std::unique_ptr<web::TestClient> browser;
  std::shared_ptr<sync::engine::SyncManager> manager;
};

// A portal process: the program as the cloud service, with the service key it holds and a cache file
// of its own.
struct Portal {
  Portal() : options(side.options()) {
    options.settings["TESTING"] = true;
    options.settings["APP_ENV"] = "render";
    app = app::create_app(true, options);
    app->settings().update({{"SUPABASE_URL", cloud::cloud_env().url},
                            {"SUPABASE_ANON_KEY", cloud::cloud_env().anon_key},
                            {"SUPABASE_SERVICE_ROLE_KEY", cloud::cloud_env().service_key},
                            {"RENDER_PORTAL_URL", "https://portal.test"}});
    app->set_extension<mail::Sender>("mail", mail);
    browser = std::make_unique<web::TestClient>(*app);
  }
  kov::testing::TestingTill side;
  app::CreateAppOptions options;
  std::shared_ptr<CaughtMail> mail = std::make_shared<CaughtMail>();
  std::unique_ptr<web::App> app;
  std::unique_ptr<web::TestClient> browser;
};

// What one sign-in gave: accepted (a redirect into the pages), or refused with the page's flashes.
struct Attempt {
  bool accepted = false;
  std::string flashes;
};

Attempt try_sign_in(web::TestClient& browser, const std::string& username, const std::string& password) {
  browser.get("/auth/logout?force=1");
  web::TestResponse r = kov::testing::post_login(browser, username, password);
  Attempt a;
  a.flashes = kov::testing::flashes(browser, r).dump();
  a.accepted = r.status == 302 && r.location().find("/auth/") == std::string::npos;
  return a;
}

// The places a person signs in, in the table's order.
enum Place { SAME_TILL, SECOND_TILL, PORTAL, FRESH_PORTAL };
const char* place_name(int p) {
  static const char* names[] = {"the till that did it", "the store's second till", "the portal process",
                                "a fresh portal process"};
  return names[p];
}

class AccountSeams : public PortalSite {
 protected:
  // An owner registered on a till (its registration page, online), the till enrolled into the new
  // store, a second till enrolled beside it, and the owner signed in once on the portal.
  void owner_from_a_till() {
    username = unique("till_owner");
    web::TestResponse r = a.browser->post("/auth/register", form_of({{"name", "Tilly Owner"},
                                                                     {"username", username},
                                                                     {"email", username + "@shop.test"},
                                                                     {"password", FIRST},
                                                                     {"confirm_password", FIRST},
                                                                     {"business_name", "Till Made Shop"},
                                                                     {"branch_name", "Front"},
                                                                     {"branch_code", "FR"}}));
    ASSERT_EQ(r.status, 302) << kov::testing::flashes(*a.browser, r).dump();
    store_of_cloud_user();
    a.enrol(store, branch);
    b.enrol(store, branch);
    sync_tills();
  }

  // An owner registered on the portal (its registration page), and two tills enrolled into that store.
  void owner_from_the_portal() {
    username = unique("portal_owner");
    web::TestResponse r = p.browser->post("/auth/register", form_of({{"name", "Pat Owner"},
                                                                     {"username", username},
                                                                     {"email", username + "@shop.test"},
                                                                     {"password", FIRST},
                                                                     {"confirm_password", FIRST},
                                                                     {"business_name", "Portal Made Shop"},
                                                                     {"branch_name", "Front"},
                                                                     {"branch_code", "FR"}}));
    ASSERT_EQ(r.status, 302) << kov::testing::flashes(*p.browser, r).dump();
    store_of_cloud_user();
    a.enrol(store, branch);
    b.enrol(store, branch);
    sync_tills();
  }

  void store_of_cloud_user() {
    Json users = cloud_rows("user", {{"username", "eq." + username}});
    ASSERT_EQ(users.size(), 1u);
    store = users[0].value("store_uuid", "");
    Json branches = cloud_rows("branch", {{"store_uuid", "eq." + store}});
    ASSERT_EQ(branches.size(), 1u);
    branch = branches[0].value("uuid", "");
  }

  // Twice round both tills: whatever one pushed, the other has pulled.
  void sync_tills() {
    for (int round = 0; round < 2; ++round) {
      a.sync();
      b.sync();
    }
  }

  Attempt attempt(int place, const std::string& name, const std::string& password) {
    switch (place) {
      case SAME_TILL:
        return try_sign_in(*a.browser, name, password);
      case SECOND_TILL:
        return try_sign_in(*b.browser, name, password);
      case PORTAL:
        return try_sign_in(*p.browser, name, password);
      default: {
        Portal fresh;
        return try_sign_in(*fresh.browser, name, password);
      }
    }
  }

  // The row of the table: at each place the password `good` is taken (or, for a role the portal does
  // not admit, the portal's refusal shows once the password was right) and `bad` is refused as a wrong
  // password.
  void expect_everywhere(const std::string& name, const std::string& good, const std::string& bad,
                         bool portal_admits = true) {
    for (int place = SAME_TILL; place <= FRESH_PORTAL; ++place) {
      SCOPED_TRACE(place_name(place));
      const bool portal = place == PORTAL || place == FRESH_PORTAL;
      Attempt right = attempt(place, name, good);
      if (portal && !portal_admits) {
        EXPECT_FALSE(right.accepted);
        EXPECT_NE(right.flashes.find(PORTAL_ONLY), std::string::npos) << right.flashes;
      } else {
        EXPECT_TRUE(right.accepted) << right.flashes;
      }
      Attempt wrong = attempt(place, name, bad);
      EXPECT_FALSE(wrong.accepted);
      EXPECT_NE(wrong.flashes.find(INVALID), std::string::npos) << wrong.flashes;
    }
  }

  std::string user_uuid(const std::string& name) {
    Json users = cloud_rows("user", {{"username", "eq." + name}});
    return users.empty() ? "" : users[0].value("uuid", "");
  }

  Till a, b;
  Portal p;
  std::string username, store, branch;
};

TEST_F(AccountSeams, AnOwnerRegisteredOnATill) {
  owner_from_a_till();
  expect_everywhere(username, FIRST, SECOND);
}

TEST_F(AccountSeams, AnOwnerRegisteredOnThePortal) {
  owner_from_the_portal();
  // The tills' places are the store's two tills; the portal that made the account is the first.
  expect_everywhere(username, FIRST, SECOND);
}

TEST_F(AccountSeams, AUserAddedByTheOwnerOnATill) {
  owner_from_a_till();
  ASSERT_TRUE(try_sign_in(*a.browser, username, FIRST).accepted);
  const std::string admin = unique("till_admin");
  web::TestResponse r = a.browser->post(
      "/owner/add_user",
      form_of({{"name", "Ade Admin"}, {"username", admin}, {"password", SECOND}, {"role", "admin"}}));
  ASSERT_EQ(r.status, 302);
  sync_tills();
  expect_everywhere(admin, SECOND, FIRST);
}

TEST_F(AccountSeams, AUserAddedInThePortal) {
  owner_from_a_till();
  ASSERT_TRUE(try_sign_in(*p.browser, username, FIRST).accepted);
  const std::string cashier = unique("portal_cashier");
  web::TestResponse r = p.browser->post("/portal/users/add", form_of({{"name", "Cass Cashier"},
                                                                      {"username", cashier},
                                                                      {"password", SECOND},
                                                                      {"role", "cashier"},
                                                                      {"branch_uuid", branch}}));
  ASSERT_EQ(r.status, 302);
  ASSERT_FALSE(user_uuid(cashier).empty()) << kov::testing::flashes(*p.browser, r).dump();
  sync_tills();
  // The portal checks the password, then turns a cashier away.
  expect_everywhere(cashier, SECOND, FIRST, false);
}

TEST_F(AccountSeams, APasswordChangedOnATillsProfilePage) {
  owner_from_a_till();
  // Every place has met the owner before the change, so each holds the old password in its copy.
  expect_everywhere(username, FIRST, SECOND);
  ASSERT_TRUE(try_sign_in(*b.browser, username, FIRST).accepted);
  web::TestResponse r = b.browser->post("/user/profile/update", form_of({{"update_password", "1"},
                                                                         {"current_password", FIRST},
                                                                         {"new_password", SECOND},
                                                                         {"confirm_password", SECOND}}));
  ASSERT_EQ(r.status, 302);
  ASSERT_NE(kov::testing::flashes(*b.browser, r).dump().find("Password updated successfully."),
            std::string::npos);
  sync_tills();
  expect_everywhere(username, SECOND, FIRST);
}

TEST_F(AccountSeams, APasswordSetThroughATillsResetLink) {
  owner_from_a_till();
  expect_everywhere(username, FIRST, SECOND);
  a.browser->get("/auth/logout?force=1");
  ASSERT_EQ(a.browser->post("/auth/forgot_password", form_of({{"email", username + "@shop.test"}})).status,
            200);
  const std::string link = reset_path(a.relay->last_link());
  ASSERT_FALSE(link.empty());
  web::TestResponse r = a.browser->post(link, form_of({{"password", SECOND}, {"confirm_password", SECOND}}));
  ASSERT_EQ(r.status, 302) << kov::testing::flashes(*a.browser, r).dump();
  sync_tills();
  expect_everywhere(username, SECOND, FIRST);
}

TEST_F(AccountSeams, APasswordSetThroughThePortalsResetLink) {
  owner_from_a_till();
  expect_everywhere(username, FIRST, SECOND);
  // A portal process that has never met the owner takes the request: the cloud knows the address.
  Portal other;
  ASSERT_EQ(
      other.browser->post("/auth/forgot_password", form_of({{"email", username + "@shop.test"}})).status,
      200);
  const std::string link = reset_path(other.mail->last_body());
  ASSERT_FALSE(link.empty());
  web::TestResponse r =
      other.browser->post(link, form_of({{"password", SECOND}, {"confirm_password", SECOND}}));
  ASSERT_EQ(r.status, 302) << kov::testing::flashes(*other.browser, r).dump();
  sync_tills();
  expect_everywhere(username, SECOND, FIRST);
}

TEST_F(AccountSeams, APasswordResetByTheOwnerInThePortal) {
  owner_from_a_till();
  ASSERT_TRUE(try_sign_in(*a.browser, username, FIRST).accepted);
  const std::string admin = unique("staff_admin");
  ASSERT_EQ(
      a.browser
          ->post(
              "/owner/add_user",
              form_of({{"name", "Sam Admin"}, {"username", admin}, {"password", FIRST}, {"role", "admin"}}))
          .status,
      302);
  sync_tills();
  expect_everywhere(admin, FIRST, SECOND);
  ASSERT_TRUE(try_sign_in(*p.browser, username, FIRST).accepted);
  web::TestResponse r = p.browser->post("/portal/users/" + user_uuid(admin) + "/reset_password",
                                        form_of({{"new_password", SECOND}, {"confirm_password", SECOND}}));
  ASSERT_EQ(r.status, 302);
  ASSERT_NE(kov::testing::flashes(*p.browser, r).dump().find("Password reset for"), std::string::npos);
  sync_tills();
  expect_everywhere(admin, SECOND, FIRST);
}

// Every page of the portal opens for an owner whose account a till made, with the store the till
// enrolled into.
TEST_F(AccountSeams, ATillMadeOwnerReachesEveryPortalPage) {
  owner_from_a_till();
  ASSERT_TRUE(try_sign_in(*p.browser, username, FIRST).accepted);
  std::vector<std::string> pages;
  for (const auto& rule : p.app->url_map().rules())
    if (rule->blueprint() == "portal" && rule->methods().count("GET") && rule->arguments().empty() &&
        rule->rule().find("/_test") == std::string::npos && rule->rule().find("/api/") == std::string::npos)
      pages.push_back(rule->rule());
  ASSERT_GT(pages.size(), 10u);
  for (const std::string& url : pages) {
    web::TestResponse r = p.browser->get(url);
    EXPECT_TRUE(r.status == 200 || (r.status == 302 && r.location().find("/auth/") == std::string::npos))
        << url << " answered " << r.status << " " << r.location();
  }
}

// A till that has not pulled a password set elsewhere still sends its whole user row at its next
// change (a sign-in stamps last_login): the cloud keeps the newer password.
TEST_F(AccountSeams, AStaleTillDoesNotBringTheOldPasswordBack) {
  owner_from_a_till();
  ASSERT_TRUE(try_sign_in(*b.browser, username, FIRST).accepted);
  ASSERT_EQ(b.browser
                ->post("/user/profile/update", form_of({{"update_password", "1"},
                                                        {"current_password", FIRST},
                                                        {"new_password", SECOND},
                                                        {"confirm_password", SECOND}}))
                .status,
            302);
  b.sync();
  // Till A still holds the old hash: signing in there with it (in a browser nobody is signed in to, so
  // no sign-out syncs first) works until A has pulled, and its sign-in pushes A's row with the old hash
  // and a newer stamp before it pulls.
  web::TestClient counter(*a.app);
  ASSERT_EQ(kov::testing::post_login(counter, username, FIRST).status, 302);
  sync_tills();
  expect_everywhere(username, SECOND, FIRST);
}

// The portal cannot reach the cloud: it says so rather than calling a right password wrong, and its
// cache never stands in for the cloud.
TEST_F(AccountSeams, APortalThatCannotReachTheCloudSaysSo) {
  owner_from_a_till();
  ASSERT_TRUE(try_sign_in(*p.browser, username, FIRST).accepted);
  p.app->settings().set("SUPABASE_URL", "http://127.0.0.1:9");
  Attempt refused = try_sign_in(*p.browser, username, FIRST);
  EXPECT_FALSE(refused.accepted);
  EXPECT_NE(refused.flashes.find("The cloud database cannot be reached"), std::string::npos)
      << refused.flashes;
}

}  // namespace
}  // namespace kov::portal_testing
