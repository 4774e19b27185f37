// HTTP header lists: ordered name/value pairs whose names compare without regard to case.
// Used for the headers of outbound requests and of the responses they get.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kov::http {

bool iequals(std::string_view a, std::string_view b);

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Entry> entries);

  // Appends, keeping any entry of the same name (responses may repeat a header).
  void add(std::string name, std::string value);
  // Replaces every entry of that name with one entry, or appends it.
  void set(std::string name, std::string value);
  // Removes every entry of that name; returns how many were removed.
  std::size_t erase(std::string_view name);

  // The first value of that name.
  std::optional<std::string> get(std::string_view name) const;
  std::vector<std::string> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace kov::http
