// What a keyed connection costs: opening one cold (key file read, page-key derivation, pragmas)
// against leasing one from the pool, and a 1,000-row insert transaction encrypted against plain.
#include <benchmark/benchmark.h>
#include <sqlcipher/sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "config/connection_pool.h"
#include "config/utils.h"

namespace {

// A folder of its own for each benchmark function. Declare it before any database inside it, so
// that the connection closes before the files are removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the X characters, so it needs a string it may change.
    std::string pattern = (std::filesystem::temp_directory_path() / "kov-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // With an error code remove_all reports a failure instead of throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void run(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db));
}

// Opening and keying a database does not yet prove the key. The first read of a page does, so this
// makes a connection do its real work.
void read_schema(sqlite3* db) { run(db, "SELECT count(*) FROM sqlite_master"); }

// A plain SQLite file with the same journal settings as the encrypted one.
kov::orm::SqliteHandle open_plain(const std::string& path) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                  nullptr);
  kov::orm::SqliteHandle db(raw);
  run(db.get(),
      "PRAGMA busy_timeout=60000; PRAGMA wal_autocheckpoint=200; PRAGMA synchronous=NORMAL;"
      "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON");
  return db;
}

// The table and the prepared statement are made before the loop, so the measured part is one
// transaction of 1000 rows, commit included.
void insert_1000(benchmark::State& state, sqlite3* db) {
  run(db,
      "CREATE TABLE IF NOT EXISTS sale_item(uuid TEXT PRIMARY KEY, product TEXT, quantity REAL, price REAL)");
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO sale_item VALUES (?, ?, ?, ?)", -1, &stmt, nullptr);
  // Runs on across iterations because the uuid is the primary key: the second one starts at
  // 100000001000, where a restart would repeat the first key and fail.
  long long row = 0;
  for (auto _ : state) {
    run(db, "BEGIN IMMEDIATE");
    for (int i = 0; i < 1000; ++i, ++row) {
      const std::string uuid = "00000000-0000-4000-8000-" + std::to_string(100000000000LL + row);
      // SQLite copies this text, as the string ends with each pass. The literal below outlives the
      // statement and needs no copy.
      sqlite3_bind_text(stmt, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, "Rice 50kg bag", -1, SQLITE_STATIC);
      sqlite3_bind_double(stmt, 3, 1.5);
      sqlite3_bind_double(stmt, 4, 52000.0);
      if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(stmt);
    }
    run(db, "COMMIT");
  }
  // The statement has to go before the caller closes the connection it belongs to.
  sqlite3_finalize(stmt);
  state.SetItemsProcessed(state.iterations() * 1000);
}

void BM_OpenKeyedConnectionCold(benchmark::State& state) {
  TempDir dir;
  const std::string path = dir.file("pos.db");
  kov::config::create_encrypted_connection(path);  // creates the database and its key file
  for (auto _ : state) {
    // The connection is closed at the end of each pass, so closing is part of the figure.
    auto db = kov::config::create_encrypted_connection(path);
    read_schema(db.get());
  }
}
BENCHMARK(BM_OpenKeyedConnectionCold)->Unit(benchmark::kMillisecond);

void BM_LeaseKeyedConnectionFromPool(benchmark::State& state) {
  TempDir dir;
  const std::string path = dir.file("pos.db");
  kov::config::ConnectionPool pool([path] { return kov::config::create_encrypted_connection(path); }, 4);
  pool.acquire();  // warm: one idle connection
  for (auto _ : state) {
    // The lease ends with each pass, which hands the connection back for the next one to reuse.
    auto lease = pool.acquire();
    read_schema(lease.get());
  }
}
BENCHMARK(BM_LeaseKeyedConnectionFromPool)->Unit(benchmark::kMicrosecond);

void BM_Insert1000Encrypted(benchmark::State& state) {
  TempDir dir;
  auto db = kov::config::create_encrypted_connection(dir.file("pos.db"));
  insert_1000(state, db.get());
}
BENCHMARK(BM_Insert1000Encrypted)->Unit(benchmark::kMillisecond);

void BM_Insert1000Plain(benchmark::State& state) {
  TempDir dir;
  auto db = open_plain(dir.file("plain.db"));
  insert_1000(state, db.get());
}
BENCHMARK(BM_Insert1000Plain)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
