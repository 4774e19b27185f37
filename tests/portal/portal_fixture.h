// The owner portal as the cloud service serves it, for the portal's tests: a testing application over a
// real encrypted database with the real portal blueprint, its cloud client on the stand-in with the
// real tables (fixture `cloud_schema`) and the service key the cloud service holds, owners made in the
// cloud through the registration function, and a test page that shows the browser session.
#pragma once

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/factory.h"
#include "cloud/support.h"
#include "models/tenancy.h"
#include "platform/crypto/password.h"
#include "platform/web/blueprint.h"
#include "platform/web/response.h"
#include "platform/web/test_client.h"
#include "support/log_capture.h"
#include "support/till_rows.h"
#include "support/till_test.h"

namespace kov::portal_testing {

using web::Json;
namespace cloud = kov::cloud::testing;

inline constexpr const char* PASSWORD = "correct-horse";

// A cloud owner with a first store and branch, and the same account on this machine.
struct Owner {
  std::string user, store, branch, username;
};

class PortalSite : public kov::testing::TillTest {
 protected:
  PortalSite() {
    options_ = till_.testing_options();
    options_.settings["APP_ENV"] = "render";
    options_.services.blueprints = [](const routes::network::LocalIp& ip) {
      auto blueprints = app::default_blueprints(ip);
      for (auto& bp : blueprints) {
        if (bp.name() != "portal") continue;
        bp.route(
            "/_test/session", {"GET"}, [](web::Request& req) { return web::jsonify(req.session().data()); },
            "test_session");
      }
      return blueprints;
    };
  }
  ~PortalSite() override {
    // What the portal logged, for a failed test's reader.
    if (::testing::Test::HasFailure())
      for (const auto& line : log_.lines()) std::cerr << "  log: " << line.text << "\n";
  }

  // The portal's application, its cloud client on the stand-in with the service key.
  std::unique_ptr<web::App> make_app() override {
    auto made = app::create_app(true, options_);
    made->settings().update({{"SUPABASE_URL", cloud::cloud_env().url},
                             {"SUPABASE_ANON_KEY", cloud::cloud_env().anon_key},
                             {"SUPABASE_SERVICE_ROLE_KEY", cloud::cloud_env().service_key}});
    return made;
  }
  std::unique_ptr<web::TestClient> another_browser() { return std::make_unique<web::TestClient>(app()); }

  static std::string unique(const std::string& stem) { return stem + "_" + cloud::new_uuid().substr(0, 8); }

  // A local account with the given uuid (the cloud's), so that it can sign in here.
  void local_user(const std::string& uuid, const std::string& username, const std::string& role,
                  const std::optional<std::string>& store) {
    auto user = kov::testing::new_user(username, PASSWORD, role, store);
    user->uuid = uuid;
    orm::Session s = db();
    // The account's store as a bare local record (it names no owner, so only the cloud says whose it is).
    if (store && !s.get<models::Store>(orm::Value(*store))) {
      s.add(models::Store::create({{"uuid", *store}, {"name", "Local copy"}}));
      s.flush();
    }
    s.add(user);
    s.commit();
  }

  Owner owner(const std::string& shop = "Cloud Shop") {
    Owner o{cloud::new_uuid(), cloud::new_uuid(), cloud::new_uuid(), unique("owner")};
    cloud::Reply r = cloud::Caller::anon().rpc(
        "onboard_new_owner",
        {{"p_user_uuid", o.user},
         {"p_store_uuid", o.store},
         {"p_branch_uuid", o.branch},
         {"p_username", o.username},
         {"p_name", "Ada Owner"},
         {"p_email", ""},
         {"p_password_hash", crypto::generate_password_hash(PASSWORD, "pbkdf2:sha256:1000")},
         {"p_store_name", shop},
         {"p_branch_name", "High Street"},
         {"p_branch_code", "HS"}});
    EXPECT_EQ(r.status, 200) << r.body;
    local_user(o.user, o.username, "owner", o.store);
    return o;
  }

  // A cloud user of the owner's store, written with the service role, and its local account.
  std::string staff(const Owner& o, const std::string& role, Json fields = Json::object(),
                    bool local = false) {
    const std::string uuid = cloud::new_uuid();
    const std::string username = unique(role);
    Json row = {{"uuid", uuid},
                {"created_at", cloud::iso_from_now(std::chrono::seconds(0))},
                {"last_updated", cloud::iso_from_now(std::chrono::seconds(0))},
                {"vector_clock", Json::object()},
                {"store_uuid", o.store},
                {"username", username},
                {"name", "Staff " + username},
                {"password_hash", crypto::generate_password_hash(PASSWORD, "pbkdf2:sha256:1000")},
                {"role", role},
                {"active", true},
                {"blocked", false},
                {"deleted", false}};
    if (fields.is_object()) row.update(fields);
    cloud::Reply r = cloud::Caller::service().post("user", row);
    EXPECT_EQ(r.status, 201) << r.body;
    if (local) local_user(uuid, username, role, o.store);
    return uuid;
  }
  // A till of the owner's store in the cloud's device registry, as enrolment leaves it.
  std::string enrolled_till(const Owner& of, const std::string& name) {
    const std::string uuid = cloud::new_uuid();
    cloud::Reply r = cloud::Caller::service().post(
        "device_registry", {{"uuid", uuid},
                            {"created_at", cloud::iso_from_now(std::chrono::seconds(0))},
                            {"last_updated", cloud::iso_from_now(std::chrono::seconds(0))},
                            {"vector_clock", Json::object()},
                            {"store_uuid", of.store},
                            {"branch_uuid", of.branch},
                            {"device_name", name},
                            {"stable_identifier", uuid},
                            {"activation_status", "active"},
                            {"device_key", "dk-" + uuid},
                            {"is_active", true}});
    EXPECT_EQ(r.status, 201) << r.body;
    return uuid;
  }
  std::string username_of(const std::string& uuid) { return cloud_row("user", uuid).value("username", ""); }

  web::TestResponse sign_in(const std::string& username, web::TestClient* browser = nullptr) {
    return kov::testing::post_login(browser ? *browser : client(), username, PASSWORD);
  }

  web::TestResponse post(const std::string& url, web::MultiDict form = {},
                         web::TestClient* browser = nullptr) {
    web::RequestOptions o;
    o.form = std::move(form);
    return (browser ? *browser : client()).post(url, o);
  }

  // The flashes shown by the answer's page, or by the page its redirect leads to.
  Json flashes(const web::TestResponse& r, web::TestClient* browser = nullptr) {
    return kov::testing::flashes(browser ? *browser : client(), r);
  }
  Json session(web::TestClient* browser = nullptr) {
    return (browser ? *browser : client()).get("/portal/_test/session").json();
  }

  // Cloud rows through the service role.
  static Json cloud_rows(const std::string& table,
                         const std::vector<std::pair<std::string, std::string>>& filters) {
    cloud::Reply r = cloud::Caller::service().get(table + cloud::query(filters));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.data();
  }
  static Json cloud_row(const std::string& table, const std::string& uuid) {
    Json rows = cloud_rows(table, {{"uuid", "eq." + uuid}});
    return rows.empty() ? Json::object() : rows[0];
  }
  static std::vector<std::string> log_messages(const std::string& store) {
    std::vector<std::string> out;
    for (const Json& row : cloud_rows("log", {{"store_uuid", "eq." + store}, {"order", "timestamp.asc"}}))
      out.push_back(row.value("message", ""));
    return out;
  }
  // A branch of the store, written with the service role.
  static std::string branch(const std::string& store, const std::string& name, bool active = true,
                            bool deleted = false) {
    const std::string uuid = cloud::new_uuid();
    cloud::Reply r = cloud::Caller::service().post(
        "branch", {{"uuid", uuid},
                   {"created_at", cloud::iso_from_now(std::chrono::seconds(0))},
                   {"last_updated", cloud::iso_from_now(std::chrono::seconds(0))},
                   {"vector_clock", Json::object()},
                   {"store_uuid", store},
                   {"name", name},
                   {"code", name.substr(0, 3)},
                   {"is_active", active},
                   {"is_default", false},
                   {"deleted", deleted}});
    EXPECT_EQ(r.status, 201) << r.body;
    return uuid;
  }

  // Scripts the stand-in's next answer to a request of this owner.
  static void script_failure(const Owner& o, const std::string& method, const std::string& path, int status,
                             const std::string& message) {
    Json answer = {{"status", status},
                   {"method", method},
                   {"path_prefix", path},
                   {"match_headers", {{"x-owner-uuid", o.user}}},
                   {"body", {{"code", "23505"}, {"message", message}}}};
    cloud::Reply r = cloud::control_post("/script", {{"answers", Json::array({answer})}});
    ASSERT_EQ(r.status, 200) << r.body;
  }

  kov::testing::LogCapture log_{"app"};
};

}  // namespace kov::portal_testing
