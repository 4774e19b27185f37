// The browser session: a JSON object kept on the server in a swappable store (in memory, or in a
// database that outlives the process), found through a random id that the browser holds in a signed
// cookie. Saved only when its contents changed; forgotten after an idle time.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/orm/connection.h"
#include "platform/sys/clock.h"
#include "platform/web/datastructures.h"

namespace kov::web {

// How long a session lives unused and how many are kept. A store forgets a session that was neither
// loaded nor saved for idle_timeout; when a save would keep more than max_sessions, the longest unused
// ones go first.
struct SessionLimits {
  std::chrono::seconds idle_timeout = std::chrono::hours(24 * 30);
  std::size_t max_sessions = 1000;
};

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  // The session's data, or nullopt when it is unknown or has expired (an expired one is dropped). A load
  // counts as use.
  virtual std::optional<Json> load(const std::string& id) = 0;
  virtual void save(const std::string& id, const Json& data) = 0;
  virtual void remove(const std::string& id) = 0;
  // Marks a session that was used but not changed as used now. The stores here count a load as use;
  // a store that cannot write while loading renews its expiry here instead.
  virtual void touch(const std::string& /*id*/) {}
  // How many sessions are kept, expired ones not yet dropped included.
  virtual std::size_t size() = 0;
};

// Sessions in process memory, lost at restart; safe from many threads.
class MemorySessionStore : public SessionStore {
 public:
  explicit MemorySessionStore(SessionLimits limits = {}, sys::Clock& clock = sys::system_clock());
  std::optional<Json> load(const std::string& id) override;
  void save(const std::string& id, const Json& data) override;
  void remove(const std::string& id) override;
  std::size_t size() override;

 private:
  struct Entry {
    Json data;
    sys::Clock::time_point last_used;
  };
  SessionLimits limits_;
  sys::Clock& clock_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> sessions_;
};

// Sessions in an SQLite database of their own (on a till: a file beside the shop's database, under the
// same key), so that carts and sign-ins survive a restart or a crash; safe from many threads. The
// database is opened on first use, through `open`.
class SqliteSessionStore : public SessionStore {
 public:
  explicit SqliteSessionStore(orm::ConnectionFactory open, SessionLimits limits = {},
                              sys::Clock& clock = sys::system_clock());
  ~SqliteSessionStore() override;
  std::optional<Json> load(const std::string& id) override;
  void save(const std::string& id, const Json& data) override;
  void remove(const std::string& id) override;
  std::size_t size() override;
  // Moves the log's pages into the database file and empties the log, so that the next save needs new
  // space on the disk (the tests of a full disk start from there).
  void checkpoint();

 private:
  orm::Connection& connection();  // with mutex_ held

  orm::ConnectionFactory open_;
  SessionLimits limits_;
  sys::Clock& clock_;
  std::mutex mutex_;
  std::unique_ptr<orm::Connection> connection_;
};

class Session {
 public:
  Session() = default;
  // A session loaded from the store under `id`.
  Session(std::string id, Json data);

  bool contains(const std::string& key) const { return data_.contains(key); }
  Json get(const std::string& key, const Json& fallback = nullptr) const;
  void set(const std::string& key, Json value) { data_[key] = std::move(value); }
  // Gives `key` a value that counts as already stored: a session that holds nothing but such defaults
  // is not saved, so a visitor who only looks leaves nothing in the store.
  void set_default(const std::string& key, const Json& value) {
    data_[key] = value;
    loaded_[key] = value;
  }
  // Mutable access; a change made through it is seen at save time (contents are compared).
  Json& operator[](const std::string& key) { return data_[key]; }
  std::optional<Json> pop(const std::string& key);
  void erase(const std::string& key) { data_.erase(key); }
  void clear() { data_ = Json::object(); }
  const Json& data() const { return data_; }
  Json& data() { return data_; }
  bool empty() const { return data_.empty(); }

  // True when the contents differ from what was loaded, or a new id was asked for.
  bool modified() const { return renew_ || data_ != loaded_; }
  // Gives the session a new id at save time and drops the old one (done at sign-in, so that an id
  // known before sign-in is worth nothing after it).
  void regenerate() { renew_ = true; }

  // For the session machinery.
  const std::string& id() const { return id_; }
  bool renew_requested() const { return renew_; }
  // The contents as they were loaded (empty for a new session).
  const Json& loaded() const { return loaded_; }

 private:
  std::string id_;  // empty: not stored yet
  Json data_ = Json::object();
  Json loaded_ = Json::object();
  bool renew_ = false;
};

}  // namespace kov::web
