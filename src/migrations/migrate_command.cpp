/*
 * Reads the tool's command line, carries out one command and turns the outcome into an exit
 * status. Global options are picked out wherever they stand; what remains is the command's name
 * and its own arguments. relocate, history and heads finish before a database is looked for, while
 * the others need an existing file. rebuild-ledger works directly on a session; the remaining
 * commands are packed into a MigrationCommand and go to run_environment, over an application built
 * here to carry the `migrate` extension.
 */
#include "migrations/migrate_command.h"

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "config/utils.h"
#include "migrations/env.h"
#include "migrations/migrate_to_programdata.h"
#include "migrations/recover_and_rebuild_ledger.h"
#include "migrations/stock_security.h"
#include "migrations/versions.h"
#include "models/registry.h"
#include "platform/migrate/runner.h"
#include "platform/web/app.h"

namespace kov::migrations {
namespace {

const char* const USAGE =
    "usage: kovrinda-migrate [--db PATH] [--config FILE] [--sql] COMMAND [ARGS]\n"
    "  upgrade [TARGET]            apply revisions (TARGET: head, heads (default) or an id; with --sql "
    "FROM:TO)\n"
    "  downgrade TARGET            reverse revisions down to TARGET (base or an id)\n"
    "  current | history | heads   show the applied revisions, the history, the heads\n"
    "  revision -m MESSAGE [--autogenerate] [--dir DIR]   write a new revision\n"
    "  relocate [--force]          move a per-user database to the system-wide data folder\n"
    "  rebuild-ledger              rebuild the stock ledger's snapshots, signatures and cached stock\n";

// The first variable that is set and not empty wins, in the order listed; an empty one counts as
// unset. Only when neither gives a key is the configuration's own secret key used.
std::string signing_key(sys::MachineFacts& facts, sys::Random& random) {
  for (const char* name : {"STOCK_SIGNATURE_KEY", "SECRET_KEY"})
    if (auto v = facts.env(name); v && !v->empty()) return *v;
  return config::get_or_create_secret_key(facts, random).key;
}

}  // namespace

int migrate_main(const std::vector<std::string>& args, std::istream& in, std::ostream& out, std::ostream& err,
                 const MigrateCommandContext& context) {
  sys::MachineFacts& facts = context.facts ? *context.facts : sys::system_machine_facts();
  sys::Random& random = context.random ? *context.random : sys::system_random();
  const migrate::History& history = context.history ? *context.history : schema_history();
  std::string db_path, config_file;
  bool offline = false;
  std::vector<std::string> rest;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // The next argument is taken as the value whatever it looks like. An option standing last has
    // no value and falls through to rest, among the command's words.
    if ((args[i] == "--db" || args[i] == "--config") && i + 1 < args.size()) {
      (args[i] == "--db" ? db_path : config_file) = args[i + 1];
      ++i;
    } else if (args[i] == "--sql") {
      offline = true;
    } else {
      rest.push_back(args[i]);
    }
  }
  if (rest.empty()) {
    err << USAGE;
    return 2;
  }
  const std::string name = rest[0];
  try {
    // Handled before the existence check below, because a relocation is normally run while no
    // database is at the system-wide place yet.
    if (name == "relocate")
      return migrate_to_programdata_main({rest.begin() + 1, rest.end()}, in, out, err, facts);
    // The history and its heads are the program's own: they need no database.
    if (name == "history" || name == "heads") {
      const migrate::Migrator migrator(history);
      if (name == "history") {
        out << migrator.history_text();
      } else {
        for (const auto& id : migrator.heads()) out << id << " (head)\n";
      }
      return 0;
    }
    if (db_path.empty()) db_path = config::get_db_path(facts);
    if (!std::filesystem::exists(db_path)) {
      err << "ERROR: no database at " << db_path << "\n";
      return 1;
    }
    // The path is copied into the factory, but facts and random are held by reference and must
    // outlive every use of the database.
    auto db = std::make_shared<orm::Database>(
        [db_path, &facts, &random] { return config::create_encrypted_connection(db_path, facts, random); });
    if (name == "rebuild-ledger") {
      const std::string key = signing_key(facts, random);
      orm::Session session = db->session();
      const LedgerRebuildStats stats = rebuild_ledger(session, [&key](const nlohmann::json& payload) {
        return kov::migrations::generate_movement_signature(payload, key);
      });
      out << stats.to_json().dump(2) << "\n";
      // The statistics are printed in either case; errors recorded in them give status 1 without
      // an exception.
      return stats.errors.empty() ? 0 : 1;
    }

    MigrationCommand command;
    command.name = name;
    if (name == "upgrade" || name == "downgrade") {
      if (name == "downgrade" && rest.size() < 2) {
        err << USAGE;
        return 2;
      }
      if (rest.size() > 1) command.target = rest[1];
      // With --sql, "abc:def" gives starting {abc} and target "def"; ":def" and "base:def" leave
      // starting empty. Without --sql a range throws, which ends as status 1, not as the usage
      // text.
      const auto colon = command.target.find(':');
      if (colon != std::string::npos) {
        if (!offline) throw std::invalid_argument("a FROM:TO range is for offline (--sql) runs");
        const std::string from = command.target.substr(0, colon);
        if (!from.empty() && from != "base") command.starting = {from};
        command.target = command.target.substr(colon + 1);
      }
    } else if (name == "revision") {
      // New revisions go to a versions folder beside the database unless --dir names another.
      command.versions_dir = std::filesystem::path(db_path).parent_path() / "versions";
      for (std::size_t i = 1; i < rest.size(); ++i) {
        if (rest[i] == "-m" && i + 1 < rest.size()) {
          command.revision.message = rest[++i];
        } else if (rest[i] == "--autogenerate") {
          command.revision.autogenerate = true;
        } else if (rest[i] == "--dir" && i + 1 < rest.size()) {
          command.versions_dir = rest[++i];
        } else {
          err << USAGE;
          return 2;
        }
      }
    } else if (name != "current" && name != "history" && name != "heads") {
      err << USAGE;
      return 2;
    }

    const std::filesystem::path bundle = config::get_bundle_dir(facts);
    web::App app(bundle / "static", bundle / "templates");
    auto ext = std::make_shared<MigrateExtension>();
    ext->db = db;
    ext->url = "sqlite:///" + db_path;
    ext->metadata = [] { return models::all_tables(); };
    // Must come before run_environment, which looks the extension up by this name and throws when
    // it is absent.
    app.set_extension(MIGRATE_EXTENSION, ext);
    ToolConfig config;
    // The file must exist even though only its logging level is read: run_environment throws
    // without it.
    config.config_file = config_file.empty() ? bundle / "migrate.ini" : std::filesystem::path(config_file);
    config.offline = offline;
    config.output = &out;
    run_environment(app, config, command, history);
    return 0;
  } catch (const std::exception& e) {
    err << "ERROR: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace kov::migrations
