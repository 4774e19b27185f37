// The access decorators over a small web application with real users and sales in an encrypted
// database: refusals and admissions by user and request kind, sale visibility, and the reset rule.
#include "decorators/decorators.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "config/utils.h"
#include "decorators/signed_in_user.h"
#include "models/model_test_support.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/test_client.h"

namespace kov::decorators {
namespace {

using web::Json;
// Uuid of a second store, used both for a row in the database and for the user of another store in
// the password reset test.
constexpr const char* kOtherStore = "44444444-4444-4444-8444-444444444444";

// Each test gets a database with users of differing roles and a handful of sales, plus an app
// whose routes wrap one trivial handler in the decorators. Tests send a request through call and
// judge by status and body whether the handler was reached.
class Decorators : public kov::testing::ModelTest {
 protected:
  // The order matters: users are committed before add_sale copies their uuids, sales and the
  // second store exist before the SQL updates touch them, and the last commit comes before
  // requests are sent, because the app reads through connections of its own and would not see
  // uncommitted rows.
  void SetUp() override {
    ModelTest::SetUp();
    add_tenant_rows();
    add_user("owner", "owner");
    add_user("admin", "admin");
    add_user("manager", "manager");
    add_user("cashier", "cashier");
    add_user("other_cashier", "cashier");
    // The capital letter is the point: the cases below expect this role to be given no owner
    // rights, so roles are compared exactly.
    add_user("capital_owner", "Owner");
    // Has the owner role but is blocked, so a test can tell a check of the role alone from one
    // that also looks at the flag.
    add_user("blocked_owner", "owner")->blocked = true;
    session().commit();
    add_sale("cashier_live", "cashier");
    add_sale("cashier_deleted", "cashier")->deleted = true;
    add_sale("cashier_null_flag", "cashier");
    add_sale("cashier_other_store", "cashier");
    add_sale("other_live", "other_cashier");
    session().commit();
    auto other = std::make_shared<models::Store>();
    other->uuid = kOtherStore;
    other->store_uuid = kOtherStore;
    other->name = "Other Shop";
    session().add(other);
    session().commit();
    // Sets the flag to NULL directly in the table, a third state beside true and false. The tests
    // expect such a sale to count as not deleted.
    session().execute("UPDATE sale SET deleted = NULL WHERE uuid = :u", {{"u", sales_["cashier_null_flag"]}});
    // The sale keeps its cashier but moves to the second store, so it separates the rule about the
    // store from the rule about whose sale it is.
    session().execute("UPDATE sale SET store_uuid = :s WHERE uuid = :u",
                      {{"s", std::string(kOtherStore)}, {"u", sales_["cashier_other_store"]}});
    session().commit();
    build_app();
  }

  // Adds without flushing or committing, so the caller may still change the returned user, as
  // SetUp does for the blocked one, and must commit afterwards. The key is the username, the key
  // in users_ and the X-As value at once, so it must be unique.
  std::shared_ptr<models::User> add_user(const std::string& key, const std::string& role) {
    auto user = std::make_shared<models::User>();
    user->username = key;
    user->password_hash = "h";
    user->role = role;
    user->active = true;
    session().add(user);
    users_[key] = user;
    return user;
  }

  // Needs the user to be in users_ already, since at() throws for an unknown key. The sale is
  // flushed before its uuid is read into sales_; changes made to the returned sale later, such as
  // the deleted flag, wait for the next commit.
  std::shared_ptr<models::Sale> add_sale(const std::string& key, const std::string& user_key) {
    auto sale = std::make_shared<models::Sale>();
    sale->user_uuid = users_.at(user_key)->uuid;
    sale->total = 10.0;
    session().add(sale);
    session().flush();
    sales_[key] = sale->uuid;
    return sale;
  }

  void build_app() {
    app_.settings().update({{"SECRET_KEY", "test"}});
    // Copied into a local so that the connection factory below captures the path by value and does
    // not call back into the fixture.
    const std::string path = db_path();
    app_.set_extension(kDatabaseExtension, std::make_shared<orm::Database>(
                                               [path] { return config::create_encrypted_connection(path); },
                                               models::make_events()));
    // Finds no user for any id, so a request is signed in just by the X-As hook below and not by
    // what a session remembers.
    app_.login_manager().user_loader([](const std::string&) { return std::shared_ptr<web::UserMixin>(); });
    // The header X-As names the test user the request is signed in as.
    app_.before_request([this](web::Request& req) -> std::optional<web::Response> {
      const std::string as = req.header("X-As");
      // Blocked users are signed in here like the others, which leaves their refusal to the
      // decorators. A name missing from users_ throws.
      if (!as.empty()) web::login_user(req, std::make_shared<SignedInUser>(users_.at(as)), true);
      return std::nullopt;
    });
    // The call helper sends POST, so the routes it uses must list it.
    const std::vector<std::string> methods = {"GET", "POST"};
    // The body {"admitted": true} is the proof that a decorator let the request through to the
    // handler.
    auto ok = [](web::Request&) { return web::jsonify(Json{{"admitted", true}}); };
    // Stands in for the page that refusals redirect to: it answers with the flashed messages and
    // their categories as JSON, so a test can compare them whole.
    app_.add_url_rule("/pos", "pos.pos_page",
                      [](web::Request& req) { return web::jsonify(web::get_flashed_messages(req, true)); });
    app_.add_url_rule("/login", "auth.login", [](web::Request&) { return web::Response::text("login"); });
    app_.add_url_rule("/admin", "admin_page", admin_required(ok), methods);
    app_.add_url_rule("/owner", "owner_page", owner_required(ok), methods);
    app_.add_url_rule("/create-admin", "create_admin", can_create_admin_required(ok), methods);
    // The same decorator guards a route with a sale uuid and one without, since it must also cope
    // with a handler that names no sale.
    app_.add_url_rule("/sales/<sale_uuid>", "sale_page", user_sales_access(ok), methods);
    app_.add_url_rule("/sales", "sales_page", user_sales_access(ok), methods);
    // Carries no decorator, so what a user sees here depends on sales_query_filter alone. It
    // answers with the keys of sales_ instead of uuids, which keeps expectations readable.
    app_.add_url_rule(
        "/visible", "visible",
        [this](web::Request& req) {
          auto query = request_session(req).query<models::Sale>();
          Json names = Json::array();
          for (const auto& sale : apply(query, sales_query_filter(req)).all())
            names.push_back(sale_key(sale->uuid));
          return web::jsonify(names);
        },
        methods);
  }

  // Reverse lookup in sales_. An unknown uuid is returned as it is, so an unexpected sale shows up
  // in the failed comparison instead of vanishing.
  std::string sale_key(const std::string& uuid) const {
    for (const auto& [key, value] : sales_)
      if (value == uuid) return key;
    return uuid;
  }

  // Sends a POST from a fresh client, so nothing a client holds, such as a pending flash, passes
  // from one case to the next. An empty argument leaves its header out, and the body "{}" is sent
  // just when a content type is given.
  web::TestResponse call(const std::string& url, const std::string& as, const std::string& content_type = "",
                         const std::string& accept = "") {
    web::RequestOptions options;
    if (!as.empty()) options.headers.set("X-As", as);
    if (!accept.empty()) options.headers.set("Accept", accept);
    if (!content_type.empty()) {
      options.body = "{}";
      options.content_type = content_type;
    }
    web::TestClient client(app_);
    return client.post(url, options);
  }

  web::App app_;
  // Users by username, kept so that the sign-in hook can find them while a request runs.
  std::map<std::string, std::shared_ptr<models::User>> users_;
  // Sale uuids by the test's own name for the sale, for example "cashier_live".
  std::map<std::string, std::string> sales_;
};

// The three answers of a role decorator: 200 from the handler, 403 with a JSON error, or 302 to
// /pos with a flashed message.
enum class Outcome { kAdmitted, kJsonRefusal, kFlashRedirect };

struct RoleCase {
  std::string url;
  std::string as;  // empty: signed out
  std::string content_type;
  std::string accept;
  Outcome outcome;
};

// The content type picks the form of a refusal: JSON types, including "application/vnd.api+json"
// and mixed case with a charset, get 403, others the redirect. An Accept header of
// "application/json" alone does not change that. For example, admin on /owner is refused with 403
// when sending JSON and with 302 when sending no type.
TEST_F(Decorators, RoleDecoratorsAdmitOrRefuseByRankAndRequestKind) {
  const std::string json = "application/json";
  const std::vector<RoleCase> cases = {
      {"/admin", "", json, "", Outcome::kJsonRefusal},
      {"/admin", "", "", "", Outcome::kFlashRedirect},
      {"/admin", "", "application/vnd.api+json", "", Outcome::kJsonRefusal},
      {"/admin", "", "Application/JSON; charset=utf-8", "", Outcome::kJsonRefusal},
      {"/admin", "", "text/plain", "", Outcome::kFlashRedirect},
      {"/admin", "", "", "application/json", Outcome::kFlashRedirect},
      {"/admin", "owner", json, "", Outcome::kAdmitted},
      {"/admin", "admin", "", "", Outcome::kAdmitted},
      {"/admin", "manager", json, "", Outcome::kJsonRefusal},
      {"/admin", "cashier", "", "", Outcome::kFlashRedirect},
      {"/admin", "capital_owner", json, "", Outcome::kJsonRefusal},
      {"/admin", "blocked_owner", json, "", Outcome::kJsonRefusal},
      {"/owner", "owner", "", "", Outcome::kAdmitted},
      {"/owner", "admin", json, "", Outcome::kJsonRefusal},
      {"/owner", "admin", "", "", Outcome::kFlashRedirect},
      {"/owner", "capital_owner", "", "", Outcome::kFlashRedirect},
      {"/owner", "blocked_owner", "", "", Outcome::kFlashRedirect},
      {"/owner", "", json, "", Outcome::kJsonRefusal},
      {"/create-admin", "owner", json, "", Outcome::kAdmitted},
      {"/create-admin", "admin", json, "", Outcome::kAdmitted},
      {"/create-admin", "manager", "", "", Outcome::kFlashRedirect},
      {"/create-admin", "blocked_owner", json, "", Outcome::kJsonRefusal},
      {"/create-admin", "", "", "", Outcome::kFlashRedirect},
  };
  // For each route, the error of the JSON refusal first and the flashed message second. The
  // wordings differ, so a mix-up of the two forms fails the test.
  const std::map<std::string, std::pair<std::string, std::string>> refusals = {
      {"/admin", {"Admin access required.", "Access Denied! Admin privileges required."}},
      {"/owner", {"Owner access required.", "Access Denied! Owner privileges required."}},
      {"/create-admin",
       {"Insufficient privileges to create admin accounts.",
        "Access Denied! You cannot create admin accounts."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " as '" + c.as + "' type '" + c.content_type + "' accept '" + c.accept + "'");
    const auto r = call(c.url, c.as, c.content_type, c.accept);
    const auto& [json_error, flash_message] = refusals.at(c.url);
    switch (c.outcome) {
      case Outcome::kAdmitted:
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.json(), (Json{{"admitted", true}}));
        break;
      case Outcome::kJsonRefusal:
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.json(), (Json{{"error", json_error}}));
        break;
      case Outcome::kFlashRedirect: {
        EXPECT_EQ(r.status, 302);
        EXPECT_EQ(r.location(), "/pos");
        // The flash is shown by the page the redirect leads to.
        web::TestClient client(app_);
        // The request is repeated from the start, because the client inside call is gone and with
        // it the flash. One client now makes both the refused request and the redirected one, and
        // exactly one "danger" message must arrive.
        web::RequestOptions options;
        if (!c.as.empty()) options.headers.set("X-As", c.as);
        if (!c.content_type.empty()) options.body = "{}", options.content_type = c.content_type;
        options.follow_redirects = true;
        const auto followed = client.post(c.url, options);
        EXPECT_EQ(followed.json(), (Json::array({Json::array({"danger", flash_message})})));
        break;
      }
    }
  }
}

// One request for a sale and its expected answer; location is compared just for redirects.
struct SaleCase {
  std::string as;
  std::string sale;  // a key of sales_, a uuid of no sale, or "" for the handler without a sale
  std::string content_type;
  int status;
  std::string location;
};

// Three checks show in the cases. Signed-out and blocked users get 401 for JSON or a redirect to
// /login. A sale of another store gives 404, even to the cashier who made it and to the owner.
// Then owner and admin pass, even for a uuid that matches no sale, while others get 403 unless the
// sale is their own. The role "manager" counts among those others.
TEST_F(Decorators, SaleAccessAdmitsManagersToAnySaleOfTheStoreAndOthersToTheirOwn) {
  const std::string json = "application/json";
  const std::string nowhere = "99999999-9999-4999-8999-999999999999";
  const std::vector<SaleCase> cases = {
      {"", "cashier_live", json, 401, ""},
      {"", "cashier_live", "", 302, "/login"},
      {"blocked_owner", "cashier_live", json, 401, ""},
      {"blocked_owner", "cashier_live", "", 302, "/login"},
      {"owner", "other_live", "", 200, ""},
      {"admin", "cashier_deleted", json, 200, ""},
      {"owner", nowhere, "", 200, ""},
      {"admin", nowhere, json, 200, ""},
      {"cashier", "cashier_live", "", 200, ""},
      {"cashier", "cashier_deleted", json, 200, ""},
      {"cashier", "cashier_null_flag", "", 200, ""},
      {"cashier", "other_live", json, 403, ""},
      {"cashier", nowhere, "", 403, ""},
      {"cashier", "cashier_other_store", "", 404, ""},
      {"owner", "cashier_other_store", "", 404, ""},
      {"admin", "cashier_other_store", json, 404, ""},
      {"manager", "cashier_live", "", 403, ""},
      {"capital_owner", "cashier_live", "", 403, ""},
      {"cashier", "", "", 200, ""},
      {"", "", "", 302, "/login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("as '" + c.as + "' sale '" + c.sale + "' type '" + c.content_type + "'");
    const std::string url =
        c.sale.empty() ? "/sales" : "/sales/" + (sales_.count(c.sale) ? sales_[c.sale] : c.sale);
    const auto r = call(url, c.as, c.content_type);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.json(), (Json{{"admitted", true}}));
    } else if (c.status == 401) {
      // Blocked users get this same answer, so they are treated as not signed in.
      EXPECT_EQ(r.json(), (Json{{"error", "Authentication required."}}));
    } else if (c.status == 403 || c.status == 404) {
      EXPECT_EQ(r.body.find("admitted"), std::string::npos);
    } else {
      EXPECT_EQ(r.location(), c.location);
    }
  }
}

// The deleted sale and the one of the other store are missing for everybody, while the NULL flag
// counts as live. Users without rights or sales get an empty list with status 200, not a refusal.
TEST_F(Decorators, SalesQueryFilterShowsLiveSalesOfTheStoreByRank) {
  const std::set<std::string> every = {"cashier_live", "cashier_null_flag", "other_live"};
  const std::vector<std::pair<std::string, std::set<std::string>>> cases = {
      {"owner", every},
      {"admin", every},
      {"cashier", {"cashier_live", "cashier_null_flag"}},
      {"other_cashier", {"other_live"}},
      {"manager", {}},
      {"capital_owner", {}},
      {"blocked_owner", {}},
      {"", {}},
  };
  for (const auto& [as, expected] : cases) {
    SCOPED_TRACE("as '" + as + "'");
    const auto r = call("/visible", as);
    ASSERT_EQ(r.status, 200);
    const auto names = r.json().get<std::set<std::string>>();
    EXPECT_EQ(names, expected);
  }
}

// Builds a user in memory without saving it. An empty store leaves store_uuid unset, which is how
// the storeless users below are made, and a nullopt role gives a user without one.
models::User user(const std::string& uuid, const std::optional<std::string>& role, const std::string& store,
                  bool blocked = false) {
  models::User u;
  u.uuid = uuid;
  u.role = role;
  if (!store.empty()) u.store_uuid = store;
  u.blocked = blocked;
  return u;
}

// can_reset_password is called directly, without app or database. A block refuses even one's own
// reset; otherwise one's own is allowed, even without a store. For others, the actor must be owner
// or admin of the same store, and an admin may not reset an owner. Two users who both lack a store
// do not count as sharing one: a3 may not reset c3.
TEST(CanResetPassword, FollowsRoleIdentityStoreAndBlockedRules) {
  const std::string store = kov::testing::kStore;
  const models::User owner = user("o1", "owner", store);
  const models::User other_owner = user("o2", "owner", store);
  const models::User admin = user("a1", "admin", store);
  const models::User other_admin = user("a2", "admin", store);
  const models::User cashier = user("c1", "cashier", store);
  const models::User no_role = user("n1", std::nullopt, store);
  const models::User foreign_cashier = user("c9", "cashier", kOtherStore);
  const models::User blocked_owner = user("o3", "owner", store, true);
  const models::User storeless_admin = user("a3", "admin", "");
  const models::User storeless_cashier = user("c3", "cashier", "");
  struct Case {
    std::string name;
    const models::User* actor;
    const models::User* target;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"missing actor", nullptr, &cashier, false},
      {"missing target", &owner, nullptr, false},
      {"cashier for self", &cashier, &cashier, true},
      {"cashier for another", &cashier, &no_role, false},
      {"owner for another owner", &owner, &other_owner, true},
      {"owner for a cashier", &owner, &cashier, true},
      {"admin for an owner", &admin, &owner, false},
      {"admin for another admin", &admin, &other_admin, true},
      {"admin for a target without a role", &admin, &no_role, true},
      {"cashier for an admin", &cashier, &admin, false},
      {"owner for another store's cashier", &owner, &foreign_cashier, false},
      {"blocked owner for a cashier", &blocked_owner, &cashier, false},
      {"blocked owner for self", &blocked_owner, &blocked_owner, false},
      {"storeless admin for storeless cashier", &storeless_admin, &storeless_cashier, false},
      {"storeless cashier for self", &storeless_cashier, &storeless_cashier, true},
  };
  for (const auto& c : cases) EXPECT_EQ(can_reset_password(c.actor, c.target), c.expected) << c.name;

  // The same rule with the target given as a JSON row. Identity goes by uuid, so cashier c1 may
  // reset the row "c1" but not "x". These rows carry no store, and that does not stop an owner or
  // admin, unlike a storeless user object. A null or empty row is refused.
  const std::vector<std::tuple<std::string, const models::User*, Json, bool>> mappings = {
      {"empty mapping", &owner, Json::object(), false},
      {"null target", &owner, Json(), false},
      {"admin for a mapping without a role", &admin, Json{{"uuid", "x"}}, true},
      {"admin for an owner row", &admin, Json{{"uuid", "x"}, {"role", "owner"}}, false},
      {"cashier for own row", &cashier, Json{{"uuid", "c1"}, {"role", "cashier"}}, true},
      {"cashier for another row", &cashier, Json{{"uuid", "x"}, {"role", "cashier"}}, false},
      {"owner for any row, whatever its store", &owner, Json{{"uuid", "x"}, {"role", "owner"}}, true},
      {"blocked owner for a row", &blocked_owner, Json{{"uuid", "x"}, {"role", "cashier"}}, false},
      {"missing actor", nullptr, Json{{"uuid", "x"}}, false},
  };
  for (const auto& [name, actor, target, expected] : mappings)
    EXPECT_EQ(can_reset_password(actor, target), expected) << name;
}

// The searches run on the dumped text, so a secret is found at whatever depth it sits. The role
// and username are matched in compact form, without a space after the colon.
TEST(SignedInUser, TemplateFormNamesTheUserAndKeepsSecretsOut) {
  models::User u = user("u1", "cashier", kov::testing::kStore);
  u.username = "ada";
  u.password_hash = "pbkdf2:secret-hash";
  u.totp_secret = "TOTPSECRET";
  u.reset_token = "reset-token";
  const std::string text = SignedInUser(std::make_shared<models::User>(u)).to_template_json().dump();
  EXPECT_NE(text.find("\"username\":\"ada\""), std::string::npos);
  EXPECT_NE(text.find("\"role\":\"cashier\""), std::string::npos);
  // Holds values as well as field names, so a hash or secret field fails the test even if its
  // value were masked.
  for (const char* secret : {"secret-hash", "TOTPSECRET", "reset-token", "password_hash", "totp_secret"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

}  // namespace
}  // namespace kov::decorators
