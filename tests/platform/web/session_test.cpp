/*
 * Checks how sessions behave from the browser's side and the store's: the cookie holds a signed
 * id, the data stays in the store, and the store is written when the data changes. One fixture
 * registers small routes, and its tests compare the cookie, the answer and the store's contents. A
 * second, parameterized fixture puts the memory and the SQLite store through the same expiry, cap
 * and threading tests, on a clock the tests advance by hand.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "platform/sys/testing.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/login.h"
#include "platform/web/session_cookie.h"
#include "platform/web/test_client.h"
#include "support/temp_dir.h"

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
  // Members are initialized before this body runs, so the store exists when the app receives it.
  // Tests that verify or sign cookies repeat this key.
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
      // The flag asks for category and text pairs; without it the list holds bare texts. The call
      // below narrows the same list to warnings, so two flashed messages give two pairs here and
      // one text there.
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
  // Picks a character that differs from the current one: a signature ending in A gets B, any other
  // gets A. A fixed letter would sometimes leave the cookie valid.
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
  // The client still sends the cookie signed with first-key and the store still holds its cart, so
  // the empty answer comes from the signature check under the new key alone.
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
  // Reading does not use the list up within one request: the second call still finds the warning.
  // The next request, below, gets an empty list.
  EXPECT_EQ(r.json()["again"], Json::parse(R"(["Check stock."])"));
  EXPECT_EQ(client.get("/show").json()["first"], Json::array());
}

// ---- Stores: expiry, cap and survival, for each kind of store -----------------------------------

using namespace std::chrono_literals;

// Opens a plain SQLite file in the journal mode of the till's (whose file the configuration keys; the
// store does not care).
orm::ConnectionFactory plain_file(const std::string& path) {
  // The path is captured by value, since the factory is called after this function has returned.
  // FULLMUTEX makes SQLite serialize calls on the connection, so threads may share it.
  return [path] {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                    nullptr);
    sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    return orm::SqliteHandle(raw);
  };
}

// name becomes the suffix of the test's name, and make hides that the stores take different
// constructor arguments. The clock is passed by reference and has to outlive the store.
struct StoreKind {
  const char* name;
  std::function<std::shared_ptr<SessionStore>(const std::string& file, SessionLimits, sys::Clock&)> make;
};

const StoreKind kStoreKinds[] = {
    {"memory", [](const std::string&, SessionLimits limits,
                  sys::Clock& clock) { return std::make_shared<MemorySessionStore>(limits, clock); }},
    {"sqlite",
     [](const std::string& file, SessionLimits limits, sys::Clock& clock) {
       return std::make_shared<SqliteSessionStore>(plain_file(file), limits, clock);
     }},
};

class SessionStores : public ::testing::TestWithParam<StoreKind> {
 protected:
  std::shared_ptr<SessionStore> make(SessionLimits limits) {
    return GetParam().make(dir_ / "sessions.db", limits, clock_);
  }
  kov::testing::TempDir dir_;
  sys::TestClock clock_{sys::Clock::time_point{} + std::chrono::hours(24 * 365 * 57)};
};

TEST_P(SessionStores, ASessionExpiresAfterItsIdleTimeAndUseKeepsItAlive) {
  auto store = make({.idle_timeout = 30min, .max_sessions = 100});
  store->save("a", Json{{"cart", 1}});
  store->save("b", Json{{"cart", 2}});
  clock_.advance(29min);
  EXPECT_EQ(store->load("a"), (Json{{"cart", 1}}));  // used: a lives on
  clock_.advance(29min);
  EXPECT_EQ(store->load("a"), (Json{{"cart", 1}}));
  EXPECT_FALSE(store->load("b")) << "58 minutes unused";
  // a was last loaded at minute 58, so at minute 88 it has been idle for exactly the 30 minutes
  // allowed: reaching the limit already expires it.
  clock_.advance(30min);
  EXPECT_FALSE(store->load("a"));
  EXPECT_EQ(store->size(), 0u) << "expired sessions are dropped, not kept";
}

TEST_P(SessionStores, TheCapDropsTheLongestUnusedFirst) {
  // Saves fall at minutes 0, 1 and 2, and a is loaded at minute 3. When d arrives at minute 4, b
  // has been unused since minute 1, longer than c and a, so b makes room.
  auto store = make({.idle_timeout = 30min, .max_sessions = 3});
  for (const char* id : {"a", "b", "c"}) {
    store->save(id, Json{{"id", id}});
    clock_.advance(1min);
  }
  ASSERT_TRUE(store->load("a"));  // a is now the most recently used
  clock_.advance(1min);
  store->save("d", Json{{"id", "d"}});
  EXPECT_EQ(store->size(), 3u);
  EXPECT_FALSE(store->load("b"));
  for (const char* id : {"a", "c", "d"}) EXPECT_TRUE(store->load(id)) << id;
}

// A till saves its one session with every cart change: each save replaces its data in place.
TEST_P(SessionStores, SavingASessionAgainReplacesItsDataAndKeepsTheOthers) {
  auto store = make({.idle_timeout = 30min, .max_sessions = 3});
  for (const char* id : {"a", "b", "c"}) store->save(id, Json{{"id", id}});
  for (int i = 0; i < 5; ++i) {
    clock_.advance(10min);
    store->save("c", Json{{"n", i}});
  }
  // By now a and b are 50 minutes old and past their timeout, yet they still count: saving c over
  // itself adds no entry and sweeps nothing out. Loading one of them is what reports it gone.
  EXPECT_EQ(store->size(), 3u);
  EXPECT_EQ(store->load("c"), (Json{{"n", 4}}));
  EXPECT_FALSE(store->load("a")) << "50 minutes unused";
  store->save("d", Json{{"id", "d"}});
  EXPECT_LE(store->size(), 3u);
  EXPECT_FALSE(store->load("b"));
  for (const char* id : {"c", "d"}) EXPECT_TRUE(store->load(id)) << id;
}

TEST_P(SessionStores, ThousandsOfVisitorsKeepAtMostTheCap) {
  auto store = make({.idle_timeout = 30min, .max_sessions = 50});
  // All 200 saves fall within 200 seconds, far inside the timeout, so the cap alone does the
  // dropping: visitors 150 to 199 stay.
  for (int i = 0; i < 200; ++i) {
    store->save("visitor-" + std::to_string(i), Json{{"_flashes", 1}});
    clock_.advance(1s);
  }
  EXPECT_EQ(store->size(), 50u);
  EXPECT_TRUE(store->load("visitor-199"));
  EXPECT_FALSE(store->load("visitor-0"));
}

// The server's twelve workers load and save at once.
TEST_P(SessionStores, TwelveWorkersAtOnceLoseNothing) {
  auto store = make({.idle_timeout = 30min, .max_sessions = 1000});
  std::vector<std::thread> workers;
  for (int w = 0; w < 12; ++w) {
    // w is copied because the loop changes it while threads run. Each thread writes ids of its
    // own, 12 times 20 making 240, well under the cap, so a smaller count means a lost save.
    workers.emplace_back([&store, w] {
      for (int i = 0; i < 20; ++i) {
        const std::string id = std::to_string(w) + "-" + std::to_string(i);
        store->save(id, Json{{"n", i}});
        store->load(id);
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(store->size(), 240u);
  EXPECT_EQ(store->load("11-19"), (Json{{"n", 19}}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SessionStores, ::testing::ValuesIn(kStoreKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SqliteSessionStore, SessionsSurviveANewStoreOverTheSameFileAndStillExpire) {
  kov::testing::TempDir dir;
  sys::TestClock clock{sys::Clock::time_point{} + std::chrono::hours(24 * 365 * 57)};
  const SessionLimits limits{.idle_timeout = 30min, .max_sessions = 10};
  // A temporary, destroyed at the end of the statement, so the next store can get the session only
  // from the file. The last-use time has to be there too, or the third store could not tell at
  // minute 31 that the session is too old.
  SqliteSessionStore(plain_file(dir / "s.db"), limits, clock)
      .save("till", Json{{"carts", {{"Cart 1", {1}}}}});
  SqliteSessionStore after_restart(plain_file(dir / "s.db"), limits, clock);
  EXPECT_EQ(after_restart.load("till"), (Json{{"carts", {{"Cart 1", {1}}}}}));
  clock.advance(31min);
  EXPECT_FALSE(SqliteSessionStore(plain_file(dir / "s.db"), limits, clock).load("till"));
}

// ---- What the application stores ---------------------------------------------------------------

TEST_F(SessionTest, AFlashOnAMissingPageLeavesNoSessionBehind) {
  // /flash, which redirects, keeps its messages even for a visitor without a session; a notice
  // flashed while building a 404 answer does not start one. Otherwise each stray request would add
  // an entry and push real sessions towards the cap.
  app.errorhandler(404, [](Request& req, const HTTPException&) {
    flash(req, "That page does not exist.", "warning");
    return Response::text("not found", 404);
  });
  for (int i = 0; i < 20; ++i) {
    TestClient visitor(app);
    EXPECT_EQ(visitor.get("/no/such/page").status, 404);
    EXPECT_FALSE(visitor.cookie("session"));
  }
  EXPECT_EQ(store->size(), 0u);
  // A visitor who already has a session keeps the notice for the next page.
  client.get("/set");
  client.get("/no/such/page");
  EXPECT_EQ(client.get("/show").json()["first"], Json::parse(R"([["warning","That page does not exist."]])"));
  EXPECT_EQ(store->size(), 1u);
}

TEST_F(SessionTest, SignOutEndsTheSignedInSessionsId) {
  // Signs in by writing the user id, then moves the session to a new id; what is set after
  // regenerate lands under that new id.
  app.add_url_rule("/in", "in", [](Request& req) {
    req.session().set(kUserIdKey, "u-1");
    req.session().regenerate();
    req.session().set("cart", 1);
    return Response::text("in");
  });
  app.add_url_rule("/out", "out", [](Request& req) {
    logout_user(req);
    return Response::text("out");
  });
  client.get("/in");
  const std::string signed_in = *verify_session_cookie("first-key", *client.cookie("session"));
  client.get("/out");
  EXPECT_FALSE(store->load(signed_in)) << "the signed-in id is worth nothing after sign-out";
  const std::string after = *verify_session_cookie("first-key", *client.cookie("session"));
  EXPECT_NE(after, signed_in);
  // Comparing the whole object shows both halves of signing out: the cart moved to the new id and
  // the user id did not.
  EXPECT_EQ(store->load(after), (Json{{"cart", 1}}));
  // A browser that kept the old cookie finds nothing.
  TestClient stale(app);
  // Signed with the right key, so it passes the signature check and fails because the store no
  // longer has the id.
  stale.set_cookie("session", sign_session_id("first-key", signed_in));
  EXPECT_EQ(stale.get("/get").json(), Json::object());
}

}  // namespace
}  // namespace kov::web
