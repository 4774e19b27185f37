// The till's main program: builds the web application, says on the console where the till can be
// reached, opens the till's own browser on the loopback address and serves until the server stops.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>

#include "app/browser.h"
#include "platform/web/app.h"
#include "platform/web/server.h"
#include "routes/network/blueprint.h"

namespace kov::app {

// The port the till serves on and announces; nothing configures another one.
inline constexpr int TILL_PORT = 8080;
inline constexpr std::size_t TILL_WORKERS = 12;

using AppFactory = std::function<std::unique_ptr<web::App>()>;

// "http://127.0.0.1:<port>", the address the till's own browser opens.
std::string local_url(int port);

// The console lines: a rule of 60 '=' between an empty line and the title, then the local, LAN and
// portal addresses, then a rule and an empty line.
std::string banner(const std::string& local_ip, int port);

struct MainOptions {
  std::string host = "0.0.0.0";  // every IPv4 interface: other devices of the shop use the till
  int port = TILL_PORT;          // a real port: it is announced before the server binds it
  std::size_t threads = TILL_WORKERS;
  std::ostream* out = nullptr;        // standard output when null
  std::ostream* err = nullptr;        // standard error when null
  BrowserOpener* browser = nullptr;   // the system's default browser when null
  routes::network::LocalIp local_ip;  // get_local_ip when empty
  // Called with the server just before it binds and listens (tests keep it to stop it).
  std::function<void(web::Server&)> before_listen;
};

// Builds the application with factory, announces it and serves it until the server stops; returns
// the exit status: 0 once the server has stopped, 1 when building or serving failed (the error's text
// goes to err). When building fails nothing is announced and no browser is opened; when the port
// cannot be bound the browser has been asked to open it already, which shows the till that holds it.
int run_main(const AppFactory& factory, const MainOptions& options = {});

}  // namespace kov::app
