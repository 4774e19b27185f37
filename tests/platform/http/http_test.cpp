/*
 * Runs the HTTP client against servers on loopback, and checks the URL helpers on plain strings.
 * HttpClientTest starts a server whose handlers echo, stall or send a large body, and they record
 * requests and client ports under a mutex so that tests can tell what reached the server and over
 * how many connections. Failures are judged by the kind in Error and by maybe_sent, which
 * separates requests that cannot have reached a server from those that may have. Servers that
 * refuse or drop connections supply the remaining failures, and a TLS server with a self-signed
 * certificate closes the file.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/http/client.h"
#include "platform/http/http_helpers.h"
#include "platform/http/url.h"
#include "support/loopback.h"

namespace kov::http {
namespace {

using namespace std::chrono_literals;
using kov::testing::HttpServer;

// A server whose /hang handler holds the request until the test releases it, so that time-outs
// happen without any sleep in the test.
class HttpClientTest : public ::testing::Test {
 protected:
  // Handlers are registered before the server starts and run on its threads, so whatever they
  // share with the test goes through mutex_.
  void SetUp() override {
    auto& s = server_.server();
    s.Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Reply", "first");
      // Sent twice to give get_all a repeated header to collect.
      res.set_header("Set-Cookie", "a=1");
      res.set_header("Set-Cookie", "b=2");
      res.set_content("hello", "text/plain");
    });
    // Answers method|body|X-Token|content type, with - when no content type came. A POST of x with
    // token t1 comes back as POST|x|t1|-.
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      {
        // The inner block releases the lock before the answer is built.
        std::lock_guard lock(mutex_);
        ++requests_;
        // The client's own port differs between connections open at once and stays the same on a
        // reused one, so the size of the set tells how many connections were made.
        ports_.insert(req.remote_port);
      }
      std::string content_type = req.has_header("Content-Type") ? req.get_header_value("Content-Type") : "-";
      res.status = 201;
      res.set_content(
          req.method + "|" + req.body + "|" + req.get_header_value("X-Token") + "|" + content_type,
          "text/plain");
    };
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      // 1 MiB: over the 64 KiB cap set in the cap test and under the 2 MiB one.
      res.set_content(std::string(1 << 20, 'x'), "text/plain");
    });
    s.Get("/echo", echo);
    s.Post("/echo", echo);
    s.Put("/echo", echo);
    s.Patch("/echo", echo);
    s.Delete("/echo", echo);
    s.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      ++requests_;
      // Waiting gives up mutex_, so requests() and the other handlers are not blocked. The five
      // seconds only bound the wait should no release come; TearDown normally ends it much sooner.
      released_cv_.wait_for(lock, 5s, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    s.Post("/hang", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      ++requests_;
      released_cv_.wait_for(lock, 5s, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    server_.start();
  }
  void TearDown() override {
    {
      // Set under the mutex so that a handler cannot check the flag, miss the change and then
      // sleep through the notification.
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    client_.reset();  // close kept connections before the server waits for its workers
    server_.stop();
  }

  // Looks up client_ at each call, so tests can put in a client with other options first.
  Client& client() { return *client_; }
  int requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t distinct_ports() {
    std::lock_guard lock(mutex_);
    return ports_.size();
  }

  // Declared before client_, so it is built first and outlives the client even without the reset
  // in TearDown.
  HttpServer server_;
  std::unique_ptr<Client> client_ = std::make_unique<Client>(direct());
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
  int requests_ = 0;
  std::set<int> ports_;
};

TEST_F(HttpClientTest, EachMethodCarriesItsBodyAndHeaders) {
  struct Case {
    std::string method;
    std::string body;
  };
  // The last case passes the method in lower case; it must arrive as POST.
  for (const Case& c : {Case{"GET", ""}, Case{"POST", "{\"a\":1}"}, Case{"PUT", "x"}, Case{"PATCH", "y"},
                        Case{"DELETE", ""}, Case{"post", "lower-case method"}}) {
    SCOPED_TRACE(c.method);
    Request request = make_request(c.method, server_.url("/echo"), c.body, {{"X-Token", "t1"}});
    Response response = client().send(request);
    EXPECT_EQ(response.status, 201);
    std::string upper = c.method == "post" ? "POST" : c.method;
    // No content type is invented for a body that has none of its own.
    EXPECT_EQ(response.body, upper + "|" + c.body + "|t1|-");
  }
}

TEST_F(HttpClientTest, RequestHeadersOverrideDefaultsWithoutRegardToCase) {
  client_ =
      std::make_unique<Client>(direct(10, {{"X-Token", "default"}, {"Content-Type", "application/json"}}));
  // x-token replaces the default X-Token although the case differs, while Content-Type, which the
  // request does not mention, still comes from the defaults.
  Response response = client().send(make_request("POST", server_.url("/echo"), "{}", {{"x-token", "mine"}}));
  EXPECT_EQ(response.body, "POST|{}|mine|application/json");
}

TEST_F(HttpClientTest, ResponseHeadersAreCaseInsensitiveAndKeepRepeats) {
  Response response = client().send(make_request("GET", server_.url("/hello")));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hello");
  EXPECT_EQ(response.headers.get("x-reply"), "first");
  EXPECT_EQ(response.headers.get("X-REPLY"), "first");
  // Both cookies stay separate and in the order sent; joining them with a comma would make them
  // ambiguous.
  EXPECT_EQ(response.headers.get_all("set-cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_FALSE(response.headers.contains("X-Missing"));
}

// A misbehaving server must not fill the till's memory: past the cap the request fails, clearly.
TEST_F(HttpClientTest, AnAnswerPastTheCapFailsAndARequestMayRaiseItsOwnCap) {
  ClientOptions options = direct();
  // 65536 bytes, the figure the error text has to name.
  options.max_response_bytes = 64 * 1024;
  client_ = std::make_unique<Client>(options);
  try {
    client().send(make_request("GET", server_.url("/big")));
    FAIL() << "no error";
  } catch (const Error& error) {
    EXPECT_EQ(error.failure(), Failure::Transport);
    EXPECT_NE(std::string(error.what()).find("the answer is larger than 65536 bytes"), std::string::npos)
        << error.what();
  }
  Request roomy = make_request("GET", server_.url("/big"));
  // 2 MiB for this request alone; the client keeps its cap of 64 KiB.
  roomy.max_response_bytes = 2 << 20;
  EXPECT_EQ(client().send(roomy).body.size(), 1u << 20);
  // The same client still works after an answer was cut off at the cap.
  EXPECT_EQ(client().send(make_request("GET", server_.url("/hello"))).body, "hello");
}

TEST_F(HttpClientTest, NotFoundIsAnAnswerNotAnError) {
  // An HTTP error status comes back as a normal Response. Error is for requests that got no usable
  // answer.
  Response response = client().send(make_request("GET", server_.url("/nowhere")));
  EXPECT_EQ(response.status, 404);
}

TEST_F(HttpClientTest, RefusedConnectionFailsBeforeSending) {
  try {
    client().send(make_request(
        "POST", "http://127.0.0.1:" + std::to_string(kov::testing::refused_port()) + "/x", "secret-body"));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.failure(), Failure::ConnectFailed);
    // With no connection nothing can have been sent, so a caller may repeat even a POST without
    // the work being done twice.
    EXPECT_FALSE(e.maybe_sent());
    EXPECT_EQ(std::string(e.what()).find("secret-body"), std::string::npos);
  }
}

TEST_F(HttpClientTest, SlowAnswerTimesOutAfterSending) {
  struct Case {
    const char* name;
    Timeouts timeouts;
  };
  // Each case sets one of the read and total limits and leaves the other at 0ms, so the two are
  // tried separately. Both are far below the five seconds /hang may hold the request.
  for (const Case& c :
       {Case{"read", make_timeouts(2000ms, 100ms, 0ms)}, Case{"total", make_timeouts(2000ms, 0ms, 150ms)}}) {
    SCOPED_TRACE(c.name);
    try {
      Request request = make_request("GET", server_.url("/hang?key=abc"));
      request.timeouts = c.timeouts;
      client().send(request);
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.failure(), Failure::Timeout);
      // The request had gone out, so the server may have acted on it and a blind repeat could do
      // the work twice.
      EXPECT_TRUE(e.maybe_sent());
      // The query may carry keys: error texts leave it out.
      EXPECT_EQ(std::string(e.what()).find("key=abc"), std::string::npos) << e.what();
      // The path stays in the text, so the message still shows which call failed.
      EXPECT_NE(std::string(e.what()).find("/hang"), std::string::npos) << e.what();
    }
  }
}

TEST_F(HttpClientTest, ConnectionDroppedAfterTheRequestIsATransportFailure) {
  kov::testing::RawServer dropper([](int fd) {
    std::string line;
    // Reads up to the blank line that ends the headers. A GET has no body, so the whole request
    // has been taken in when the connection drops.
    while (kov::testing::read_line(fd, &line) && !line.empty()) {
    }
    // Closes without answering.
  });
  try {
    client().send(make_request("GET", "http://127.0.0.1:" + std::to_string(dropper.port()) + "/"));
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.failure(), Failure::Transport) << e.what();
    EXPECT_TRUE(e.maybe_sent());
  }
}

TEST_F(HttpClientTest, UnusableRequestsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    Request request;
  };
  const std::string url = server_.url("/echo");
  // The line breaks would otherwise put a header of their own, X-Evil, on the wire. The last two
  // cases have an unclosed bracket in the host and a scheme other than HTTP.
  for (const Case& c :
       {Case{"header value with line break", make_request("GET", url, "", {{"X-Token", "a\r\nX-Evil: 1"}})},
        Case{"header name with colon", make_request("GET", url, "", {{"X:Token", "a"}})},
        Case{"line break in URL", make_request("GET", url + "\r\nX-Evil: 1")},
        Case{"malformed URL", make_request("GET", "http://[::1")},
        Case{"unsupported scheme", make_request("GET", "ftp://127.0.0.1/x")}}) {
    SCOPED_TRACE(c.name);
    try {
      client().send(c.request);
      FAIL() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.failure(), Failure::InvalidRequest) << e.what();
    }
  }
  // The /echo handler counts its requests, so zero shows that none of the cases aimed at it got
  // through.
  EXPECT_EQ(requests(), 0);
}

TEST_F(HttpClientTest, ReusesConnectionsAcrossRequests) {
  Response first = client().send(make_request("GET", server_.url("/echo")));
  Response second = client().send(make_request("GET", server_.url("/echo")));
  EXPECT_FALSE(first.reused_connection);
  EXPECT_TRUE(second.reused_connection);
  // One client port for two requests confirms from the server's side what reused_connection says.
  EXPECT_EQ(distinct_ports(), 1u);
  EXPECT_EQ(client().idle_connections(), 1u);
}

TEST_F(HttpClientTest, WithoutIdleConnectionsEveryRequestConnectsAgain) {
  // With an idle limit of 0 a connection is not kept after its answer, so the second request has
  // to come from another port.
  client_ = std::make_unique<Client>(direct(0));
  client().send(make_request("GET", server_.url("/echo")));
  Response second = client().send(make_request("GET", server_.url("/echo")));
  EXPECT_FALSE(second.reused_connection);
  EXPECT_EQ(distinct_ports(), 2u);
}

TEST_F(HttpClientTest, ServesConcurrentRequestsAndKeepsAtMostItsIdleLimit) {
  // Three kept connections for four threads, so the limit can come into play when the threads
  // finish.
  client_ = std::make_unique<Client>(direct(3));
  // More threads than the kept connections, but within the test server's listen backlog (5):
  // a refused SYN would only add a one-second retransmit.
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The threads share one client. t is captured by value because the loop changes it while they
    // run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Distinct for each request, such as 2-17, so an answer handed to the wrong thread does
        // not match.
        std::string body = std::to_string(t) + "-" + std::to_string(i);
        Response r = client().send(make_request("POST", server_.url("/echo"), body));
        if (r.status == 201 && r.body == "POST|" + body + "||-") ++ok;
      }
    });
  }
  // Joined before the counts are read, so no request is still running.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads * kEach);
  EXPECT_EQ(requests(), kThreads * kEach);
  // An upper bound, not an exact count: how many connections stay depends on how far the requests
  // overlapped.
  EXPECT_LE(client().idle_connections(), 3u);
}

TEST(PercentEncoding, EncodesAllButUnreservedCharacters) {
  struct Case {
    std::string in;
    std::string safe;
    std::string out;
  };
  // The safe argument names extra characters to leave alone, here the slash of a path. Other text
  // is encoded byte by byte, so the three UTF-8 bytes of one currency sign become %E2%82%A6.
  // Decoding has to restore the input in each case.
  for (const Case& c : {Case{"abc-._~XYZ019", "", "abc-._~XYZ019"}, Case{"a b&c=d", "", "a%20b%26c%3Dd"},
                        Case{"eq.5,(x)", "", "eq.5%2C%28x%29"}, Case{"/path/to", "/", "/path/to"},
                        Case{"\xe2\x82\xa6", "", "%E2%82%A6"}, Case{"", "", ""}}) {
    EXPECT_EQ(percent_encode(c.in, c.safe), c.out);
    EXPECT_EQ(percent_decode(c.out), c.in);
  }
  // Only with true does a plus mean a space. The encoded %2b still gives a real plus, so the
  // replacement must not touch decoded characters.
  EXPECT_EQ(percent_decode("a+b%2b", true), "a b+");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  // An escape cut short and one with non-hex digits are refused, not passed through as text.
  EXPECT_THROW(percent_decode("%4"), std::invalid_argument);
  EXPECT_THROW(percent_decode("%zz"), std::invalid_argument);
}

TEST(PercentEncoding, BuildsQueryStrings) {
  // Parameters keep the order given, and a space becomes %20 instead of a plus, so the result
  // decodes the same in either mode of percent_decode.
  EXPECT_EQ(encode_query({{"select", "*"}, {"uuid", "in.(a,b)"}, {"name", "Ada Obi"}}),
            "select=%2A&uuid=in.%28a%2Cb%29&name=Ada%20Obi");
  EXPECT_EQ(with_query("http://h/t", {{"a", "1"}}), "http://h/t?a=1");
  // An existing query is extended with &, and below, an empty list adds not even a question mark.
  EXPECT_EQ(with_query("http://h/t?x=0", {{"a", "1"}}), "http://h/t?x=0&a=1");
  EXPECT_EQ(with_query("http://h/t", {}), "http://h/t");
}

TEST(RedactUrl, DropsUserInformationQueryAndFragment) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The last case has its @ in the path, after the host: only an @ before the first slash marks
  // user information, and cutting at any other would lose the host.
  for (const Case& c : {Case{"https://user:pw@host:8443/rest/v1/t?apikey=k#f", "https://host:8443/rest/v1/t"},
                        Case{"http://host", "http://host"}, Case{"http://host?key=1", "http://host"},
                        Case{"https://h/p@q", "https://h/p@q"}}) {
    EXPECT_EQ(redact_url(c.in), c.out);
  }
}

}  // namespace
}  // namespace kov::http

namespace kov::http {
namespace {

// OpenSSL objects must go back through their own free functions, so unique_ptr needs a deleter for
// each type.
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// An HTTPS server with a freshly made self-signed certificate, which no store trusts.
class SelfSignedServer {
 public:
  // Builds the key and certificate in memory, then serves them. The fields are filled in before
  // signing because the signature covers them.
  SelfSignedServer() : key_(EVP_EC_gen("P-256")), cert_(X509_new()) {
    // Versions count from zero, so 2 means X.509 v3.
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 1);
    // Starts a minute in the past so that the certificate is already valid when the client checks
    // it, and ends an hour ahead. Its dates are thus not what makes it untrusted.
    X509_gmtime_adj(X509_getm_notBefore(cert_.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert_.get()), 3600);
    X509_NAME* name = X509_get_subject_name(cert_.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                               -1, -1, 0);
    // Issuer equal to subject, signed below with the matching private key, is what makes it
    // self-signed.
    X509_set_issuer_name(cert_.get(), name);
    X509_set_pubkey(cert_.get(), key_.get());
    X509_sign(cert_.get(), key_.get(), EVP_sha256());
    server_ = std::make_unique<httplib::SSLServer>(cert_.get(), key_.get());
    server_->Get("/secure", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ok", "text/plain");
    });
    // One second bounds how long an idle kept connection can occupy a worker while the server
    // shuts down.
    server_->set_keep_alive_timeout(1);
    // Binding before the thread starts makes the port known to url() at once, and letting the
    // system choose it avoids clashes.
    port_ = server_->bind_to_any_port("127.0.0.1");
    // The constructor returns only once the server is running, so tests can connect straight away
    // and the destructor does not call stop() on a server that has yet to start.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  // stop() makes listen_after_bind return, which lets the join finish. Destroying a thread that is
  // still joinable would terminate the program.
  ~SelfSignedServer() {
    server_->stop();
    thread_.join();
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/secure"; }

 private:
  // Members are destroyed in reverse order, so the server goes before the certificate and key it
  // was made from.
  std::unique_ptr<EVP_PKEY, KeyDeleter> key_;
  std::unique_ptr<X509, X509Deleter> cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

TEST(HttpsClient, VerifiesCertificatesByDefault) {
  // Declared ahead of the clients so that they are destroyed first and their kept connections are
  // closed before the server stops.
  SelfSignedServer server;
  {
    Client client(direct());
    try {
      client.send(make_request("GET", server.url()));
      FAIL() << "an untrusted certificate was accepted";
    } catch (const Error& e) {
      // The handshake counts as part of connecting, so a rejected certificate means that the
      // request was not sent.
      EXPECT_EQ(e.failure(), Failure::ConnectFailed) << e.what();
      EXPECT_FALSE(e.maybe_sent());
    }
  }
  ClientOptions lax = direct();
  // The only setting that differs from the first client. Success against the same server shows
  // that the certificate check, not the server, caused the failure above.
  lax.verify_tls = false;
  Client client(lax);
  Response response = client.send(make_request("GET", server.url()));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "ok");
}

}  // namespace
}  // namespace kov::http
