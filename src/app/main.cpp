// The till's main program: takes the settings, builds the web application and serves it on every
// interface, port 8080, with 12 worker threads until the process ends.
#include <spdlog/spdlog.h>

#include <exception>
#include <filesystem>
#include <iostream>

#include "app/site.h"
#include "config/base.h"
#include "config/utils.h"

int main() {
  try {
    const auto& config = kov::config::get_config();
    std::filesystem::path bundle = kov::config::get_bundle_dir();
    auto app = kov::app::create_site(bundle, config.items());
    std::cout << "Kovrinda is serving on http://127.0.0.1:8080" << std::endl;
    app->run("0.0.0.0", 8080, 12);
  } catch (const std::exception& e) {
    spdlog::critical("start-up failed: {}", e.what());
    return 1;
  }
  return 0;
}
