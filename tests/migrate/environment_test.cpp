// The migration environment over an application's `migrate` extension (online and offline, the
// generated revision's "no changes" guard), and the kovrinda-migrate command against an encrypted
// database.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/data_model.h"
#include "config/utils.h"
#include "migrations/env.h"
#include "migrations/migrate_command.h"
#include "platform/migrate/runner.h"
#include "platform/orm/schema.h"
#include "platform/sys/testing.h"
#include "platform/web/app.h"
#include "support/log_capture.h"
#include "support/migration_chain.h"
#include "support/temp_dir.h"

namespace kov::migrate_testing {
namespace {

namespace fs = std::filesystem;
using migrations::MigrationCommand;
using migrations::ToolConfig;

// The default is the plural "heads" because the fixture's history ends in two revisions, and a
// single "head" would be ambiguous there.
MigrationCommand command(const std::string& name, const std::string& target = "heads") {
  MigrationCommand c;
  c.name = name;
  c.target = target;
  return c;
}

// The caller fixes the revision id because the generated file is named after it: id f00000000002
// gives f00000000002.cpp in folder, which the tests then look for. With automatic set, the
// revision's content comes from comparing the database with the model.
MigrationCommand revision_command(const std::string& message, bool automatic, const std::string& id,
                                  const fs::path& folder) {
  MigrationCommand c = command("revision");
  c.revision.message = message;
  c.revision.autogenerate = automatic;
  c.revision.revision = id;
  c.versions_dir = folder;
  return c;
}

// app, ext and the test share one extension object, so a test that changes ext before run()
// changes what the environment sees. dir is declared first because app takes its paths from it,
// and the constructor body fills in the rest once all members exist.
class Environment : public ::testing::Test {
 protected:
  Environment() {
    std::ofstream(dir / "migrate.ini") << "[logging]\nlevel = info\n";
    db_path = dir / "pos.db";
    // The factory reads db_path, facts and random from the fixture whenever it is called, not now.
    // They are declared above db and so are destroyed after it.
    db = std::make_shared<orm::Database>(
        [this] { return config::create_encrypted_connection(db_path, facts, random); });
    ext = std::make_shared<migrations::MigrateExtension>();
    ext->db = db;
    ext->url = "sqlite:///" + db_path;
    ext->metadata = [] { return app::data_model_tables(); };
    app.set_extension(migrations::MIGRATE_EXTENSION, ext);
    config.config_file = dir.path() / "migrate.ini";
    // Only the address is stored; tests read out after a run to see what the command printed.
    config.output = &out;
  }

  void run(const MigrationCommand& c, const migrate::History& h) {
    migrations::run_environment(app, config, c, h);
  }

  // The commit is needed: the command under test opens a session of its own and would not see
  // uncommitted tables.
  void create_model_tables() {
    orm::Session s = db->session();
    orm::create_all(s, app::data_model_tables());
    s.commit();
  }

  kov::testing::TempDir dir;
  sys::TestMachineFacts facts;
  sys::TestRandom random;
  std::string db_path;
  std::shared_ptr<orm::Database> db;
  std::shared_ptr<migrations::MigrateExtension> ext;
  web::App app{dir.path() / "static", dir.path() / "templates"};
  ToolConfig config;
  std::ostringstream out;
  // A history with the two heads b2 and c3, both reached from a1.
  migrate::History history = two_head_history();
};

TEST_F(Environment, OnlineUpgradeRunsOnTheApplicationsDatabase) {
  run(command("upgrade", "heads"), history);
  orm::Session s = db->session();
  // Looks through a session opened after the command, so it sees only what the upgrade left in the
  // database.
  migrate::Inspector in(s.connection());
  EXPECT_TRUE(in.has_table("item"));
  EXPECT_TRUE(in.has_table("tag"));
  // Drops the upgrade's output, so the revision names found below can come only from "current".
  out.str("");
  run(command("current"), history);
  EXPECT_NE(out.str().find("b2 (head)"), std::string::npos);
  EXPECT_NE(out.str().find("c3 (head)"), std::string::npos);
}

TEST_F(Environment, OfflineRunUsesTheApplicationsUrlNotTheConfigurationFiles) {
  // The percent sign is there on purpose: it is special in configuration values. The option must
  // hold it doubled, as 100%%_real.db, while the printed header shows the plain 100%_real.db.
  ext->url = "sqlite:///" + (dir / "100%_real.db");
  // A wrong URL set beforehand; the run has to overwrite it with the application's.
  config.main_options["sqlalchemy.url"] = "sqlite:///somewhere/else.db";
  config.offline = true;
  run(command("upgrade", "heads"), history);
  EXPECT_EQ(config.main_options["sqlalchemy.url"], "sqlite:///" + (dir / "100%%_real.db"));
  // rfind with position 0 can match only at the very start, so this checks that the output begins
  // with the header.
  EXPECT_EQ(out.str().rfind("-- Offline migration of sqlite:///" + (dir / "100%_real.db") + "\n", 0), 0u)
      << out.str();
  EXPECT_NE(out.str().find("CREATE TABLE \"item\""), std::string::npos);
  // An offline run only prints SQL; it must not open the database and so create the file.
  EXPECT_FALSE(fs::exists(dir / "100%_real.db"));
}

TEST_F(Environment, ACommandWithoutItsConfigurationFileFails) {
  config.config_file = dir.path() / "missing.ini";
  // Even "heads", which needs no database, is refused without the file.
  EXPECT_THROW(run(command("heads"), history), std::runtime_error);
  app.set_extension<migrations::MigrateExtension>(migrations::MIGRATE_EXTENSION, nullptr);
  // The valid path is put back so that the next exception can only be due to the application
  // having no migrate extension.
  config.config_file = dir.path() / "migrate.ini";
  web::App bare{dir.path(), dir.path()};
  EXPECT_THROW(migrations::run_environment(bare, config, command("heads"), history), std::runtime_error);
}

// The tables were just made from the model, so the comparison finds nothing and the environment's
// own callback drops the revision before a file is written.
TEST_F(Environment, AnAutomaticRevisionWithNoDifferenceWritesNothing) {
  create_model_tables();
  kov::testing::LogCapture logs("migrate.env");
  MigrationCommand cmd = revision_command("nothing new", true, "f00000000001", dir.path() / "versions");
  run(cmd, migrate::History{});
  EXPECT_FALSE(fs::exists(dir.path() / "versions" / "f00000000001.cpp"));
  bool logged = false;
  for (const auto& line : logs.lines()) logged |= line.text == "No changes in schema detected.";
  EXPECT_TRUE(logged);
  EXPECT_TRUE(static_cast<bool>(ext->configure_args.process_revision_directives))
      << "the callback stays registered";
}

TEST_F(Environment, AnAutomaticRevisionWritesTheMissingColumnAndAHandRevisionIsWrittenEmpty) {
  create_model_tables();
  {
    orm::Session s = db->session();
    s.connection().exec("PRAGMA foreign_keys=OFF");
    migrate::Operations ops(s.connection());
    // Makes the one difference that the comparison should find: the model has log.message and the
    // database no longer does.
    ops.batch_alter_table("log", [](migrate::BatchOperations& b) { b.drop_column("message"); });
  }
  MigrationCommand cmd = revision_command("log message", true, "f00000000002", dir.path() / "versions");
  run(cmd, history);
  // A missing file does not throw here; it gives an empty source, and the checks below then fail.
  std::ifstream in(dir.path() / "versions" / "f00000000002.cpp");
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(source.find("ALTER TABLE \"log\" ADD COLUMN \"message\""), std::string::npos) << source;
  // The history ends in b2 and c3, so the new revision names both as parents and joins the
  // branches into one head.
  EXPECT_NE(source.find("r.down_revision = {\"b2\", \"c3\"};"), std::string::npos) << "it follows every head";

  cmd = revision_command("by hand", false, "f00000000003", dir.path() / "versions");
  run(cmd, history);
  EXPECT_TRUE(fs::exists(dir.path() / "versions" / "f00000000003.cpp"));
}

// The database matches the model, so the environment's own callback would have suppressed the
// file. That the file exists and calls is 1 shows that the application's callback ran in its
// place.
TEST_F(Environment, ACallbackAlreadyInTheConfigureArgumentsIsKept) {
  create_model_tables();
  int calls = 0;
  ext->configure_args.process_revision_directives = [&calls](
                                                        const migrate::RevisionCommand&, const std::string&,
                                                        std::vector<migrate::RevisionScript>&) { ++calls; };
  MigrationCommand cmd = revision_command("kept", true, "f00000000004", dir.path() / "versions");
  run(cmd, history);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(fs::exists(dir.path() / "versions" / "f00000000004.cpp")) << "our callback did not run";
}

// ---- The command ------------------------------------------------------------------------------

class Command : public Environment {
 protected:
  Command() { std::ofstream(dir / "ini") << "[logging]\nlevel = warn\n"; }
  // Puts the database and configuration options in front, so a test passes only the command and
  // its arguments. Both streams are cleared first, so each check sees the latest call alone. facts
  // and random are the ones the fixture's connection factory uses, so both sides open the same
  // encrypted file.
  int migrate(std::vector<std::string> args) {
    args.insert(args.begin(), {"--db", db_path, "--config", dir / "ini"});
    stdout_.str("");
    stderr_.str("");
    std::istringstream in;
    return migrations::migrate_main(args, in, stdout_, stderr_, {&history, &facts, &random});
  }
  std::ostringstream stdout_, stderr_;
};

TEST_F(Command, UpgradesAndDowngradesAnEncryptedDatabase) {
  create_model_tables();
  EXPECT_EQ(migrate({"heads"}), 0);
  EXPECT_EQ(stdout_.str(), "b2 (head)\nc3 (head)\n");
  // With two heads, the singular "head" names no single revision, so the command fails with 1;
  // without a target the upgrade takes both heads, as the next calls show.
  EXPECT_EQ(migrate({"upgrade", "head"}), 1);
  EXPECT_NE(stderr_.str().find("Multiple head revisions"), std::string::npos);
  EXPECT_EQ(migrate({"upgrade"}), 0) << stderr_.str();
  EXPECT_EQ(migrate({"current"}), 0);
  EXPECT_EQ(stdout_.str(), "b2 (head)\nc3 (head)\n");
  // Going back to a1 undoes both branches, which is why "current" then lists a single revision.
  EXPECT_EQ(migrate({"downgrade", "a1"}), 0) << stderr_.str();
  EXPECT_EQ(migrate({"current"}), 0);
  EXPECT_EQ(stdout_.str(), "a1\n");
  // The database stays encrypted under its key: a plain open cannot read it.
  sqlite3* raw = nullptr;
  // Opening may succeed even without the key, since nothing is read yet. The query on
  // sqlite_master forces the first page to be read, so that is the call whose result is checked.
  sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  orm::SqliteHandle plain(raw);
  EXPECT_NE(sqlite3_exec(plain.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr),
            SQLITE_OK);
}

TEST_F(Command, WritesOfflineSqlForARangeAndRefusesWrongUse) {
  create_model_tables();
  // The part before the colon is the assumed starting revision. An offline run cannot ask the
  // database for it, so the steps up to and including a1 are left out of the SQL.
  EXPECT_EQ(migrate({"--sql", "upgrade", "a1:heads"}), 0) << stderr_.str();
  EXPECT_EQ(stdout_.str().find("CREATE TABLE \"item\""), std::string::npos) << "a1 is the starting point";
  EXPECT_NE(stdout_.str().find("Running upgrade a1 -> c3"), std::string::npos);
  EXPECT_EQ(migrate({"upgrade", "a1:heads"}), 1) << "a range is for offline runs";
  // Exit code 2 stands for wrong use and 1 for a command that was understood but failed. Unlike
  // upgrade, downgrade has no default target.
  EXPECT_EQ(migrate({"downgrade"}), 2);
  EXPECT_EQ(migrate({"sideways"}), 2);
  EXPECT_EQ(migrate({}), 2);
  // Calls migrate_main directly, because the helper would put the fixture's existing database in
  // front.
  const std::vector<std::string> missing = {"--db", dir / "none.db", "current"};
  std::istringstream in;
  EXPECT_EQ(migrations::migrate_main(missing, in, stdout_, stderr_, {&history, &facts, &random}), 1);
  EXPECT_FALSE(fs::exists(dir / "none.db")) << "no database is created by the tool";
  // The history and its heads are the program's own and are listed without a database.
  for (const char* listing : {"history", "heads"}) {
    // The helper's clearing is bypassed here, so without this the "heads" pass could succeed on
    // text left by "history".
    stdout_.str("");
    const std::vector<std::string> args = {"--db", dir / "none.db", listing};
    EXPECT_EQ(migrations::migrate_main(args, in, stdout_, stderr_, {&history, &facts, &random}), 0)
        << listing;
    EXPECT_NE(stdout_.str().find("c3 (head)"), std::string::npos) << listing << ": " << stdout_.str();
  }
  EXPECT_FALSE(fs::exists(dir / "none.db"));
}

}  // namespace
}  // namespace kov::migrate_testing
