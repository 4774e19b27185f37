#include "platform/orm/connection.h"

#include <cstdint>

#include "platform/orm/disk_fault.h"
#include "platform/orm/result_codes.h"

namespace kov::orm {

namespace {

ConstraintKind constraint_kind(int extended) {
  switch (extended) {
    case SQLITE_CONSTRAINT_UNIQUE:
      return ConstraintKind::kUnique;
    case SQLITE_CONSTRAINT_PRIMARYKEY:
      return ConstraintKind::kPrimaryKey;
    case SQLITE_CONSTRAINT_NOTNULL:
      return ConstraintKind::kNotNull;
    case SQLITE_CONSTRAINT_FOREIGNKEY:
      return ConstraintKind::kForeignKey;
    case SQLITE_CONSTRAINT_CHECK:
      return ConstraintKind::kCheck;
    default:
      return ConstraintKind::kOther;
  }
}

// SQLite words constraint failures as "UNIQUE constraint failed: t.a, t.b" or
// "CHECK constraint failed: name"; pull out the table, the columns or the constraint name.
void parse_constraint_message(const std::string& msg, ConstraintKind kind, std::string& table,
                              std::vector<std::string>& columns, std::string& constraint) {
  auto colon = msg.find("failed: ");
  if (colon == std::string::npos) return;
  std::string rest = msg.substr(colon + 8);
  if (kind == ConstraintKind::kCheck) {
    constraint = rest;
    return;
  }
  std::size_t start = 0;
  while (start < rest.size()) {
    auto comma = rest.find(", ", start);
    std::string item = rest.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto dot = item.find('.');
    if (dot != std::string::npos) {
      table = item.substr(0, dot);
      columns.push_back(item.substr(dot + 1));
    }
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
}

}  // namespace

void raise_sqlite_error(sqlite3* db, int rc, std::string_view context) {
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (primary_result(rc) == SQLITE_CONSTRAINT) {
    ConstraintKind kind = constraint_kind(extended);
    std::string table, constraint;
    std::vector<std::string> columns;
    parse_constraint_message(msg, kind, table, columns, constraint);
    throw IntegrityError(msg, kind, table, columns, constraint, std::string(context));
  }
  note_disk_fault(disk_fault(extended));
  throw OperationalError(msg, extended, std::string(context));
}

Statement::Statement(sqlite3* db, std::string_view sql, std::size_t* used) : db_(db), sql_(sql) {
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql_.c_str(), static_cast<int>(sql_.size()), &stmt_, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    raise_sqlite_error(db, rc, sql_);
  }
  const auto consumed = static_cast<std::size_t>(tail - sql_.c_str());
  if (used != nullptr) {
    *used = consumed;
    sql_.resize(consumed);
    return;
  }
  // SQLite prepares only the first statement of a text; the rest would be dropped without a word.
  // Blanks and comments after it are harmless: they prepare to no statement.
  if (consumed < sql_.size()) {
    sqlite3_stmt* next = nullptr;
    rc = sqlite3_prepare_v2(db, tail, static_cast<int>(sql_.size() - consumed), &next, nullptr);
    sqlite3_finalize(next);
    if (rc != SQLITE_OK || next != nullptr) {
      sqlite3_finalize(stmt_);
      stmt_ = nullptr;
      throw ProgrammingError("more than one statement in one query", sql_);
    }
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

bool Statement::read_only() const { return stmt_ == nullptr || sqlite3_stmt_readonly(stmt_) != 0; }

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), sql_(std::move(other.sql_)) {
  other.stmt_ = nullptr;
}

void Statement::bind(int index, const Value& v) { bind_with(index, v, SQLITE_TRANSIENT); }
void Statement::bind_ref(int index, const Value& v) { bind_with(index, v, SQLITE_STATIC); }

void Statement::bind_with(int index, const Value& v, sqlite3_destructor_type lifetime) {
  int rc = SQLITE_OK;
  const auto& s = v.storage();
  switch (s.index()) {
    case 0:
      rc = sqlite3_bind_null(stmt_, index);
      break;
    case 1:
      rc = sqlite3_bind_int64(stmt_, index, std::get<1>(s));
      break;
    case 2:
      rc = sqlite3_bind_double(stmt_, index, std::get<2>(s));
      break;
    case 3: {
      const auto& t = std::get<3>(s);
      rc = sqlite3_bind_text(stmt_, index, t.data(), static_cast<int>(t.size()), lifetime);
      break;
    }
    case 4: {
      const auto& b = std::get<4>(s);
      // An empty vector's data() may be null, which SQLite would store as NULL.
      rc = b.empty() ? sqlite3_bind_zeroblob(stmt_, index, 0)
                     : sqlite3_bind_blob(stmt_, index, b.data(), static_cast<int>(b.size()), lifetime);
      break;
    }
  }
  if (rc != SQLITE_OK) raise_sqlite_error(db_, rc, sql_);
}

void Statement::bind(const Params& params) {
  int count = sqlite3_bind_parameter_count(stmt_);
  for (int i = 1; i <= count; ++i) {
    const char* name = sqlite3_bind_parameter_name(stmt_, i);
    if (!name || (name[0] != ':' && name[0] != '@' && name[0] != '$'))
      throw ProgrammingError("positional parameter in named-parameter statement", sql_);
    std::string_view key(name + 1);
    const Value* found = nullptr;
    for (const auto& [k, v] : params) {
      if (k == key) {
        found = &v;
        break;
      }
    }
    if (!found) throw ProgrammingError("no value for parameter :" + std::string(key), sql_);
    bind(i, *found);
  }
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The legacy step interface returns the primary code; reset gives the detailed one.
  sqlite3_reset(stmt_);
  raise_sqlite_error(db_, rc, sql_);
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

Value Statement::column(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<long long>(sqlite3_column_int64(stmt_, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt_, i));
    case SQLITE_TEXT: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      return Value(std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))));
    }
    case SQLITE_BLOB: {
      auto p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, i));
      return Value(Blob(p, p + sqlite3_column_bytes(stmt_, i)));
    }
    default:
      return Value();
  }
}

std::string_view Statement::column_text(int i) const {
  auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  if (!p) return {};
  return {p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i))};
}

double Statement::column_real(int i) const { return sqlite3_column_double(stmt_, i); }

bool Statement::column_is_null(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }

std::shared_ptr<const std::vector<std::string>> Statement::column_names() const {
  auto names = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < column_count(); ++i) names->push_back(sqlite3_column_name(stmt_, i));
  return names;
}

namespace {

// How a connection waits for the write lock another connection holds: it looks again every
// millisecond for the first tenth of a second, then every five, until `timeout` milliseconds have
// passed. SQLite's own wait looks again only every 100 ms once it has waited that long, so a checkout
// waiting behind a long job's batch missed the moment between two batches by up to a tenth of a
// second, and the job waited for it that long each time.
int wait_for_lock(void* timeout, int tries) {
  const long long limit = reinterpret_cast<std::intptr_t>(timeout);
  constexpr int kQuickTries = 100;
  const long long waited = tries < kQuickTries ? tries : kQuickTries + 5LL * (tries - kQuickTries);
  if (waited >= limit) return 0;
  sqlite3_sleep(tries < kQuickTries ? 1 : 5);
  return 1;
}

}  // namespace

Connection::Connection(SqliteHandle handle, std::chrono::milliseconds busy_timeout)
    : handle_(std::move(handle)) {
  if (!handle_) throw OperationalError("no database connection");
  sqlite3_extended_result_codes(handle_.get(), 1);
  sqlite3_busy_handler(handle_.get(), wait_for_lock,
                       reinterpret_cast<void*>(static_cast<std::intptr_t>(busy_timeout.count())));
}

void Connection::exec(std::string_view sql) {
  // Every statement of the text, in turn: a script must not stop silently after its first.
  while (!sql.empty()) {
    std::size_t used = 0;
    Statement st(raw(), sql, &used);
    if (used == 0) break;
    if (st.prepared())
      while (st.step()) {
      }
    sql.remove_prefix(used);
  }
}

Rows Connection::query(std::string_view sql, const Params& params) {
  Statement st(raw(), sql);
  return query(st, params);
}

Rows Connection::query(Statement& st, const Params& params) {
  st.bind(params);
  return collect(st);
}

Rows Connection::collect(Statement& st) {
  Rows rows;
  std::shared_ptr<const std::vector<std::string>> names;
  while (st.step()) {
    if (!names) names = st.column_names();
    std::vector<Value> values;
    values.reserve(names->size());
    for (int i = 0; i < st.column_count(); ++i) values.push_back(st.column(i));
    rows.emplace_back(names, std::move(values));
  }
  return rows;
}

Statement& Connection::cached(const std::string& sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) it = cache_.emplace(sql, Statement(raw(), sql)).first;
  it->second.reset();
  return it->second;
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(raw()); }
int Connection::changes() const { return sqlite3_changes(raw()); }

}  // namespace kov::orm
