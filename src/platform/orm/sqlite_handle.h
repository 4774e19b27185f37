// An owned SQLite/SQLCipher connection handle: the one type that connection factories hand to the
// data layer, so that opening (and keying) a database and using it stay in separate modules.
#pragma once

#include <sqlcipher/sqlite3.h>

#include <memory>

namespace kov::orm {

struct SqliteCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};

// Owns an open sqlite3 connection; closing happens when the handle goes away.
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;

}  // namespace kov::orm
