// The environment the migration tool runs each command in: the database, its address and the wanted
// tables come from the application's `migrate` extension, never from the tool's configuration file;
// it chooses offline (SQL written out) or online mode, and keeps an automatic revision that finds no
// difference from being written.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/migrate/autogenerate.h"
#include "platform/migrate/revision.h"
#include "platform/orm/session.h"
#include "platform/orm/table.h"

namespace kov::web {
class App;
}

namespace kov::migrations {

inline constexpr const char* MIGRATE_EXTENSION = "migrate";

// Further arguments of the tool's configure step; the environment fills in the callback when unset.
struct ConfigureArgs {
  migrate::ProcessRevisionDirectives process_revision_directives;
};

// Registered on the application under MIGRATE_EXTENSION before the tool's commands run.
struct MigrateExtension {
  std::shared_ptr<orm::Database> db;
  std::string url;  // "sqlite:///" and the database path
  std::function<std::vector<const orm::Table*>()> metadata;
  ConfigureArgs configure_args;
};

// One command of the tool.
struct MigrationCommand {
  std::string name;                    // upgrade, downgrade, current, history, heads, revision
  std::string target = "heads";        // upgrade/downgrade target
  std::vector<std::string> starting;   // offline: the revisions the database is at
  migrate::RevisionCommand revision;   // revision: message, autogenerate
  std::filesystem::path versions_dir;  // revision: where the new file goes
};

// The tool's configuration of the running command.
struct ToolConfig {
  std::filesystem::path config_file;                // logging set-up; the command fails without it
  std::map<std::string, std::string> main_options;  // "sqlalchemy.url" is set from the application
  bool offline = false;
  std::ostream* output = nullptr;  // offline SQL and the listings
};

std::string get_engine_url(web::App& app);  // with every "%" doubled
std::shared_ptr<orm::Database> get_engine(web::App& app);
std::vector<const orm::Table*> get_metadata(web::App& app);

// Loads the environment for one command and runs it (offline or online). Errors reach the caller.
void run_environment(web::App& app, ToolConfig& config, const MigrationCommand& command,
                     const migrate::History& history);

}  // namespace kov::migrations
