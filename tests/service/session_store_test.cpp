// The portal's sessions in PostgreSQL: shared between stores (processes), expiring, and saved through
// the guard: files never write the store, and a save refused as a write in a read-only transaction is
// retried once on fresh connections, then given up without failing the page. Against a database of the
// stand-in's PostgreSQL made for each test, switched read-only with default_transaction_read_only.
#include "cloud_service/session_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/crypto/crypto.h"
#include "platform/pg/pg.h"
#include "platform/sys/testing.h"
#include "platform/web/login.h"
#include "platform/web/pg_session_store.h"
#include "platform/web/test_client.h"
#include "service/scratch_database.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace kov::cloud_service {
namespace {

using web::Json;

using service_testing::ScratchDatabase;

// Reads the table directly, not through a store, and has no expiry condition, so expired rows
// still in the table count too. The count arrives as text, hence stoll.
long long session_rows(const ScratchDatabase& db) {
  return std::stoll(
      db.connect().exec(std::string("SELECT count(*) FROM ") + web::PgSessionStore::TABLE).value(0, 0));
}

TEST(PgSessions, AreSharedBetweenStoresAndExpireUnlessUsed) {
  ScratchDatabase db;
  // Both stores take this one clock by hand, so they agree on what has expired and the test can
  // move half an hour on without sleeping.
  sys::TestClock clock(sys::Clock::time_point(std::chrono::seconds(1'800'000'000)));
  web::SessionLimits limits;
  limits.idle_timeout = std::chrono::minutes(30);
  web::PgSessionStore a(db.dsn(), limits, clock), b(db.dsn(), limits, clock);

  a.save("s1", {{"_user_id", "u1"}, {"cart", {1, 2}}});
  EXPECT_EQ(b.load("s1"), (Json{{"_user_id", "u1"}, {"cart", {1, 2}}})) << "another process sees it";
  b.save("s1", {{"_user_id", "u1"}});
  EXPECT_EQ(a.load("s1"), (Json{{"_user_id", "u1"}}));
  EXPECT_EQ(a.load("nobody"), std::nullopt);

  // With the 30 minute timeout, the save at minute 0 would expire at 30. The touch at minute 29
  // moves that to 59, so the load at 58 still finds the session and the one at 60 does not. The
  // load at 58 must not count as use itself, or the session would still be alive at 60.
  clock.advance(std::chrono::minutes(29));
  b.touch("s1");  // a request that used the session without changing it
  clock.advance(std::chrono::minutes(29));
  EXPECT_TRUE(a.load("s1").has_value()) << "use moves the expiry on";
  clock.advance(std::chrono::minutes(2));
  EXPECT_EQ(a.load("s1"), std::nullopt) << "idle past the timeout";
  a.touch("s1");
  EXPECT_EQ(b.load("s1"), std::nullopt) << "an expired session is not revived";

  a.save("s2", {{"x", 1}});
  // Counts s2 and the expired s1: expiry hides a row from load() without taking it out of size().
  EXPECT_EQ(a.size(), 2u);
  b.remove("s2");
  EXPECT_EQ(a.load("s2"), std::nullopt);
}

TEST(ReadOnly, IsFoundAlongTheNestedChain) {
  // Runs the callable and hands back what it threw as an exception_ptr, which keeps the exception
  // alive after the handler ends. A callable that throws nothing gives a null pointer.
  const auto thrown = [](auto make) {
    try {
      make();
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  };
  // Builds a callable that fails with the outer message and carries the inner error nested inside.
  // It captures by copy because it runs after this call has returned, and the nesting must happen
  // inside the handler, where the inner error is still the current exception.
  const auto wrapped = [](auto inner, const char* outer) {
    return [=] {
      try {
        inner();
      } catch (...) {
        std::throw_with_nested(std::runtime_error(outer));
      }
    };
  };
  const auto code = [](const char* state, const char* message) {
    return [=] { throw pg::PgError(state, message); };
  };
  // In the wrapped cases the outer messages say nothing about read-only, so the answer depends on
  // following the nesting down to the 25006. The last two cases cover what such a walk can trip
  // over: a thrown int, which is no std::exception, and a null pointer, which must not be
  // rethrown.
  struct Case {
    const char* what;
    std::exception_ptr error;
    bool read_only;
  } cases[] = {
      {"the code", thrown(code("25006", "refused")), true},
      {"the words, any case",
       thrown([] { throw std::runtime_error("ERROR: cannot execute UPDATE in a READ-ONLY Transaction"); }),
       true},
      {"wrapped", thrown(wrapped(code("25006", "x"), "session save failed")), true},
      {"wrapped twice", thrown(wrapped(wrapped(code("25006", "x"), "a"), "b")), true},
      {"another code", thrown(code("23505", "duplicate key value")), false},
      {"a lost connection", thrown(wrapped(code("08006", "server closed the connection"), "save")), false},
      {"not an exception", thrown([] { throw 42; }), false},
      {"none", std::exception_ptr(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_only_error(c.error), c.read_only) << c.what;
}

// The driver's error is judged by its SQL state: only an error that carries none is read for the words.
TEST(ReadOnly, ADriverErrorIsJudgedByItsState) {
  const auto thrown = [](const char* state, const char* message) {
    try {
      throw pg::PgError(state, message);
    } catch (...) {
      return std::current_exception();
    }
  };
  EXPECT_FALSE(read_only_error(thrown("42501", "no write in a read-only transaction for this role")));
  EXPECT_TRUE(read_only_error(thrown("", "cannot execute INSERT in a read-only transaction")));
}

// A small application whose session the tests drive: sign in, sign out, a changed cart, a page.
class Guarded : public ::testing::Test {
 protected:
  // Sets up the application without a store or a client: a test has to call use() before its first
  // request, as client is null until then.
  Guarded() {
    std::filesystem::create_directories(dir.path() / "static");
    std::ofstream(dir.path() / "static" / "app.css") << "body{}";
    app = std::make_unique<web::App>(dir.path() / "static");
    app->settings().set("SECRET_KEY", "test-secret");
    // Returning nullopt lets the request go on to its route. The /data.json handler ignores its
    // session, so this read is the one use of it there.
    app->before_request([](web::Request& req) -> std::optional<web::Response> {
      req.session().get("seen");  // every request reads its session, as a signed-in page does
      return std::nullopt;
    });
    app->add_url_rule("/login", "login",
                      [](web::Request& req) {
                        req.session().set(web::kUserIdKey, "owner-1");
                        req.session().regenerate();
                        return web::jsonify({{"ok", true}});
                      },
                      {"POST"});
    app->add_url_rule("/logout", "logout", [](web::Request& req) {
      req.session().clear();
      return web::jsonify({{"ok", true}});
    });
    // Changes the session, so a request here makes the store save it; the tests of failing saves
    // go through this route.
    app->add_url_rule("/cart", "cart", [](web::Request& req) {
      req.session().set("cart", Json::array({1}));
      return web::jsonify({{"ok", true}});
    });
    app->add_url_rule("/whoami", "whoami", [](web::Request& req) {
      return web::jsonify({{"user", req.session().get(web::kUserIdKey)}});
    });
    app->add_url_rule("/data.json", "data", [](web::Request&) { return web::jsonify({{"ok", true}}); });
  }
  // The test keeps its own shared_ptr to the store, so it can count writes or dispose the pool
  // while the application uses it.
  void use(std::shared_ptr<web::SessionStore> store) {
    app->set_session_store(std::move(store));
    wrap_session_interface(*app);
    client = std::make_unique<web::TestClient>(*app);
  }
  // Asks through a real request, which can itself write to the store and the log, so take counts
  // and log positions with that in mind. Gives JSON null when nobody is signed in.
  Json who() { return client->get("/whoami").json()["user"]; }
  // Gives the lines logged since the log held n of them. n must come from an earlier
  // lines().size(): a larger number would start past the end.
  std::vector<kov::testing::LogLine> lines_from(std::size_t n) {
    auto all = log.lines();
    return std::vector<kov::testing::LogLine>(all.begin() + static_cast<long>(n), all.end());
  }

  // Members are destroyed in reverse order: the client goes before the application it refers to,
  // and the application before its static folder and the log capture. Keep this order.
  kov::testing::LogCapture log{"app"};
  kov::testing::TempDir dir;
  std::unique_ptr<web::App> app;
  std::unique_ptr<web::TestClient> client;
};

// Counts what reaches the store.
class CountingStore : public web::MemorySessionStore {
 public:
  // Counts the attempt before it can fail, so a refused save and its retry make two writes.
  void save(const std::string& id, const Json& data) override {
    ++writes;
    // failures_left goes down only while an error is set. With 1, the first save throws and leaves
    // 0, and the second finds 0 and stores the data.
    if (fail_with && failures_left-- > 0) std::rethrow_exception(fail_with);
    MemorySessionStore::save(id, data);
  }
  // Moving the expiry is a write as well, so it counts, but fail_with does not affect it.
  void touch(const std::string& id) override {
    ++writes;
    MemorySessionStore::touch(id);
  }
  int writes = 0;
  std::exception_ptr fail_with;
  int failures_left = 1000;
};

TEST_F(Guarded, FilesNeverWriteTheSessionStore) {
  auto store = std::make_shared<CountingStore>();
  use(store);
  ASSERT_EQ(client->post("/login").status, 200);
  // Apart from app.css none of these files exists in the static folder, so the path decides and
  // not whether a file was found. The extension counts in upper case too, while .json is treated
  // as a page.
  struct Case {
    const char* path;
    bool written;
  } cases[] = {{"/static/app.css", false}, {"/favicon.ico", false}, {"/IMG/LOGO.PNG", false},
               {"/fonts/x.woff2", false},  {"/no-such-page", true}, {"/data.json", true},
               {"/whoami", true}};
  for (const auto& c : cases) {
    const int before = store->writes;
    client->get(c.path);
    EXPECT_EQ(store->writes > before, c.written) << c.path;
  }
  EXPECT_EQ(who(), "owner-1");
}

TEST_F(Guarded, AnotherFailureOfTheSaveReachesTheFrameworkUnchanged) {
  auto store = std::make_shared<CountingStore>();
  use(store);
  // Thrown and caught at once to get an exception_ptr that keeps the PgError type and its SQL
  // state.
  try {
    throw pg::PgError("23505", "duplicate key value violates unique constraint");
  } catch (...) {
    store->fail_with = std::current_exception();
  }
  const auto before = log.lines().size();
  EXPECT_EQ(client->get("/cart").status, 500);
  // No request came before this one, so the count started at 0; a retry would have made it 2.
  EXPECT_EQ(store->writes, 1) << "not retried";
  for (const auto& line : lines_from(before))
    EXPECT_EQ(line.text.find("session save"), std::string::npos) << line.text;
}

TEST_F(Guarded, AStoreWithoutAPoolIsRetriedAllTheSame) {
  auto store = std::make_shared<CountingStore>();
  use(store);
  // The inner handler wraps the refusal and the outer one keeps the wrapper, so the store fails
  // with an error that shows its SQL state only when unwrapped.
  try {
    try {
      throw pg::PgError("25006", "cannot execute INSERT in a read-only transaction");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("session save failed"));
    }
  } catch (...) {
    store->fail_with = std::current_exception();
  }
  // The first attempt is refused and the retry goes through, which gives the two writes expected
  // below.
  store->failures_left = 1;
  EXPECT_FALSE(dispose_pool(*app)) << "no pool to dispose";
  const auto before = log.lines().size();
  EXPECT_EQ(client->get("/cart").status, 200);
  EXPECT_EQ(store->writes, 2);
  const auto lines = lines_from(before);
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests for a prefix; the rest of the line is left open here.
  EXPECT_EQ(lines[0].text.rfind("session save recovered for endpoint=cart ", 0), 0u) << lines[0].text;
}

TEST_F(Guarded, InstallingTwiceChangesNothing) {
  auto store = std::make_shared<CountingStore>();
  use(store);
  // use() has already wrapped the interface, so this is the second time.
  wrap_session_interface(*app);
  client->post("/login");
  const int before = store->writes;
  client->get("/static/app.css");
  EXPECT_EQ(store->writes, before);
  EXPECT_EQ(who(), "owner-1");
}

TEST_F(Guarded, AReadOnlyRefusalIsRetriedOnFreshConnections) {
  ScratchDatabase db;
  auto store = std::make_shared<web::PgSessionStore>(db.dsn());
  use(store);
  ASSERT_EQ(client->post("/login").status, 200);
  ASSERT_EQ(who(), "owner-1");

  // The pool's connections come from a server that refuses writes; the server then recovers, as after a
  // fail-over, but the pooled connections keep their read-only state.
  db.read_only(true);
  // The read-only default applies to connections opened after the switch. Without dropping the
  // pooled ones, /cart could be saved at the first attempt and there would be no recovery to see.
  store->dispose_pool();
  ASSERT_EQ(who(), "owner-1") << "loading still works";
  db.read_only(false);
  // Taken after who(), so that only what the /cart request logs is compared.
  const auto before = log.lines().size();
  ASSERT_EQ(client->get("/cart").status, 200);
  const auto lines = lines_from(before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(
      lines[0].text,
      "session save recovered for endpoint=cart after disposing the pool (read-only transaction, SQLSTATE "
      "25006)");
  EXPECT_EQ(who(), "owner-1");
  // The retried save updated the row of the sign-in and did not add a second one.
  EXPECT_EQ(session_rows(db), 1);
}

TEST_F(Guarded, AStillRefusingServerServesThePageAndASignOutDropsTheCookie) {
  ScratchDatabase db;
  auto store = std::make_shared<web::PgSessionStore>(db.dsn());
  use(store);
  ASSERT_EQ(client->post("/login").status, 200);
  db.read_only(true);
  // The server stays read-only from here on, so the fresh connections of the retry are refused
  // just like the first.
  store->dispose_pool();

  const auto before = log.lines().size();
  EXPECT_EQ(client->get("/cart").status, 200) << "served although not persisted";
  auto lines = lines_from(before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::err);
  EXPECT_EQ(
      lines[0].text,
      "session save refused for endpoint=cart: Postgres answered a write with read-only transaction "
      "(SQLSTATE "
      "25006); pool disposed and retried once, still refusing \u2014 response served, session not persisted");
  EXPECT_EQ(who(), "owner-1") << "an unchanged sign-in keeps its cookie";
  EXPECT_TRUE(client->cookie("session").has_value());

  auto out = client->get("/logout");
  EXPECT_EQ(out.status, 200);
  const std::string set_cookie = out.headers.get("Set-Cookie", "");
  // An empty value right before the semicolon is the cookie being cleared. If the browser kept its
  // old id, the stored row would still load and who() would name the owner.
  EXPECT_NE(set_cookie.find("session=;"), std::string::npos) << set_cookie;
  EXPECT_EQ(who(), nullptr) << "the sign-out holds although the row could not be written";

  // The stored row still says signed in, but no browser holds its id any more.
  db.read_only(false);
  EXPECT_EQ(session_rows(db), 1);
}

TEST_F(Guarded, AFailedSignInDoesNotHandOutACookie) {
  ScratchDatabase db;
  auto store = std::make_shared<web::PgSessionStore>(db.dsn());
  use(store);
  // Has to come before the switch to read-only, so that the visitor's session is really stored and
  // the sign-in starts from an existing cookie.
  client->get("/cart");  // a visitor's session
  db.read_only(true);
  store->dispose_pool();
  auto r = client->post("/login");
  // The page is served even though the signed-in session was not stored, so the status does not
  // tell whether the sign-in held; the who() after it does.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(who(), nullptr);
}

}  // namespace
}  // namespace kov::cloud_service
