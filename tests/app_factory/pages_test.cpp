// What the factory installs for every request and page: the blueprints, the sign-in redirect, the
// request hooks, the template values and filters, the root route and the icon files.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/factory.h"
#include "app/root.h"
#include "app/template_context.h"
#include "platform/tz/tz.h"
#include "platform/web/flash.h"
#include "platform/web/login.h"
#include "platform/web/test_client.h"
#include "services/updates/check_job.h"
#include "support/log_capture.h"
#include "support/testing_till.h"

namespace kov::app {
namespace {

using web::Json;

// Touches neither session nor template, so a 200 from a route that uses it shows only that the
// request got past the hooks and reached its handler.
web::Response ok(web::Request&) { return web::Response::text("ok"); }

class Pages : public ::testing::Test {
 protected:
  // Without the guard, so that the pages of these tests are reached without signing in.
  Pages() : options_(till_.options()) {
    // A test may still change any of these options in its body, because nothing reads them until
    // build() is called.
    options_.settings["TESTING"] = true;
    options_.services.guard = [](web::App&, const std::set<std::string>&) {
      return web::BeforeRequestHook{};
    };
  }

  // Each call makes a new application from options_ as they stand at that moment. A hook set
  // afterwards needs another build(), which is how the pending users test swaps its source
  // halfway.
  std::unique_ptr<web::App> build() { return create_app(true, options_); }

  // The default blueprints, with these routes added to the blueprints of the same names; routes for
  // `auth` replace its real pages.
  void add_routes(std::vector<std::pair<std::string, web::Blueprint::RouteSpec>> routes) {
    // The routes are captured by value because the lambda runs later, inside create_app, when the
    // argument of add_routes is gone. The assignment replaces the whole blueprint source, so a
    // second call of add_routes drops the routes of the first instead of adding to them.
    options_.services.blueprints = [routes](const routes::network::LocalIp& ip) {
      auto blueprints = default_blueprints(ip);
      // Blueprints with pages of their own are replaced by bare stand-ins for the routes a test adds.
      for (auto& bp : blueprints)
        if ((bp.name() == "auth" || bp.name() == "pos" || bp.name() == "portal") &&
            std::any_of(routes.begin(), routes.end(), [&bp](const auto& r) { return r.first == bp.name(); }))
          bp = web::Blueprint(bp.name(), bp.url_prefix());
      // Runs after the replacements, so an added route is never lost with the blueprint it was put
      // on. Several entries may name the same blueprint and are added in their order; an entry
      // whose name matches no blueprint adds nothing and raises no error.
      for (auto& bp : blueprints)
        for (const auto& [name, spec] : routes)
          if (bp.name() == name) bp.route(spec.rule, spec.methods, spec.handler, spec.function_name);
      return blueprints;
    };
  }

  kov::testing::LogCapture log_{"app"};
  testing::TestingTill till_;
  // Must stay declared after till_: members are built in declaration order, and the constructor
  // fills this one from till_.options().
  CreateAppOptions options_;
};

// The vectors are compared whole, so a blueprint that is added, dropped, moved or given another
// prefix fails here. The order matters elsewhere too: the welcome page test takes the first entry
// to be `auth`.
TEST(DefaultBlueprints, ThirteenInRegistrationOrderWithTheirPrefixes) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"auth", "/auth"},           {"pos", "/pos"},
      {"inventory", "/inventory"}, {"customer", "/customer"},
      {"dashboard", "/dashboard"}, {"sales", "/sales"},
      {"user", "/user"},           {"finance", "/finance"},
      {"sync", "/sync"},           {"owner", "/owner"},
      {"backup", "/backup"},       {"network", ""},
      {"portal", "/portal"}};
  std::vector<std::pair<std::string, std::string>> actual;
  for (const auto& bp : default_blueprints()) actual.emplace_back(bp.name(), bp.url_prefix());
  EXPECT_EQ(actual, expected);
}

TEST_F(Pages, EveryBlueprintIsRegisteredAndTheNetworkPagesAreServed) {
  auto app = build();
  for (const auto& bp : default_blueprints()) {
    // ASSERT and not EXPECT, because the next line dereferences the pointer and a null one has to
    // end the test first.
    ASSERT_NE(app->blueprint(bp.name()), nullptr) << bp.name();
    EXPECT_EQ(app->blueprint(bp.name())->url_prefix(), bp.url_prefix());
  }
  web::TestClient client(*app);
  auto r = client.get("/api/network/info");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["ip"], "192.0.2.10");
}

TEST_F(Pages, APageThatNeedsSignInLeadsToTheSignInPageWithTheNotice) {
  add_routes({{"auth",
               {"/login",
                {"GET"},
                [](web::Request& req) { return web::jsonify(web::get_flashed_messages(req, true)); },
                "login"}},
              {"pos", {"/", {"GET"}, web::login_required(ok), "pos_page"}}});
  auto app = build();
  web::TestClient client(*app);
  auto r = client.get("/pos/");
  ASSERT_EQ(r.status, 302);
  // With position 0, rfind can match only at the start of the string, so this is a prefix test:
  // whatever follows the path in the redirect, such as a query, is left open.
  EXPECT_EQ(r.location().rfind("/auth/login", 0), 0u) << r.location();
  EXPECT_EQ(client.get("/auth/login").json(), Json::parse(R"([["info", "Please log in."]])"));
}

// The notice depends on both the method and the blueprint: POST to /pos/x sends one, GET to the
// same URL sends none, and POST to /auth/x or /finance/x sends none either. HEAD and OPTIONS are
// not among the methods the routes list, yet they must answer 200 as well.
TEST_F(Pages, WritingRequestsOfTheBusinessBlueprintsSendTheActivityNotice) {
  int notices = 0;
  options_.services.mark_activity = [&notices](web::App&) { ++notices; };
  const std::vector<std::string> all = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  add_routes({{"pos", {"/x", all, ok, "x"}},
              {"customer", {"/x", all, ok, "x"}},
              {"auth", {"/x", all, ok, "x"}},
              {"finance", {"/x", all, ok, "x"}}});
  auto app = build();
  web::TestClient client(*app);
  struct Case {
    const char* method;
    const char* url;
    int notices;
  } cases[] = {{"GET", "/pos/x", 0},         {"HEAD", "/pos/x", 0},  {"OPTIONS", "/pos/x", 0},
               {"POST", "/pos/x", 1},        {"PUT", "/pos/x", 1},   {"PATCH", "/pos/x", 1},
               {"DELETE", "/customer/x", 1}, {"POST", "/auth/x", 0}, {"POST", "/finance/x", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.url);
    // The hook adds to this one counter through a reference, so it is reset for each case;
    // otherwise the second writing case would read 2 instead of 1.
    notices = 0;
    EXPECT_EQ(client.open(c.method, c.url).status, 200);
    EXPECT_EQ(notices, c.notices);
  }
}

TEST_F(Pages, TheGuardRunsFirstAndARequestItTurnsAwaySendsNoNotice) {
  int notices = 0;
  std::set<std::string> public_endpoints;
  options_.services.mark_activity = [&notices](web::App&) { ++notices; };
  options_.services.guard = [&public_endpoints](web::App&, const std::set<std::string>& always_public) {
    // The factory passes the set while it builds the application; it is copied here so that it can
    // be compared after the requests.
    public_endpoints = always_public;
    return [](web::Request& req) -> std::optional<web::Response> {
      // A response returned here ends the request, while nullopt lets it go on. The closed route
      // therefore answers 401 with the counter still at 0, and the open one answers 200 and brings
      // it to 1, which holds only if the guard runs before the notice is sent.
      if (req.path() == "/pos/closed") return web::jsonify(Json{{"error", "Authentication required"}}, 401);
      return std::nullopt;
    };
  };
  add_routes({{"pos", {"/closed", {"POST"}, ok, "closed"}}, {"pos", {"/open", {"POST"}, ok, "open"}}});
  auto app = build();
  web::TestClient client(*app);
  EXPECT_EQ(client.post("/pos/closed").status, 401);
  EXPECT_EQ(notices, 0);
  EXPECT_EQ(client.post("/pos/open").status, 200);
  EXPECT_EQ(notices, 1);
  // An exact comparison, so making one more endpoint reachable without signing in fails this test
  // until the list is changed on purpose.
  EXPECT_EQ(public_endpoints,
            (std::set<std::string>{"auth.login", "auth.register", "auth.logout", "auth.landing",
                                   "auth.activate", "auth.api_activate", "auth.forgot_password",
                                   "auth.reset_password", "auth.recover_totp", "static"}));
}

TEST_F(Pages, AFailingActivityNoticeNeverFailsTheRequest) {
  // The exception has to be caught between the hook and the answer: if it got through, the client
  // would not see the 200 of the handler.
  options_.services.mark_activity = [](web::App&) { throw std::runtime_error("no sync manager method"); };
  add_routes({{"sales", {"/x", {"POST"}, ok, "x"}}});
  auto app = build();
  web::TestClient client(*app);
  EXPECT_EQ(client.post("/sales/x").status, 200);
}

// The context a probe page sees.
class TemplateValues : public Pages {
 protected:
  // Builds the application anew, adds a page whose template uses two shared filters, and requests
  // it. The rendered text goes to body_, and the values the template received are returned, or a
  // null Json if nothing was rendered. The status is checked with EXPECT because the fatal ASSERT
  // macros can't be used in a function that returns a value.
  Json render_probe(const std::string& url = "/probe", web::RequestOptions request = {}) {
    app_ = build();
    app_->add_template("probe.html", "{{ 1234.5 | currency }}|{{ '' | timestamp_to_local }}");
    app_->add_url_rule("/probe", "probe", [](web::Request&) { return web::render("probe.html"); });
    web::TestClient client(*app_);
    auto r = client.get(url, std::move(request));
    EXPECT_EQ(r.status, 200);
    body_ = r.body;
    return r.templates.empty() ? Json() : r.last_template().context;
  }
  std::unique_ptr<web::App> app_;
  std::string body_;
};

TEST_F(TemplateValues, EveryPageReceivesTheSharedValues) {
  // Midnight of 21 December 2026 plus seven hours, so `now` must read 07:00:00 with a zero offset.
  // Without a fixed clock the value could not be compared as text.
  sys::TestClock clock(std::chrono::sys_days(std::chrono::year(2026) / 12 / 21) + std::chrono::hours(7));
  options_.clock = &clock;
  const Json context = render_probe();
  EXPECT_EQ(context["now"], "2026-12-21T07:00:00+00:00");
  EXPECT_EQ(context["settings"], nullptr);
  EXPECT_EQ(context["active_page"], "probe");
  EXPECT_EQ(context["local_ip"], "192.0.2.10");
  EXPECT_EQ(context["update_state"], services::updates::get_update_state()->to_json());
  EXPECT_EQ(context["pending_users"], Json::array());
  EXPECT_EQ(context["pending_users_count"], 0);
  EXPECT_EQ(context["current_user"]["is_authenticated"], false);
  EXPECT_EQ(body_, "1,234.50|\xE2\x80\x94") << "the shared filters are installed";
}

TEST_F(TemplateValues, PendingUsersComeFromTheirSourceAndAnErrorShowsNone) {
  options_.services.pending_users = [](web::Request&) {
    return Json::array({{{"uuid", "u-1"}}, {{"uuid", "u-2"}}});
  };
  options_.services.settings_record = [](web::Request&) { return Json{{"business_name", "Corner Shop"}}; };
  Json context = render_probe();
  EXPECT_EQ(context["pending_users_count"], 2);
  EXPECT_EQ(context["settings"]["business_name"], "Corner Shop");

  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit a source of Json. The page must still answer 200, since render_probe checks the
  // status on this second run too.
  options_.services.pending_users = [](web::Request&) -> Json {
    throw std::runtime_error("no such table: user");
  };
  context = render_probe();
  EXPECT_EQ(context["pending_users"], Json::array());
  EXPECT_EQ(context["pending_users_count"], 0);
}

TEST_F(TemplateValues, AFilterRegisteredWithABlueprintReplacesTheSharedOne) {
  options_.services.blueprints = [](const routes::network::LocalIp& ip) {
    auto blueprints = default_blueprints(ip);
    for (auto& bp : blueprints) {
      if (bp.name() != "finance") continue;
      // The filter is added when the blueprint is registered with the application, under the same
      // name as a shared one, and the blueprint's filter has to be the one left in force.
      bp.on_register([](web::App& app) {
        app.add_template_filter(
            "currency", [](const tmpl::Value&, const tmpl::CallArgs&) { return tmpl::Value("finance"); });
      });
    }
    return blueprints;
  };
  render_probe();
  // The probe template puts a bar between its two filters, so the text before it is the output of
  // `currency` alone.
  EXPECT_EQ(body_.substr(0, body_.find('|')), "finance");
}

// On the instruments page the type decides, compared whole and without regard to case: `DeBt`
// gives debts, but `debts` is another word and falls back to receivables, as do an empty and an
// absent type. An empty endpoint gives null, not an empty string.
TEST(ActivePage, IsTheEndpointExceptOnTheInstrumentsPage) {
  const std::string instruments = "finance.manage_financial_instruments";
  struct Case {
    std::string endpoint;
    std::optional<std::string> type;
    Json expected;
  } cases[] = {{"pos.pos_page", std::nullopt, "pos.pos_page"},
               {"", std::nullopt, nullptr},
               {instruments, std::nullopt, "receivables"},
               {instruments, "debt", "debts"},
               {instruments, "DeBt", "debts"},
               {instruments, "debts", "receivables"},
               {instruments, "Receivable", "receivables"},
               {instruments, "", "receivables"}};
  for (const auto& c : cases) {
    EXPECT_EQ(active_page(c.endpoint, c.type), c.expected) << c.endpoint << " " << c.type.value_or("(none)");
  }
}

// Device mode is decisive before the role is: a signed-in owner goes to the till page in device
// mode and to the portal outside it. Outside device mode only owner and admin reach the portal;
// the other roles land where a signed-out visitor does.
TEST(RootEndpoint, SendsEachVisitorToTheirStartPage) {
  struct Case {
    bool signed_in;
    bool device_mode;
    const char* role;
    const char* endpoint;
  } cases[] = {{false, false, "", "auth.landing"},       {false, true, "", "auth.login"},
               {true, false, "owner", "portal.index"},   {true, false, "admin", "portal.index"},
               {true, false, "manager", "auth.landing"}, {true, false, "cashier", "auth.landing"},
               {true, false, "user", "auth.landing"},    {true, true, "owner", "pos.pos_page"},
               {true, true, "admin", "pos.pos_page"},    {true, true, "cashier", "pos.pos_page"}};
  for (const auto& c : cases) {
    EXPECT_EQ(root_endpoint(c.signed_in, c.device_mode, c.role), c.endpoint)
        << c.signed_in << c.device_mode << c.role;
  }
}

// Having the key is not enough: absent, null and empty all count as no store. The redirect test
// relies on this when it leaves device mode by setting an empty text.
TEST(DeviceMode, NeedsAStoreIdentifierWithText) {
  web::Settings s;
  EXPECT_FALSE(is_device_mode(s));
  s.set("STORE_UUID", nullptr);
  EXPECT_FALSE(is_device_mode(s));
  s.set("STORE_UUID", "");
  EXPECT_FALSE(is_device_mode(s));
  s.set("STORE_UUID", "store-1");
  EXPECT_TRUE(is_device_mode(s));
}

TEST_F(Pages, RootShowsTheWelcomePageWhileItsTargetDoesNotExist) {
  kov::testing::TestingTill till;
  CreateAppOptions o = till.options();
  o.settings["TESTING"] = true;
  o.services.blueprints = [](const routes::network::LocalIp& ip) {
    auto blueprints = default_blueprints(ip);
    // Relies on `auth` being first in the default order. The bare replacement has no landing
    // route, so the target of a signed-out visitor, auth.landing, has no URL and the root has to
    // show its own page instead of redirecting.
    blueprints.front() = web::Blueprint("auth", "/auth");
    return blueprints;
  };
  auto app = create_app(true, o);
  web::TestClient client(*app);
  auto r = client.get("/");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.templates.size(), 1u);
  EXPECT_EQ(r.templates[0].name, "index.html");
  EXPECT_NE(r.body.find("/static/vendor/bootstrap/css/bootstrap.min.css"), std::string::npos);
  EXPECT_NE(r.body.find("<h1 class=\"mt-3\">Kovrinda</h1>"), std::string::npos);
  EXPECT_EQ(client.get("/static/vendor/bootstrap/css/bootstrap.min.css").status, 200);
}

// The id must equal the one load_user accepts, or the sign-in would not last beyond its own
// request. The role given here is what sends this user to the portal outside device mode.
class Owner : public web::UserMixin {
 public:
  std::string get_id() const override { return "u-1"; }
  Json to_template_json() const override { return Json{{"id", "u-1"}, {"role", "owner"}}; }
};

TEST_F(Pages, RootRedirectsOnceItsTargetExists) {
  add_routes({{"auth", {"/landing", {"GET"}, ok, "landing"}},
              {"auth",
               {"/login",
                {"GET", "POST"},
                [](web::Request& req) {
                  // Signs in on GET as well as POST. The client does not follow redirects, so
                  // reading the location /auth/login beforehand leaves the visitor signed out.
                  web::login_user(req, std::make_shared<Owner>());
                  return web::Response::text("signed in");
                },
                "login"}},
              {"portal", {"/", {"GET"}, ok, "index"}},
              {"pos", {"/", {"GET"}, ok, "pos_page"}}});
  options_.services.load_user = [](const std::string& id) -> std::shared_ptr<web::UserMixin> {
    return id == "u-1" ? std::make_shared<Owner>() : nullptr;
  };
  auto app = build();
  web::TestClient client(*app);
  auto r = client.get("/");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/auth/landing");
  // Changed on the running application, so the root must read the setting at each request. The
  // same client then goes through the four targets: landing, sign-in, till page after signing in,
  // and portal once the store is cleared.
  app->settings().set("STORE_UUID", "store-1");
  EXPECT_EQ(client.get("/").location(), "/auth/login");
  client.post("/auth/login");
  EXPECT_EQ(client.get("/").location(), "/pos/");
  app->settings().set("STORE_UUID", "");
  EXPECT_EQ(client.get("/").location(), "/portal/");
}

TEST_F(Pages, IconFilesComeFromTheStaticFolderWithTheirTypes) {
  auto app = build();
  web::TestClient client(*app);
  // Goes through the list the application itself uses, so an icon added there is tested without a
  // change here.
  for (const auto& icon : icon_files()) {
    auto r = client.get(std::string(icon.url));
    EXPECT_EQ(r.status, 200) << icon.url;
    EXPECT_EQ(r.content_type(), icon.content_type) << icon.url;
    EXPECT_FALSE(r.body.empty()) << icon.url;
  }
}

TEST(IconFiles, AMissingIconFileAnswers404) {
  testing::TestingTill till(false);
  // The folder is there but no icon is put into it, so the 404 comes from the missing file and not
  // from a missing folder.
  std::filesystem::create_directories(till.bundle() / "static");
  kov::testing::LogCapture log("app");
  CreateAppOptions o = till.options();
  o.settings["TESTING"] = true;
  o.services.guard = [](web::App&, const std::set<std::string>&) { return web::BeforeRequestHook{}; };
  auto app = create_app(true, o);
  web::TestClient client(*app);
  EXPECT_EQ(client.get("/favicon.svg").status, 404);
  EXPECT_EQ(client.get("/favicon.ico").status, 404);
}

}  // namespace
}  // namespace kov::app
