// Relocation of a per-user database to the system-wide folder: at start-up (carrying the commits still
// in the write-ahead log, never replacing a database already there) and from the console.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "maintenance_fixture.h"
#include "migrations/db_migration.h"
#include "migrations/migrate_to_programdata.h"

namespace kov::maintenance_testing {
namespace {

namespace fs = std::filesystem;
using spdlog::level::info;

// Gives the whole file as bytes, without any change of line ends, so keys and databases can be
// compared exactly. A file that cannot be opened gives an empty string.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class Relocation : public ::testing::Test {
 protected:
  // Sets the system to linux and the home to a folder inside the temporary one, so the old path is
  // worked out by the real function yet never points into the home of whoever runs the tests.
  Relocation() {
    enc.facts.os = "linux";
    enc.facts.home = (dir.path() / "home").string();
    // The system-wide folder of the test lies in the temporary folder: the test's stand-in for /var/local.
    new_db = dir / "system/Kovrinda/pos.db";
    old_db = migrations::get_old_db_path(enc.facts);
    // Only the old folder is made. The folder of the new path does not exist yet, so the
    // relocation has to create it; tests that plant a file there make it themselves.
    fs::create_directories(fs::path(old_db).parent_path());
  }
  // An old database with a sale per row, whose last commits are still in its log while `keep` is open.
  orm::Connection make_old_database(int sales) {
    // Opening the database also leaves its key file beside it, under the same name with ".key"
    // added, which the tests then copy, move or damage. The caller decides about the log: while it
    // holds the returned connection the commits can stay there, and once the last connection
    // closes SQLite normally writes them into the main file.
    orm::Connection c = enc.open(old_db);
    c.exec("CREATE TABLE sale (id INTEGER PRIMARY KEY)");
    for (int i = 0; i < sales; ++i) c.query("INSERT INTO sale (id) VALUES (:i)", {{"i", i}});
    return c;
  }
  // Opens the database at the path with the key file beside it, so a right count shows both that
  // the rows arrived and that the key there fits.
  std::int64_t sales_at(const std::string& path) {
    orm::Connection c = enc.open(path);
    return scalar(c, "SELECT count(*) FROM sale");
  }

  kov::testing::TempDir dir;
  Encrypted enc;
  std::string new_db, old_db;
  kov::testing::LogCapture logs{"migrations.db_migration"};
};

TEST_F(Relocation, OldPathsFollowTheSystem) {
  sys::TestMachineFacts f;
  f.home = "/home/ada";
  // Windows takes the APPDATA folder when it is set, and otherwise the home with AppData\Roaming
  // added. The win32 case shows that the home is taken as it stands, so both kinds of slash appear
  // in one path. A system not known by name gets Kovrinda directly under the home.
  const struct {
    const char* os;
    std::optional<std::string> appdata;
    const char* expected;
  } cases[] = {{"linux", std::nullopt, "/home/ada/.local/share/Kovrinda/pos.db"},
               {"darwin", std::nullopt, "/home/ada/.local/share/Kovrinda/pos.db"},
               {"Windows", std::string("C:\\Users\\ada\\AppData\\Roaming"),
                "C:\\Users\\ada\\AppData\\Roaming\\Kovrinda\\pos.db"},
               {"win32", std::nullopt, "/home/ada\\AppData\\Roaming\\Kovrinda\\pos.db"},
               {"freebsd", std::nullopt, "/home/ada/Kovrinda/pos.db"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.os);
    f.os = c.os;
    // Without this, APPDATA from the Windows case would still be set in the win32 case, which is
    // there to test its absence.
    f.environment.clear();
    if (c.appdata) f.environment["APPDATA"] = *c.appdata;
    EXPECT_EQ(migrations::get_old_db_path(f), c.expected);
    EXPECT_EQ(migrations::get_old_key_path(f), std::string(c.expected) + ".key");
  }
}

TEST_F(Relocation, CarriesTheCommitsStillInTheLogAndTheKey) {
  // Held in a variable to the end of the test, so that the connection stays open and the sales
  // stay in the log while the relocation runs.
  orm::Connection writer = make_old_database(120);
  // Makes sure the test has its subject: with an empty log, copying the main file alone would be
  // enough to pass.
  ASSERT_GT(fs::file_size(old_db + "-wal"), 0u);
  struct stat before {};
  ::stat(old_db.c_str(), &before);
  ASSERT_TRUE(migrations::migrate_database_to_programdata(enc.facts, new_db));
  EXPECT_EQ(read(new_db + ".key"), read(old_db + ".key"));
  EXPECT_EQ(sales_at(new_db), 120);
  EXPECT_TRUE(fs::exists(old_db)) << "the per-user files stay where they are";
  EXPECT_EQ(logs.lines().at(0).text, "✅ Database migrated from " + old_db + " to " + new_db);
  EXPECT_EQ(logs.lines().at(1).text, "✅ Key file migrated from " + old_db + ".key to " + new_db + ".key");
}

TEST_F(Relocation, NeverReplacesADatabaseAtTheNewPlace) {
  // The returned connection is not kept, so it closes at the end of this statement and the old
  // database is complete and at rest.
  make_old_database(3);
  fs::create_directories(fs::path(new_db).parent_path());
  std::ofstream(new_db) << "the database already here";
  std::ofstream(new_db + ".key") << "its key";
  // True means that the start can go on, not that something was copied. The same answer comes when
  // there is no old database.
  EXPECT_TRUE(migrations::migrate_database_to_programdata(enc.facts, new_db));
  EXPECT_EQ(read(new_db), "the database already here");
  EXPECT_EQ(read(new_db + ".key"), "its key");
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Relocation, WithoutAnOldDatabaseNothingHappens) {
  EXPECT_TRUE(migrations::migrate_database_to_programdata(enc.facts, new_db));
  EXPECT_FALSE(fs::exists(new_db));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Relocation, AnOldDatabaseWithoutAKeyFileLeavesTheNewKeyAlone) {
  { make_old_database(2); }
  // Put aside inside the temporary folder, not deleted, because the second half of the test needs
  // this very key to open the database again.
  fs::rename(old_db + ".key", dir / "kept.key");
  fs::create_directories(fs::path(new_db).parent_path());
  std::ofstream(new_db + ".key") << "stray";
  ASSERT_TRUE(migrations::migrate_database_to_programdata(enc.facts, new_db));
  EXPECT_EQ(read(new_db + ".key"), "stray");
  // One line only, for the database; without a key to copy there is no second line about it.
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0].level, info);
  // With an old key file, a stray one at the new place is replaced by it.
  fs::remove(new_db);
  // The new database was removed just before, because one in place would end the relocation before
  // it came to the key.
  fs::rename(dir / "kept.key", old_db + ".key");
  ASSERT_TRUE(migrations::migrate_database_to_programdata(enc.facts, new_db));
  EXPECT_EQ(read(new_db + ".key"), read(old_db + ".key"));
  EXPECT_EQ(sales_at(new_db), 2);
}

TEST_F(Relocation, TheCopyKeepsTheOldFilesModificationTime) {
  { make_old_database(1); }
  // Two days back, so that the time of the copying itself cannot pass for the old file's time.
  const auto old_time = fs::last_write_time(old_db) - std::chrono::hours(48);
  fs::last_write_time(old_db, old_time);
  ASSERT_TRUE(migrations::migrate_database_to_programdata(enc.facts, new_db));
  EXPECT_EQ(fs::last_write_time(new_db), old_time);
}

// ---- The console ----------------------------------------------------------------------------

class Console : public Relocation {
 protected:
  // Plays one console run, with the answer as its whole input, and gives back all it printed. An
  // empty answer means that the input has ended. Without a target the run goes to new_db.
  std::string run(bool force, const std::string& answer, std::optional<std::string> target = std::nullopt) {
    std::istringstream in(answer);
    std::ostringstream out;
    migrations::migrate(force, in, out, enc.facts, target ? target : std::optional<std::string>(new_db));
    return out.str();
  }
};

TEST_F(Console, SamePathEverywhereEndsWithoutTouchingAnything) {
  { make_old_database(1); }
  // The old path is given as the target, and force is on: even then the run must stop before it
  // renames anything, or it would move away the only copy.
  const std::string out = run(true, "", old_db);
  EXPECT_NE(out.find("ERROR: The old and new paths are the same file"), std::string::npos) << out;
  EXPECT_EQ(sales_at(old_db), 1);
  EXPECT_EQ(out.find("Renaming"), std::string::npos);
}

TEST_F(Console, MovesTheDatabaseVerifiesItAndKeepsTheOldFilesUnderBackupNames) {
  { orm::Connection w = make_old_database(5); }
  // Not forced and without an answer, yet the run goes through: with nothing at the new path there
  // is no question to ask.
  const std::string out = run(false, "");
  EXPECT_EQ(out.rfind("Kovrinda Database Migration\n==============================\nOld path: " + old_db +
                          "\nNew path: " + new_db + "\n\n",
                      0),
            0u)
      << out;
  // The one table is sale, counted in the copy after it was opened with the copied key.
  EXPECT_NE(
      out.find(
          "Copying database file...\nCopying encryption key...\nVerification successful: 1 tables found"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("Migration complete!"), std::string::npos);
  EXPECT_EQ(sales_at(new_db), 5);
  EXPECT_FALSE(fs::exists(old_db));
  std::string backup;
  for (const auto& e : fs::directory_iterator(fs::path(old_db).parent_path()))
    if (e.path().filename().string().rfind("pos.db.bak_", 0) == 0) backup = e.path().string();
  ASSERT_FALSE(backup.empty());
  // The last 15 characters of the backup's name are its stamp. The key must carry the same one, so
  // that a database and its key can be found together later.
  EXPECT_TRUE(fs::exists(old_db + ".key.bak_" + backup.substr(backup.size() - 15)));
  EXPECT_NE(out.find("  • Old database backed up to: " + backup), std::string::npos);

  // A second run finds nothing at the old place.
  const std::string again = run(false, "");
  EXPECT_NE(
      again.find("No database found at old path. Nothing to migrate.\nDatabase already exists at new path: " +
                 new_db),
      std::string::npos)
      << again;
}

// Only the word yes goes on, in any mix of capitals. The answer is not trimmed, so a space before
// or after it cancels, as do a lone y and an empty line.
TEST_F(Console, AnExistingDatabaseIsReplacedOnlyOnYesAndIsKeptAside) {
  const struct {
    const char* answer;
    bool goes_on;
  } answers[] = {{"yes\n", true},   {"YES\n", true},   {"Yes\n", true}, {"y\n", false},
                 {" yes\n", false}, {"yes \n", false}, {"\n", false}};
  for (const auto& a : answers) {
    SCOPED_TRACE(a.answer);
    // Both folders are emptied for each answer. Otherwise the backups of the round before would be
    // found again, and an old database left by a cancelled round would already have its sale
    // table.
    fs::remove_all(fs::path(old_db).parent_path());
    fs::remove_all(fs::path(new_db).parent_path());
    fs::create_directories(fs::path(old_db).parent_path());
    { orm::Connection w = make_old_database(2); }
    fs::create_directories(fs::path(new_db).parent_path());
    // Plain text and no database: the file at the new place is set aside as it is, without being
    // opened first.
    std::ofstream(new_db) << "somebody's database";
    const std::string out = run(false, a.answer);
    EXPECT_NE(out.find("WARNING: A database already exists at the new path.\n  " + new_db + "\n\n"),
              std::string::npos);
    if (a.goes_on) {
      EXPECT_EQ(sales_at(new_db), 2);
      bool kept = false;
      for (const auto& e : fs::directory_iterator(fs::path(new_db).parent_path()))
        if (e.path().filename().string().rfind("pos.db.bak_", 0) == 0)
          kept = read(e.path().string()) == "somebody's database";
      EXPECT_TRUE(kept) << "the database that was there is kept under a backup name";
    } else {
      EXPECT_NE(out.find("Migration cancelled."), std::string::npos);
      EXPECT_EQ(read(new_db), "somebody's database");
      EXPECT_TRUE(fs::exists(old_db));
    }
  }
}

TEST_F(Console, ForceAsksNothingAndAFailedVerificationKeepsTheOldFiles) {
  { orm::Connection w = make_old_database(1); }
  // The wrong key is copied along with the database, so the copy cannot be opened and the check of
  // it has to fail.
  std::ofstream(old_db + ".key", std::ios::trunc) << "not the key";
  const std::string out = run(true, "");
  EXPECT_EQ(out.find("Overwrite?"), std::string::npos);
  EXPECT_NE(out.find("ERROR: Verification failed: "), std::string::npos) << out;
  EXPECT_NE(out.find("The old database is preserved. Please investigate."), std::string::npos);
  // The old files still have their own names, so they are renamed to backups only after the copy
  // has been verified.
  EXPECT_TRUE(fs::exists(old_db));
  EXPECT_TRUE(fs::exists(old_db + ".key"));
}

TEST_F(Console, TheCommandTakesOnlyForce) {
  std::istringstream in;
  std::ostringstream out, err;
  // An unknown option ends with 2 and the usage on the error stream, before any path is looked at
  // or a question asked.
  EXPECT_EQ(migrations::migrate_to_programdata_main({"--dry-run"}, in, out, err, enc.facts), 2);
  EXPECT_NE(err.str().find("usage: relocate [--force]"), std::string::npos);
}

}  // namespace
}  // namespace kov::maintenance_testing
