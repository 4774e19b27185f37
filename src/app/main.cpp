// The till's executable: builds the web application from the settings, announces the till's
// addresses, opens its browser and serves on every interface, port 8080, with 12 worker threads.
#include "app/main_program.h"
#include "app/site.h"
#include "config/base.h"
#include "config/utils.h"

int main() {
  return kov::app::run_main([] {
    const auto& config = kov::config::get_config();
    return kov::app::create_site(kov::config::get_bundle_dir(), config.items());
  });
}
