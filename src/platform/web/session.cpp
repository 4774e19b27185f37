#include "platform/web/session.h"

namespace kov::web {

std::optional<Json> MemorySessionStore::load(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

void MemorySessionStore::save(const std::string& id, const Json& data) {
  std::lock_guard lock(mutex_);
  sessions_[id] = data;
}

void MemorySessionStore::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  sessions_.erase(id);
}

std::size_t MemorySessionStore::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

Session::Session(std::string id, Json data) : id_(std::move(id)), data_(std::move(data)) {
  if (!data_.is_object()) data_ = Json::object();
  loaded_ = data_;
}

Json Session::get(const std::string& key, const Json& fallback) const {
  auto it = data_.find(key);
  return it == data_.end() ? fallback : *it;
}

std::optional<Json> Session::pop(const std::string& key) {
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  Json v = std::move(*it);
  data_.erase(it);
  return v;
}

}  // namespace kov::web
