// A connection to one SQLite/SQLCipher database and its prepared statements: bound parameters only,
// SQLite errors turned into typed errors, and a cache of the statements the session repeats.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/orm/errors.h"
#include "platform/orm/sqlite_handle.h"
#include "platform/orm/value.h"
#include "platform/text/text.h"

namespace kov::orm {

// Opens (and, for the shop database, keys) a connection; owned by the configuration module.
using ConnectionFactory = std::function<SqliteHandle()>;

// A prepared statement. Parameters are bound by name (`:name`) or position; every parameter of the
// text must be bound before the first step, so a misspelt name fails instead of binding null.
class Statement {
 public:
  // One statement: a text with more (besides blanks and comments) is refused with ProgrammingError.
  // With `used`, the first statement of a longer text is prepared and *used says how much of the
  // text it took; a text of only blanks or comments prepares to none (prepared() is false).
  Statement(sqlite3* db, std::string_view sql, std::size_t* used = nullptr);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;

  void bind(int index, const Value& v);  // 1-based
  // As bind, without SQLite taking a copy: `v` must stay alive and unchanged until reset().
  void bind_ref(int index, const Value& v);
  void bind(const Params& params);  // every named parameter of the text must be given
  bool step();                      // true while a row is available
  void reset();                     // ready to bind and run again; bindings cleared
  int column_count() const;
  Value column(int i) const;
  // A column's text without a copy, valid until the next step or reset (a null reads as empty), and a
  // column as a number (a null reads as 0): for reads of many thousands of rows that sum or look up as
  // they step, where a value per cell would cost more than the read.
  std::string_view column_text(int i) const;
  double column_real(int i) const;
  bool column_is_null(int i) const;
  std::shared_ptr<const std::vector<std::string>> column_names() const;
  const std::string& sql() const { return sql_; }
  bool prepared() const { return stmt_ != nullptr; }
  // Whether running it leaves the database unchanged (a SELECT, or a text of only comments).
  bool read_only() const;

 private:
  void bind_with(int index, const Value& v, sqlite3_destructor_type lifetime);
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  std::string sql_;
};

// Raises the typed error for a failed SQLite call (`rc` not OK/ROW/DONE); `context` is our SQL text.
[[noreturn]] void raise_sqlite_error(sqlite3* db, int rc, std::string_view context);

class Connection {
 public:
  explicit Connection(SqliteHandle handle, std::chrono::milliseconds busy_timeout = std::chrono::seconds(60));

  sqlite3* raw() const { return handle_.get(); }
  void exec(std::string_view sql);  // every statement of the text in turn; no parameters, no rows
  Rows query(std::string_view sql, const Params& params = {});
  // Binds and runs a statement prepared on this connection, collecting its rows.
  Rows query(Statement& st, const Params& params = {});
  // Runs a statement whose values are bound already, collecting its rows.
  Rows collect(Statement& st);
  // A statement from the cache, reset and ready to bind; valid until the next call with the same text.
  Statement& cached(const std::string& sql);
  std::int64_t last_insert_rowid() const;
  int changes() const;

 private:
  SqliteHandle handle_;
  std::unordered_map<std::string, Statement> cache_;
};

// Quotes an identifier that comes from a descriptor or the catalogue: "name" with quotes doubled.
using text::quote_identifier;

}  // namespace kov::orm
