// The data model's user loader, settings value and pending users as the factory installs them: who
// stays signed in, what `settings` and `pending_users` hold on a rendered page.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/data_model.h"
#include "app/factory.h"
#include "models/registry.h"
#include "platform/web/test_client.h"
#include "support/testing_till.h"

namespace kov::app {
namespace {

using web::Json;
constexpr const char* kStore = "11111111-1111-4111-8111-111111111111";
constexpr const char* kDevice = "33333333-3333-4333-8333-333333333333";
constexpr const char* kOtherStore = "44444444-4444-4444-8444-444444444444";

// Each test builds an app on its own till, writes rows through a session and reads the outcome
// through probe routes, so users are loaded inside real requests.
class Context : public ::testing::Test {
 protected:
  // store: the till's STORE_UUID (device mode), or none (web mode).
  void build(const std::optional<std::string>& store = kStore) {
    CreateAppOptions o = till_.options();
    o.settings["TESTING"] = true;
    if (store) {
      o.settings["STORE_UUID"] = *store;
      o.settings["DEVICE_UUID"] = kDevice;
    }
    // An empty hook stands in for the guard, so nothing it would check can turn a probe request
    // away.
    o.services.guard = [](web::App&, const std::set<std::string>&) { return web::BeforeRequestHook(); };
    app_ = create_app(true, o);
    // The template text uses no variables; the tests read them from the context the test client
    // records.
    app_->add_template("probe.html", "probe");
    app_->add_url_rule("/probe", "probe", [](web::Request&) { return web::render("probe.html"); });
    // Calls the loader directly, without a sign-in, and answers null when it refuses the id.
    app_->add_url_rule("/probe/load/<user_id>", "probe_load", [](web::Request& req) {
      auto user = load_user(req, req.view_args().at("user_id").get<std::string>());
      return web::jsonify(user ? user->to_template_json() : Json(nullptr));
    });
    // A user the loader refuses never reaches login_user: the && stops first and signed_in is
    // false.
    app_->add_url_rule("/probe/signin/<user_id>", "probe_signin", [](web::Request& req) {
      auto user = load_user(req, req.view_args().at("user_id").get<std::string>());
      return web::jsonify(Json{{"signed_in", user && web::login_user(req, user)}});
    });
    app_->add_url_rule("/probe/current", "probe_current",
                       [](web::Request& req) { return web::jsonify(web::current_user_template_json(req)); });
  }

  // Needs build() to have run. Requests use sessions of their own, so rows must be committed
  // before a page can see them.
  orm::Session session() { return app_->extension<orm::Database>(DB_EXTENSION)->session(); }

  void add_store(orm::Session& s, const std::string& uuid) {
    auto store = std::make_shared<models::Store>();
    store->uuid = uuid;
    store->store_uuid = uuid;
    store->name = "Shop " + uuid.substr(0, 4);
    s.add(store);
  }

  // The defaults describe a live cashier of the till's store. The fields deleted and store are
  // optional because a null in either column is a case of its own.
  struct UserRow {
    std::string username;
    std::string role = "cashier";
    bool active = true;
    bool blocked = false;
    std::optional<bool> deleted = false;
    std::optional<std::string> store = kStore;
  };
  // Returns the new user's uuid and leaves the commit to the caller.
  std::string add_user(orm::Session& s, const UserRow& row) {
    auto user = std::make_shared<models::User>();
    user->username = row.username;
    // This and the TOTP secret are recognisable texts, so a test can search the JSON for them and
    // show that they do not leak.
    user->password_hash = "pbkdf2:sha256:hidden-hash";
    user->totp_secret = "HIDDENTOTP";
    user->role = row.role;
    user->active = row.active;
    user->blocked = row.blocked;
    s.add(user);
    // The row must be in the table before the UPDATE below can match it.
    s.flush();
    // The data model stamps new rows with the till's own store, so another store or none is set by
    // plain SQL. The same statement can leave deleted null.
    s.execute("UPDATE user SET store_uuid = :s, deleted = :d WHERE uuid = :u",
              {{"s", row.store ? orm::Value(*row.store) : orm::Value()},
               {"d", row.deleted ? orm::Value(*row.deleted) : orm::Value()},
               {"u", user->uuid}});
    return user->uuid;
  }

  // Declared before app_ and so destroyed after it: the app's database lies in the till's folder.
  testing::TestingTill till_;
  std::unique_ptr<web::App> app_;
};

TEST_F(Context, LoadUserSignsOutBlockedDeletedAndInactiveUsers) {
  build();
  struct Case {
    UserRow row;
    bool loaded;
  };
  // A null deleted flag counts as not deleted, and the owner role does not spare a blocked user.
  const std::vector<Case> cases = {
      {{"live"}, true},
      {{"null_flag", "cashier", true, false, std::nullopt}, true},
      {{"owner", "owner"}, true},
      {{"blocked", "owner", true, true}, false},
      {{"inactive", "cashier", false}, false},
      {{"deleted", "cashier", true, false, true}, false},
  };
  std::vector<std::string> ids;
  {
    auto s = session();
    add_store(s, kStore);
    for (const auto& c : cases) ids.push_back(add_user(s, c.row));
    s.commit();
  }
  web::TestClient client(*app_);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].row.username);
    const Json user = client.get("/probe/load/" + ids[i]).json();
    if (!cases[i].loaded) {
      EXPECT_TRUE(user.is_null());
      continue;
    }
    EXPECT_EQ(user["id"], ids[i]);
    EXPECT_EQ(user["username"], cases[i].row.username);
    EXPECT_EQ(user["role"], cases[i].row.role);
    const std::string text = user.dump();
    EXPECT_EQ(text.find("hidden-hash"), std::string::npos);
    EXPECT_EQ(text.find("HIDDENTOTP"), std::string::npos);
  }
  // An id with no row gives null, not an error.
  EXPECT_TRUE(client.get("/probe/load/99999999-9999-4999-8999-999999999999").json().is_null());
}

TEST_F(Context, TheInstalledLoaderDropsAUserBlockedAfterSignIn) {
  build();
  std::string id;
  {
    auto s = session();
    add_store(s, kStore);
    id = add_user(s, {"ada"});
    s.commit();
  }
  web::TestClient client(*app_);
  ASSERT_EQ(client.get("/probe/signin/" + id).json(), (Json{{"signed_in", true}}));
  const Json signed_in = client.get("/probe/current").json();
  EXPECT_EQ(signed_in["username"], "ada");
  EXPECT_EQ(signed_in["is_authenticated"], true);
  {
    auto s = session();
    // Written in a separate session while the client keeps its sign-in, so the next request
    // notices the block only by reading the row again.
    s.execute("UPDATE user SET blocked = 1 WHERE uuid = :u", {{"u", id}});
    s.commit();
  }
  EXPECT_EQ(client.get("/probe/current").json()["is_authenticated"], false);
}

TEST_F(Context, SettingsIsTheRowOfTheTillsStore) {
  build();
  {
    auto s = session();
    add_store(s, kStore);
    s.commit();
    // The change to this row has to be committed before the request, which reads it through
    // another session.
    auto row = models::Settings::get_settings(s);
    row->business_name = "Corner Shop";
    s.commit();
  }
  web::TestClient client(*app_);
  auto r = client.get("/probe");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.last_template().context["settings"]["business_name"], "Corner Shop");
  EXPECT_EQ(r.last_template().context["settings"]["store_uuid"], kStore);
}

// With neither a store nor a device set, the page still renders and settings is null, so templates
// must allow for that.
TEST_F(Context, AnUnenrolledTillWithNoSettingsRowRendersWithNone) {
  build(std::nullopt);
  web::TestClient client(*app_);
  const auto r = client.get("/probe");
  ASSERT_EQ(r.status, 200);
  EXPECT_TRUE(r.last_template().context["settings"].is_null());
}

// Pending means inactive, not blocked and not deleted, with a null flag read as not deleted, and
// in the same store as the signed-in owner. An owner without a store sees the users without one,
// so here null matches null, which a plain SQL equals would not do. The admin of the same store
// sees nobody.
TEST_F(Context, PendingUsersAreTheInactiveUsersOfTheApproversStore) {
  build();
  std::string owner, admin, storeless_owner;
  {
    auto s = session();
    add_store(s, kStore);
    add_store(s, kOtherStore);
    owner = add_user(s, {"owner", "owner"});
    admin = add_user(s, {"admin", "admin"});
    storeless_owner = add_user(s, {"storeless_owner", "owner", true, false, false, std::nullopt});
    add_user(s, {"waiting", "cashier", false});
    add_user(s, {"waiting_null_flag", "manager", false, false, std::nullopt});
    add_user(s, {"waiting_blocked", "cashier", false, true});
    add_user(s, {"waiting_deleted", "cashier", false, false, true});
    add_user(s, {"waiting_elsewhere", "cashier", false, false, false, kOtherStore});
    add_user(s, {"waiting_nowhere", "cashier", false, false, false, std::nullopt});
    add_user(s, {"live", "cashier"});
    s.commit();
  }
  struct Case {
    std::string who;
    std::set<std::string> pending;
  };
  // The empty id stands for a visitor who has not signed in.
  const std::vector<Case> cases = {
      {"", {}},
      {owner, {"waiting", "waiting_null_flag"}},
      {admin, {}},
      {storeless_owner, {"waiting_nowhere"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    // A new client for each case, so no sign-in carries over from the one before.
    web::TestClient client(*app_);
    if (!c.who.empty()) {
      ASSERT_EQ(client.get("/probe/signin/" + c.who).json()["signed_in"], true);
    }
    const auto r = client.get("/probe");
    ASSERT_EQ(r.status, 200);
    const Json& context = r.last_template().context;
    // Gathered in a set, so the order of the list is not part of the rule.
    std::set<std::string> names;
    for (const auto& user : context["pending_users"]) {
      names.insert(user["username"].get<std::string>());
      EXPECT_EQ(user.dump().find("hidden-hash"), std::string::npos);
    }
    EXPECT_EQ(names, c.pending);
    // The count must leave out the same users as the list does.
    EXPECT_EQ(context["pending_users_count"], c.pending.size());
  }
}

}  // namespace
}  // namespace kov::app
