/*
 * Stores headers in one vector in insertion order and finds them by a linear scan through iequals,
 * so repeated names survive and case never matters.
 */
#include "platform/http/headers.h"

#include <algorithm>

namespace kov::http {

namespace {
// Folds ASCII letters only, whatever the locale; other bytes compare as they are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Headers::Headers(std::initializer_list<Entry> entries) : entries_(entries) {}

void Headers::add(std::string name, std::string value) {
  entries_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
  // Must come before name is moved from below. The new entry lands at the end of the list, not in
  // the old one's place.
  erase(name);
  add(std::move(name), std::move(value));
}

std::size_t Headers::erase(std::string_view name) {
  // remove_if keeps the remaining entries in their order.
  auto it = std::remove_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return iequals(e.first, name); });
  std::size_t removed = static_cast<std::size_t>(entries_.end() - it);
  entries_.erase(it, entries_.end());
  return removed;
}

std::optional<std::string> Headers::get(std::string_view name) const {
  for (const auto& e : entries_) {
    if (iequals(e.first, name)) return e.second;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (iequals(e.first, name)) out.push_back(e.second);
  }
  return out;
}

}  // namespace kov::http
