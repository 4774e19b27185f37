// The till's main program: its console lines, the browser it opens, and serving a real server.
#include "app/main_program.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "routes/network/blueprint.h"
#include "support/testing_till.h"

namespace kov::app {
namespace {

// Keeps the URLs it is handed and reports success without launching anything. Tests compare the
// whole list, so an empty vector means no browser was asked for, and one element means it was
// asked exactly once.
class RecordingBrowser : public BrowserOpener {
 public:
  bool open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  std::vector<std::string> opened;
};

// A loopback socket bound to a port the system chose; listening keeps the port taken.
class LoopbackSocket {
 public:
  // The zeroed address carries port 0, which lets the system pick a free port. With listening
  // false the socket is bound but takes no connections.
  explicit LoopbackSocket(bool listening) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    // The conditions run left to right and stop at the first failure, and the order matters: bind
    // settles the port, getsockname then writes it back into addr, and listen comes last, when it
    // was asked for.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0 ||
        (listening && listen(fd_, 1) != 0)) {
      throw std::runtime_error("no loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackSocket() { close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

// The port is read before the temporary closes its socket at the end of the return statement, so
// the caller gets a number that run_main can then bind itself.
int free_loopback_port() { return LoopbackSocket(false).port(); }

TEST(Banner, SaysWhereTheTillCanBeReached) {
  const std::string rule(60, '=');
  EXPECT_EQ(banner("192.168.1.20", 8080), "\n" + rule +
                                              "\n"
                                              "  Kovrinda POS System\n" +
                                              rule +
                                              "\n"
                                              "  Local:   http://127.0.0.1:8080\n"
                                              "  LAN:     http://192.168.1.20:8080\n"
                                              "  Portal:  http://127.0.0.1:8080/portal/\n" +
                                              rule + "\n\n");
  // A till whose LAN address is the loopback address still prints its LAN line, and the port
  // follows the argument rather than a fixed 8080.
  EXPECT_NE(banner("127.0.0.1", 18080).find("  LAN:     http://127.0.0.1:18080\n"), std::string::npos);
  EXPECT_EQ(local_url(8080), "http://127.0.0.1:8080");
}

// run_main with every outside effect captured: console, browser, address.
class MainProgram : public ::testing::Test {
 protected:
  // The options point at members of the fixture and the lambda captures this, so they hold only
  // while the fixture lives. The port is left out here; each test must set it before calling
  // run_main.
  MainProgram() {
    options_.host = "127.0.0.1";
    options_.out = &out_;
    options_.err = &err_;
    options_.browser = &browser_;
    options_.local_ip = [this] {
      ++address_calls_;
      return std::string("192.0.2.10");
    };
  }

  std::ostringstream out_;
  std::ostringstream err_;
  RecordingBrowser browser_;
  int address_calls_ = 0;
  MainOptions options_;
};

// The factory throws before there is an application. run_main has to catch that, write the
// exception's text to err and return 1; the empty out and the empty browser list show that
// building comes before announcing.
TEST_F(MainProgram, FailedBuildAnnouncesNothingOpensNothingAndExitsOne) {
  options_.port = free_loopback_port();
  int status = run_main(
      []() -> std::unique_ptr<web::App> { throw std::runtime_error("database unreadable"); }, options_);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(browser_.opened.empty());
  EXPECT_NE(err_.str().find("database unreadable"), std::string::npos) << err_.str();
}

TEST_F(MainProgram, PortInUseExitsOneAfterAnnouncingAndOpeningTheBrowser) {
  // The holder listens on the port until the test ends, so the server inside run_main cannot take
  // it.
  LoopbackSocket holder(true);
  options_.port = holder.port();
  testing::TestingTill till;
  int status = run_main([&till] { return till.testing_app(); }, options_);
  EXPECT_EQ(status, 1);
  // The application was built, so the banner and the browser come first and the failure to listen
  // shows up only afterwards, in the status and on err.
  EXPECT_EQ(out_.str(), banner("192.0.2.10", holder.port()));
  EXPECT_EQ(browser_.opened, std::vector<std::string>{local_url(holder.port())});
  EXPECT_FALSE(err_.str().empty());
}

TEST_F(MainProgram, ServesTheSiteUntilTheServerStopsThenExitsZero) {
  const int port = free_loopback_port();
  options_.port = port;
  // Atomic because it is written on the thread that runs run_main and read on the server worker
  // that handles /test/stop.
  std::atomic<web::Server*> server{nullptr};
  options_.before_listen = [&server](web::Server& s) { server = &s; };
  // The stop request is handled on a server worker, which the listening loop started after the
  // server was stored above.
  int page_address_calls = 0;
  // The blueprint gets an address callback of its own, counted apart from the one in options_, so
  // lookups by the pages and by the console can be told apart. The plain int is read only after
  // join.
  AppFactory factory = [&server, &page_address_calls] {
    auto app = std::make_unique<web::App>();
    app->settings().set("SECRET_KEY", "test-secret");
    app->register_blueprint(routes::network::bp([&page_address_calls] {
      ++page_address_calls;
      return std::string("192.0.2.10");
    }));
    app->add_url_rule("/test/stop", "test_stop", [&server](web::Request&) {
      server.load()->stop();
      return web::Response::text("stopping");
    });
    return app;
  };

  // Starts at -1, which is neither the success nor the failure status, so a result that was never
  // stored cannot pass for one.
  std::atomic<int> status{-1};
  std::thread program([&] { status = run_main(factory, options_); });

  httplib::Client client("127.0.0.1", port);
  // The server binds only after the announcement; connections are refused until then.
  auto get = [&client](const std::string& path) {
    httplib::Result result = client.Get(path.c_str());
    // An empty result means that no HTTP answer came, and only that is retried; an error status
    // ends the loop as well. With 2000 retries 5 ms apart it waits about ten seconds before giving
    // up.
    for (int attempt = 0; !result && attempt < 2000; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      result = client.Get(path.c_str());
    }
    return result;
  };
  auto info = get("/api/network/info");
  auto code = get("/qr-code");
  // Must be the last request, since the server stops with it. The join comes before the assertions
  // because a failing ASSERT leaves the test at once, and destroying a thread that is still
  // joinable ends the process.
  auto stopped = get("/test/stop");
  program.join();

  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  web::Json body = web::Json::parse(info->body);
  EXPECT_EQ(body["ip"], "192.0.2.10");
  // The factory never sets a port, so the number in the answer must come from run_main.
  EXPECT_EQ(body["port"], port) << "the port the server listens on";
  EXPECT_EQ(body["url"], "http://192.0.2.10:" + std::to_string(port));
  ASSERT_TRUE(code);
  EXPECT_EQ(code->status, 200);
  EXPECT_EQ(code->get_header_value("Content-Type"), "image/png");
  ASSERT_TRUE(stopped);

  EXPECT_EQ(status, 0);
  EXPECT_EQ(out_.str(), banner("192.0.2.10", port));
  EXPECT_EQ(browser_.opened, std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port)});
  // Once at start for the console; the pages find it afresh.
  EXPECT_EQ(address_calls_, 1);
  // One lookup each for /api/network/info and /qr-code; /test/stop needs none.
  EXPECT_EQ(page_address_calls, 2);
}

// A stop the system asks for (SIGTERM from a shutdown or a host, SIGINT from the console) ends the
// serving in order: run_main returns 0 and the application has been taken down, so nothing of it (a
// cache folder, an open database) is left behind; the signals' earlier handling comes back.
TEST_F(MainProgram, AStopSignalEndsTheServingAndTakesTheApplicationDown) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    const int port = free_loopback_port();
    options_.port = port;
    auto taken_down = std::make_shared<std::atomic<bool>>(false);
    struct Witness {
      std::shared_ptr<std::atomic<bool>> flag;
      ~Witness() { *flag = true; }
    };
    AppFactory factory = [taken_down] {
      auto app = std::make_unique<web::App>();
      app->settings().set("SECRET_KEY", "test-secret");
      app->set_extension("witness", std::make_shared<Witness>(Witness{taken_down}));
      app->add_url_rule("/ping", "ping", [](web::Request&) { return web::Response::text("pong"); });
      return app;
    };
    std::atomic<int> status{-1};
    std::thread program([&] { status = run_main(factory, options_); });
    httplib::Client client("127.0.0.1", port);
    // The signal may be raised only once the server answers. Without a handler in place its
    // default action would end the whole test process.
    httplib::Result pong = client.Get("/ping");
    for (int attempt = 0; !pong && attempt < 2000; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pong = client.Get("/ping");
    }
    ASSERT_TRUE(pong) << signal_number;
    // Raised on the test's thread while run_main runs on another; signal handling belongs to the
    // process, so the stop still reaches it.
    std::raise(signal_number);
    program.join();
    EXPECT_EQ(status, 0) << signal_number;
    EXPECT_TRUE(*taken_down) << signal_number;
    // The struct keyword is needed because a function has the same name. Passing no new action
    // makes the call below a pure query of the current handling.
    struct sigaction now {};
    ::sigaction(signal_number, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << signal_number;
  }
}

}  // namespace
}  // namespace kov::app
