// The server as a hostile or careless device on the shop's network meets it: malformed and
// ambiguous requests, slow and silent clients, oversized and unwanted bodies, pipelining,
// keep-alive and connection caps, all over real loopback sockets.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/crypto/crypto.h"
#include "platform/web/app.h"
#include "platform/web/logging.h"
#include "platform/web/raw_socket.h"
#include "platform/web/server.h"

namespace kov::web {
namespace {

using kov::testing::RawAnswer;
using kov::testing::RawSocket;
using namespace std::chrono_literals;
using namespace std::string_literals;

// Deadlines short enough for tests to see them pass.
ServerOptions quick_options() {
  ServerOptions o;
  o.head_timeout = 400ms;
  o.body_grace = 300ms;
  o.body_min_rate = 1000;
  o.keep_alive_timeout = 600ms;
  o.write_timeout = 2000ms;
  return o;
}

class TransportTest : public ::testing::Test {
 protected:
  TransportTest() {
    app.settings().set("SECRET_KEY", "k");
    app.add_url_rule("/hello", "hello",
                     [](Request& req) { return Response::text("hello " + req.args().get("n", "")); });
    // Calls req.body(), which is what turns a body over the cap into a 413; a handler that leaves
    // the body alone can still answer such a request.
    app.add_url_rule("/echo", "echo",
                     [](Request& req) { return Response::text(std::to_string(req.body().size())); },
                     {"POST"});
    app.add_url_rule("/peer", "peer", [](Request& req) {
      return Response::text(req.remote_addr() + " " + std::to_string(req.server_port()));
    });
  }
  ~TransportTest() override {
    // Runs before the members are destroyed, and the server, declared after the app it serves, is
    // destroyed first. The pointer is empty in a test that never called serve, and one test stops
    // the server itself, so a second stop has to be harmless.
    if (server) server->stop();
  }

  // Takes the options by value and overwrites host and port: port 0 has the system choose a free
  // one, and start returns it. The result is also kept in port, which ask and
  // expect_answer_then_close connect to, so serve has to come first.
  int serve(ServerOptions o = quick_options()) {
    o.host = "127.0.0.1";
    o.port = 0;
    server = std::make_unique<Server>(app, o);
    port = server->start();
    return port;
  }

  // Opens one connection per call. An empty result means that connecting, sending or reading the
  // answer failed. from sets the client's own address: Linux treats every address that begins with
  // 127 as loopback, so one machine can appear as several devices.
  std::optional<RawAnswer> ask(const std::string& bytes, const char* from = nullptr) {
    RawSocket s(port, from);
    if (!s.connected() || !s.send(bytes)) return std::nullopt;
    return s.read_answer();
  }

  // The server answers `status` and closes the connection.
  void expect_answer_then_close(const std::string& bytes, int status) {
    RawSocket s(port);
    ASSERT_TRUE(s.connected());
    // The result is not checked, because the server may refuse and close while a long head is
    // still being sent; the answer read next decides. The ASSERT lines leave just this helper, and
    // the calling test goes on with its next case.
    s.send(bytes);
    auto a = s.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, status);
    EXPECT_EQ(a->headers.get("Connection", ""), "close");
    EXPECT_TRUE(s.closed_within(3000));
  }

  App app;
  std::unique_ptr<Server> server;
  int port = 0;
};

TEST_F(TransportTest, StrictParsingRefusesAmbiguousRequestsAndCloses) {
  serve();
  std::string many_fields = "GET /hello HTTP/1.1\r\nHost: x\r\n";
  // With Host this makes 102 fields in about 1 KB, so the count of fields gives the 431 here; the
  // case with a 20,000-byte value reaches the same status through size.
  for (int i = 0; i < 101; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  many_fields += "\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  // Where the end of a request can be read in two ways, guessing would let leftover bytes pass for
  // the next request, so the server answers 400 and closes. The NUL case needs the s suffix: a
  // string built from a plain literal would end at the NUL and never send the rest.
  const Case cases[] = {
      {"no Host", "GET /hello HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /hello HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"line without colon", "GET /hello HTTP/1.1\r\nHost: x\r\nNoColonHere\r\n\r\n", 400},
      {"space before colon", "GET /hello HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"obs-fold", "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\r\n  b\r\n\r\n", 400},
      {"NUL in value", "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n"s, 400},
      {"bare CR in value", "GET /hello HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n\r\n", 400},
      {"Content-Length abc", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"Content-Length +5", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\nhello", 400},
      {"Content-Length 0x5", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0x5\r\n\r\nhello", 400},
      {"Content-Length list", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 5\r\n\r\nhello", 400},
      {"two lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       400},
      {"two framings",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: "
       "3\r\n\r\n1\r\na\r\n0\r\n\r\n",
       400},
      {"unknown coding", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"chunked twice", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n", 400},
      {"bad chunk size",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\na\r\n0\r\n\r\n", 400},
      {"garbage", "\x01\x02\x03 nonsense\r\n\r\n", 400},
      {"LF line ends", "GET /hello HTTP/1.1\nHost: x\n\n", 400},
      {"unknown version", "GET /hello HTTP/1.2\r\nHost: x\r\n\r\n", 400},
      {"too many fields", many_fields, 431},
      {"head too large", "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
       431},
      {"target too long", "GET /hello?" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 414},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_answer_then_close(c.bytes, c.status);
  }
  // What is plainly well-formed still passes, and the server goes on.
  auto old_client = ask("GET /hello?n=10 HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old_client);
  EXPECT_EQ(old_client->status, 200);
  // The coding name is matched without regard to case, the extension after the semicolon is
  // skipped, and the chunks of 3 and 2 bytes make the 5 that /echo reports.
  auto chunked =
      ask("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
          "Chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->body, "5");
}

TEST_F(TransportTest, RequestCarriesThePeerAndTheLocalPort) {
  serve();
  auto a = ask("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.5");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "127.0.0.5 " + std::to_string(port));
}

TEST_F(TransportTest, EveryAnswerCarriesTheSecurityHeaders) {
  serve();
  // The three answers are a 200, a 404 and a 400 for the missing Host, so the headers have to be
  // added to refused requests as well as to what a handler returns.
  for (std::string bytes : {"GET /hello HTTP/1.1\r\nHost: x\r\n\r\n", "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n",
                            "GET /hello HTTP/1.1\r\n\r\n"}) {
    SCOPED_TRACE(bytes);
    auto a = ask(bytes);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->headers.get("X-Content-Type-Options", ""), "nosniff");
    EXPECT_EQ(a->headers.get("Content-Security-Policy", ""), "frame-ancestors 'self'");
    EXPECT_EQ(a->headers.get("X-Frame-Options", ""), "SAMEORIGIN");
  }
}

TEST_F(TransportTest, PipelinedRequestsAreAnsweredInOrder) {
  serve();
  RawSocket s(port);
  s.send(
      "GET /hello?n=1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
      "HEAD /hello?n=2 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /hello?n=3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto first = s.read_answer();
  auto second = s.read_answer();
  // A HEAD answer announces the 7 bytes of "hello 2" but sends none. The reader has to be told
  // before it reads, or it would take the start of the fourth answer for that body.
  s.expect_head();
  auto third = s.read_answer();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, "hello 1");
  EXPECT_EQ(second->body, "5");
  EXPECT_EQ(third->headers.get("Content-Length", ""), "7");
  auto fourth = s.read_answer();
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->body, "hello 3");
  EXPECT_EQ(fourth->headers.get("Connection", ""), "close");
  EXPECT_TRUE(s.closed_within(1000));
}

// Like http.client or a browser: a few requests on one connection with pauses between them.
TEST_F(TransportTest, KeptAliveConnectionsAreReusedAcrossPausesUntilTheAnnouncedTimeout) {
  ServerOptions o = quick_options();
  // The Keep-Alive header gives whole seconds, hence a full 1000 ms here and timeout=1 below. The
  // pauses of 300 ms stay well inside it, and after the last one the server has to close the
  // connection unasked.
  o.keep_alive_timeout = 1000ms;
  serve(o);
  RawSocket s(port);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(s.send("GET /hello?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto a = s.read_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "hello " + std::to_string(i));
    EXPECT_EQ(a->headers.get("Keep-Alive", ""), "timeout=1");
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(s.closed_within(2000));

  RawSocket closing(port);
  closing.send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto a = closing.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->headers.get("Connection", ""), "close");
  // Half the idle timeout: a close this early comes from the client's Connection: close and not
  // from the timer.
  EXPECT_TRUE(closing.closed_within(500));
}

// Python's http.client reuses a connection without retrying: every reused request must succeed.
TEST_F(TransportTest, PythonHttpClientReusesTheConnectionAcrossPauses) {
  ServerOptions o = quick_options();
  o.keep_alive_timeout = 1000ms;
  serve(o);
  // The shell gets the script in double quotes, so it may hold only single quotes and no dollar
  // signs or backticks. Each request notes the socket's local port; a reconnect would normally add
  // a second one to the set.
  std::string script =
      "import http.client, time\n"
      "c = http.client.HTTPConnection('127.0.0.1', " +
      std::to_string(port) +
      ", timeout=5)\n"
      "ok = 0\n"
      "ports = set()\n"
      "for i in range(5):\n"
      "    c.request('GET', '/hello?n=%d' % i)\n"
      "    ports.add(c.sock.getsockname()[1])\n"
      "    r = c.getresponse()\n"
      "    ok += r.status == 200 and r.read() == b'hello %d' % i\n"
      "    time.sleep(0.2)\n"
      "print(ok, len(ports))\n";
  std::string command = "/usr/bin/python3 -c \"" + script + "\" 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  std::string output;
  while (std::fgets(line, sizeof(line), pipe)) output += line;
  ::pclose(pipe);
  EXPECT_EQ(output, "5 1\n") << "five answers, all on one connection";
}

TEST_F(TransportTest, SlowAndSilentClientsHoldNoWorkerAndAreCutAtTheHeadDeadline) {
  ServerOptions o = quick_options();
  // Two workers face 120 connections that never finish a head, 40 each from three addresses.
  // Normal requests get through only if a connection occupies no worker before its head is
  // complete.
  o.threads = 2;
  o.head_timeout = 1000ms;
  serve(o);
  std::vector<std::unique_ptr<RawSocket>> trickling, halves, silent;
  for (int i = 0; i < 40; ++i) {
    trickling.push_back(std::make_unique<RawSocket>(port, "127.0.0.2"));
    halves.push_back(std::make_unique<RawSocket>(port, "127.0.0.3"));
    halves.back()->send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Le");
    silent.push_back(std::make_unique<RawSocket>(port, "127.0.0.4"));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> cut{0};
  std::thread trickle([&] {
    const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
    std::vector<bool> open(trickling.size(), true);
    // Sends one byte per connection every 100 ms. The request has 32 bytes and the loop stops
    // after 30, so no head is ever complete, and the steady bytes must not push back the
    // one-second deadline. A send can still succeed just after the server has closed, so the
    // remaining rounds give it time to fail.
    for (std::size_t byte = 0; !stop && byte < 30; ++byte) {
      for (std::size_t i = 0; i < trickling.size(); ++i) {
        if (open[i] && !trickling[i]->send(std::string(1, request[byte % request.size()]))) {
          open[i] = false;
          ++cut;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 5; ++i) {
    auto a = ask("GET /hello?n=ok HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(a) << "a normal request went unanswered while slow clients were connected";
    EXPECT_EQ(a->body, "hello ok");
  }
  for (auto& h : halves) EXPECT_TRUE(h->closed_within(2500));
  for (auto& s : silent) EXPECT_TRUE(s->closed_within(1000));
  trickle.join();
  stop = true;
  EXPECT_EQ(cut.load(), 40) << "every trickling client is cut once its head is overdue";
}

TEST_F(TransportTest, BodyBelowTheMinimumRateIsCut) {
  serve();
  RawSocket s(port);
  // 10 of 100,000 announced bytes, then silence: after the grace time the rate is too low and the
  // connection is cut. The second request sends its whole body at once and passes.
  s.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n0123456789");
  EXPECT_TRUE(s.closed_within(3000));
  auto fine =
      ask("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 50000\r\n\r\n" + std::string(50000, 'b'));
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body, "50000");
}

// A body past the cap reaches the app without its body, marked with the cap, so that a page can answer
// in its own words; sent whole (up to a few times the cap), it is read to its end after the answer, so
// that the client still sending it reads the answer rather than a reset connection.
TEST_F(TransportTest, BodyPastTheCapReachesTheAppUnreadAndIsDrainedForTheAnswer) {
  app.add_url_rule(
      "/sized", "sized",
      [](Request& req) { return Response::text("over " + std::to_string(req.body_over_limit())); }, {"POST"});
  ServerOptions o = quick_options();
  o.payload_max_length = 4 * 1024 * 1024;
  serve(o);
  // Four times the cap, which is 4 times 1,048,576 or 4,194,304 bytes, the figure that
  // body_over_limit hands to the page.
  const std::string body(16 * 1024 * 1024, 'b');
  RawSocket s(port);
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(s.send("POST /sized HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\n\r\n" + body))
      << "the rest of the body is read, not cut off";
  auto a = s.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "over 4194304");
  EXPECT_EQ(a->headers.get("Connection", ""), "close");
  EXPECT_TRUE(s.closed_within(3000));
  // A handler that reaches for the body is answered 413.
  auto echo = ask("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status, 413);
}

TEST_F(TransportTest, BodyCapAppliesToChunkedBodiesAsTheyArrive) {
  ServerOptions o = quick_options();
  o.payload_max_length = 64 * 1024;
  serve(o);
  // Chunk sizes are hexadecimal: the 40000000 below announces 1 GiB, and 2000 stands for 8192
  // bytes.
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  // One chunk announced larger than the cap: refused before any of it is sent.
  auto big_chunk = ask(head + "40000000\r\n");
  ASSERT_TRUE(big_chunk);
  EXPECT_EQ(big_chunk->status, 413);
  // Small chunks adding up past the cap: refused once they pass it, no end chunk needed.
  std::string chunks;
  // Eight chunks of 8192 bytes make exactly the cap of 65,536; the ninth brings the total to
  // 73,728 and passes it.
  for (int i = 0; i < 9; ++i) chunks += "2000\r\n" + std::string(0x2000, 'c') + "\r\n";
  auto many = ask(head + chunks);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->status, 413);
  EXPECT_EQ(many->headers.get("Connection", ""), "close");
  auto length = ask("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n");
  ASSERT_TRUE(length);
  EXPECT_EQ(length->status, 413);
  auto within = ask(head + "2000\r\n" + std::string(0x2000, 'c') + "\r\n0\r\n\r\n");
  ASSERT_TRUE(within);
  EXPECT_EQ(within->body, std::to_string(0x2000));
}

// The announced body is never sent: the answer must come without it.
TEST_F(TransportTest, BodyToARouteThatTakesNoneIsAnsweredUnread) {
  serve();
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  // The status follows from method and path, before any body has come. Each connection then has to
  // close, even after the 200: the announced bytes might still arrive and would be read as the
  // next request.
  const Case cases[] = {
      {"60 MB to a GET-only route", "POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n",
       405},
      {"1 GB chunked to a GET-only route",
       "POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n40000000\r\n", 405},
      {"body to no route", "PUT /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n", 404},
      {"body with a GET", "GET /hello?n=g HTTP/1.1\r\nHost: x\r\nContent-Length: 60000000\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_answer_then_close(c.bytes, c.status);
  }
}

TEST_F(TransportTest, ExpectContinueIsAnsweredBeforeTheBody) {
  serve();
  RawSocket s(port);
  s.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n");
  // The interim 100 comes back as an answer of its own, and the body goes out only after it. The
  // final answer is the second one read.
  auto go_on = s.read_answer();
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100);
  s.send("hello");
  auto a = s.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "5");
}

TEST_F(TransportTest, PerPeerCapClosesTheOldestIdleConnectionFirst) {
  ServerOptions o = quick_options();
  // Longer than the waits of 1000 ms below, so a close seen there comes from the cap and not from
  // the head deadline.
  o.head_timeout = 3000ms;
  o.max_connections_per_peer = 3;
  serve(o);
  std::vector<std::unique_ptr<RawSocket>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawSocket>(port, "127.0.0.2"));
    std::this_thread::sleep_for(30ms);
  }
  RawSocket fourth(port, "127.0.0.2");
  EXPECT_TRUE(idle[0]->closed_within(1000)) << "the oldest idle connection makes room";
  fourth.send("GET /hello?n=4 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = fourth.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "hello 4");
  // Other devices are not counted against this one.
  auto other = ask("GET /hello?n=o HTTP/1.1\r\nHost: x\r\n\r\n", "127.0.0.3");
  ASSERT_TRUE(other);

  // Connections in the middle of a request are not idle: with no room to make, the new one goes.
  std::vector<std::unique_ptr<RawSocket>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<RawSocket>(port, "127.0.0.6"));
    busy.back()->send("GET /hello HTTP/1.1\r\n");
  }
  // Gives the server time to read the half heads; until it has seen some bytes, these connections
  // would still count as idle and could be closed for the newcomer.
  std::this_thread::sleep_for(100ms);
  RawSocket refused(port, "127.0.0.6");
  EXPECT_TRUE(refused.closed_within(1000));
  for (auto& b : busy) {
    b->send("Host: x\r\n\r\n");
    auto answer = b->read_answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
  }
}

TEST_F(TransportTest, OverallCapClosesTheOldestIdleConnectionOfAnyPeer) {
  ServerOptions o = quick_options();
  o.head_timeout = 3000ms;
  // The peers differ, so the per-peer cap plays no part: the third connection exceeds the total of
  // 2 and costs the first its place, although that one has another address.
  o.max_connections = 2;
  serve(o);
  RawSocket first(port, "127.0.0.2");
  std::this_thread::sleep_for(30ms);
  RawSocket second(port, "127.0.0.3");
  std::this_thread::sleep_for(30ms);
  RawSocket third(port, "127.0.0.4");
  EXPECT_TRUE(first.closed_within(1000));
  third.send("GET /hello?n=3 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = third.read_answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "hello 3");
}

TEST_F(TransportTest, RefusalsAreLoggedOnceWithoutTheRequestsValues) {
  auto out = std::make_shared<std::ostringstream>();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*out);
  // The server logs through this same logger, so the sink and level changed here are put back at
  // the end. pop_back removes the right sink only while nobody has added another after it.
  auto logger = app_logger();
  logger->sinks().push_back(sink);
  auto level = logger->level();
  logger->set_level(spdlog::level::info);
  serve();
  ask("POST /hello?token=SECRET HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nSECRET", "127.0.0.7");
  ask("GET /hello?token=SECRET HTTP/1.1\r\nHost: x\r\nX-A: SECRET\r\n  folded\r\n\r\n", "127.0.0.7");
  // Stopped before the stream is read, so no server thread is still writing to it, and before the
  // sink is taken away.
  server->stop();
  logger->sinks().pop_back();
  logger->set_level(level);
  std::string log = out->str();
  EXPECT_NE(log.find("request refused: POST from 127.0.0.7: body to a route that takes none"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("request refused: GET from 127.0.0.7: folded header line"), std::string::npos) << log;
  // The word was sent in the query, the body and a header field; the logged lines get by with
  // method, address and reason.
  EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
}

TEST_F(TransportTest, StaticFilesAreStreamedWithRanges) {
  namespace fs = std::filesystem;
  fs::path root = fs::temp_directory_path() / ("kov-web-transport-" + crypto::token_hex(6));
  fs::create_directories(root);
  std::string data;
  // The pattern repeats every 26 bytes, so a range that starts a few bytes off does not match:
  // offset 100,000 is 4 past a multiple of 26 and begins with e.
  for (int i = 0; i < 300000; ++i) data += static_cast<char>('a' + i % 26);
  std::ofstream(root / "big.js", std::ios::binary) << data;
  App files(root);
  files.settings().set("SECRET_KEY", "k");
  Server s(files, {.host = "127.0.0.1", .port = 0});
  int p = s.start();

  RawSocket c(p);
  c.send("GET /static/big.js HTTP/1.1\r\nHost: x\r\n\r\n");
  auto whole = c.read_answer();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_TRUE(whole->body == data);
  // All three requests use one connection, so each answer has to end exactly where its length
  // says, or the next one is misread.
  c.send("GET /static/big.js HTTP/1.1\r\nHost: x\r\nRange: bytes=100000-100009\r\n\r\n");
  auto part = c.read_answer();
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->headers.get("Content-Range", ""), "bytes 100000-100009/300000");
  EXPECT_EQ(part->body, data.substr(100000, 10));
  c.send("HEAD /static/big.js HTTP/1.1\r\nHost: x\r\n\r\n");
  c.expect_head();
  auto head = c.read_answer();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.get("Content-Length", ""), "300000");
  s.stop();
  fs::remove_all(root);
}

}  // namespace
}  // namespace kov::web
