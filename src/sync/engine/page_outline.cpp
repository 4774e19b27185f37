#include "sync/engine/page_outline.h"

namespace kov::sync::engine {

std::optional<PageOutline> outline_of(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  std::size_t i = 0;
  while (i < text.size() && space(text[i])) ++i;
  if (i == text.size() || text[i] != '[') return std::nullopt;
  std::size_t row_start = ++i, commas = 0;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) {
      ++commas;
      row_start = i + 1;
    }
  }
  if (i >= text.size() || text[i] != ']') return std::nullopt;
  for (std::size_t j = i + 1; j < text.size(); ++j)
    if (!space(text[j])) return std::nullopt;
  std::string_view last = text.substr(row_start, i - row_start);
  while (!last.empty() && space(last.front())) last.remove_prefix(1);
  while (!last.empty() && space(last.back())) last.remove_suffix(1);
  if (last.empty()) return commas == 0 ? std::optional<PageOutline>(PageOutline{}) : std::nullopt;
  return PageOutline{commas + 1, last};
}

}  // namespace kov::sync::engine
