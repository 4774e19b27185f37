// Where the rows lie in the text of a pulled page (a JSON list of rows), found in one pass without
// reading them: the pull asks for the next page from the last row alone, and reads the page itself on
// another thread meanwhile.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kov::sync::engine {

struct PageOutline {
  std::size_t rows = 0;
  std::string_view last;        // the last row's text, within the page's; empty for an empty list
  std::string_view first;       // the first row's text, within the page's; empty for an empty list
  std::size_t after_first = 0;  // where the rows after the first begin (past its comma); 0 for one row
};

// Nothing when the text is no list as JSON writes one (what lies inside each row is read later, by the
// parser). Strings are skipped whole, escapes and all, so a bracket or comma in a value counts for
// nothing.
std::optional<PageOutline> outline_of(std::string_view text);

// The text of each row of the page, in order, as outline_of finds them; nothing when it finds no
// outline. The views lie within `text`.
std::optional<std::vector<std::string_view>> rows_in(std::string_view text);

// The text of the page without its first row: a list of the rows after it, as they were written.
std::string without_first_row(std::string_view text, const PageOutline& outline);

}  // namespace kov::sync::engine
