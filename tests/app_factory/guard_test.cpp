// The request guard: its decision table as a pure function, then the hook on a testing till with its
// own database (the recovery step, the revoked till, device keys and the answers' exact shapes).
#include "app/guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/factory.h"
#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "platform/web/login.h"
#include "platform/web/test_client.h"
#include "support/log_capture.h"
#include "support/testing_till.h"
#include "sync/sync_utils.h"

namespace kov::app {
namespace {

using Kind = GuardDecision::Kind;
using web::Json;

GuardDecision pass() { return {}; }
GuardDecision to(std::string endpoint, Json query = Json::object(), bool sign_out = false) {
  GuardDecision d;
  d.kind = Kind::kRedirect;
  d.endpoint = std::move(endpoint);
  d.query = std::move(query);
  d.sign_out = sign_out;
  return d;
}
GuardDecision refused(std::string error) {
  GuardDecision d;
  d.kind = Kind::kRefuse;
  d.error = std::move(error);
  return d;
}
GuardDecision revoked(GuardDecision d) {
  d.sign_out = true;
  d.drop_tenant_settings = true;
  return d;
}

constexpr const char* kUrl = "http://till/portal/stores?x=1";

struct Case {
  const char* name;
  std::string endpoint;
  bool device_mode;
  bool signed_in;
  std::string role;
  std::string accept;
  std::string authorization;
  bool content_is_json;
  bool device_revoked;
  GuardDecision expected;
};

TEST(GuardDecisionTable, FirstMatchingRowAnswers) {
  const std::vector<Case> cases = {
      {"public, web mode", "auth.login", false, false, "", "", "", false, false, pass()},
      {"public on a revoked till", "auth.landing", true, false, "", "", "Bearer k", false, true, pass()},
      {"static prefix", "static_files", true, false, "", "", "", false, true, pass()},
      {"portal signed in, revoked till", "portal.stores", true, true, "cashier", "", "", false, true, pass()},
      {"portal signed out asks for JSON", "portal.stores", false, false, "", "application/json", "", true,
       false, to("auth.login", Json{{"next", kUrl}})},
      {"web mode owner", "pos.index", false, true, "owner", "", "", false, false, to("portal.index")},
      {"web mode admin", "", false, true, "admin", "", "", false, false, to("portal.index")},
      {"web mode cashier signed out", "index", false, true, "cashier", "", "", false, false,
       to("auth.landing", Json::object(), true)},
      {"web mode signed out, no route", "", false, false, "", "application/json", "", true, false,
       to("auth.landing")},
      {"web mode signed out, own device revoked", "pos.index", false, false, "", "", "", false, true,
       to("auth.landing", Json{{"revoked", 1}})},
      {"revoked, JSON accept", "pos.index", true, true, "owner", "text/html, application/json;q=0.5", "",
       false, true, revoked(refused(DEVICE_REVOKED_ERROR))},
      {"revoked, bearer", "sync.trigger_sync", true, false, "", "", "Bearer good", false, true,
       revoked(refused(DEVICE_REVOKED_ERROR))},
      {"revoked, JSON body only", "pos.index", true, false, "", "", "", true, true,
       revoked(to("auth.landing", Json{{"revoked", 1}}))},
      {"device mode signed in", "", true, true, "cashier", "", "", false, false, pass()},
      {"bearer to trigger_sync, valid", "sync.trigger_sync", true, false, "", "", "Bearer good", false, false,
       pass()},
      {"bearer to sync_status, valid", "sync.sync_status", true, false, "", "", "Bearer good", false, false,
       pass()},
      {"bearer to sync, other token", "sync.sync_status", true, false, "", "text/html", "Bearer bad", false,
       false, refused(INVALID_DEVICE_KEY_ERROR)},
      {"bearer elsewhere counts as signed out", "pos.index", true, false, "", "", "Bearer good", false, false,
       to("auth.login")},
      {"bearer elsewhere, JSON accept", "sync.force_sync", true, false, "", "application/json", "Bearer good",
       false, false, refused(AUTHENTICATION_REQUIRED_ERROR)},
      {"lower-case scheme is no bearer", "sync.trigger_sync", true, false, "", "", "bearer good", false,
       false, to("auth.login")},
      {"scheme without blank is no bearer", "sync.trigger_sync", true, false, "", "", "Bearergood", true,
       false, refused(AUTHENTICATION_REQUIRED_ERROR)},
      {"JSON body", "pos.checkout", true, false, "", "text/html", "", true, false,
       refused(AUTHENTICATION_REQUIRED_ERROR)},
      {"capitals in Accept are not JSON", "pos.checkout", true, false, "", "APPLICATION/JSON", "", false,
       false, to("auth.login")},
      {"icon route", "serve_icon_files", true, false, "", "", "", false, false, to("auth.login")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows' unknown addresses lie outside the portal (the next test is about those inside it).
    GuardRequest request{c.endpoint, c.device_mode, c.accept, c.authorization, c.content_is_json, kUrl, "/x"};
    std::vector<std::string> keys_checked;
    GuardProbes probes;
    probes.signed_in = [&c] { return c.signed_in; };
    probes.role = [&c] { return c.role; };
    probes.device_revoked = [&c] { return c.device_revoked; };
    probes.device_key_valid = [&keys_checked](const std::string& key) {
      keys_checked.push_back(key);
      return key == "good";
    };
    EXPECT_EQ(decide_guard(request, always_public_endpoints(), probes), c.expected);
    const bool key_reaches_check = c.device_mode && !c.signed_in && !c.device_revoked &&
                                   c.authorization.starts_with("Bearer ") &&
                                   bearer_endpoints().count(c.endpoint);
    EXPECT_EQ(keys_checked.size(), key_reaches_check ? 1u : 0u);
  }
}

TEST(GuardDecisionTable, TheBrowserThatEnrolledTheTillReachesItsLoadingPage) {
  const struct {
    const char* name;
    std::string endpoint;
    bool pending;
    bool revoked;
    GuardDecision expected;
  } cases[] = {
      {"the page", "auth.initial_sync", true, false, pass()},
      {"its endpoint", "auth.api_initial_sync", true, false, pass()},
      {"the pull's progress", "auth.api_initial_sync_progress", true, false, pass()},
      {"progress after the pull", "auth.api_initial_sync_progress", false, false, to("auth.login")},
      {"pull already ran", "auth.initial_sync", false, false, to("auth.login")},
      {"other pages stay closed", "pos.index", true, false, to("auth.login")},
      {"a revoked till loses it", "auth.initial_sync", true, true,
       revoked(to("auth.landing", Json{{"revoked", 1}}))},
  };
  for (const auto& c : cases) {
    GuardRequest request{c.endpoint, true, "", "", false, kUrl, "/x"};
    GuardProbes probes;
    probes.signed_in = [] { return false; };
    probes.device_revoked = [&c] { return c.revoked; };
    probes.first_pull_pending = [&c] { return c.pending; };
    EXPECT_EQ(decide_guard(request, always_public_endpoints(), probes), c.expected) << c.name;
  }
}

TEST(GuardDecisionTable, PublicAndStaticRequestsAskNothing) {
  GuardProbes probes;  // empty probes: any call would throw
  for (const char* endpoint : {"static", "auth.recover_totp", "staticky"}) {
    GuardRequest request{endpoint, true, "", "Bearer x", false, kUrl, "/portal/stores"};
    EXPECT_EQ(decide_guard(request, always_public_endpoints(), probes), pass()) << endpoint;
  }
}

TEST(GuardDecisionTable, AnUnknownAddressUnderThePortalGoesOnToNotFound) {
  GuardProbes probes;
  probes.signed_in = [] { return true; };
  probes.role = [] { return std::string("owner"); };
  const struct {
    const char* path;
    GuardDecision expected;
  } cases[] = {{"/portal/nope", pass()},
               {"/portal", pass()},
               {"/portalx", to("portal.index")},
               {"/nope", to("portal.index")}};
  for (const auto& c : cases) {
    GuardRequest request{"", false, "", "", false, "http://till" + std::string(c.path), c.path};
    EXPECT_EQ(decide_guard(request, always_public_endpoints(), probes), c.expected) << c.path;
  }
}

class User : public web::UserMixin {
 public:
  User(std::string id, std::string role) : id_(std::move(id)), role_(std::move(role)) {}
  std::string get_id() const override { return id_; }
  Json to_template_json() const override { return Json{{"id", id_}, {"role", role_}}; }

 private:
  std::string id_;
  std::string role_;
};

web::Response ok(web::Request&) { return web::Response::text("ok"); }

// The store (and branch, when named) that device records refer to.
void add_store(orm::Database& db, const std::string& store_uuid, const std::string& branch_uuid = "") {
  orm::Session session = db.session();
  auto store = std::make_shared<models::Store>();
  store->uuid = store_uuid;
  store->store_uuid = store_uuid;
  store->name = "Corner Shop";
  session.add(store);
  if (!branch_uuid.empty()) {
    auto branch = std::make_shared<models::Branch>();
    branch->uuid = branch_uuid;
    branch->store_uuid = store_uuid;
    branch->name = "Main";
    session.add(branch);
  }
  session.commit();
}

// A testing till whose guard is the real one, with routes for each kind of endpoint and a sign-in route
// that signs in the user named by ?as=.
class GuardHook : public ::testing::Test {
 protected:
  GuardHook() : options_(till_.options()) {
    options_.settings["TESTING"] = true;
    options_.services.guard = [this](web::App& app, const std::set<std::string>& always_public) {
      return make_guard(app, always_public, [this] { return permanent_id_; });
    };
    options_.services.load_user = [](const std::string& id) -> std::shared_ptr<web::UserMixin> {
      if (id == "owner-1") return std::make_shared<User>(id, "owner");
      if (id == "cashier-1") return std::make_shared<User>(id, "cashier");
      return nullptr;
    };
    options_.services.blueprints = [](const routes::network::LocalIp& ip) {
      auto blueprints = default_blueprints(ip);
      for (auto& bp : blueprints) {
        if (bp.name() == "auth") {
          bp = web::Blueprint("auth", "/auth");  // stand-in pages, so that only the guard decides
          bp.route("/login", {"GET"}, sign_in, "login");
          bp.route("/landing", {"GET"}, ok, "landing");
        } else if (bp.name() == "portal") {
          bp = web::Blueprint("portal", "/portal");  // stand-in pages
          bp.route("/", {"GET"}, ok, "index");
        } else if (bp.name() == "pos") {
          bp = web::Blueprint("pos", "/pos");
          bp.route("/", {"GET", "POST"}, ok, "index");
        } else if (bp.name() == "sync") {
          bp = web::Blueprint("sync", "/sync");
          bp.route("/trigger", {"POST"}, ok, "trigger_sync");
          bp.route("/force", {"POST"}, ok, "force_sync");
        }
      }
      return blueprints;
    };
  }

  static web::Response sign_in(web::Request& req) {
    if (auto as = req.value("as")) web::login_user(req, std::make_shared<User>(*as, ""));
    return web::Response::text("login page");
  }

  void build() {
    app_ = create_app(true, options_);
    client_ = std::make_unique<web::TestClient>(*app_);
    if (!store_added_) add_store(*app_->extension<orm::Database>(DB_EXTENSION), "store-1", "branch-1");
    store_added_ = true;
  }

  // A device record with these values (store "store-1", branch "branch-1", key "key-1" by default).
  std::string add_device(const std::string& status, bool active = true, bool deleted = false,
                         std::string store = "store-1", const std::string& stable = "perm-1",
                         const std::string& key = "key-1") {
    auto device = std::make_shared<models::DeviceRegistry>();
    device->stable_identifier = stable;
    if (!store.empty()) {
      device->store_uuid = std::move(store);
      device->branch_uuid = "branch-1";
    }
    device->device_key = key;
    device->activation_status = status;
    device->is_active = active;
    device->deleted = deleted;
    orm::Session session = app_->extension<orm::Database>(DB_EXTENSION)->session();
    session.add(device);
    session.commit();
    return device->uuid;
  }

  void enrol(const std::string& device_uuid) {
    app_->settings().update({{"STORE_UUID", "store-1"},
                             {"DEVICE_UUID", device_uuid},
                             {"BRANCH_UUID", "branch-1"},
                             {"DEVICE_KEY", "key-1"}});
  }

  Json tenant_settings() const {
    Json out = Json::object();
    for (const char* name : {"STORE_UUID", "DEVICE_UUID", "BRANCH_UUID", "DEVICE_KEY"})
      if (app_->settings().contains(name)) out[name] = app_->settings().get(name);
    return out;
  }

  kov::testing::LogCapture log_{"app"};
  testing::TestingTill till_;
  CreateAppOptions options_;
  std::string permanent_id_ = "perm-1";
  std::unique_ptr<web::App> app_;
  std::unique_ptr<web::TestClient> client_;
  bool store_added_ = false;  // the database file outlives each application built over it
};

TEST_F(GuardHook, RecoveryOnlyFromAnActiveUndeletedRecordThatNamesAStore) {
  struct RecoveryCase {
    const char* name;
    std::string status;
    bool active;
    bool deleted;
    std::string store;
    bool recovers;
  } cases[] = {{"active", "active", true, false, "store-1", true},
               {"revoked", "revoked", true, false, "store-1", false},
               {"suspended", "suspended", true, false, "store-1", false},
               {"inactive", "active", false, false, "store-1", false},
               {"deleted", "active", true, true, "store-1", false},
               {"no store", "active", true, false, "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build();  // the database file stays: each case has a record of its own
    permanent_id_ = std::string("perm-") + c.name;
    const std::string key = std::string("key-") + c.name;
    const std::string uuid = add_device(c.status, c.active, c.deleted, c.store, permanent_id_, key);
    app_->settings().set("STORE_UUID", "");  // empty text counts as missing
    auto r = client_->get("/auth/landing");
    EXPECT_EQ(r.status, 200);
    if (c.recovers) {
      EXPECT_EQ(tenant_settings(), (Json{{"STORE_UUID", "store-1"},
                                         {"DEVICE_UUID", uuid},
                                         {"BRANCH_UUID", "branch-1"},
                                         {"DEVICE_KEY", key}}));
      EXPECT_EQ(log_.lines().back().text, "Recovered activation status from DeviceRegistry: store=store-1");
      EXPECT_EQ(client_->get("/pos/").location(), "/auth/login") << "device mode from here on";
    } else {
      EXPECT_EQ(app_->settings().get_string("STORE_UUID"), "");
      EXPECT_EQ(client_->get("/pos/").location(), "/auth/landing") << "still web mode";
    }
  }
}

TEST_F(GuardHook, NoRecoveryOnTheCloudHostForStaticFilesOrForAnotherIdentifier) {
  build();
  add_device("active");
  app_->settings().set("IS_RENDER", true);
  client_->get("/auth/landing");
  EXPECT_FALSE(app_->settings().contains("STORE_UUID"));
  app_->settings().set("IS_RENDER", false);
  client_->get("/static/favicon.svg");
  EXPECT_FALSE(app_->settings().contains("STORE_UUID"));
  permanent_id_ = "another-till";
  client_->get("/auth/landing");
  EXPECT_FALSE(app_->settings().contains("STORE_UUID"));
  permanent_id_ = "perm-1";
  client_->get("/no/such/page");
  EXPECT_EQ(app_->settings().get_string("STORE_UUID"), "store-1") << "a request matching no route recovers";
}

TEST_F(GuardHook, ARevokedTillSignsOutDropsItsCredentialsAndAnswersByRequestKind) {
  struct RevokedCase {
    const char* name;
    const char* status;
    web::Headers headers;
    int code;
    std::string answer;  // Location, or the JSON error
  } cases[] = {
      {"page", "revoked", {}, 302, "/auth/landing?revoked=1"},
      {"JSON", "suspended", {{"Accept", "application/json"}}, 401, DEVICE_REVOKED_ERROR},
      {"bearer", "revoked", {{"Authorization", "Bearer key-1"}}, 401, DEVICE_REVOKED_ERROR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    build();  // the database file stays: each case has a record of its own
    const std::string uuid = add_device(c.status, true, false, "store-1", std::string("perm-") + c.name,
                                        std::string("key-") + c.name);
    enrol(uuid);
    client_->get("/auth/login?as=owner-1");
    web::RequestOptions request;
    request.headers = c.headers;
    auto r = client_->get("/pos/", request);
    ASSERT_EQ(r.status, c.code);
    if (c.code == 302) {
      EXPECT_EQ(r.location(), c.answer);
    } else {
      EXPECT_EQ(r.json(), (Json{{"error", c.answer}}));
    }
    EXPECT_EQ(tenant_settings(), (Json{{"DEVICE_UUID", uuid}}));
    // The next request recovers nothing from a revoked record: the till stays in web mode.
    EXPECT_EQ(client_->get("/portal/").location(), "/auth/login?next=http%3A%2F%2Flocalhost%2Fportal%2F")
        << "signed out";
    EXPECT_FALSE(app_->settings().contains("STORE_UUID"));
  }
}

// Another request must never see a half-revoked till: the three tenant settings go in one step.
TEST_F(GuardHook, ARevokedTillLosesItsTenantSettingsInOneStep) {
  build();
  const std::string uuid = add_device("revoked");
  std::atomic<bool> done = false;
  std::atomic<bool> torn = false;
  std::thread reader([&] {
    while (!done) {
      const Json seen = app_->settings().snapshot();
      int present = 0;
      for (const char* name : {"DEVICE_KEY", "STORE_UUID", "BRANCH_UUID"}) present += seen.contains(name);
      if (present == 1 || present == 2) torn = true;
    }
  });
  for (int i = 0; i < 300 && !torn; ++i) {
    enrol(uuid);
    client_->get("/pos/");
  }
  done = true;
  reader.join();
  EXPECT_FALSE(torn) << "a reader saw some tenant settings dropped and others still set";
}

TEST_F(GuardHook, ADeviceKeyReachesOnlyTheBearerSyncEndpoints) {
  build();
  enrol(add_device("active"));
  add_device("active", false, false, "store-1", "perm-2", "key-inactive");
  add_device("active", true, true, "store-1", "perm-3", "key-deleted");
  add_device("pending", true, false, "store-1", "perm-4", "key-pending");
  struct KeyCase {
    const char* url;
    const char* key;
    int code;
    std::string error;
  } cases[] = {{"/sync/trigger", "key-1", 200, ""},
               {"/sync/trigger", "key-inactive", 401, INVALID_DEVICE_KEY_ERROR},
               {"/sync/trigger", "key-deleted", 401, INVALID_DEVICE_KEY_ERROR},
               {"/sync/trigger", "key-pending", 401, INVALID_DEVICE_KEY_ERROR},
               {"/sync/trigger", "", 401, INVALID_DEVICE_KEY_ERROR},
               {"/sync/force", "key-1", 302, ""},
               {"/pos/", "key-1", 302, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.key);
    web::RequestOptions request;
    request.headers = {{"Authorization", std::string("Bearer ") + c.key}};
    auto r = client_->post(c.url, request);
    ASSERT_EQ(r.status, c.code);
    if (c.code == 401) {
      EXPECT_EQ(r.json(), (Json{{"error", c.error}}));
    } else if (c.code == 302) {
      EXPECT_EQ(r.location(), "/auth/login");
    }
  }
}

TEST_F(GuardHook, SignedOutDeviceModeAnswersAndWebModeSendsOnByRole) {
  build();
  enrol(add_device("active"));
  web::RequestOptions json_body;
  json_body.json = Json::object();
  auto r = client_->post("/pos/", json_body);
  ASSERT_EQ(r.status, 401);
  EXPECT_EQ(r.json(), (Json{{"error", AUTHENTICATION_REQUIRED_ERROR}}));
  web::RequestOptions form;
  form.form = {{"a", "1"}};
  EXPECT_EQ(client_->post("/pos/", form).location(), "/auth/login");
  EXPECT_EQ(client_->get("/portal/?tab=x").location(),
            "/auth/login?next=http%3A%2F%2Flocalhost%2Fportal%2F%3Ftab%3Dx");
  client_->get("/auth/login?as=cashier-1");
  EXPECT_EQ(client_->get("/pos/").status, 200);

  app_->settings().set("STORE_UUID", "");
  permanent_id_ = "no-record";
  EXPECT_EQ(client_->get("/pos/").location(), "/auth/landing");
  EXPECT_EQ(client_->get("/portal/").location().rfind("/auth/login?next=", 0), 0u)
      << "the cashier was signed out";
  client_->get("/auth/login?as=owner-1");
  EXPECT_EQ(client_->get("/pos/").location(), "/portal/");
  EXPECT_EQ(client_->get("/portal/").status, 200);
}
// An active device record of the store with this permanent identifier.
std::shared_ptr<models::DeviceRegistry> add_active_device(web::App& app, const std::string& stable,
                                                          const std::string& store) {
  auto device = std::make_shared<models::DeviceRegistry>();
  device->stable_identifier = stable;
  device->store_uuid = store;
  device->activation_status = "active";
  device->is_active = true;
  orm::Session session = app.extension<orm::Database>(DB_EXTENSION)->session();
  session.add(device);
  session.commit();
  return device;
}

// The factory's own guard: the one over the machine facts.
TEST(DefaultGuard, FindsTheRecordByThePermanentIdentifierInTheHomeFolder) {
  kov::testing::LogCapture log("app");
  testing::TestingTill till;
  auto app = till.testing_app();
  add_store(*app->extension<orm::Database>(DB_EXTENSION), "store-9");
  sync::DeviceIdentityService identity(till.facts, till.random);
  add_active_device(*app, identity.get_unique_device_identifier().identifier, "store-9");
  web::TestClient client(*app);
  client.get("/");
  EXPECT_EQ(app->settings().get_string("STORE_UUID"), "store-9");
}

// With the sign-in pages installed a browser is sent to them, while a JSON request is refused and a
// revoked till loses its credentials.
TEST(DefaultGuard, SendsBrowsersToTheSignInPagesAndRefusesJson) {
  kov::testing::LogCapture log("app");
  testing::TestingTill till;
  auto app = till.testing_app();
  add_store(*app->extension<orm::Database>(DB_EXTENSION), "store-1");
  const auto device = add_active_device(*app, "another-till", "store-1");
  app->settings().update({{"STORE_UUID", "store-1"}, {"DEVICE_UUID", device->uuid}, {"DEVICE_KEY", "k"}});
  web::TestClient client(*app);

  EXPECT_EQ(client.get("/api/network/info").location(), "/auth/login");
  web::RequestOptions json;
  json.headers = {{"Accept", "application/json"}};
  const auto refused = client.get("/api/network/info", json);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json(), (Json{{"error", AUTHENTICATION_REQUIRED_ERROR}}));

  {
    orm::Session session = app->extension<orm::Database>(DB_EXTENSION)->session();
    session.query<models::DeviceRegistry>()
        .filter_by("uuid", orm::Value(device->uuid))
        .first()
        ->activation_status = "revoked";
    session.commit();
  }
  EXPECT_EQ(client.get("/api/network/info").location(), "/auth/landing?revoked=1");
  EXPECT_FALSE(app->settings().contains("STORE_UUID"));
  EXPECT_FALSE(app->settings().contains("DEVICE_KEY"));
}

}  // namespace
}  // namespace kov::app
