/*
 * Splits the text of a JSON list into its rows in one scan that tracks strings and bracket depth,
 * without parsing. each_row does the scan and passes untrimmed slices to a callback, from which
 * outline_of and rows_in each build their answer. The slices are views, so the scanned text must
 * outlive them.
 */
#include "sync/engine/page_outline.h"

namespace kov::sync::engine {

namespace {

bool space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

// Gives `row` the text between the list's bracket and commas, untrimmed, for each row in order (one
// empty text for an empty list); false when the text is no list.
template <class Row>
bool each_row(std::string_view text, Row&& row) {
  std::size_t i = 0;
  while (i < text.size() && space(text[i])) ++i;
  if (i == text.size() || text[i] != '[') return false;
  std::size_t row_start = ++i;
  int depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that an escaped quote does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // At depth 0 this closes the list itself; the check after the loop still requires it to be ]
      // and not }.
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) {
      row(text.substr(row_start, i - row_start));
      row_start = i + 1;
    }
  }
  if (i >= text.size() || text[i] != ']') return false;
  for (std::size_t j = i + 1; j < text.size(); ++j)
    if (!space(text[j])) return false;
  row(text.substr(row_start, i - row_start));
  return true;
}

}  // namespace

std::optional<PageOutline> outline_of(std::string_view text) {
  PageOutline out;
  std::size_t seen = 0;
  if (!each_row(text, [&](std::string_view raw) {
        // Measured before trimming: for [1,2] it is 3, so without_first_row joins [ and 2] into
        // [2].
        if (seen == 1) out.after_first = static_cast<std::size_t>(raw.data() - text.data());
        out.last = trimmed(raw);
        if (seen++ == 0) out.first = out.last;
      }))
    return std::nullopt;
  // One empty text is an empty list; an empty text after others follows a comma, as in [1,], and
  // is refused.
  if (out.last.empty()) return seen == 1 ? std::optional<PageOutline>(PageOutline{}) : std::nullopt;
  out.rows = seen;
  return out;
}

std::optional<std::vector<std::string_view>> rows_in(std::string_view text) {
  std::vector<std::string_view> rows;
  if (!each_row(text, [&](std::string_view raw) { rows.push_back(trimmed(raw)); })) return std::nullopt;
  // back() has a row to give: each_row calls back at least once before it answers true.
  if (!rows.back().empty()) return rows;
  if (rows.size() == 1) return std::vector<std::string_view>{};  // an empty list
  return std::nullopt;                                           // a comma and no row after it
}

std::string without_first_row(std::string_view text, const PageOutline& outline) {
  if (outline.rows <= 1) return "[]";
  return "[" + std::string(text.substr(outline.after_first));
}

}  // namespace kov::sync::engine
