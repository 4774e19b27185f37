/*
 * Drives the login manager through a test client: sign-in, sign-out, the redirect for anonymous
 * visitors, and inactive or unknown users. The fixture wires an app whose user loader counts its
 * calls, a blueprint that signs in whatever id is posted, and one protected page. Requests made
 * with one client share its cookies, so the order of calls within a test is part of what it
 * checks.
 */
#include "platform/web/login.h"

#include <gtest/gtest.h>

#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/test_client.h"

namespace kov::web {
namespace {

struct TestUser : UserMixin {
  explicit TestUser(std::string id, bool active = true) : id(std::move(id)), active(active) {}
  std::string get_id() const override { return id; }
  bool is_active() const override { return active; }
  // The template also prints is_authenticated, which is not among these fields, so that value has
  // to come from somewhere other than this override.
  Json to_template_json() const override { return Json{{"id", id}, {"role", "owner"}}; }
  std::string id;
  bool active;
};

class LoginTest : public ::testing::Test {
 protected:
  LoginTest() {
    app.settings().set("SECRET_KEY", "k");
    LoginManager& lm = app.login_manager();
    lm.set_login_view("auth.login");
    lm.set_login_message("Please log in.", "info");
    lm.user_loader([this](const std::string& id) -> std::shared_ptr<UserMixin> {
      ++loads;
      // Two ids are known, and "blocked" loads as inactive. Any other id gives null, which leaves
      // the request anonymous.
      if (id == "u1" || id == "blocked") return std::make_shared<TestUser>(id, id != "blocked");
      return nullptr;
    });
    Blueprint auth("auth", "/auth");
    auth.route(
        "/login", {"GET", "POST"},
        [](Request& req) {
          if (req.method() == "POST") {
            // The user is built here without asking the loader, so any id can be signed in, even
            // one the loader will not find later, and `loads` does not move.
            bool ok = login_user(req, std::make_shared<TestUser>(req.form().get("id", "")));
            return jsonify({{"ok", ok}});
          }
          return jsonify(
              {{"next", req.args().get("next", "")}, {"flashes", get_flashed_messages(req, true)}});
        },
        "login");
    auth.route(
        "/logout", {"GET"},
        [](Request& req) {
          logout_user(req);
          return Response::text("bye");
        },
        "logout");
    app.register_blueprint(auth);
    app.add_template("me.html",
                     "{{ current_user.id }}/{{ current_user.role }}/{{ current_user.is_authenticated }}");
    app.add_url_rule("/pos/page", "pos_page", login_required([](Request& req) {
                       // current_user is loaded once, however often it is asked for
                       current_user(req);
                       current_user(req);
                       return render("me.html");
                     }));
  }
  App app;
  TestClient client{app};
  int loads = 0;
};

TEST_F(LoginTest, AnonymousIsSentToLoginWithFlashAndNext) {
  auto r = client.get("/pos/page?tab=2");
  EXPECT_EQ(r.status, 302);
  // The path and its query are percent-encoded as one value, so the inner "?" and "=" do not split
  // the login URL's own query.
  EXPECT_EQ(r.location(), "/auth/login?next=%2Fpos%2Fpage%3Ftab%3D2");
  auto login = client.get(r.location()).json();
  EXPECT_EQ(login["next"], "/pos/page?tab=2");
  EXPECT_EQ(login["flashes"], Json::parse(R"([["info","Please log in."]])"));
  EXPECT_EQ(loads, 0);  // no id in the session: the loader is never asked
}

TEST_F(LoginTest, LoginLoadsUserOncePerRequestAndRenewsSessionId) {
  client.get("/pos/page");  // creates a session (the flash)
  std::string before = *client.cookie("session");
  ASSERT_EQ(client.post("/auth/login", {.form = {{"id", "u1"}}}).json()["ok"], true);
  EXPECT_NE(*client.cookie("session"), before);
  auto page = client.get("/pos/page");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "u1/owner/True");
  // Neither the first visit, which had no id, nor the login post calls the loader. The single load
  // belongs to the second page view.
  EXPECT_EQ(loads, 1);
  // The old id names no session any more.
  TestClient old(app);
  old.set_cookie("session", before);
  EXPECT_EQ(old.get("/pos/page").status, 302);

  client.get("/auth/logout");
  EXPECT_EQ(client.get("/pos/page").status, 302);
}

TEST_F(LoginTest, InactiveUsersAreRefusedUnlessForced) {
  EXPECT_EQ(client.post("/auth/login", {.form = {{"id", "x"}}}).json()["ok"], true);
  // The shared login route makes active users only, so an inactive one needs its own route.
  app.add_url_rule("/inactive", "inactive", [](Request& req) {
    auto u = std::make_shared<TestUser>("blocked", false);
    // Braced lists are evaluated left to right, so the plain attempt runs before the forced one
    // and cannot profit from it.
    return jsonify({{"plain", login_user(req, u)}, {"forced", login_user(req, u, true)}});
  });
  EXPECT_EQ(client.get("/inactive").json(), Json({{"plain", false}, {"forced", true}}));
}

TEST_F(LoginTest, UnknownUserIdIsAnonymous) {
  client.post("/auth/login", {.form = {{"id", "deleted"}}});
  EXPECT_EQ(client.get("/pos/page").status, 302);
}

TEST_F(LoginTest, UnauthorizedHandlerOverridesTheRedirect) {
  app.login_manager().unauthorized_handler([](Request&) {
    return jsonify({{"error", "Authentication required"}}, 401);
  });
  auto r = client.get("/pos/page");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.json()["error"], "Authentication required");
}

}  // namespace
}  // namespace kov::web
