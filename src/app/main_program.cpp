#include "app/main_program.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <exception>
#include <iostream>
#include <optional>
#include <thread>
#include <utility>

namespace kov::app {
namespace {

const std::string RULE(60, '=');

// Handlers read the port a request arrived on from the request (SERVER_PORT); the server does not
// record it, so every request is stamped with the port this program serves on.
void stamp_server_port(web::App& app, int port) {
  app.before_request([port_text = std::to_string(port)](web::Request& req) -> std::optional<web::Response> {
    routes::network::set_server_port(req, port_text);
    return std::nullopt;
  });
}

// A stop asked for by the system (SIGTERM at shutdown or by a host, SIGINT from the console) ends the
// serving like any other stop, so that the application is taken down in order: the scheduler stops,
// the database closes, temporary folders go. The handler only writes to a pipe (all a handler may
// safely do); a watcher thread reads it and stops the server.
int stop_pipe[2] = {-1, -1};

extern "C" void on_stop_signal(int) {
  const char byte = 's';
  [[maybe_unused]] const ssize_t written = ::write(stop_pipe[1], &byte, 1);
}

class StopOnSignal {
 public:
  explicit StopOnSignal(web::Server& server) {
    if (::pipe2(stop_pipe, O_CLOEXEC) != 0) return;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
    watcher_ = std::thread([&server] {
      char byte = 0;
      while (::read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
      }
      if (byte == 's') server.stop();
    });
  }
  ~StopOnSignal() {
    if (!watcher_.joinable()) return;
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
    const char done = 'd';
    [[maybe_unused]] const ssize_t written = ::write(stop_pipe[1], &done, 1);
    watcher_.join();
    ::close(stop_pipe[0]);
    ::close(stop_pipe[1]);
    stop_pipe[0] = stop_pipe[1] = -1;
  }
  StopOnSignal(const StopOnSignal&) = delete;
  StopOnSignal& operator=(const StopOnSignal&) = delete;

 private:
  static constexpr std::array<int, 2> kSignals = {SIGTERM, SIGINT};
  std::array<struct sigaction, 2> previous_{};
  std::thread watcher_;
};

}  // namespace

std::string local_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

std::string banner(const std::string& local_ip, int port) {
  const std::string port_text = std::to_string(port);
  std::string text;
  text += "\n" + RULE + "\n";
  text += "  Kovrinda POS System\n";
  text += RULE + "\n";
  text += "  Local:   " + local_url(port) + "\n";
  text += "  LAN:     http://" + local_ip + ":" + port_text + "\n";
  text += "  Portal:  " + local_url(port) + "/portal/\n";
  text += RULE + "\n\n";
  return text;
}

int run_main(const AppFactory& factory, const MainOptions& options) {
  std::ostream& out = options.out ? *options.out : std::cout;
  std::ostream& err = options.err ? *options.err : std::cerr;
  // A peer that closes its end while an answer or a mail is being written must cost that one
  // connection an error, never the whole till.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::unique_ptr<web::App> app = factory();
    if (!app) throw std::runtime_error("the application factory built no application");

    // Taken once: the console keeps the address found at start, while pages find it afresh.
    std::string local_ip = options.local_ip ? options.local_ip() : routes::network::get_local_ip();
    out << banner(local_ip, options.port) << std::flush;

    SystemBrowserOpener system_browser;
    BrowserOpener& browser = options.browser ? *options.browser : system_browser;
    browser.open(local_url(options.port));

    stamp_server_port(*app, options.port);
    web::ServerOptions server_options;
    server_options.host = options.host;
    server_options.port = options.port;
    server_options.threads = options.threads;
    web::Server server(*app, server_options);
    if (options.before_listen) options.before_listen(server);
    StopOnSignal stop_on_signal(server);
    server.listen();
    return 0;
  } catch (const std::exception& e) {
    err << "Kovrinda stopped: " << e.what() << std::endl;
  } catch (...) {
    err << "Kovrinda stopped: unknown error" << std::endl;
  }
  return 1;
}

}  // namespace kov::app
