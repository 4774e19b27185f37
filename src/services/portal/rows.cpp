/*
 * Turns cloud JSON into display text and yes/no answers; flag_true and flag_false are not
 * opposites, since null, numbers and other texts satisfy neither.
 */
#include "services/portal/rows.h"

#include <algorithm>
#include <cctype>

namespace kov::services::portal {

std::size_t utf8_length(std::string_view text) {
  // Continuation bytes of UTF-8 have the form 10xxxxxx and are skipped, so "é", two bytes long,
  // counts as one.
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string text_of(const Json& value) {
  if (value.is_null()) return "None";
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  // Numbers, arrays and objects come out as their JSON text, so 5 gives "5".
  return value.dump();
}

std::string text_field(const Json& row, const std::string& key) {
  if (!row.is_object()) return "None";
  auto it = row.find(key);
  return it == row.end() ? "None" : text_of(*it);
}

bool flag_true(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return value.is_string() && (value == "true" || value == "True");
}

bool flag_false(const Json& value) {
  if (value.is_boolean()) return !value.get<bool>();
  return value.is_string() && (value == "false" || value == "False");
}

}  // namespace kov::services::portal
