/*
 * Checks URL rules in both directions: a path is matched to an endpoint with typed arguments, and
 * an endpoint with values is built into a URL. The fixture's handlers answer with the endpoint and
 * arguments they were given, so the body shows which rule won. Other tests cover method handling,
 * the trailing-slash redirect, and rules or values that must be refused.
 */
#include <gtest/gtest.h>

#include "platform/web/app.h"
#include "platform/web/test_client.h"

namespace kov::web {
namespace {

Handler echo(std::string name) {
  // The name is captured by copy because the handler outlives this call.
  return [name](Request& req) {
    return jsonify({{"endpoint", req.endpoint()}, {"name", name}, {"args", req.view_args()}});
  };
}

class RoutingTest : public ::testing::Test {
 protected:
  RoutingTest() {
    app.settings().set("SECRET_KEY", "test-key");
    app.add_url_rule("/items/<int:id>", "item", echo("item"));
    app.add_url_rule("/items/new", "new_item", echo("new"), {"GET", "POST"});
    app.add_url_rule("/devices/<uuid:device>", "device", echo("device"));
    app.add_url_rule("/files/<path:p>", "file", echo("file"));
    app.add_url_rule("/tags/<name>", "tag", echo("tag"));
    app.add_url_rule("/price/<float:x>", "price", echo("price"));
    app.add_url_rule("/submit", "submit", echo("submit"), {"POST"});
    Blueprint pos("pos", "/pos");
    // Blueprint rules get the "/pos" prefix in the URL and "pos." before the endpoint, so this one
    // is reached as "/pos/" and named "pos.pos_page".
    pos.route("/", {"GET"}, echo("pos_page"), "pos_page");
    pos.route("/cart/<int:id>", {"POST", "DELETE"}, echo("cart"), "cart");
    app.register_blueprint(pos);
  }
  App app;
  TestClient client{app};
};

TEST_F(RoutingTest, ConvertersMatchAndConvert) {
  struct Case {
    std::string url;
    int status;
    std::string endpoint;
    Json args;
  };
  // A segment its converter cannot take is a 404, not a 400. That includes the twenty-digit id,
  // which is too large for 64 bits. The uuid converter lowercases its value, float insists on a
  // decimal point, and a plain name stops at a slash while path runs across it.
  const Case cases[] = {
      {"/items/42", 200, "item", {{"id", 42}}},
      {"/items/new", 200, "new_item", Json::object()},  // the static rule wins over <int:id>
      {"/items/-1", 404, "", nullptr},
      {"/items/4x", 404, "", nullptr},
      {"/items/99999999999999999999", 404, "", nullptr},
      {"/devices/0E8B6C1A-2F3D-4C5B-9A7E-1234567890AB",
       200,
       "device",
       {{"device", "0e8b6c1a-2f3d-4c5b-9a7e-1234567890ab"}}},
      {"/devices/not-a-uuid", 404, "", nullptr},
      {"/files/css/site.css", 200, "file", {{"p", "css/site.css"}}},
      {"/tags/a%20b", 200, "tag", {{"name", "a b"}}},
      {"/tags/a/b", 404, "", nullptr},
      {"/price/2.50", 200, "price", {{"x", 2.5}}},
      {"/price/2", 404, "", nullptr},
      {"/pos/", 200, "pos.pos_page", Json::object()},
      {"/nothing", 404, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = client.get(c.url);
    ASSERT_EQ(r.status, c.status);
    // The echo handler's JSON exists only when a rule matched, so nothing is parsed for the 404
    // cases.
    if (c.status == 200) {
      EXPECT_EQ(r.json()["endpoint"], c.endpoint);
      EXPECT_EQ(r.json()["args"], c.args);
    }
  }
}

TEST_F(RoutingTest, WrongMethodIs405WithAllow) {
  auto r = client.get("/submit");
  EXPECT_EQ(r.status, 405);
  // HEAD is missing from the list because it comes along only with GET, which this rule does not
  // accept.
  EXPECT_EQ(r.headers.get("Allow", ""), "OPTIONS, POST");
  EXPECT_EQ(client.post("/pos/cart/3").status, 200);
  EXPECT_EQ(client.del("/pos/cart/3").json()["endpoint"], "pos.cart");
  EXPECT_EQ(client.put("/pos/cart/3").status, 405);
}

TEST_F(RoutingTest, HeadAndOptionsAreAutomatic) {
  auto head = client.head("/items/1");
  EXPECT_EQ(head.status, 200);
  // HEAD is answered by the GET rule, with the body left out.
  EXPECT_TRUE(head.body.empty());
  auto options = client.open("OPTIONS", "/items/new");
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.headers.get("Allow", ""), "GET, HEAD, OPTIONS, POST");
}

TEST_F(RoutingTest, MissingTrailingSlashRedirects) {
  auto r = client.get("/pos?x=1");
  // Unlike a 301 or 302, a 308 makes the client repeat the same method and body, so a redirected
  // POST stays a POST. The query is carried over too.
  EXPECT_EQ(r.status, 308);
  EXPECT_EQ(r.location(), "/pos/?x=1");
}

TEST_F(RoutingTest, UrlForBuildsWhatMatches) {
  struct Case {
    std::string endpoint;
    Json values;
    std::string url;
  };
  // Values named in the rule fill the path and the others become the query, where a list repeats
  // its key. A slash is escaped for a plain name but kept for path, since only path can match it
  // again.
  const Case cases[] = {
      {"item", {{"id", 7}}, "/items/7"},
      {"item", {{"id", 7}, {"next", "/a b?c=d&e"}}, "/items/7?next=%2Fa%20b%3Fc%3Dd%26e"},
      {"tag", {{"name", "a b&c"}}, "/tags/a%20b%26c"},
      {"tag", {{"name", "a/b"}}, "/tags/a%2Fb"},
      {"file", {{"p", "css/site.css"}}, "/files/css/site.css"},
      {"pos.pos_page", Json::object(), "/pos/"},
      {"pos.cart", {{"id", 3}, {"tag", Json::array({"x", "y"})}}, "/pos/cart/3?tag=x&tag=y"},
      {"static", {{"filename", "x.css"}}, "/static/x.css"},
      {"new_item", {{"q", "é"}}, "/items/new?q=%C3%A9"},
  };
  TestClient c(app);
  // Building happens inside a handler, so url_for runs with a current request. The lambda refers
  // to locals of this test, which is why the route is called only before the test ends.
  app.add_url_rule("/build", "build", [&](Request&) {
    Json out = Json::array();
    for (const auto& cs : cases) out.push_back(url_for(cs.endpoint, cs.values));
    return jsonify(out);
  });
  auto resp = c.get("/build");
  ASSERT_EQ(resp.status, 200) << resp.body;
  auto built = resp.json();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].endpoint);
    EXPECT_EQ(built[i], cases[i].url);
  }
  // Round trip: what url_for builds routes back to the same endpoint and values.
  auto back = c.get(built[2].get<std::string>()).json();
  EXPECT_EQ(back["args"]["name"], "a b&c");
  EXPECT_EQ(c.get(built[1].get<std::string>()).json()["args"]["id"], 7);
}

TEST_F(RoutingTest, UrlForExternalAndRelative) {
  std::string external, relative;
  Blueprint bp("shop", "/shop");
  bp.route(
      "/", {"GET"},
      [&](Request&) {
        // An external URL takes its scheme, host and port from the request being handled, here the
        // absolute address given to the client below.
        external = url_for("item", {{"id", 1}, {"_external", true}});
        // The leading dot means the blueprint of the current request, so ".index" becomes
        // "shop.index".
        relative = url_for(".index");
        return Response::text("ok");
      },
      "index");
  app.register_blueprint(bp);
  client.get("http://till.local:8080/shop/");
  EXPECT_EQ(external, "http://till.local:8080/items/1");
  EXPECT_EQ(relative, "/shop/");
}

TEST_F(RoutingTest, UrlForErrorsNameTheProblem) {
  // The exception is caught by hand because the message is checked as well: it must name the
  // endpoint, or the missing argument, that caused the failure.
  try {
    app.url_for("nope");
    FAIL() << "no error";
  } catch (const BuildError& e) {
    EXPECT_NE(std::string(e.what()).find("'nope'"), std::string::npos);
  }
  try {
    app.url_for("item", {{"q", 1}});
    FAIL() << "no error";
  } catch (const BuildError& e) {
    EXPECT_NE(std::string(e.what()).find("'id'"), std::string::npos);
  }
  // The value does not fit the int converter. Building refuses it instead of giving a URL that the
  // rule would never match.
  EXPECT_THROW(app.url_for("item", {{"id", "abc"}}), BuildError);
}

TEST(RuleTest, RefusesMalformedRules) {
  Handler h = [](Request&) { return Response::text(""); };
  // In order: no leading slash, a placeholder that is never closed, an unknown converter, and the
  // same argument name used twice.
  EXPECT_THROW(Rule("no-slash", "e", h, {}), RuleError);
  EXPECT_THROW(Rule("/<int:id", "e", h, {}), RuleError);
  EXPECT_THROW(Rule("/<bogus:id>", "e", h, {}), RuleError);
  EXPECT_THROW(Rule("/<a>/<a>", "e", h, {}), RuleError);
}

}  // namespace
}  // namespace kov::web
