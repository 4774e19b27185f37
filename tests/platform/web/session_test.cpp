#include <gtest/gtest.h>

#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/session_cookie.h"
#include "platform/web/test_client.h"

namespace kov::web {
namespace {

// Counts what reaches the store, to show when the session is written.
class CountingStore : public MemorySessionStore {
 public:
  void save(const std::string& id, const Json& data) override {
    ++saves;
    MemorySessionStore::save(id, data);
  }
  int saves = 0;
};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    app.settings().set("SECRET_KEY", "first-key");
    app.set_session_store(store);
    app.add_url_rule("/set", "set", [](Request& req) {
      req.session().set("cart", Json{{"items", Json::array({1, 2})}});
      return Response::text("set");
    });
    app.add_url_rule("/push", "push", [](Request& req) {
      req.session()["cart"]["items"].push_back(3);  // a nested change is saved too
      return Response::text("pushed");
    });
    app.add_url_rule("/get", "get", [](Request& req) { return jsonify(req.session().data()); });
    app.add_url_rule("/clear", "clear", [](Request& req) {
      req.session().clear();
      return Response::text("cleared");
    });
    app.add_url_rule("/flash", "flash", [](Request& req) {
      flash(req, "Saved.", "success");
      flash(req, "Check stock.", "warning");
      return redirect(url_for("show"));
    });
    app.add_url_rule("/show", "show", [](Request& req) {
      Json first = get_flashed_messages(req, true);
      Json again = get_flashed_messages(req, false, {"warning"});  // same request: same list
      return jsonify({{"first", first}, {"again", again}});
    });
  }
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
  App app;
  TestClient client{app};
};

TEST_F(SessionTest, CookieCarriesOnlyASignedIdWithSafeAttributes) {
  auto r = client.get("/set");
  auto set_cookie = r.headers.get("Set-Cookie", "");
  EXPECT_EQ(set_cookie.rfind("session=", 0), 0u);
  EXPECT_NE(set_cookie.find("; Path=/"), std::string::npos);
  EXPECT_NE(set_cookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("; SameSite=Lax"), std::string::npos);
  EXPECT_EQ(set_cookie.find("Expires"), std::string::npos);
  EXPECT_EQ(set_cookie.find("Max-Age"), std::string::npos);
  EXPECT_EQ(set_cookie.find("items"), std::string::npos);
  auto id = verify_session_cookie("first-key", *client.cookie("session"));
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 43u);  // 32 bytes, base64url
  EXPECT_EQ(store->load(*id).value()["cart"]["items"], Json::array({1, 2}));
}

TEST_F(SessionTest, SavedOnlyWhenChanged) {
  client.get("/set");
  EXPECT_EQ(store->saves, 1);
  client.get("/get");
  EXPECT_EQ(store->saves, 1);
  auto r = client.get("/push");
  EXPECT_EQ(store->saves, 2);
  EXPECT_FALSE(r.headers.contains("Set-Cookie"));  // same id, no new cookie
  EXPECT_EQ(client.get("/get").json()["cart"]["items"], Json::array({1, 2, 3}));
  EXPECT_EQ(TestClient(app).get("/get").json(), Json::object());  // another browser
}

TEST_F(SessionTest, UntrustedCookiesGiveAnEmptySession) {
  client.get("/set");
  std::string good = *client.cookie("session");
  std::string id = good.substr(0, good.rfind('.'));
  struct Case {
    std::string name;
    std::string cookie;
  };
  std::string flipped = good;
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {"tampered signature", flipped},
      {"other key", sign_session_id("other-key", id)},
      {"bare id", id},
      {"foreign cookie", "eyJfdXNlcl9pZCI6IjEifQ.ZXhhbXBsZQ.c2lnbmF0dXJl"},
      {"known signature, unknown id", sign_session_id("first-key", "made-up-id")},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient other(app);
    other.set_cookie("session", c.cookie);
    EXPECT_EQ(other.get("/get").json(), Json::object());
  }
  app.settings().set("SECRET_KEY", "rotated-key");
  EXPECT_EQ(client.get("/get").json(), Json::object());
}

TEST_F(SessionTest, ClearRemovesStoredData) {
  client.get("/set");
  auto id = verify_session_cookie("first-key", *client.cookie("session"));
  auto r = client.get("/clear");
  EXPECT_FALSE(store->load(*id));
  EXPECT_NE(r.headers.get("Set-Cookie", "").find("Max-Age=0"), std::string::npos);
  EXPECT_FALSE(client.cookie("session"));
}

TEST_F(SessionTest, EmptySecretKeyRefusesToSign) {
  app.settings().set("SECRET_KEY", "");
  EXPECT_THROW(app.check_ready(), std::runtime_error);
  auto r = client.get("/set");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(r.headers.contains("Set-Cookie"));
  EXPECT_THROW(sign_session_id("", "id"), std::invalid_argument);
}

TEST_F(SessionTest, FlashesSurviveARedirectAndAreShownOnce) {
  auto r = client.get("/flash", {.follow_redirects = true});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.redirects, std::vector<std::string>{"/show"});
  EXPECT_EQ(r.json()["first"], Json::parse(R"([["success","Saved."],["warning","Check stock."]])"));
  EXPECT_EQ(r.json()["again"], Json::parse(R"(["Check stock."])"));
  EXPECT_EQ(client.get("/show").json()["first"], Json::array());
}

}  // namespace
}  // namespace kov::web
