// What the stock service's queries and records share: the condition a live row meets, and an
// optional text that counts only when it holds something.
#pragma once

#include <optional>
#include <string>

namespace kov::services::stock {

inline constexpr const char* kLiveRow = "(deleted IS NULL OR deleted = 0)";

inline std::optional<std::string> non_empty(const std::optional<std::string>& text) {
  if (text && !text->empty()) return text;
  return std::nullopt;
}

}  // namespace kov::services::stock
