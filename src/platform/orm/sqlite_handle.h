// An owned SQLite/SQLCipher connection handle: the one type that connection factories hand to the
// data layer, so that opening (and keying) a database and using it stay in separate modules.
#pragma once

#include <sqlcipher/sqlite3.h>

#include <functional>
#include <memory>
#include <utility>

namespace kov::orm {

// Closes the connection, or hands it to give_back (a pool) when one is set; give_back must not throw.
struct SqliteCloser {
  SqliteCloser() = default;
  explicit SqliteCloser(std::function<void(sqlite3*)> back) : give_back(std::move(back)) {}

  std::function<void(sqlite3*)> give_back;

  void operator()(sqlite3* db) const noexcept {
    if (give_back) {
      give_back(db);
    } else {
      sqlite3_close_v2(db);
    }
  }
};

// Owns an open sqlite3 connection; closing (or the return to its pool) happens when the handle goes.
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

}  // namespace kov::orm
