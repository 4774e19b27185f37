/*
 * Keeps sessions between requests in two interchangeable stores, a map and an SQLite table, and
 * holds the copy that a request edits. Both stores run each call under a mutex, drop an expired
 * session when it is loaded, and enforce the session cap during a save. The SQLite save first
 * tries to update an existing row and only then opens a transaction that inserts and prunes. A
 * Session keeps a second copy of its starting data, against which later changes are detected.
 */
#include "platform/web/session.h"

#include <algorithm>

#include "platform/orm/disk_fault.h"
#include "platform/orm/errors.h"
#include "platform/web/logging.h"

namespace kov::web {

namespace {

using TimePoint = sys::Clock::time_point;

// The boundary counts as expired: with a timeout of 100 s, a session last used exactly 100 s ago
// is gone. The cleanup in SqliteSessionStore::save uses <= to agree.
bool expired(const SessionLimits& limits, TimePoint last_used, TimePoint now) {
  return now - last_used >= limits.idle_timeout;
}

std::int64_t unix_ms(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A session in use is marked used again at most this often, so that serving a page is not a write.
std::chrono::milliseconds touch_interval(const SessionLimits& limits) {
  // The default 30 days gives 60 s; a timeout of 100 s gives 10 s, so a short timeout is not eaten
  // up by the delay between stamps.
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(60), limits.idle_timeout / 10);
}

}  // namespace

MemorySessionStore::MemorySessionStore(SessionLimits limits, sys::Clock& clock)
    : limits_(limits), clock_(clock) {}

std::optional<Json> MemorySessionStore::load(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  const TimePoint now = clock_.now();
  if (expired(limits_, it->second.last_used, now)) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.last_used = now;
  return it->second.data;
}

void MemorySessionStore::save(const std::string& id, const Json& data) {
  std::lock_guard lock(mutex_);
  const TimePoint now = clock_.now();
  sessions_[id] = Entry{data, now};
  if (sessions_.size() <= limits_.max_sessions) return;
  // Expired sessions go first, so live ones are evicted only when that did not free enough room.
  std::erase_if(sessions_, [&](const auto& entry) { return expired(limits_, entry.second.last_used, now); });
  while (sessions_.size() > limits_.max_sessions) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->first != id && (oldest == sessions_.end() || it->second.last_used < oldest->second.last_used))
        oldest = it;
    }
    // The search skips the session being saved, so nothing is found once it is the only one left,
    // as with max_sessions 0; erasing end() would be undefined.
    if (oldest == sessions_.end()) break;
    sessions_.erase(oldest);
  }
}

void MemorySessionStore::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  sessions_.erase(id);
}

std::size_t MemorySessionStore::size() {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// ---- SqliteSessionStore ------------------------------------------------------------------------

namespace {

// Rolls back unless committed, so a failed save leaves the table as it was.
class WriteTransaction {
 public:
  // IMMEDIATE takes the write lock at the start, so a competing writer shows up here and not
  // halfway through the statements.
  explicit WriteTransaction(orm::Connection& c) : c_(c) { c_.exec("BEGIN IMMEDIATE"); }
  ~WriteTransaction() {
    // Calls SQLite directly and ignores the result, because a destructor may run while an
    // exception is unwinding and must not throw.
    if (open_) sqlite3_exec(c_.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  void commit() {
    c_.exec("COMMIT");
    open_ = false;
  }

 private:
  orm::Connection& c_;
  bool open_ = true;
};

}  // namespace

SqliteSessionStore::SqliteSessionStore(orm::ConnectionFactory open, SessionLimits limits, sys::Clock& clock)
    : open_(std::move(open)), limits_(limits), clock_(clock) {}

SqliteSessionStore::~SqliteSessionStore() = default;

orm::Connection& SqliteSessionStore::connection() {
  if (!connection_) {
    auto c = std::make_unique<orm::Connection>(open_());
    c->exec(
        "CREATE TABLE IF NOT EXISTS web_session (id TEXT PRIMARY KEY NOT NULL, data TEXT NOT NULL, "
        "last_used INTEGER NOT NULL)");
    c->exec("CREATE INDEX IF NOT EXISTS ix_web_session_last_used ON web_session (last_used)");
    // Stored only once the table and index exist, so a failure above leaves connection_ empty and
    // the next call tries again.
    connection_ = std::move(c);
  }
  return *connection_;
}

std::optional<Json> SqliteSessionStore::load(const std::string& id) {
  std::lock_guard lock(mutex_);
  orm::Connection& c = connection();
  const orm::Rows rows = c.query("SELECT data, last_used FROM web_session WHERE id = :id", {{"id", id}});
  if (rows.empty()) return std::nullopt;
  const TimePoint now = clock_.now();
  const TimePoint last_used{std::chrono::milliseconds(rows[0].at(1).as_integer())};
  Json data = Json::parse(rows[0].at(0).as_text(), nullptr, false);
  // Text that does not parse is treated like an expired session: the row goes and the caller gets
  // nullopt.
  if (expired(limits_, last_used, now) || data.is_discarded()) {
    c.query("DELETE FROM web_session WHERE id = :id", {{"id", id}});
    return std::nullopt;
  }
  if (now - last_used >= touch_interval(limits_)) {
    // Only a stamp of use: a disk that takes no write (full, read-only) must not cost the request its
    // session. The stamp is tried again at the next load.
    try {
      c.query("UPDATE web_session SET last_used = :now WHERE id = :id", {{"now", unix_ms(now)}, {"id", id}});
    } catch (const orm::OperationalError& e) {
      app_logger()->warn("the session's use could not be stamped: {}", e.what());
    }
  }
  return data;
}

void SqliteSessionStore::save(const std::string& id, const Json& data) {
  std::lock_guard lock(mutex_);
  orm::Connection& c = connection();
  const TimePoint now = clock_.now();
  // Serialised before any statement runs: dump() throws on invalid UTF-8, and then the table is
  // untouched.
  const std::string text = data.dump();
  // A session saved again (a till's cart changes with every scan) keeps its row: one statement, and
  // the table does not grow, so there is nothing to drop. Expired rows go when a new session comes.
  orm::Statement& update = c.cached("UPDATE web_session SET data = :data, last_used = :now WHERE id = :id");
  update.bind({{"data", text}, {"now", unix_ms(now)}, {"id", id}});
  update.step();
  update.reset();
  // id is the primary key, so the update hits one row or none; SQLite counts a matched row even if
  // its values stay the same.
  if (c.changes() == 1) {
    orm::note_good_write();
    return;
  }
  WriteTransaction txn(c);
  c.query("INSERT OR REPLACE INTO web_session (id, data, last_used) VALUES (:id, :data, :now)",
          {{"id", id}, {"data", text}, {"now", unix_ms(now)}});
  c.query("DELETE FROM web_session WHERE last_used <= :oldest",
          {{"oldest", unix_ms(now - limits_.idle_timeout)}});
  const std::int64_t count = c.query("SELECT count(*) FROM web_session").at(0).at(0).as_integer();
  const auto max = static_cast<std::int64_t>(limits_.max_sessions);
  // Counted after the expired rows went. With 1003 rows and a cap of 1000, excess is 3 and the
  // three longest unused go, the new row excepted.
  if (count > max) {
    c.query(
        "DELETE FROM web_session WHERE id IN (SELECT id FROM web_session WHERE id != :id "
        "ORDER BY last_used, id LIMIT :excess)",
        {{"id", id}, {"excess", count - max}});
  }
  txn.commit();
  orm::note_good_write();
}

void SqliteSessionStore::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  connection().query("DELETE FROM web_session WHERE id = :id", {{"id", id}});
}

void SqliteSessionStore::checkpoint() {
  std::lock_guard lock(mutex_);
  connection().exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

std::size_t SqliteSessionStore::size() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      connection().query("SELECT count(*) FROM web_session").at(0).at(0).as_integer());
}

Session::Session(std::string id, Json data) : id_(std::move(id)), data_(std::move(data)) {
  // Anything but an object, such as null or an array, becomes an empty object. loaded_ is copied
  // afterwards, so a fresh Session is not modified().
  if (!data_.is_object()) data_ = Json::object();
  loaded_ = data_;
}

Json Session::get(const std::string& key, const Json& fallback) const {
  auto it = data_.find(key);
  return it == data_.end() ? fallback : *it;
}

// A key that holds null yields a JSON null, while a missing key yields nullopt.
std::optional<Json> Session::pop(const std::string& key) {
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  Json v = std::move(*it);
  data_.erase(it);
  return v;
}

}  // namespace kov::web
