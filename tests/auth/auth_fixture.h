// A till for the sign-in, registration and enrolment tests: a testing application over a real encrypted
// database, its cloud client pointed at the stand-in with the real tables (fixture `cloud_schema`),
// stand-in pages for the blueprints the auth pages send people to, and a counting sync hook.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/factory.h"
#include "cloud/support.h"
#include "models/logs.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/crypto/password.h"
#include "platform/web/flash.h"
#include "platform/web/test_client.h"
#include "routes/auth/blueprint.h"
#include "support/log_capture.h"
#include "support/till_rows.h"
#include "support/till_test.h"
#include "sync/engine/in_request.h"

namespace kov::auth_testing {

using web::Json;
namespace cloud = kov::cloud::testing;

// The stand-in of a page the auth pages send people to: its endpoint and the flashes it would show.
inline web::Response page(web::Request& req) {
  return web::jsonify({{"endpoint", req.endpoint()},
                       {"flashes", web::get_flashed_messages(req, true)},
                       {"login_shift_prompt", req.session().get("login_shift_prompt", false)},
                       {"clear_browser_cache", req.session().get("clear_browser_cache", false)},
                       {"portal_keys", req.session().get("portal_keys")},
                       {"active_store_uuid", req.session().get("active_store_uuid")}});
}

class AuthTill : public kov::testing::TillTest {
 protected:
  AuthTill() {
    options_ = till_.testing_options();
    options_.services.blueprints = [this](const routes::network::LocalIp& ip) {
      auto blueprints = app::default_blueprints(ip);
      for (auto& bp : blueprints) {
        if (bp.name() == "auth") {
          routes::auth::AuthOptions o = app::auth_options(ip);
          if (real_sync_) {
            o.sync = [](web::App& a) { return sync::engine::sync_in_request(a, true, true); };
            o.sign_in_sync = [](web::App& a) { return sync::engine::sync_for_sign_in(a); };
          } else {
            o.sync = [this](web::App&) -> std::optional<bool> {
              ++syncs_;
              return sync_answer_;
            };
            o.sign_in_sync = nullptr;  // sign-in and sign-out count on the same hook
          }
          o.host_name = [] { return std::string("till-host"); };
          o.now = [this] { return now_ ? *now_ : models::utcnow(); };
          o.state_file = [this](web::App&) { return till_.dir.path() / "device_state.json"; };
          bp = routes::auth::bp(o);
        } else if (bp.name() == "pos") {
          bp = web::Blueprint("pos", "/pos");  // a stand-in till page that reports the session
          bp.route("/", {"GET"}, page, "pos_page");
        } else if (bp.name() == "user") {
          bp.route("/profile", {"GET"}, page, "profile");
        } else if (bp.name() == "portal") {
          bp = web::Blueprint("portal", "/portal");  // stand-in pages
          bp.route("/", {"GET"}, page, "index");
          bp.route("/dashboard", {"GET"}, page, "dashboard");
          bp.route("/settings", {"GET"}, page, "settings");
        }
      }
      return blueprints;
    };
  }

  void online() {
    app().settings().update(
        {{"SUPABASE_URL", cloud::cloud_env().url}, {"SUPABASE_ANON_KEY", cloud::cloud_env().anon_key}});
  }
  // A second till over another data folder, its cloud client on the stand-in (no stand-in pages).
  static std::unique_ptr<web::App> online_app(kov::testing::TestingTill& till) {
    app::CreateAppOptions o = till.options();
    o.settings["TESTING"] = true;
    auto app = app::create_app(true, o);
    app->settings().update(
        {{"SUPABASE_URL", cloud::cloud_env().url}, {"SUPABASE_ANON_KEY", cloud::cloud_env().anon_key}});
    return app;
  }
  void offline() { app().settings().update({{"SUPABASE_URL", ""}, {"SUPABASE_ANON_KEY", ""}}); }

  // A unique name: the cloud's user names are unique over every store and run.
  static std::string unique(const std::string& stem) { return stem + "_" + cloud::new_uuid().substr(0, 8); }

  // A local user of a store with a password.
  std::shared_ptr<models::User> add_user(const std::string& username, const std::string& password,
                                         const std::string& role, const std::optional<std::string>& store,
                                         bool active = true, bool blocked = false) {
    auto user = kov::testing::new_user(username, password, role, store, active, blocked);
    orm::Session s = db();
    if (store && !s.get<models::Store>(orm::Value(*store)))
      s.add(models::Store::create({{"uuid", *store}, {"name", *store}}));
    s.add(user);
    s.commit();
    return user;
  }

  // The till enrolled into a local store: store, branch and an active device record, and the settings.
  std::string enrol_locally(const std::string& store = "store-1", const std::string& branch = "branch-1") {
    orm::Session s = db();
    if (auto existing = s.get<models::Store>(orm::Value(store))) {
      existing->name = "Corner Shop";
    } else {
      s.add(models::Store::create({{"uuid", store}, {"name", "Corner Shop"}}));
    }
    kov::testing::add_branch(s, branch, store, "Main");
    s.commit();
    return kov::testing::add_active_device(app(), s, store, branch, "perm-" + store, "key-" + store);
  }

  // An unenrolled till's own device record, as start-up makes it.
  std::string own_device_record() {
    auto device = std::make_shared<models::DeviceRegistry>();
    device->stable_identifier = "perm-" + cloud::new_uuid();
    device->device_name = "till-host";
    device->activation_status = "pending";
    orm::Session s = db();
    s.add(device);
    s.commit();
    app().settings().set("DEVICE_UUID", device->uuid);
    return device->uuid;
  }

  web::TestResponse sign_in(const std::string& username, const std::string& password) {
    return kov::testing::post_login(client(), username, password);
  }

  // Signs out (also with an open shift) and reads the answer's page, so that its notice is used up.
  void sign_out() {
    auto r = client().get("/auth/logout?force=1");
    if (r.status == 302) client().get(r.location());
  }

  // The flashes shown by the answer's page: the rendered page itself, or the page a redirect leads to.
  Json flashes(const web::TestResponse& r) { return kov::testing::flashes(client(), r); }

  std::vector<std::string> log_messages() {
    std::vector<std::string> out;
    orm::Session s = db();
    for (const auto& row : s.query<models::Log>().order_by("timestamp, rowid").all())
      out.push_back(row->message.value_or(""));
    return out;
  }

  // A cloud owner with a first store and branch, through the registration function.
  struct CloudOwner {
    std::string user, store, branch, username;
  };
  CloudOwner cloud_owner(const std::string& password, const std::string& hash_method = "pbkdf2:sha256:1000") {
    CloudOwner o{cloud::new_uuid(), cloud::new_uuid(), cloud::new_uuid(), unique("owner")};
    cloud::Reply r = cloud::Caller::anon().rpc(
        "onboard_new_owner", {{"p_user_uuid", o.user},
                              {"p_store_uuid", o.store},
                              {"p_branch_uuid", o.branch},
                              {"p_username", o.username},
                              {"p_name", "Ada Owner"},
                              {"p_email", ""},
                              {"p_password_hash", crypto::generate_password_hash(password, hash_method)},
                              {"p_store_name", "Cloud Shop"},
                              {"p_branch_name", "High Street"},
                              {"p_branch_code", "HS"}});
    EXPECT_EQ(r.status, 200) << r.body;
    return o;
  }

  // A cloud user of a store, written with the service role.
  std::string cloud_user(const CloudOwner& owner, const std::string& username, const std::string& password,
                         const std::string& role, bool active = true, bool blocked = false) {
    const std::string uuid = cloud::new_uuid();
    Json row = {{"uuid", uuid},
                {"created_at", cloud::iso_from_now(std::chrono::seconds(0))},
                {"vector_clock", Json::object()},
                {"store_uuid", owner.store},
                {"branch_uuid", owner.branch},
                {"username", username},
                {"name", "Cloud " + role},
                {"password_hash", crypto::generate_password_hash(password, "pbkdf2:sha256:1000")},
                {"role", role},
                {"active", active},
                {"blocked", blocked},
                {"deleted", false}};
    cloud::Reply r = cloud::Caller::service().post("user", row);
    EXPECT_EQ(r.status, 201) << r.body;
    return uuid;
  }

  // An enrolment code for a cloud branch; lifetime in minutes (negative: already expired).
  std::string cloud_code(const CloudOwner& owner, int lifetime_minutes = 60) {
    const std::string code = cloud::new_uuid().substr(0, 4) + "-" + cloud::new_uuid().substr(0, 4);
    cloud::Reply r =
        cloud::Caller::service().rpc("create_activation_code", {{"p_store_uuid", owner.store},
                                                                {"p_branch_uuid", owner.branch},
                                                                {"p_code", code},
                                                                {"p_lifetime_minutes", lifetime_minutes}});
    EXPECT_EQ(r.status, 200) << r.body;
    return code;
  }

  kov::testing::LogCapture log_{"app"};
  std::optional<orm::Timestamp> now_;  // "now" of expiries and authenticator codes; none: the real clock
  // Whether sign-in runs the application's sync manager (sync::engine::sync_in_request) instead of the counting
  // hook; a testing application has none until the test installs one.
  bool real_sync_ = false;
  int syncs_ = 0;
  std::optional<bool> sync_answer_ = false;
};

}  // namespace kov::auth_testing
