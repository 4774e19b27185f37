#include "sync/engine/page_outline.h"

namespace kov::sync::engine {

namespace {

bool space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<PageOutline> outline_of(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && space(text[i])) ++i;
  if (i == text.size() || text[i] != '[') return std::nullopt;
  std::size_t row_start = ++i, commas = 0, after_first = 0;
  std::string_view first;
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
      if (commas++ == 0) {
        first = trimmed(text.substr(row_start, i - row_start));
        after_first = i + 1;
      }
      row_start = i + 1;
    }
  }
  if (i >= text.size() || text[i] != ']') return std::nullopt;
  for (std::size_t j = i + 1; j < text.size(); ++j)
    if (!space(text[j])) return std::nullopt;
  const std::string_view last = trimmed(text.substr(row_start, i - row_start));
  if (last.empty()) return commas == 0 ? std::optional<PageOutline>(PageOutline{}) : std::nullopt;
  return PageOutline{commas + 1, last, commas == 0 ? last : first, after_first};
}

std::string without_first_row(std::string_view text, const PageOutline& outline) {
  if (outline.rows <= 1) return "[]";
  return "[" + std::string(text.substr(outline.after_first));
}

}  // namespace kov::sync::engine
