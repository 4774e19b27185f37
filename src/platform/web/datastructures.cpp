/*
 * Both containers scan a vector of pairs from the front, which keeps arrival order and repeats:
 * single lookups return the first match, list lookups return each one in order. MultiDict compares
 * names exactly, Headers through iequals.
 */
#include "platform/web/datastructures.h"

#include <algorithm>
#include <cctype>

#include "platform/text/text.h"

namespace kov::web {

std::optional<std::string> MultiDict::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string MultiDict::get(std::string_view name, std::string_view fallback) const {
  auto v = get(name);
  // The fallback serves absent names only; a name stored with an empty value gives that empty
  // string.
  return v ? *v : std::string(fallback);
}

std::vector<std::string> MultiDict::getlist(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (k == name) out.push_back(v);
  }
  return out;
}

Json MultiDict::to_json() const {
  Json out = Json::object();
  for (const auto& [k, v] : items_) {
    // Skipping names already present makes the first value win: tag=a, tag=b gives {"tag": "a"}.
    if (!out.contains(k)) out[k] = v;
  }
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return text::iequals(a, b); }

void Headers::set(std::string name, std::string value) {
  // Removing first drops each repeat in whatever case it was written; the new field then goes to
  // the end of the list, not to the old position.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return iequals(kv.first, name); });
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::string Headers::get(std::string_view name, std::string_view fallback) const {
  auto v = get(name);
  return v ? *v : std::string(fallback);
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_) {
    if (iequals(k, name)) out.push_back(v);
  }
  return out;
}

std::size_t Headers::count(std::string_view name) const {
  return std::count_if(items_.begin(), items_.end(), [&](const auto& kv) { return iequals(kv.first, name); });
}

}  // namespace kov::web
