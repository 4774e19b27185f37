/*
 * These tests drive an `App` through a `TestClient` and check what happens around a handler. Hooks
 * append to a shared log, which shows the order in which a request passes through before hooks,
 * handler, after hooks and teardown, including when one of them answers early or throws. Further
 * tests cover what an error reveals in the response and in the log, and what a blueprint may
 * install on the app. The last group checks which source wins when several supply the same
 * template value.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "platform/web/app.h"
#include "platform/web/test_client.h"

namespace kov::web {
namespace {

// An app whose hooks write what they see into `log`.
class HookTest : public ::testing::Test {
 protected:
  // Registers two app hooks before the request and one of each other kind, plus a blueprint with
  // its own pair. Registration order matters, as the tests expect `app.before1` ahead of
  // `app.before2`.
  HookTest() {
    app.settings().set("SECRET_KEY", "k");
    app.before_request([this](Request& req) -> std::optional<Response> {
      log.push_back("app.before1 " + req.endpoint());
      // Returning a response ends the before phase; returning nothing passes the request on to the
      // next hook.
      if (req.args().contains("stop")) return Response::text("stopped", 401);
      return std::nullopt;
    });
    app.before_request([this](Request&) -> std::optional<Response> {
      log.push_back("app.before2");
      return std::nullopt;
    });
    // An after hook receives the response by value and must return the one to go on with, so it
    // can alter or replace it.
    app.after_request([this](Request&, Response r) {
      log.push_back("app.after");
      r.set_header("X-After", "app");
      return r;
    });
    app.teardown_request([this](Request&, std::exception_ptr e) {
      std::string what = "none";
      // Teardown gets a null pointer when no exception was left unhandled. Rethrowing a null
      // pointer is undefined behaviour, so the check has to come first.
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          what = ex.what();
        }
      }
      log.push_back("app.teardown " + what);
    });
    Blueprint bp("pos", "/pos");
    bp.before_request([this](Request&) -> std::optional<Response> {
      log.push_back("pos.before");
      return std::nullopt;
    });
    bp.after_request([this](Request&, Response r) {
      log.push_back("pos.after");
      return r;
    });
    bp.route(
        "/page", {"GET"},
        [this](Request&) {
          log.push_back("handler");
          return Response::text("page");
        },
        "page");
    bp.route(
        "/boom", {"GET"}, [](Request&) -> Response { throw std::runtime_error("secret detail"); }, "boom");
    bp.route(
        "/gone", {"GET"}, [](Request&) -> Response { abort(410, "Gone for good."); }, "gone");
    // Registration puts the `/pos` prefix before the paths and `pos.` before the endpoint names,
    // as in `/pos/page` and `pos.page`.
    app.register_blueprint(bp);
  }
  // Declared ahead of `app`, so it is destroyed after it; the hooks write here through `this`.
  // `client` is built from `app` and must follow it.
  std::vector<std::string> log;
  App app;
  TestClient client{app};
};

// Before hooks go from app to blueprint and after hooks the other way round, so the app's hooks
// enclose those of the blueprint.
TEST_F(HookTest, RunInOrderAppFirstThenBlueprint) {
  EXPECT_EQ(client.get("/pos/page").body, "page");
  EXPECT_EQ(log, (std::vector<std::string>{"app.before1 pos.page", "app.before2", "pos.before", "handler",
                                           "pos.after", "app.after", "app.teardown none"}));
}

// `app.before1` answers, so `app.before2`, `pos.before` and the handler leave no entry. The after
// hooks still run, which lets headers set there reach refused requests as well.
TEST_F(HookTest, EarlyAnswerSkipsLaterHooksAndHandlerButNotAfterHooks) {
  auto r = client.get("/pos/page?stop=1");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers.get("X-After", ""), "app");
  EXPECT_EQ(
      log, (std::vector<std::string>{"app.before1 pos.page", "pos.after", "app.after", "app.teardown none"}));
}

TEST_F(HookTest, HooksRunForUnmatchedRequestsWithEmptyEndpoint) {
  EXPECT_EQ(client.get("/nowhere").status, 404);
  // The entry ends in a space because no rule matched and the endpoint is empty.
  EXPECT_EQ(log.front(), "app.before1 ");
  log.clear();
  EXPECT_EQ(client.get("/nowhere?stop=1").status, 401);  // a guard can answer before the 404
}

// The exception text goes to teardown but not to the client. After hooks also run on the error
// page, hence the `X-After` header.
TEST_F(HookTest, UncaughtExceptionIsAGeneric500AndTeardownSeesIt) {
  auto r = client.get("/pos/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("secret detail"), std::string::npos);
  EXPECT_NE(r.body.find("Internal Server Error"), std::string::npos);
  EXPECT_EQ(r.headers.get("X-After", ""), "app");
  EXPECT_EQ(log.back(), "app.teardown secret detail");
}

TEST_F(HookTest, HttpExceptionsGoToErrorHandlersAndAreNotUnhandled) {
  auto r = client.get("/pos/gone");
  EXPECT_EQ(r.status, 410);
  EXPECT_NE(r.body.find("Gone for good."), std::string::npos);
  // `abort` counts as a handled answer, so teardown sees no exception, unlike with `/pos/boom`.
  EXPECT_EQ(log.back(), "app.teardown none");

  app.errorhandler(404, [](Request& req, const HTTPException& e) {
    return jsonify({{"error", std::string(e.name())}, {"path", req.path()}}, e.status());
  });
  // A handler for 500 also replaces the generic page for ordinary uncaught exceptions, as the last
  // check shows.
  app.errorhandler(500, [](Request&, const HTTPException&) { return Response::text("custom 500", 500); });
  EXPECT_EQ(client.get("/missing").json()["error"], "Not Found");
  EXPECT_EQ(client.get("/pos/boom").body, "custom 500");
}

// An exception from an after hook becomes a 500 and is passed to teardown. When the handler has
// failed first, teardown reports that first exception, "secret detail", and not the later "after
// failed".
TEST_F(HookTest, TeardownRunsEvenWhenAfterHookThrows) {
  app.after_request([](Request&, Response) -> Response { throw std::runtime_error("after failed"); });
  EXPECT_EQ(client.get("/pos/page").status, 500);
  EXPECT_EQ(log.back(), "app.teardown after failed");
  // Failing again on the error page of a failed handler still gives a 500, not an empty answer.
  auto r = client.get("/pos/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("Internal Server Error"), std::string::npos);
  EXPECT_EQ(log.back(), "app.teardown secret detail");
}

// Error lines name the endpoint and rule, never the path's values or the body.
TEST(ErrorLogTest, NamesEndpointNotSecrets) {
  std::ostringstream out;
  // Registering a logger under a name already in use throws, so any logger left by an earlier test
  // has to go first.
  spdlog::drop("app");
  auto logger =
      std::make_shared<spdlog::logger>("app", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  spdlog::register_logger(logger);
  App app;
  app.add_url_rule("/reset/<token>", "reset_password",
                   [](Request& req) -> Response {
                     req.json();
                     throw std::runtime_error("store unavailable");
                   },
                   {"POST"});
  TestClient client(app);
  // Valid JSON gets past `req.json()` and reaches the throw. The next body is cut off inside the
  // password, so parsing itself fails, and that message must not quote the input.
  client.post("/reset/TOKEN123", {.json = Json{{"password", "hunter2"}}});
  client.post("/reset/TOKEN123", {.body = "{\"password\": \"hunter2", .content_type = "application/json"});
  // Takes the logger out of the registry before `out` goes out of scope, so later tests do not
  // find one that writes to a dead stream.
  spdlog::drop("app");
  std::string log = out.str();
  EXPECT_NE(log.find("Exception on POST /reset/<token> (endpoint reset_password): store unavailable"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("invalid JSON body"), std::string::npos);
  EXPECT_EQ(log.find("TOKEN123"), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

TEST(BlueprintTest, OnRegisterInstallsAppWidePieces) {
  App app;
  std::vector<std::string> seen;
  Blueprint bp("finance", "/finance");
  // The callback receives the app itself, so its hook is not bound to the blueprint: it sees a
  // request for `/`, which lies outside `/finance`.
  bp.on_register([&](App& a) {
    a.before_request([&](Request& req) -> std::optional<Response> {
      seen.push_back(req.path());
      return std::nullopt;
    });
  });
  app.register_blueprint(bp);
  app.add_url_rule("/", "index", [](Request&) { return Response::text("i"); });
  TestClient(app).get("/");
  EXPECT_EQ(seen, std::vector<std::string>{"/"});
  // The same blueprint cannot be registered twice on one app.
  EXPECT_THROW(app.register_blueprint(bp), std::invalid_argument);
}

class TemplateTest : public ::testing::Test {
 protected:
  TemplateTest() {
    app.settings().set("SECRET_KEY", "k");
    app.add_template("page.html", "{{ title }}|{{ active_page }}|{{ who }}|{{ request.endpoint }}");
    app.add_template("links.html", "{{ url_for('shop.item', id=5, q='a b') }} {{ get_flashed_messages() }}");
    // Adding a template with a syntax error does not fail here; the error shows up when a request
    // renders it.
    app.add_template("broken.html", "line one\n{{ oops( }}");
    app.context_processor([](Request& req) { return Json{{"active_page", req.endpoint()}, {"who", "app"}}; });
    // Both app processors supply `who`. The later one wins, so `/plain` shows `app2`.
    app.context_processor([](Request&) { return Json{{"who", "app2"}, {"title", "from processor"}}; });
    Blueprint bp("shop", "/shop");
    bp.context_processor([](Request&) { return Json{{"who", "blueprint"}}; });
    bp.route(
        "/page", {"GET"},
        [](Request&) {
          return render("page.html", {{"title", "Own title"}});
        },
        "page");
    bp.route(
        "/purchase", {"GET"},
        [](Request&) {
          return render("page.html", {{"active_page", "mine"}});
        },
        "purchase");
    bp.route(
        "/item/<int:id>", {"GET"}, [](Request&) { return render("links.html"); }, "item");
    bp.route(
        "/broken", {"GET"}, [](Request&) { return render("broken.html"); }, "broken");
    app.register_blueprint(bp);
    app.add_url_rule("/plain", "plain", [](Request&) { return render("page.html"); });
  }
  App app;
  TestClient client{app};
};

// Values passed to `render` beat those of the blueprint's processor, which beat those of the
// app's. For `/shop/purchase`, the title comes from the app, `active_page` from the page and `who`
// from the blueprint. On `/plain` the blueprint's processor does not run.
TEST_F(TemplateTest, ContextPrecedenceAppThenBlueprintThenPage) {
  struct Case {
    std::string url;
    std::string html;
  };
  const Case cases[] = {
      {"/shop/page", "Own title|shop.page|blueprint|shop.page"},
      {"/shop/purchase", "from processor|mine|blueprint|shop.purchase"},
      {"/plain", "from processor|plain|app2|plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = client.get(c.url);
    EXPECT_EQ(r.body, c.html);
    ASSERT_EQ(r.templates.size(), 1u);
    EXPECT_EQ(r.templates[0].name, "page.html");
  }
  auto r = client.get("/shop/page");
  // `values` holds only what the handler passed in, while `context` is the merged set, which also
  // carries a `current_user` that is not logged in.
  EXPECT_EQ(r.last_template().values, Json({{"title", "Own title"}}));
  EXPECT_EQ(r.last_template().context["current_user"]["is_authenticated"], false);
}

TEST_F(TemplateTest, GlobalsUseTheCurrentRequest) {
  // The link is built from the arguments of `url_for`, hence 5 and not the requested 1. The
  // argument that is no part of the rule goes to the query string, with its space encoded. The
  // brackets are the empty list of flashed messages.
  EXPECT_EQ(client.get("/shop/item/1").body, "/shop/item/5?q=a%20b []");
}

TEST_F(TemplateTest, TemplateErrorIsAGeneric500) {
  auto r = client.get("/shop/broken");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.find("oops"), std::string::npos);
  // A render that fails is not recorded among the templates of the response.
  EXPECT_TRUE(r.templates.empty());
}

}  // namespace
}  // namespace kov::web
