#include "app/main_program.h"

#include <csignal>
#include <exception>
#include <iostream>
#include <optional>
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
