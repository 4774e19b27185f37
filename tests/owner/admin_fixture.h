// A till for the administration pages: a testing application over a real encrypted database, enrolled
// into a local store beside a second store, with an owner, a second owner, an admin and a cashier of
// the store and an owner of the other store, whose owner and user blueprints talk to a scripted sync
// manager, and a page that answers the flashes a redirect left.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/factory.h"
#include "models/catalogue.h"
#include "models/logs.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/web/flash.h"
#include "platform/web/test_client.h"
#include "routes/owner/blueprint.h"
#include "routes/user/blueprint.h"
#include "support/till_rows.h"
#include "support/till_test.h"

namespace kov::admin_testing {

using web::Json;

inline constexpr const char* STORE = "store-1";
inline constexpr const char* OTHER_STORE = "store-2";
inline constexpr const char* BRANCH = "branch-1";

// What the blueprints see of the sync manager: each answer is set by the test; calls are counted.
struct ScriptedSync {
  bool present = true;
  bool result = true;
  std::optional<std::string> fail_with;
  int calls = 0;
  Json cleanup = Json{{"running", false}, {"last_purged", 3}};
  bool cleanup_scheduled = true;

  std::optional<bool> sync() {
    if (!present) return std::nullopt;
    ++calls;
    if (fail_with) throw std::runtime_error(*fail_with);
    return result;
  }
};

class AdminTill : public kov::testing::TillTest {
 protected:
  AdminTill() {
    options_ = till_.testing_options();
    options_.services.blueprints = [this](const routes::network::LocalIp& ip) {
      auto blueprints = app::default_blueprints(ip);
      for (auto& b : blueprints) {
        if (b.name() == "owner") {
          routes::owner::Options options;
          options.sync = [this](web::App&) { return sync_.sync(); };
          options.cleanup_status = [this](web::App&) -> std::optional<Json> {
            if (!sync_.present) return std::nullopt;
            return sync_.cleanup;
          };
          options.force_cleanup = [this](web::App&) -> std::optional<bool> {
            if (!sync_.present) return std::nullopt;
            return sync_.cleanup_scheduled;
          };
          b = routes::owner::bp(options);
        } else if (b.name() == "user") {
          routes::user::Options options;
          options.sync = [this](web::App&) { return sync_.sync(); };
          options.now = [this] { return now_; };
          b = routes::user::bp(options);
        }
      }
      web::Blueprint probe("admin_probe", "/_test");
      probe.route(
          "/flashes", {"GET"},
          [](web::Request& req) { return web::jsonify(web::get_flashed_messages(req, true)); }, "flashes");
      blueprints.push_back(std::move(probe));
      return blueprints;
    };
    orm::Session s = db();
    s.add(models::Store::create({{"uuid", STORE}, {"name", "Corner Shop"}, {"location", "High Street"}}));
    s.add(models::Store::create({{"uuid", OTHER_STORE}, {"name", "Other Shop"}}));
    kov::testing::add_branch(s, BRANCH, STORE, "Main");
    s.commit();
    device_ = kov::testing::add_active_device(*app_, s, STORE, BRANCH, "perm-till", "key-till");
    owner_ = add_user("owner", "owner");
    owner2_ = add_user("partner", "owner");
    admin_ = add_user("admin", "admin");
    cashier_ = add_user("cashier", "cashier");
    far_ = add_user("far", "owner", OTHER_STORE);
  }

  std::shared_ptr<models::User> add_user(const std::string& username, const std::string& role,
                                         const std::string& store = STORE, bool active = true) {
    auto user = kov::testing::new_user(username, "pass-" + username, role, store, active);
    orm::Session s = db();
    s.add(user);
    s.commit();
    return user;
  }

  // A client signed in as that user (password "pass-" + user name).
  std::unique_ptr<web::TestClient> client_of(const std::string& username) {
    auto c = std::make_unique<web::TestClient>(*app_);
    const auto r = kov::testing::post_login(*c, username, "pass-" + username);
    EXPECT_EQ(r.status, 302) << username << ": " << r.body;
    return c;
  }
  web::TestClient& as(const std::string& username) {
    auto& slot = clients_[username];
    if (!slot) slot = client_of(username);
    return *slot;
  }

  static web::RequestOptions form(web::MultiDict fields) {
    web::RequestOptions o;
    o.form = std::move(fields);
    return o;
  }

  // The flashes waiting in the client's session, as [category, message] pairs; reading takes them.
  static Json flashes(web::TestClient& c) { return c.get("/_test/flashes").json(); }
  static Json messages(web::TestClient& c) {
    Json out = Json::array();
    for (const auto& f : flashes(c)) out.push_back(f[1]);
    return out;
  }
  static Json pair(const std::string& category, const std::string& message) {
    return Json::array({category, message});
  }

  std::shared_ptr<models::User> stored_user(const std::string& uuid) {
    orm::Session s = db();
    auto u = s.get<models::User>(orm::Value(uuid));
    return u ? std::make_shared<models::User>(*u) : nullptr;
  }
  std::shared_ptr<models::User> user_named(const std::string& username) {
    orm::Session s = db();
    auto u = s.query<models::User>().filter_by("username", orm::Value(username)).first();
    return u ? std::make_shared<models::User>(*u) : nullptr;
  }

  // The event lines, oldest first, without the sign-in lines.
  std::vector<std::string> log_lines() {
    orm::Session s = db();
    std::vector<std::string> out;
    for (const auto& l :
         s.query<models::Log>().where("message NOT LIKE '%logged in'").order_by("timestamp, rowid").all())
      out.push_back(l->message.value_or(""));
    return out;
  }

  template <class T>
  std::int64_t count(const std::string& where = "1 = 1", orm::Params params = {}) {
    orm::Session s = db();
    return s.query<T>().where(where, std::move(params)).count();
  }

  sys::TestRandom random_;
  std::map<std::string, std::unique_ptr<web::TestClient>> clients_;
  ScriptedSync sync_;
  orm::Timestamp now_ = *orm::parse_timestamp("2026-12-27 10:00:10");
  std::string device_;
  std::shared_ptr<models::User> owner_, owner2_, admin_, cashier_, far_;
};

}  // namespace kov::admin_testing
