// What the account forms share: lengths as a person counts them, and a refusal of every rule a form
// breaks at once, one line each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "services/outcome.h"

namespace kov::services::users {

// Characters, not bytes: a UTF-8 sequence counts once, so "at least 8 characters" means what it says.
inline std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// The refusal of a form: each broken rule one line of its message, in the order given.
inline Refusal refuse_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
  return refuse(std::move(text));
}

}  // namespace kov::services::users
