// The real till for the browser tests: the application factory's full start-up (device record, guard,
// every blueprint) over a data folder of its own, served on 127.0.0.1 at the port given as the first
// argument. The cloud address comes from SUPABASE_URL and SUPABASE_ANON_KEY. Runs until killed.
#include <cstdlib>
#include <iostream>
#include <string>

#include "app/factory.h"
#include "app/main_program.h"
#include "app_factory/testing_till.h"

namespace {

class NoBrowser : public kov::app::BrowserOpener {
 public:
  bool open(const std::string&) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: browser_till <port>\n";
    return 2;
  }
  kov::app::testing::TestingTill till;
  for (const char* name : {"SUPABASE_URL", "SUPABASE_ANON_KEY", "RENDER_PORTAL_URL"}) {
    if (const char* value = std::getenv(name)) till.facts.environment[name] = value;
  }
  kov::app::CreateAppOptions options = till.options();
  NoBrowser browser;
  kov::app::MainOptions main;
  main.host = "127.0.0.1";
  main.port = std::stoi(argv[1]);
  main.threads = 4;
  main.browser = &browser;
  return kov::app::run_main([&] { return kov::app::create_app(true, options); }, main);
}
