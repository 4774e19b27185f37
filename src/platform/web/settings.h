// The application's settings: named JSON values read and written from request threads, the sync
// loop and start-up code alike, all behind one lock.
#pragma once

#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace kov::web {

class Settings {
 public:
  using Json = nlohmann::json;

  // The value, or `fallback` when the name is not set.
  Json get(const std::string& name, const Json& fallback = nullptr) const;
  // The value as text: strings as they are, null or absent as `fallback`, others as JSON text.
  std::string get_string(const std::string& name, const std::string& fallback = "") const;
  bool contains(const std::string& name) const;
  void set(const std::string& name, Json value);
  // True when the name was set.
  bool erase(const std::string& name);
  // Writes several values under one lock, so no reader sees half of them.
  void update(std::initializer_list<std::pair<const std::string, Json>> values);
  void update(const Json& object);  // the members of a JSON object
  // Removes several names under one lock, so no reader sees some gone and others still set.
  void erase_many(const std::vector<std::string>& names);
  Json snapshot() const;  // every setting, as one object

 private:
  mutable std::shared_mutex mutex_;
  std::map<std::string, Json> values_;
};

}  // namespace kov::web
