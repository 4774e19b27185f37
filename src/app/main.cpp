// The till's executable: builds the web application, announces the till's addresses, opens its
// browser and serves on every interface, port 8080, with 12 worker threads. Started with APP_ENV
// "render" it is the cloud service instead: it serves on the port the host gives it in PORT (10000
// without one), on the address HOST names (every interface without one), and opens no browser.
#include <cstdlib>
#include <string>

#include "app/factory.h"
#include "app/main_program.h"

namespace {

class NoBrowser : public kov::app::BrowserOpener {
 public:
  bool open(const std::string&) override { return false; }
};

}  // namespace

int main() {
  kov::app::MainOptions options;
  NoBrowser no_browser;
  const char* app_env = std::getenv("APP_ENV");
  if (app_env && kov::app::is_cloud_host(app_env)) {
    const char* port = std::getenv("PORT");
    options.port = port && *port ? std::atoi(port) : 10000;
    if (const char* host = std::getenv("HOST"); host && *host) options.host = host;
    options.browser = &no_browser;
  }
  return kov::app::run_main([] { return kov::app::create_app(); }, options);
}
