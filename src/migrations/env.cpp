/*
 * Runs one migration command, either against the application's database or, offline, as SQL text.
 * run_environment sets the log level from the configuration file, copies the database address from
 * the `migrate` extension into the tool's options, and then branches: offline hands run_command a
 * null connection, online opens a session first. A revision does not go through run_command; it
 * compares the live schema with the extension's tables and writes files. The extension must be
 * registered before the call.
 */
#include "migrations/env.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "platform/logging/logging.h"
#include "platform/migrate/runner.h"
#include "platform/text/text.h"
#include "platform/web/app.h"

namespace kov::migrations {
namespace {

// The result refers to the registered object itself, so what a caller changes through it is still
// there for the next command.
MigrateExtension& extension(web::App& app) {
  auto ext = app.extension<MigrateExtension>(MIGRATE_EXTENSION);
  if (!ext) throw std::runtime_error("the application has no 'migrate' extension registered");
  return *ext;
}

// Undoes get_engine_url's doubling, pair by pair from the left: "a%%20b" gives "a%20b", "%%%"
// gives "%%", and a lone "%" stays.
std::string undouble(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == '%') ++i;
  }
  return out;
}

// The configuration file's [logging] level, applied to the tool's loggers.
void setup_logging(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in)
    throw std::runtime_error("No config file '" + file.string() +
                             "' found, or file has no '[logging]' section");
  // The level stays at warn when no [logging] section sets it; of several level lines the last one
  // wins.
  std::string line, section, level = "warn";
  while (std::getline(in, line)) {
    const std::string t(text::trim(line));
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    // Blank lines are already skipped, so front() and back() are valid, and a line passing both
    // tests has at least two characters, which keeps the subtraction below from wrapping.
    if (t.front() == '[' && t.back() == ']') {
      section = t.substr(1, t.size() - 2);
      continue;
    }
    const auto eq = t.find('=');
    if (section == "logging" && eq != std::string::npos && text::trim(t.substr(0, eq)) == "level")
      level = std::string(text::trim(t.substr(eq + 1)));
  }
  const auto parsed = spdlog::level::from_str(level);
  for (const char* name : {"migrate", "migrate.env"}) logging::set_log_level(name, parsed);
}

std::shared_ptr<spdlog::logger> env_logger() { return logging::get_logger("migrate.env"); }

// A null connection means offline: upgrade and downgrade then write their SQL to out and current
// refuses, while history and heads work the same either way.
void run_command(const MigrationCommand& command, const migrate::Migrator& migrator,
                 orm::Connection* connection, std::ostream& out) {
  if (command.name == "upgrade" || command.name == "downgrade") {
    const bool up = command.name == "upgrade";
    if (!connection) {
      up ? migrator.upgrade_sql(out, command.target, command.starting)
         : migrator.downgrade_sql(out, command.target, command.starting);
      return;
    }
    // The ids are listed only after the whole run has returned, so a run that throws prints none.
    const auto done =
        up ? migrator.upgrade(*connection, command.target) : migrator.downgrade(*connection, command.target);
    for (const auto& id : done) out << (up ? "upgraded to " : "downgraded ") << id << "\n";
    return;
  }
  if (command.name == "current") {
    if (!connection) throw std::invalid_argument("'current' needs the database: it has no offline mode");
    const auto heads = migrator.heads();
    for (const auto& id : migrator.current(*connection))
      out << id << (std::find(heads.begin(), heads.end(), id) != heads.end() ? " (head)" : "") << "\n";
    return;
  }
  if (command.name == "history") {
    out << migrator.history_text();
    return;
  }
  if (command.name == "heads") {
    for (const auto& id : migrator.heads()) out << id << " (head)\n";
    return;
  }
  throw std::invalid_argument("unknown command: " + command.name);
}

}  // namespace

std::shared_ptr<orm::Database> get_engine(web::App& app) {
  auto& ext = extension(app);
  if (!ext.db) throw std::runtime_error("the 'migrate' extension holds no database");
  return ext.db;
}

std::string get_engine_url(web::App& app) {
  std::string out;
  for (char c : extension(app).url) out += c == '%' ? std::string("%%") : std::string(1, c);
  return out;
}

std::vector<const orm::Table*> get_metadata(web::App& app) {
  auto& ext = extension(app);
  return ext.metadata ? ext.metadata() : std::vector<const orm::Table*>{};
}

void run_environment(web::App& app, ToolConfig& config, const MigrationCommand& command,
                     const migrate::History& history) {
  // Comes first, so a missing configuration file ends the command before the database is touched.
  setup_logging(config.config_file);
  auto logger = env_logger();
  config.main_options["sqlalchemy.url"] = get_engine_url(app);
  std::ostream& out = config.output ? *config.output : std::cout;
  migrate::Migrator migrator(history);

  if (config.offline) {
    const std::string url = undouble(config.main_options["sqlalchemy.url"]);
    if (command.name == "revision") throw std::invalid_argument("a revision is written online");
    out << "-- Offline migration of " << url << "\n\n";
    run_command(command, migrator, nullptr, out);
    return;
  }

  // A reference, not a copy: the callback set here stays in the extension, and one the application
  // supplied is kept.
  ConfigureArgs& args = extension(app).configure_args;
  if (!args.process_revision_directives) {
    args.process_revision_directives = [logger](const migrate::RevisionCommand& cmd, const std::string&,
                                                std::vector<migrate::RevisionScript>& directives) {
      // Only automatic revisions are dropped when empty; one asked for by hand is meant to be
      // filled in later and passes through.
      if (!cmd.autogenerate || directives.empty()) return;
      if (directives.front().upgrade_ops.empty()) {
        directives.clear();
        logger->info("No changes in schema detected.");
      }
    };
  }
  // The session must stay alive for as long as the connection reference and the inspector built on
  // it are used.
  orm::Session session = get_engine(app)->session();
  orm::Connection& connection = session.connection();
  if (command.name == "revision") {
    migrate::Inspector inspector(connection);
    const auto written = migrate::generate_revision(history, command.revision, &inspector, get_metadata(app),
                                                    command.versions_dir, args.process_revision_directives);
    for (const auto& path : written) out << "Generating " << path.string() << "\n";
    return;
  }
  run_command(command, migrator, &connection, out);
}

}  // namespace kov::migrations
