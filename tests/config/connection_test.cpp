// Opening the encrypted database: where its key comes from, what is never overwritten, the fixed
// connection settings, races between openers, and the connection pool.
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "config/connection_pool.h"
#include "config/utils.h"
#include "test_support.h"

namespace kov::config {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Raw connections that set the key one way or the other, to check files independently of the code
// under test.
orm::SqliteHandle open_raw(const std::string& path) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            SQLITE_OK);
  // SQLite can give out a handle even when opening fails, so the pointer goes to its owner
  // whatever the result was.
  return orm::SqliteHandle(raw);
}
// Setting a key succeeds for a wrong one too, because no page is read yet. Only a query afterwards
// shows whether the key fits, which is why callers go on to read a value.
orm::SqliteHandle open_with_key_call(const std::string& path, const std::string& key) {
  auto db = open_raw(path);
  EXPECT_EQ(sqlite3_key(db.get(), key.data(), static_cast<int>(key.size())), SQLITE_OK);
  return db;
}
// The key is pasted into an SQL literal, so the caller has to double each single quote in it.
orm::SqliteHandle open_with_key_pragma(const std::string& path, const std::string& quoted_key) {
  auto db = open_raw(path);
  EXPECT_EQ(sqlite3_exec(db.get(), ("PRAGMA key='" + quoted_key + "'").c_str(), nullptr, nullptr, nullptr),
            SQLITE_OK);
  return db;
}
// Runs several statements separated by semicolons and stops at the first that fails, returning its
// code; the statements before it keep their effect.
int exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}
// Gives the first column of the first row as text. A statement that does not compile, a failing
// step and an empty result all give "<error>", so a database that cannot be read is compared like
// any other value. The column must not be NULL.
std::string query_text(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string out = "<error>";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  // Also right after a failed prepare: finalizing a null statement does nothing.
  sqlite3_finalize(stmt);
  return out;
}
// Takes the handle by value, so the connection is closed on return and the file is complete and
// unlocked for whatever the test does next. A failed assertion here leaves this helper only, not
// the calling test.
void make_database(orm::SqliteHandle db) {
  ASSERT_EQ(exec(db.get(), "CREATE TABLE sale(total REAL); INSERT INTO sale VALUES (12.5)"), SQLITE_OK);
}

// The code under test is reached through connect(), while the raw helpers above look at the same
// files without it. The folder starts empty, so each test decides whether a database, a key file,
// both or neither exist beforehand.
class EncryptedConnection : public ::testing::Test {
 protected:
  std::string db() const { return dir_ / "pos.db"; }
  std::string key_file() const { return db() + ".key"; }
  orm::SqliteHandle connect() { return create_encrypted_connection(db(), facts_, random_); }
  // Lists everything in the folder, so that a comparison also catches journals and temporary key
  // files nobody thought to name.
  std::set<std::string> folder_entries() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) names.insert(e.path().filename());
    return names;
  }
  // Passes only when a DatabaseKeyError is thrown whose text holds the fragment; an exception of
  // another kind leaves the helper and fails the test. The secret, where given, must not appear in
  // the text.
  void expect_key_error(const std::string& fragment, const std::string& secret) {
    try {
      connect();
      ADD_FAILURE() << "connected";
    } catch (const DatabaseKeyError& e) {
      EXPECT_NE(std::string(e.what()).find(fragment), std::string::npos) << e.what();
      // Searching for an empty string finds it at position 0, so the check has to be skipped when
      // there is no secret.
      if (!secret.empty()) {
        EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
      }
    }
  }

  TempDir dir_;
  sys::TestMachineFacts facts_;
  sys::TestRandom random_;
};

TEST_F(EncryptedConnection, NewDatabaseGetsARandomKeyStoredBeforeTheFileExists) {
  // Asked for without connecting, to see the state between the two steps: the key is on disk and
  // the database is not. In the opposite order, an interruption could leave a database whose key
  // nobody has.
  const std::string key = get_sqlcipher_encryption_key(db(), facts_, random_);
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{32}"))) << key;
  EXPECT_EQ(read_text(key_file()), key) << "no line feed after the key";
  EXPECT_FALSE(std::filesystem::exists(db()));

  make_database(connect());
  // A plain SQLite file starts with these 16 bytes, the last of them a NUL. The length is given
  // because a string built from the literal alone would stop before the NUL.
  EXPECT_NE(read_text(db()).substr(0, 16), std::string("SQLite format 3\0", 16)) << "the file is encrypted";
  EXPECT_EQ(query_text(connect().get(), "SELECT total FROM sale"), "12.5");
  EXPECT_EQ(query_text(open_with_key_call(db(), key).get(), "SELECT total FROM sale"), "12.5");
  // Opening without a key succeeds; the first read is what fails.
  EXPECT_EQ(query_text(open_raw(db()).get(), "SELECT count(*) FROM sqlite_master"), "<error>");
  // The connections made since then have reused the key and not written a new one.
  EXPECT_EQ(read_text(key_file()), key);
}

TEST_F(EncryptedConnection, KeyCallAndKeyPragmaDeriveTheSamePageKey) {
  make_database(open_with_key_pragma(dir_ / "a.db", "passphrase-1"));
  EXPECT_EQ(query_text(open_with_key_call(dir_ / "a.db", "passphrase-1").get(), "SELECT total FROM sale"),
            "12.5");
  make_database(open_with_key_call(dir_ / "b.db", "passphrase-2"));
  EXPECT_EQ(query_text(open_with_key_pragma(dir_ / "b.db", "passphrase-2").get(), "SELECT total FROM sale"),
            "12.5");
}

TEST_F(EncryptedConnection, KeyFileTextIsNeverSql) {
  const std::string key = "it's'; DROP TABLE sale; --";
  // A key file that is already there is used even when no database exists yet, so the next line
  // creates the database under this very text.
  write_text(key_file(), key + "\n");
  make_database(connect());
  EXPECT_EQ(query_text(connect().get(), "SELECT total FROM sale"), "12.5");
  // The whole text was the passphrase: doubling its quotes in a pragma opens the same file.
  EXPECT_EQ(
      query_text(open_with_key_pragma(db(), "it''s''; DROP TABLE sale; --").get(), "SELECT total FROM sale"),
      "12.5");
}

// The database is made with the bare 32 characters, so it opens only if the spaces and the line
// feed around them in the file are dropped.
TEST_F(EncryptedConnection, KeyFileIsTrimmed) {
  make_database(open_with_key_call(db(), "0123456789abcdef0123456789abcdef"));
  write_text(key_file(), "  0123456789abcdef0123456789abcdef \n");
  EXPECT_EQ(query_text(connect().get(), "SELECT total FROM sale"), "12.5");
}

TEST_F(EncryptedConnection, AppliesTheConnectionSettings) {
  // Has to exist before connecting, since the message checked below is logged while the connection
  // is being opened.
  testing::LogCapture log("app");
  auto conn = connect();
  EXPECT_EQ(query_text(conn.get(), "PRAGMA busy_timeout"), "60000");
  EXPECT_EQ(query_text(conn.get(), "PRAGMA wal_autocheckpoint"), "200");
  EXPECT_EQ(query_text(conn.get(), "PRAGMA synchronous"), "1");
  // A negative cache_size counts KiB instead of pages: 32768 KiB are 32 MiB for each connection.
  EXPECT_EQ(query_text(conn.get(), "PRAGMA cache_size"), "-32768");
  EXPECT_EQ(query_text(conn.get(), "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_text(conn.get(), "PRAGMA foreign_keys"), "1");
  const auto debug = log.messages_at(spdlog::level::debug);
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_EQ(debug[0], "[db] busy_timeout confirmed as: (60000,)");
  // The key must not reach the log, whatever the level of the message.
  for (const auto& record : log.records())
    EXPECT_EQ(record.message.find(read_text(key_file())), std::string::npos) << record.message;
}

// The expected text is fixed on purpose. Databases without a key file can be opened only by
// deriving the same key again, so a change in the derivation would lock them out.
TEST_F(EncryptedConnection, MachineDerivedKeyIsFixedByTheMachinesFacts) {
  facts_.mac = 0x0242ac110002ULL;
  facts_.host = "till-1";
  EXPECT_EQ(machine_derived_key(facts_), "7b7532b1e732c50c3026b6417b9e604d");
  facts_.mac.reset();
  // Without a MAC address there is nothing to derive from, and the empty result says so.
  EXPECT_EQ(machine_derived_key(facts_), "");
}

// A database without a key file is tried with the derived key. Once that has opened it, the key is
// written down, so the file no longer depends on the machine's facts staying the same.
TEST_F(EncryptedConnection, OlderDatabaseOpensWithTheMachineDerivedKeyWhichIsThenStored) {
  make_database(open_with_key_call(db(), machine_derived_key(facts_)));
  EXPECT_EQ(query_text(connect().get(), "SELECT total FROM sale"), "12.5");
  EXPECT_EQ(read_text(key_file()), machine_derived_key(facts_));

  facts_.host = "renamed-till";  // later connections read the file and never derive again
  EXPECT_EQ(query_text(connect().get(), "SELECT total FROM sale"), "12.5");
}

TEST_F(EncryptedConnection, BusyOlderDatabaseIsWaitedForNotTakenForOneWithoutAKey) {
  make_database(open_with_key_call(db(), machine_derived_key(facts_)));
  auto holder = open_with_key_call(db(), machine_derived_key(facts_));
  // The raw connection left the file in the default rollback-journal mode, in which an exclusive
  // transaction also blocks readers; in WAL mode they would get past it. Trying the key therefore
  // meets a busy database.
  ASSERT_EQ(exec(holder.get(), "BEGIN EXCLUSIVE"), SQLITE_OK);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    exec(holder.get(), "COMMIT");
  });
  // The lock lasts about 200 ms, far below the 60000 ms busy timeout. Taking "busy" for "wrong
  // key" would end in the error that no key was found. The macro also catches what is thrown, so
  // the thread is joined in any case; destroying it unjoined would end the process.
  EXPECT_NO_THROW(connect());
  release.join();
  EXPECT_EQ(read_text(key_file()), machine_derived_key(facts_));
}

// The database has content, there is no key file, and the derived key does not fit. Storing a new
// random key here would make the loss look like a wrong key from then on, so nothing may be
// written.
TEST_F(EncryptedConnection, ExistingDatabaseNoKeyOpensFailsAndWritesNothing) {
  make_database(open_with_key_call(db(), "lost-key-abc"));
  const std::string before = read_text(db());
  expect_key_error("Database key not found", "");
  EXPECT_FALSE(std::filesystem::exists(key_file()));
  EXPECT_EQ(read_text(db()), before);
  // Not even a temporary key file or a journal is left behind by the failed attempt.
  EXPECT_EQ(folder_entries(), std::set<std::string>{"pos.db"});
  // Still so on the next try: the derived key is tried again, no key is ever invented.
  expect_key_error("Database key not found", "");
  EXPECT_FALSE(std::filesystem::exists(key_file()));
}

TEST_F(EncryptedConnection, KeyFileThatDoesNotOpenTheDatabaseIsAClearErrorAndNothingChanges) {
  make_database(open_with_key_call(db(), "right-key"));
  const std::string before = read_text(db());
  write_text(key_file(), "wrong-key-7f3a");
  // The message has to name the problem without quoting the key it tried.
  expect_key_error("does not open the database", "wrong-key-7f3a");
  EXPECT_EQ(read_text(key_file()), "wrong-key-7f3a");
  EXPECT_EQ(read_text(db()), before);
}

// The library refuses a first page that does not authenticate under the key alike for another key and
// for a damaged page; the file's later pages tell which it is.
TEST_F(EncryptedConnection, AFirstPageRefusedIsTheKeyOnlyWhenNoLaterPageOpensUnderIt) {
  // Each case pairs a state of the file with a key, and key_error says which of the two exceptions
  // is due. A file that is not encrypted counts as a key error, as no page of it authenticates
  // under the key.
  struct Case {
    const char* name;
    bool encrypted;       // else a plain SQLite file
    bool damage_first;    // 16 bytes overwritten in the middle of the first page
    const char* key_file;
    bool key_error;
  } cases[] = {
      {"another key", true, false, "wrong-key-7f3a", true},
      {"its own key, the first page damaged", true, true, "right-key", false},
      {"another key, the first page damaged", true, true, "wrong-key-7f3a", true},
      {"a database that is not encrypted", false, false, "right-key", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(db());
    {
      // Fifty notes of 400 hex digits make 20000 bytes, which takes several pages of 4096. The
      // inner scope closes the connection, so the file is complete before its bytes are changed.
      auto made = c.encrypted ? open_with_key_call(db(), "right-key") : open_raw(db());
      // Some pages past the first: a table of notes too long to share one.
      ASSERT_EQ(exec(made.get(),
                     "CREATE TABLE sale(total REAL); INSERT INTO sale VALUES (12.5); CREATE TABLE note(text); "
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 50) "
                     "INSERT INTO note SELECT hex(randomblob(200)) FROM n"),
                SQLITE_OK);
    }
    if (c.damage_first) {
      // Opened for both reading and writing, which keeps the content; output alone would cut the
      // file to nothing.
      std::fstream f(db(), std::ios::binary | std::ios::in | std::ios::out);
      // Offset 512 is past the salt in the file's first 16 bytes and well inside the first page.
      // The right key can still be derived, and later pages still open under it, so only the first
      // page fails.
      f.seekp(512);
      f.write(std::string(16, '\x5a').data(), 16);
    }
    write_text(key_file(), c.key_file);
    // Read after the damage, so the comparison at the end shows that the attempt neither changed
    // nor repaired anything.
    const std::string before = read_text(db());
    try {
      connect();
      ADD_FAILURE() << "connected";
    } catch (const DatabaseKeyError& e) {
      EXPECT_TRUE(c.key_error) << e.what();
      // Both outcomes carry the same code, so only the exception's type and text tell a wrong key
      // from a damaged file.
      EXPECT_EQ(e.code(), SQLITE_NOTADB);
      EXPECT_NE(std::string(e.what()).find("does not open the database"), std::string::npos) << e.what();
    } catch (const DatabaseError& e) {
      EXPECT_FALSE(c.key_error) << e.what();
      EXPECT_EQ(e.code(), SQLITE_NOTADB);
      EXPECT_NE(std::string(e.what()).find("is damaged"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_text(key_file()), c.key_file);
    EXPECT_EQ(read_text(db()), before);
  }
}

// A key file that exists but gives no key is an error in its own right: it is neither replaced by
// a random key nor passed over in favour of the derived one.
TEST_F(EncryptedConnection, UnusableKeyFileIsAClearErrorAndIsLeftAlone) {
  struct Case {
    const char* label;
    bool database_exists;
    bool key_file_is_folder;
    const char* content;
    const char* fragment;
  };
  const Case cases[] = {
      {"empty, new database", false, false, " \n", "is empty"},
      {"empty, existing database", true, false, "", "is empty"},
      {"unreadable, new database", false, true, "", "could not be read (IsADirectoryError"},
      {"unreadable, existing database", true, true, "", "could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(db());
    std::filesystem::remove_all(key_file());
    // Made with the derived key, which would therefore open it. The error expected below shows
    // that this key is not tried while a key file is present, even an unusable one.
    if (c.database_exists) make_database(open_with_key_call(db(), machine_derived_key(facts_)));
    if (c.key_file_is_folder) {
      // A folder at the key file's path fails to read for every user, root included, which file
      // permissions would not ensure.
      std::filesystem::create_directories(key_file());
    } else {
      write_text(key_file(), c.content);
    }
    expect_key_error(c.fragment, "");
    EXPECT_EQ(std::filesystem::exists(db()), c.database_exists) << "no database is created without a key";
    if (c.key_file_is_folder) {
      EXPECT_TRUE(std::filesystem::is_directory(key_file()));
    } else {
      EXPECT_EQ(read_text(key_file()), c.content);
    }
  }
}

TEST_F(EncryptedConnection, EmptyDatabaseFileCountsAsNew) {
  // SQLite takes a file of zero bytes for an empty database, so there is no content to lose and a
  // random key may be made instead of reporting a missing one.
  write_text(db(), "");
  make_database(connect());
  EXPECT_TRUE(std::regex_match(read_text(key_file()), std::regex("[0-9a-f]{32}")));
}

TEST_F(EncryptedConnection, ConnectionsOpenedTogetherOnANewDatabaseShareOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> keys(kThreads);
  std::vector<std::thread> threads;
  // Each thread gets a differently seeded source, so equal keys at the end can come only from
  // sharing the stored one, not from drawing the same bytes. The list is complete before the first
  // thread starts.
  std::vector<std::unique_ptr<sys::TestRandom>> randoms;
  for (int i = 0; i < kThreads; ++i)
    randoms.push_back(std::make_unique<sys::TestRandom>("thread-" + std::to_string(i)));
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. Each thread writes only
    // its own element of a vector that no longer grows, so no lock is needed.
    threads.emplace_back([&, i] { keys[i] = get_sqlcipher_encryption_key(db(), facts_, *randoms[i]); });
  }
  for (auto& t : threads) t.join();
  for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
  EXPECT_EQ(read_text(key_file()), keys[0]);
  // Asking for the key does not create the database, so the key file stands alone.
  EXPECT_EQ(folder_entries(), std::set<std::string>{"pos.db.key"}) << "no temporary key file left";
}

// Several processes start at once on an empty data folder: all must end with the same session key
// and database key, stored once, and a working database.
TEST(StartUpRace, ProcessesOnANewDataFolderAgreeOnTheKeys) {
  TempDir dir;
  sys::TestMachineFacts facts;
  testing::sandbox(facts, dir);
  const std::string folder = per_user_data_folder(facts);
  constexpr int kProcesses = 4;

  // The first pipe is the starting gate, the second carries one line back from each child.
  int go[2], results[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      ::close(results[0]);
      // Nothing is ever written to the gate. The read returns at end of file, which comes only
      // when every copy of the writing end is closed; that is why each child first closes the one
      // it inherited.
      char c;
      (void)!::read(go[0], &c, 1);  // all children start when the parent closes the pipe
      // The exit status tells the failures apart: 1 for an exception, 2 for the SQL, 3 for a short
      // write to the pipe.
      int code = 0;
      try {
        // Seeded by the child's number, so that agreement on the keys must come from the files.
        sys::TestRandom random("process-" + std::to_string(i));
        const SessionKey session = get_or_create_secret_key(facts, random);
        const std::string db_path = get_db_path(facts);
        auto conn = create_encrypted_connection(db_path, facts, random);
        // BEGIN IMMEDIATE takes the write lock at the start, so the children queue for it under
        // the busy timeout instead of colliding halfway. Each adds one row, whichever of them
        // creates the table.
        if (exec(conn.get(),
                 "BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS hit(n); INSERT INTO hit VALUES (1); COMMIT") !=
            SQLITE_OK)
          code = 2;
        // The database key is asked for again after connecting, so the line reports what is stored
        // by then.
        const std::string line = session.key + " " + (session.stored ? "1" : "0") + " " +
                                 get_sqlcipher_encryption_key(db_path, facts, random) + "\n";
        // With a key of 64 characters and one of 32 the line has 100 bytes. A pipe takes so short
        // a write in one piece, so lines of different children cannot mix.
        if (::write(results[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) code = 3;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "start-up race, process %d: %s\n", i, e.what());
        code = 1;
      }
      ::_exit(code);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(results[1]);
  ::close(go[1]);
  // Waiting before reading cannot block: four lines of about 100 bytes fit in the pipe, so no
  // child is held up writing.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  std::string output;
  char buf[512];
  // Ends at end of file, which needs the parent's own writing end closed as well as the
  // children's.
  for (ssize_t n; (n = ::read(results[0], buf, sizeof buf)) > 0;)
    output.append(buf, static_cast<std::size_t>(n));
  ::close(results[0]);

  std::istringstream lines(output);
  std::set<std::string> session_keys, db_keys;
  int count = 0;
  // Neither key contains white space, so each line splits into exactly three words.
  for (std::string session, stored, db_key; lines >> session >> stored >> db_key; ++count) {
    session_keys.insert(session);
    db_keys.insert(db_key);
    EXPECT_EQ(stored, "1");
  }
  EXPECT_EQ(count, kProcesses);
  EXPECT_EQ(session_keys.size(), 1u);
  EXPECT_EQ(db_keys.size(), 1u);
  // The two files differ in form: the session key ends with a line feed, the database key does
  // not.
  EXPECT_EQ(read_text(folder + "/session_key"), *session_keys.begin() + "\n");
  EXPECT_EQ(read_text(folder + "/pos.db.key"), *db_keys.begin());
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename();
    EXPECT_TRUE(name == "session_key" || name.starts_with("pos.db")) << name;
    // Needed besides the check above, because a leftover such as "pos.db.key.tmp-1" also starts
    // with "pos.db".
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
  }
  auto conn = open_with_key_call(folder + "/pos.db", *db_keys.begin());
  // One row for each process: none wrote to a database that another then replaced.
  EXPECT_EQ(query_text(conn.get(), "SELECT count(*) FROM hit"), std::to_string(kProcesses));
}

// opened_ counts the calls of the opener, which tells a reused connection from a new one. The
// opener holds a pointer to the fixture, so a pool must not open connections after its test has
// ended.
class Pool : public EncryptedConnection {
 protected:
  ConnectionPool make_pool(std::size_t max_idle) {
    return ConnectionPool(
        [this] {
          ++opened_;
          return connect();
        },
        max_idle);
  }
  int opened_ = 0;
};

TEST_F(Pool, ReusesCleanConnections) {
  ConnectionPool pool = make_pool(2);
  sqlite3* first;
  {
    auto lease = pool.acquire();
    // Kept only to compare addresses; after the lease has ended, the pool decides whether the
    // connection still exists.
    first = lease.get();
    ASSERT_EQ(exec(lease.get(), "CREATE TABLE sale(total REAL)"), SQLITE_OK);
  }
  EXPECT_EQ(pool.idle_count(), 1u);
  {
    auto lease = pool.acquire();
    EXPECT_EQ(lease.get(), first);
    EXPECT_EQ(exec(lease.get(), "INSERT INTO sale VALUES (1)"), SQLITE_OK);
  }
  // The count settles it, since a new connection could by chance get the address of a closed one.
  EXPECT_EQ(opened_, 1);
}

TEST_F(Pool, ConnectionsInAnUncleanStateAreClosed) {
  ConnectionPool pool = make_pool(4);
  {
    auto lease = pool.acquire();
    ASSERT_EQ(exec(lease.get(), "CREATE TABLE sale(total REAL); BEGIN; INSERT INTO sale VALUES (1)"),
              SQLITE_OK);
  }
  EXPECT_EQ(pool.idle_count(), 0u) << "an open transaction is never handed on";
  {
    // The first connection was closed, so this lease opens the second. It then turns foreign keys
    // off and ends without an open transaction.
    auto lease = pool.acquire();
    EXPECT_EQ(query_text(lease.get(), "SELECT count(*) FROM sale"), "0")
        << "the abandoned insert was rolled back";
    ASSERT_EQ(exec(lease.get(), "PRAGMA foreign_keys=OFF"), SQLITE_OK);
  }
  {
    // This is still the second connection, as the final count of 2 shows: a changed foreign_keys
    // setting is put back, whereas an open transaction costs the connection its place.
    auto lease = pool.acquire();
    EXPECT_EQ(query_text(lease.get(), "PRAGMA foreign_keys"), "1");
    // Gives the connection up instead of returning it, so the pool stays empty although nothing
    // about its state is unclean.
    lease.discard();
  }
  EXPECT_EQ(pool.idle_count(), 0u);
  EXPECT_EQ(opened_, 2);
}

// The limit is on idle connections, not on leases: two are out at once with a limit of 1. When
// both end, one is kept and the other closed.
TEST_F(Pool, KeepsAtMostMaxIdleConnections) {
  ConnectionPool pool = make_pool(1);
  {
    auto a = pool.acquire();
    auto b = pool.acquire();
    EXPECT_NE(a.get(), b.get());
  }
  EXPECT_EQ(pool.idle_count(), 1u);
  EXPECT_EQ(opened_, 2);
}

// A connection that served a page reading a big table goes back keeping only its recent pages: a
// pool of idle connections would otherwise hold a full cache each, long after the page.
TEST_F(Pool, AnIdleConnectionKeepsAFewMegabytesOfItsPageCacheAndItsLimit) {
  // Bytes held by this connection's page cache at the moment; the final 0 leaves SQLite's
  // high-water mark alone.
  const auto cache_used = [](sqlite3* db) {
    int used = 0, highest = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_USED, &used, &highest, 0);
    return used;
  };
  ConnectionPool pool = make_pool(1);
  sqlite3* first;
  {
    // 20000 blobs of 1000 bytes are about 20 MB: more than the 16 MiB checked below, and still
    // within the connection's 32 MiB limit.
    auto lease = pool.acquire();
    first = lease.get();
    ASSERT_EQ(exec(lease.get(),
                   "CREATE TABLE scan(b BLOB); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                   "WHERE i < 20000) INSERT INTO scan SELECT randomblob(1000) FROM n"),
              SQLITE_OK);
    EXPECT_EQ(query_text(lease.get(), "SELECT count(*) FROM scan WHERE length(b) = 1000"), "20000");
    // Without this check, the upper bound after the return could hold simply because the cache had
    // never grown.
    ASSERT_GT(cache_used(lease.get()), 16 << 20) << "the read must fill the cache beyond what is kept";
  }
  auto lease = pool.acquire();
  ASSERT_EQ(lease.get(), first);
  // 9437184 bytes. Together with the check above, this shows that at least 7 MiB were released on
  // the way back.
  EXPECT_LE(cache_used(lease.get()), 9 << 20);
  EXPECT_EQ(query_text(lease.get(), "PRAGMA cache_size"), "-32768") << "the next big page may fill it again";
  EXPECT_EQ(query_text(lease.get(), "SELECT count(*) FROM scan"), "20000");
}

// Database sessions own their connection as a plain handle; it must still come back to the pool, and
// a handle that outlives its pool just closes.
TEST_F(Pool, HandlesGoBackToThePoolAndCloseOnceThePoolIsGone) {
  // Held by pointer so that the test can destroy the pool while a handle is still out.
  auto pool = std::make_unique<ConnectionPool>(make_pool(2));
  {
    orm::SqliteHandle handle = pool->acquire_handle();
    ASSERT_EQ(exec(handle.get(), "CREATE TABLE sale(total REAL); BEGIN; INSERT INTO sale VALUES (1)"),
              SQLITE_OK);
  }
  EXPECT_EQ(pool->idle_count(), 0u) << "the lease's rules apply: an open transaction is not handed on";
  // The first connection was closed because of its open transaction, so this opens the second and
  // returns it clean at once.
  pool->acquire_handle().reset();
  EXPECT_EQ(opened_, 2) << "the unclean connection was closed";
  EXPECT_EQ(pool->idle_count(), 1u);
  // Takes the idle connection out again, so the pool has nothing left when it is destroyed.
  orm::SqliteHandle survivor = pool->acquire_handle();
  EXPECT_EQ(pool->idle_count(), 0u);
  pool.reset();
  // The handle still works without its pool, and 0 rows show that the insert left open earlier was
  // rolled back.
  EXPECT_EQ(query_text(survivor.get(), "SELECT count(*) FROM sale"), "0");
  survivor.reset();  // closes without a pool to go back to
  EXPECT_EQ(opened_, 2);
}

TEST(FkDisabled, SetsTheThreadsFlagForTheScopeOnly) {
  EXPECT_FALSE(fk_disabled_on_this_thread());
  try {
    auto guard = fk_disabled();
    EXPECT_TRUE(fk_disabled_on_this_thread());
    // The flag belongs to one thread: another thread started while the guard is alive does not see
    // it. Joined here, so the check is finished before the scope ends.
    std::thread([] { EXPECT_FALSE(fk_disabled_on_this_thread()); }).join();
    // Leaves the scope by an exception, so the check at the end shows that the guard clears the
    // flag during unwinding too, not only on a normal exit.
    throw std::runtime_error("scope fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(fk_disabled_on_this_thread());
}

}  // namespace
}  // namespace kov::config
