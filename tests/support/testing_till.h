// The till every test of the application builds on: a temporary bundle folder (with the source tree's
// templates and static files), machine facts pointed into it, a configuration loaded from those facts,
// its own database file, and a manual update scheduler. Nothing real is touched: not the process
// environment, not the data folder, no thread. The page fixtures' accessors are in support/till_test.h.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/factory.h"
#include "config/base.h"
#include "platform/scheduler/scheduler.h"
#include "platform/sys/testing.h"
#include "support/temp_dir.h"

namespace kov::testing {

// Absolute: the bundle links its templates and static folders to it, and a relative link target is
// read from the link's own folder, not from where the program runs.
inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("KOV_SOURCE_DIR");
  return std::filesystem::absolute(dir ? dir : ".");
}

class TestingTill {
 public:
  // with_pages: the bundle links the source tree's templates and static folders.
  explicit TestingTill(bool with_pages = true) {
    facts.os = "linux";
    facts.home = dir / "home";
    facts.temp = dir / "tmp";
    facts.denied_folders = {"/var/local"};
    std::filesystem::create_directories(bundle());
    facts.executable = (bundle() / "kovrinda").string();
    facts.environment["LOCAL_DB"] = dir / "pos.db";
    if (with_pages) {
      std::filesystem::create_directory_symlink(source_dir() / "templates", bundle() / "templates");
      std::filesystem::create_directory_symlink(source_dir() / "static", bundle() / "static");
    }
  }

  std::filesystem::path bundle() const { return dir.path() / "bundle"; }

  // Loads the configuration from the facts as they stand now (once), as the program does at start.
  const config::Config& load_config() {
    if (!config) config = std::make_unique<config::Config>(config::Config::load(facts, random, nullptr));
    return *config;
  }

  // The factory's options over this till: its facts, its configuration and a manual scheduler.
  app::CreateAppOptions options() {
    app::CreateAppOptions o;
    o.config = &load_config();
    o.machine = &facts;
    o.local_ip = [] { return std::string("192.0.2.10"); };
    o.make_update_scheduler = [this](const std::string& zone) {
      auto s = std::make_unique<scheduler::ManualScheduler>(zone);
      last_scheduler = s.get();
      return s;
    };
    return o;
  }

  // The options in testing mode (no device bootstrap, no sync manager, no cloud address needed).
  app::CreateAppOptions testing_options() {
    app::CreateAppOptions o = options();
    o.settings["TESTING"] = true;
    return o;
  }
  // An application in testing mode.
  std::unique_ptr<web::App> testing_app() { return app::create_app(true, testing_options()); }

  TempDir dir;
  sys::TestMachineFacts facts;
  sys::TestRandom random;
  std::unique_ptr<config::Config> config;
  scheduler::ManualScheduler* last_scheduler = nullptr;  // owned by the last application built
};

}  // namespace kov::testing
