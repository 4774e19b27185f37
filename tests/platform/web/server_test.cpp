/*
 * Runs a real server on a loopback port and talks to it over TCP, with an HTTP client for ordinary
 * requests and a raw socket where the exact bytes or an idle connection matter. Each fixture test
 * has its own app and server: SetUp adds the routes and then starts the server, and TearDown stops
 * it while the app still exists. The tests cover whole delivery of large bodies, refusal of bad
 * input, idle connections and parallel sessions.
 */
#include "platform/web/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "platform/web/app.h"
#include "platform/web/raw_socket.h"

namespace kov::web {
namespace {

using kov::testing::RawSocket;

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app.settings().set("SECRET_KEY", "k");
    app.add_url_rule("/hello", "hello", [](Request& req) {
      return jsonify({{"hello", req.args().get("name", "world")}, {"remote", req.remote_addr()}});
    });
    app.add_url_rule("/form", "form",
                     [](Request& req) {
                       // Only counts and a length are returned, so a 50,000-byte field can be
                       // checked without sending it back.
                       return jsonify({{"fields", req.form().size()},
                                       {"files", req.files().size()},
                                       {"big", req.form().get("big", "").size()}});
                     },
                     {"POST"});
    app.add_url_rule("/big", "big", [](Request& req) {
      return Response::text(pattern(std::stoul(req.args().get("bytes", "0"))));
    });
    ServerOptions options;
    options.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so tests do not collide. The real number is known
    // only from start(), and clients must use that.
    options.port = 0;
    // One MiB, low enough for the 2 MiB post below to be refused.
    options.payload_max_length = 1024 * 1024;
    server = std::make_unique<Server>(app, options);
    port = server->start();
  }
  void TearDown() override { server->stop(); }

  httplib::Client client() {
    httplib::Client c("127.0.0.1", port);
    // A server that hangs then fails the test after five seconds instead of blocking the run.
    c.set_read_timeout(5, 0);
    return c;
  }

  // Text whose every byte tells where it stands, so a piece lost, doubled or moved shows.
  static std::string pattern(std::size_t bytes) {
    std::string out(bytes, ' ');
    // The step of 7 goes through all 26 letters before repeating, and i / 4096 shifts the cycle by
    // one letter per 4096-byte block. Byte 0 is 'a' and byte 1 is 'h'. Byte 4096 is 'v', where
    // without the shift it would be 'u'.
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return out;
  }

  App app;
  std::unique_ptr<Server> server;
  int port = 0;
};

TEST_F(ServerTest, AnswersThroughTheSocket) {
  auto c = client();
  auto r = c.Get("/hello?name=till");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(Json::parse(r->body), Json({{"hello", "till"}, {"remote", "127.0.0.1"}}));
  auto head = c.Head("/hello");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  auto missing = c.Get("/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// The memory of a big answer is handed back once it is sent: each answer still arrives whole, one
// after another on the same connection, whatever its size beside the threshold.
TEST_F(ServerTest, BigAnswersArriveWholeOneAfterAnotherOnOneConnection) {
  auto c = client();
  c.set_keep_alive(true);
  // The sizes lie well above, far below, exactly at and one byte under 1 MiB. A small answer
  // follows a big one, so bytes left over from the big one would show up in it.
  for (const std::size_t bytes : {std::size_t{3} << 20, std::size_t{100}, std::size_t{1} << 20,
                                  (std::size_t{1} << 20) - 1, std::size_t{12} << 20}) {
    SCOPED_TRACE(bytes);
    auto r = c.Get("/big?bytes=" + std::to_string(bytes));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(r->body.size(), bytes);
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text, as EXPECT_EQ
    // would. The length is asserted first.
    EXPECT_TRUE(r->body == pattern(bytes));
  }
  // If the server sent body bytes after this HEAD, the client would read them as the start of the
  // next answer, and the GET that follows would fail.
  auto head = c.Head("/big?bytes=" + std::to_string(std::size_t{3} << 20));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  auto after = c.Get("/hello");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(ServerTest, FormsAndUploadsOfAnySizeReachTheApp) {
  auto c = client();
  httplib::Params params{{"big", std::string(50000, 'x')}, {"a", "1"}};
  auto r = c.Post("/form", params);
  ASSERT_TRUE(r);
  EXPECT_EQ(Json::parse(r->body), Json({{"fields", 2}, {"files", 0}, {"big", 50000}}));
  // An item with an empty file name counts as a form field, and the one with a file name counts as
  // a file.
  httplib::MultipartFormDataItems items{{"kind", "csv", "", ""},
                                        {"upload", "a,b\r\n1,2\r\n", "p.csv", "text/csv"}};
  auto m = c.Post("/form", items);
  ASSERT_TRUE(m);
  EXPECT_EQ(Json::parse(m->body), Json({{"fields", 1}, {"files", 1}, {"big", 0}}));
}

TEST_F(ServerTest, BadInputGetsAnAnswerAndTheServerGoesOn) {
  auto c = client();
  auto broken = c.Post("/form", "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end",
                       "multipart/form-data; boundary=x");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 400);
  // Twice the payload limit set in SetUp. The client must still receive a readable 413, not just a
  // dropped connection.
  auto too_big = c.Post("/form", std::string(2 * 1024 * 1024, 'x'), "application/octet-stream");
  ASSERT_TRUE(too_big);
  EXPECT_EQ(too_big->status, 413);

  // The strict reading of malformed heads is tested in transport_test; a bad URL is the app's own.
  RawSocket s(port);
  ASSERT_TRUE(s.connected());
  // Written through the raw socket so that "%zz" reaches the server exactly as it stands.
  s.send("GET /hello%zz HTTP/1.1\r\nHost: x\r\n\r\n");
  auto answer = s.read_answer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  auto after = c.Get("/hello");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

// Idle browsers must not hold the workers: 50 sockets that connect and send nothing, plus 50
// keep-alive connections left open after a request, and a new request is still answered at once.
TEST_F(ServerTest, IdleConnectionsDoNotBlockANewRequest) {
  // The sockets are held by pointer because RawSocket cannot be copied or moved. Keeping them in
  // the vector leaves every connection open until the test ends.
  std::vector<std::unique_ptr<RawSocket>> idle;
  for (int i = 0; i < 50; ++i) {
    idle.push_back(std::make_unique<RawSocket>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  for (int i = 0; i < 50; ++i) {
    auto s = std::make_unique<RawSocket>(port);
    s->send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reading the answer first makes sure the request is finished, so the connection is truly idle
    // when it joins the others.
    auto answer = s->read_answer();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 200);
    idle.push_back(std::move(s));
  }
  httplib::Client c("127.0.0.1", port);
  c.set_connection_timeout(1, 0);
  c.set_read_timeout(1, 0);
  auto r = c.Get("/hello");
  ASSERT_TRUE(r) << "no answer within a second while 100 idle connections are open";
  EXPECT_EQ(r->status, 200);
}

// Sessions of different browsers stay apart while the workers serve them at the same time.
TEST_F(ServerTest, ConcurrentBrowsersKeepTheirOwnSessions) {
  // Added after the server has started, but before any browser thread sends a request. Each call
  // reads the session's counter and stores it one higher.
  app.add_url_rule("/count", "count", [](Request& req) {
    int n = req.session().get("n", 0).get<int>() + 1;
    req.session().set("n", n);
    return Response::text(std::to_string(n));
  });
  constexpr int kBrowsers = 8;
  constexpr int kRequests = 25;
  std::vector<int> last(kBrowsers, 0);
  std::vector<std::thread> browsers;
  for (int b = 0; b < kBrowsers; ++b) {
    // The browser number is captured by copy since the loop changes it. The other locals are
    // captured by reference and outlive the threads, which are joined below.
    browsers.emplace_back([&, b] {
      httplib::Client c("127.0.0.1", port);
      httplib::Headers cookie;
      for (int i = 0; i < kRequests; ++i) {
        auto r = c.Get("/count", cookie);
        // A lost answer ends this browser early. Its entry in `last` then stays below 25 and the
        // final comparison fails.
        if (!r) return;
        if (r->has_header("Set-Cookie")) {
          std::string line = r->get_header_value("Set-Cookie");
          // Only the name=value pair before the first ";" goes back to the server. What follows
          // are attributes meant for the browser.
          cookie = {{"Cookie", line.substr(0, line.find(';'))}};
        }
        // Each thread writes its own element and the vector is read only after the joins, so no
        // lock is needed.
        last[b] = std::stoi(r->body);
      }
    });
  }
  for (auto& t : browsers) t.join();
  // Every browser must end at exactly 25. A shared, swapped or lost session would leave some
  // counter at another value.
  EXPECT_EQ(last, std::vector<int>(kBrowsers, kRequests));
}

TEST(ServerStartTest, RefusesToStartWithoutSecretKey) {
  App app;
  // No SECRET_KEY is set on this app. Constructing the server is allowed, and it is start() that
  // throws.
  Server server(app, {.host = "127.0.0.1", .port = 0});
  EXPECT_THROW(server.start(), std::runtime_error);
}

}  // namespace
}  // namespace kov::web
