/*
 * Guards a map of JSON values with a shared mutex: readers share it, writers hold it alone, and
 * values are handed out as copies, so no caller keeps a reference into the map.
 */
#include "platform/web/settings.h"

#include <mutex>
#include <stdexcept>

namespace kov::web {

Settings::Json Settings::get(const std::string& name, const Json& fallback) const {
  std::shared_lock lock(mutex_);
  auto it = values_.find(name);
  return it == values_.end() ? fallback : it->second;
}

std::string Settings::get_string(const std::string& name, const std::string& fallback) const {
  // get() locks and copies, so the conversion runs without the lock. A stored 5 comes back as "5"
  // and true as "true".
  Json v = get(name);
  if (v.is_null()) return fallback;
  return v.is_string() ? v.get<std::string>() : v.dump();
}

bool Settings::contains(const std::string& name) const {
  std::shared_lock lock(mutex_);
  return values_.count(name) > 0;
}

void Settings::set(const std::string& name, Json value) {
  std::unique_lock lock(mutex_);
  values_[name] = std::move(value);
}

bool Settings::erase(const std::string& name) {
  std::unique_lock lock(mutex_);
  return values_.erase(name) > 0;
}

void Settings::update(std::initializer_list<std::pair<const std::string, Json>> values) {
  std::unique_lock lock(mutex_);
  for (const auto& [k, v] : values) values_[k] = v;
}

void Settings::update(const Json& object) {
  // Checked before the lock and the first write, so a wrong argument changes nothing.
  if (!object.is_object()) throw std::invalid_argument("Settings::update needs a JSON object");
  std::unique_lock lock(mutex_);
  // Merges: names absent from the object keep their values, and a null member is stored as null,
  // not erased.
  for (const auto& [k, v] : object.items()) values_[k] = v;
}

void Settings::erase_many(const std::vector<std::string>& names) {
  std::unique_lock lock(mutex_);
  for (const auto& n : names) values_.erase(n);
}

Settings::Json Settings::snapshot() const {
  std::shared_lock lock(mutex_);
  Json out = Json::object();
  for (const auto& [k, v] : values_) out[k] = v;
  return out;
}

}  // namespace kov::web
