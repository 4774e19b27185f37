// kovrinda-cloud: the REST gateway of the cloud database stand-in (see cloud/README.md).
// Keys come from the environment only, so they never show in a process listing.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "gateway/gateway.h"

namespace {

const char* kUsage =
    "usage: kovrinda-cloud --db <libpq connection string> [--port N] [--control-port N]\n"
    "                      [--pool-size N] [--threads N] [--port-file <path>]\n"
    "  --port 0 (default) picks a free port; the chosen ports are printed and written to the port file.\n"
    "  --control-port enables the test controls on 127.0.0.1 (off unless given; 0 picks a free port).\n"
    "environment: KOV_CLOUD_ANON_KEY (required), KOV_CLOUD_SERVICE_KEY (optional),\n"
    "             KOV_CLOUD_GATEWAY_DSN (used when --db is not given)\n";

// getenv gives null for an unset variable, which a std::string must not be built from, so unset
// and empty both come back as "".
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

// Exit codes: 2 with the usage text when the arguments are refused, 1 when a later step throws, 0
// after --help or a signalled stop.
int main(int argc, char** argv) {
  kov::cloud::GatewayConfig config;
  // The environment is read before the arguments, so a --db found in the loop replaces this value.
  config.dsn = env("KOV_CLOUD_GATEWAY_DSN");
  config.anon_key = env("KOV_CLOUD_ANON_KEY");
  config.service_key = env("KOV_CLOUD_SERVICE_KEY");
  std::string port_file;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      // Takes the option's value and moves the loop's own i past it: with "--port 8080" at i = 1
      // it returns argv[2], and the loop goes on at 3.
      auto next = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(arg + " needs a value");
        return argv[++i];
      };
      if (arg == "--db") {
        config.dsn = next();
      } else if (arg == "--port") {
        config.port = std::stoi(next());
      } else if (arg == "--control-port") {
        config.control_port = std::stoi(next());
      } else if (arg == "--pool-size") {
        config.pool_size = std::stoul(next());
      } else if (arg == "--threads") {
        config.threads = std::stoul(next());
      } else if (arg == "--port-file") {
        port_file = next();
      } else if (arg == "--help" || arg == "-h") {
        std::cout << kUsage;
        return 0;
      } else {
        throw std::invalid_argument("unknown option " + arg);
      }
    }
    if (config.dsn.empty()) throw std::invalid_argument("no database given (--db)");
  } catch (const std::exception& e) {
    std::cerr << "kovrinda-cloud: " << e.what() << "\n" << kUsage;
    return 2;
  }

  // Signals are taken by the main thread alone: block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Threads started later inherit this mask. A signal that comes before sigwait stays pending and
  // is picked up there.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    kov::cloud::Gateway gateway(config);
    // Binding comes before the threads, so a port that cannot be had throws while there is nothing
    // to join, and port() is settled before it is printed.
    gateway.bind();
    std::thread server([&] { gateway.serve(); });
    std::thread control([&] { gateway.serve_control(); });
    std::cout << "kovrinda-cloud: serving http://127.0.0.1:" << gateway.port() << std::endl;
    if (gateway.control_port())
      std::cout << "kovrinda-cloud: test controls on http://127.0.0.1:" << *gateway.control_port()
                << std::endl;
    if (!port_file.empty()) {
      // Written under a temporary name and renamed once the inner scope has closed the stream, so
      // a process waiting for the file never reads half of it.
      std::string tmp = port_file + ".tmp";
      {
        std::ofstream out(tmp);
        out << "port=" << gateway.port() << "\n";
        if (gateway.control_port()) out << "control_port=" << *gateway.control_port() << "\n";
      }
      std::rename(tmp.c_str(), port_file.c_str());
    }
    int sig = 0;
    sigwait(&signals, &sig);
    // Ends both serve loops so the joins can return; a std::thread destroyed while joinable would
    // terminate the process.
    gateway.stop();
    server.join();
    control.join();
  } catch (const std::exception& e) {
    std::cerr << "kovrinda-cloud: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
