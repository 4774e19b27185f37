// Who reaches the portal: the access wrapper's table of roles, owner-only store creation, the JSON
// stub, and the shop-network redirect of a till.
#include "portal/portal_fixture.h"

namespace kov::portal_testing {
namespace {

TEST_F(PortalSite, AVisitorWhoIsNotSignedInIsSentToSignInWithTheFullAddress) {
  for (const std::string method : {"GET", "POST"}) {
    // The GET carries a query string so the redirect can be checked for it. The POST goes to the
    // JSON stub, which refuses an anonymous caller with the same redirect.
    const std::string path = method == "GET" ? "/portal/users?status=pending" : "/portal/api/sync";
    web::TestResponse r = client().open(method, path);
    ASSERT_EQ(r.status, 302) << method;
    EXPECT_NE(r.location().find("/auth/login"), std::string::npos);
    EXPECT_NE(r.location().find("next="), std::string::npos) << "the refused address travels along";
    if (method == "GET") {
      // The "=" arrives escaped as %3D, so "status=pending" stays part of the one next value and
      // is not read as a parameter of the sign-in page.
      EXPECT_NE(r.location().find("status%3Dpending"), std::string::npos) << r.location();
    }
  }
}

TEST_F(PortalSite, OnlyOwnersAndAdminsPassTheWrapperAndOnlyOwnersCreateStores) {
  // On an enrolled till, where every role may sign in.
  options_.settings["APP_ENV"] = "";
  const Owner o = owner();
  {
    orm::Session s = db();
    kov::testing::add_branch(s, o.branch, o.store, "High Street");
    s.commit();
    kov::testing::add_active_device(app(), s, o.store, o.branch, "perm-" + o.store, "key-" + o.store);
  }
  struct Case {
    std::string role;
    bool pages, new_store;
  };
  // The last role differs from "owner" only in its capital letter and is refused both pages, so
  // roles are compared by exact case.
  const std::vector<Case> cases = {{"owner", true, true},     {"admin", true, false},
                                   {"manager", false, false}, {"cashier", false, false},
                                   {"user", false, false},    {"Owner", false, false}};
  for (const Case& c : cases) {
    std::string username = o.username;
    if (c.role != "owner") username = username_of(staff(o, c.role, {}, true));
    // Each role gets a browser of its own, so no session of the role before it carries over.
    auto browser = another_browser();
    // A refused role has to sign in successfully first, or the 302 below could be the redirect of
    // an anonymous visitor. The missing next and the flashed message then tell the two redirects
    // apart.
    ASSERT_EQ(sign_in(username, browser.get()).status, 302) << c.role;
    for (const auto& [path, allowed] : {std::pair{std::string("/portal/users"), c.pages},
                                        std::pair{std::string("/portal/stores/new"), c.new_store}}) {
      web::TestResponse r = browser->get(path);
      if (allowed) {
        EXPECT_EQ(r.status, 200) << c.role << " " << path;
        continue;
      }
      ASSERT_EQ(r.status, 302) << c.role << " " << path;
      EXPECT_EQ(r.location().find("next="), std::string::npos) << "a refused role gets no next";
      EXPECT_EQ(flashes(r, browser.get()), Json::array({{"danger", "Owner access required."}}))
          << c.role << path;
    }
  }
}

TEST_F(PortalSite, AnAddressUnderThePortalThatNamesNoPageIsNotFound) {
  const Owner o = owner();
  // The signed-out round must come first, because client() keeps its session once the owner has
  // signed in.
  for (const bool signed_in : {false, true}) {
    if (signed_in) sign_in(o.username);
    for (const std::string path : {"/portal/nope", "/portal/users/x/y/z"}) {
      EXPECT_EQ(client().get(path).status, 404) << path << (signed_in ? " signed in" : " signed out");
    }
  }
  EXPECT_EQ(client().get("/portal/").status, 302) << "the portal's own start still sends the owner on";
}

TEST_F(PortalSite, TheSyncStubAnswersJson) {
  const Owner o = owner();
  sign_in(o.username);
  web::TestResponse r = client().post("/portal/api/sync");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), (Json{{"success", true}, {"message", "Owner portal runs online — no sync needed."}}));
}

TEST_F(PortalSite, ATillSendsOtherMachinesToTheCloudPortalButNotItsOwnBrowserNorTheJsonStub) {
  options_.settings["APP_ENV"] = "";
  const Owner o = owner();
  // The trailing slash is part of the test: the location expected below has a single slash before
  // "dashboard".
  app().settings().set("RENDER_PORTAL_URL", "https://portal.example.test/");
  sign_in(o.username);
  web::RequestOptions lan;
  lan.remote_addr = "192.168.1.20";
  web::TestResponse away = client().get("/portal/users", lan);
  ASSERT_EQ(away.status, 302);
  // The page asked for is not carried over; a request for /portal/users lands on the dashboard.
  EXPECT_EQ(away.location(), "https://portal.example.test/dashboard");
  EXPECT_EQ(client().post("/portal/api/sync", lan).status, 200) << "the JSON endpoint answers its caller";
  EXPECT_EQ(client().get("/portal/users").status, 200) << "the till's own browser is served";
  // The setting is changed on the running app, so the redirect has to look it up for each request
  // and treat an empty address as none.
  app().settings().set("RENDER_PORTAL_URL", "");
  EXPECT_EQ(client().get("/portal/users", lan).status, 200) << "nowhere to send it: served here";
}

TEST_F(PortalSite, TheCloudServiceRedirectsNobody) {
  const Owner o = owner();
  app().settings().set("RENDER_PORTAL_URL", "https://portal.example.test");
  sign_in(o.username);
  web::RequestOptions lan;
  // The address is outside the private ranges and a portal address is set, yet the page is served:
  // the redirect belongs to tills alone.
  lan.remote_addr = "203.0.113.9";
  EXPECT_EQ(client().get("/portal/users", lan).status, 200);
}

}  // namespace
}  // namespace kov::portal_testing
