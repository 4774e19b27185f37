// The browser session: a JSON object kept on the server in a swappable store, found through a
// random id that the browser holds in a signed cookie. Saved only when its contents changed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/web/datastructures.h"

namespace kov::web {

class SessionStore {
 public:
  virtual ~SessionStore() = default;
  virtual std::optional<Json> load(const std::string& id) = 0;
  virtual void save(const std::string& id, const Json& data) = 0;
  virtual void remove(const std::string& id) = 0;
};

// Sessions in process memory, lost at restart; safe from many threads.
class MemorySessionStore : public SessionStore {
 public:
  std::optional<Json> load(const std::string& id) override;
  void save(const std::string& id, const Json& data) override;
  void remove(const std::string& id) override;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Json> sessions_;
};

class Session {
 public:
  Session() = default;
  // A session loaded from the store under `id`.
  Session(std::string id, Json data);

  bool contains(const std::string& key) const { return data_.contains(key); }
  Json get(const std::string& key, const Json& fallback = nullptr) const;
  void set(const std::string& key, Json value) { data_[key] = std::move(value); }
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

 private:
  std::string id_;  // empty: not stored yet
  Json data_ = Json::object();
  Json loaded_ = Json::object();
  bool renew_ = false;
};

}  // namespace kov::web
