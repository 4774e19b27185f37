// Lengths of what a person types, as they count them.
#pragma once

#include <cstddef>
#include <string_view>

namespace kov::services::users {

// Characters, not bytes: a UTF-8 sequence counts once, so "at least 8 characters" means what it says.
inline std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace kov::services::users
