// Copies of a database in use: a backup taken while checkouts are being written is a consistent,
// openable database under the same key with every sale committed before it began; the backups list;
// the checks an uploaded copy must pass; and a restore killed half way leaves a whole database.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "maintenance_fixture.h"
#include "migrations/backup_manager.h"

namespace kov::maintenance_testing {
namespace {

namespace fs = std::filesystem;
using migrations::BackupManager;

// A "checkout": one sale and its two lines in one transaction, as the till writes them.
void checkout(orm::Connection& c, int n) {
  // IMMEDIATE takes the write lock at the start, so a competing writer is met before the first
  // insert and not in the middle of a sale.
  c.exec("BEGIN IMMEDIATE");
  // The number becomes the primary key, so a caller must never pass the same one twice to one
  // database.
  c.query("INSERT INTO sale (id, total) VALUES (:n, 30)", {{"n", n}});
  // Two lines for each sale, 10 + 20 = 30. The consistency check on the copies relies on this
  // ratio of two to one.
  c.query("INSERT INTO sale_item (sale_id, amount) VALUES (:n, 10), (:n, 20)", {{"n", n}});
  c.exec("COMMIT");
}

// Keeps a connection to the live database open during each test, so copies and restores meet a
// database in use.
class Backups : public ::testing::Test {
 protected:
  Backups() {
    db.exec(
        "CREATE TABLE sale (id INTEGER PRIMARY KEY, total FLOAT); CREATE TABLE sale_item (sale_id INTEGER, "
        "amount FLOAT)");
  }
  // The key belongs to the live path, so a check made with it asks whether a file was written
  // under this till's key.
  std::string key() { return migrations::database_key(path); }

  // The order of the members matters: the database is opened last, from the three above it, and is
  // closed first when the test ends.
  kov::testing::TempDir dir;
  Encrypted enc;
  std::string path = dir / "pos.db";
  orm::Connection db = enc.open(path);
};

TEST_F(Backups, ACopyTakenDuringCheckoutsIsConsistentAndHoldsEverySaleCommittedBeforeIt) {
  for (int i = 0; i < 50; ++i) checkout(db, i);
  // A copy of the main file alone would miss these sales. The assertion makes sure that the test
  // really covers that case.
  ASSERT_GT(fs::file_size(path + "-wal"), 0u) << "the commits are still in the write-ahead log";

  std::atomic<bool> stop{false};
  // Starts well above the ids 0 to 49 used by the first loop. Being atomic, it never gives two
  // writers the same id.
  std::atomic<int> next{1000};
  std::vector<std::thread> writers;
  std::mutex failed_mutex;
  std::string failed;
  std::vector<orm::Connection> connections;
  // The connections are all opened before the first thread starts, because growing the vector
  // later could move the ones that the threads are using.
  for (int w = 0; w < 3; ++w) connections.push_back(enc.open(path));
  for (int w = 0; w < 3; ++w) {
    // The index is captured by value, since the loop variable changes while the thread runs. The
    // rest is shared by reference.
    writers.emplace_back([&, w] {
      try {
        while (!stop) checkout(connections[w], next++);
      } catch (const std::exception& e) {
        // An exception that left the thread's function would end the whole process, so its text is
        // kept for the check after the rounds. The lock is needed as several writers may fail at
        // once.
        std::lock_guard lock(failed_mutex);
        failed = e.what();
      }
    });
  }
  std::vector<std::string> copies;
  // The writers stop and are joined however the rounds end.
  struct Joiner {
    // Declared after the vectors, so it is destroyed before them. That matters when an ASSERT
    // leaves the test early: destroying a thread that has not been joined ends the process.
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Joiner() {
      stop = true;
      // Threads joined on the normal path are no longer joinable and are skipped here.
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joiner{stop, writers};
  for (int round = 0; round < 4; ++round) {
    // Gives the writers time to commit something between one copy and the next.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Counted before the copy starts, so it is a lower bound. The writers go on meanwhile and the
    // copy may hold more sales, which is why the check below is "at least" and not "equal".
    const std::int64_t committed_before = scalar(db, "SELECT count(*) FROM sale");
    const std::string copy = dir / ("copy" + std::to_string(round) + ".db");
    ASSERT_NO_THROW(migrations::copy_live_database(path, copy, key()));
    copies.push_back(copy);
    // The copy has no key file of its own, and the helper needs one beside it to open it.
    fs::copy_file(path + ".key", copy + ".key");
    orm::Connection c = enc.open(copy);
    EXPECT_GE(scalar(c, "SELECT count(*) FROM sale"), committed_before);
    // Whole checkouts only: every sale has both lines and nothing else.
    EXPECT_EQ(scalar(c, "SELECT count(*) FROM sale_item"), 2 * scalar(c, "SELECT count(*) FROM sale"));
    EXPECT_EQ(c.query("PRAGMA integrity_check")[0][0].as_text(), "ok");
  }
  stop = true;
  // Once the threads are joined nothing else can write to the failure text, so it is read without
  // the lock.
  for (auto& t : writers) t.join();
  EXPECT_EQ(failed, "");
  // A copy is one file: no log beside it, and it opens only under the till's key.
  EXPECT_FALSE(fs::exists(copies[0] + "-wal") && fs::file_size(copies[0] + "-wal") > 0);
  // No value means accepted. The same file is then refused under a different key.
  EXPECT_FALSE(migrations::check_database_file(copies[0], key()).has_value());
  EXPECT_TRUE(migrations::check_database_file(copies[0], "another key").has_value());
}

TEST_F(Backups, TheManagerNamesItsCopiesAndListsOnlyItsOwnNewestFirst) {
  BackupManager manager{fs::path(path)};
  EXPECT_EQ(manager.backup_dir(), dir.path() / "backups");
  // Before the first backup the list is an empty array, not null and not an error.
  EXPECT_EQ(manager.list_backups(), nlohmann::json::array());
  checkout(db, 1);
  // Called without a label, the manager puts "migration" in the name, as the pattern below
  // expects.
  const auto made = manager.create_backup();
  ASSERT_TRUE(made.has_value());
  const std::string name = fs::path(*made).filename().string();
  fs::copy_file(path + ".key", *made + ".key");
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(pos_migration_\d{8}_\d{6}\.db)"))) << name;
  orm::Connection copy = enc.open(*made);
  EXPECT_EQ(scalar(copy, "SELECT count(*) FROM sale"), 1);
  // The real copy is removed so that the list below contains only the files planted next, whose
  // names and sizes are known.
  fs::remove(*made);
  fs::remove(*made + ".key");

  // Four of the seven should be listed. "pos_a.DB" has the wrong case, "other.db" lacks the prefix
  // and "pos_notes.txt" the ending. The order is by descending name, so "pos_x.db" leads, and the
  // manual copy comes last despite its later date because "ma" sorts before "mi".
  for (const char* n : {"pos_migration_20250101_235959.db", "pos_migration_20250102_000000.db",
                        "pos_manual_20250105_000000.db", "pos_a.DB", "other.db", "pos_notes.txt", "pos_x.db"})
    std::ofstream(dir.path() / "backups" / n) << "12345";
  std::vector<std::string> listed;
  for (const auto& b : manager.list_backups()) listed.push_back(b["name"]);
  EXPECT_EQ(listed,
            (std::vector<std::string>{"pos_x.db", "pos_migration_20250102_000000.db",
                                      "pos_migration_20250101_235959.db", "pos_manual_20250105_000000.db"}));
  EXPECT_EQ(manager.list_backups()[0]["size"], 5);
  EXPECT_EQ(manager.list_backups()[0]["path"], (dir.path() / "backups" / "pos_x.db").string());
}

TEST(BackupManager, WithoutAPathItCopiesTheWorkingFoldersInstanceDatabaseAndWithoutADatabaseNothing) {
  kov::testing::TempDir dir;
  const fs::path before = fs::current_path();
  // The working folder belongs to the whole process, so it is put back straight after the manager
  // is constructed. The paths checked below still point into the temporary folder, which shows
  // that they were settled in the constructor.
  fs::current_path(dir.path());
  BackupManager manager;
  fs::current_path(before);
  EXPECT_EQ(manager.db_path(), dir.path() / "instance" / "pos.db");
  EXPECT_EQ(manager.backup_dir(), dir.path() / "instance" / "backups");
  // With no database to copy there is no result, and the backups folder is not created either.
  EXPECT_FALSE(manager.create_backup("manual").has_value());
  EXPECT_FALSE(fs::exists(manager.backup_dir()));
}

TEST_F(Backups, AnUploadedCopyIsRefusedUnlessItIsAWholeDatabaseUnderThisKey) {
  checkout(db, 1);
  Encrypted other;
  // Written before the database is opened, so that the file beside it is the key in use. The
  // temporary stream closes at the end of the statement, which puts the text on disk in time.
  std::ofstream(dir / "other.db.key") << "another till's key";
  {
    orm::Connection c = other.open(dir / "other.db");
    c.exec("CREATE TABLE sale (id INTEGER)");
  }
  {
    // Opened directly through SQLite with no key, which makes this an ordinary unencrypted
    // database.
    sqlite3* raw = nullptr;
    sqlite3_open_v2((dir / "plain.db").c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    orm::Connection plain{orm::SqliteHandle(raw)};
    plain.exec("CREATE TABLE sale (id INTEGER)");
  }
  std::ofstream(dir / "text.db") << "these are not the rows you are looking for";
  // With the live key this file can be read, so it must be refused for having no tables and not
  // for its key.
  fs::copy_file(path + ".key", dir / "empty.db.key");
  // A database under the live key that holds no table.
  migrations::copy_live_database(path, dir / "good.db", key());
  {
    // Creating and dropping a table makes SQLite write the file, yet leaves no table in it.
    orm::Connection empty = enc.open(dir / "empty.db");
    empty.exec("CREATE TABLE t (x); DROP TABLE t;");
  }
  // A copy damaged in the middle of the file.
  fs::copy_file(dir / "good.db", dir / "damaged.db");
  {
    // Opening for both reading and writing keeps the content; opening for writing alone would cut
    // the file to nothing.
    std::fstream f(dir / "damaged.db", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(dir / "damaged.db") / 2));
    f << std::string(64, '\x5a');
  }
  const struct {
    const char* file;
    const char* reason;  // a part of the refusal, empty when any text will do
  } refused[] = {{"other.db", "not a database"},
                 {"plain.db", "not a database"},
                 {"text.db", "not a database"},
                 {"empty.db", "Invalid database file - no tables found"},
                 {"damaged.db", ""}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.file);
    const auto why = migrations::check_database_file(dir / r.file, key());
    ASSERT_TRUE(why.has_value());
    EXPECT_NE(why->find(r.reason), std::string::npos) << *why;
  }
  // The counterpart to the refusals: an undamaged copy passes the same check under the same key.
  EXPECT_FALSE(migrations::check_database_file(dir / "good.db", key()).has_value());
}

TEST_F(Backups, ARestoreReplacesTheContentForOpenConnectionsToo) {
  checkout(db, 1);
  // The copy holds sale 1 only. Sale 2 is written afterwards and must vanish with the restore.
  migrations::copy_live_database(path, dir / "one_sale.db", key());
  checkout(db, 2);
  orm::Connection reader = enc.open(path);
  EXPECT_EQ(scalar(reader, "SELECT count(*) FROM sale"), 2);
  migrations::restore_live_database(path, dir / "one_sale.db", key());
  EXPECT_EQ(scalar(reader, "SELECT count(*) FROM sale"), 1)
      << "an open connection reads the restored database";
  // Written through the connection that was open during the restore. The new connection then
  // counts sales 1 and 3. Had the restore put a different file in place of the live one, the older
  // connection would be writing to a file nobody else sees.
  checkout(reader, 3);
  orm::Connection fresh = enc.open(path);
  EXPECT_EQ(scalar(fresh, "SELECT count(*) FROM sale"), 2)
      << "writes after the restore land in the live file";
}

TEST_F(Backups, ARestoreKilledHalfWayLeavesTheOldOrTheNewDatabaseWhole) {
  // The old database: one marker; the upload: another marker and enough rows that copying takes a while.
  db.exec("CREATE TABLE marker (name TEXT); INSERT INTO marker VALUES ('old')");
  const std::string upload = dir / "upload.db";
  // Starting from a copy of the live database gives the upload the same key and the same marker
  // table.
  migrations::copy_live_database(path, upload, key());
  fs::copy_file(path + ".key", upload + ".key");
  {
    orm::Connection u = enc.open(upload);
    u.exec("UPDATE marker SET name = 'new'; CREATE TABLE filler (blob TEXT)");
    u.exec("BEGIN");
    // About 4 MB of text, written in one transaction to keep the preparation short.
    for (int i = 0; i < 4000; ++i)
      u.query("INSERT INTO filler VALUES (:b)", {{"b", std::string(1000, 'a' + i % 26)}});
    u.exec("COMMIT");
  }
  int saw_old = 0, saw_new = 0;
  // The delays are spread so that the kill can land before, during or after the copying, whatever
  // the speed of the machine.
  for (int delay_ms : {0, 2, 5, 10, 20, 40, 80}) {
    SCOPED_TRACE(delay_ms);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      try {
        migrations::restore_live_database(path, upload, migrations::database_key(path));
      } catch (...) {
        // The child leaves through _exit so that it runs none of the parent's destructors, which
        // would otherwise clean up files and connections that the parent is still using.
        _exit(1);
      }
      _exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // SIGKILL can't be caught, so the restore gets no chance to tidy up. If the child has already
    // finished, it stays known to the system until waitpid, and the signal then does nothing.
    kill(child, SIGKILL);
    int status = 0;
    // Waits until the child is really gone, so that nothing else is writing when the database is
    // opened next.
    waitpid(child, &status, 0);
    orm::Connection after = enc.open(path);
    ASSERT_EQ(after.query("PRAGMA integrity_check")[0][0].as_text(), "ok");
    const std::string marker = after.query("SELECT name FROM marker")[0][0].as_text();
    // Marker and filler table must agree: "old" without the table, or "new" with all 4000 rows.
    // Any mixture would mean a restore that was only partly applied.
    const bool has_filler = !after.query("SELECT 1 FROM sqlite_master WHERE name = 'filler'").empty();
    if (marker == "old") {
      ++saw_old;
      EXPECT_FALSE(has_filler);
    } else {
      ASSERT_EQ(marker, "new");
      ++saw_new;
      EXPECT_EQ(scalar(after, "SELECT count(*) FROM filler"), 4000);
      // Back to the old content for the next round.
      after.exec("DROP TABLE filler; UPDATE marker SET name = 'old'");
    }
  }
  EXPECT_GT(saw_old, 0) << "at least one kill landed before the commit";
}

}  // namespace
}  // namespace kov::maintenance_testing
