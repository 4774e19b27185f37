// The outline of a pulled page's text: how many rows it holds, where its last row lies and the text of
// each, or nothing for a text that is no list, whatever the rows' values hold.
#include "sync/engine/page_outline.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kov::sync::engine {
namespace {

struct Case {
  const char* what;
  std::string text;
  std::optional<std::size_t> rows;  // nothing: no outline
  std::string last;
};

TEST(PageOutline, CountsTheRowsAndFindsTheLastWhateverTheirValuesHold) {
  const std::vector<Case> cases = {
      {"an empty list", "[]", 0, ""},
      {"an empty list with spaces", " [ \n ] \n", 0, ""},
      {"one row", R"([{"uuid":"a"}])", 1, R"({"uuid":"a"})"},
      {"rows with spaces and new lines", "[\n  {\"uuid\":\"a\"},\n  {\"uuid\":\"b\"}\n]\n", 2,
       R"({"uuid":"b"})"},
      {"commas and brackets inside values", R"([{"n":"a, [b], {c}"},{"n":"d,]"}])", 2, R"({"n":"d,]"})"},
      {"escaped quotes and backslashes", R"([{"n":"say \"hi\", \\"},{"n":"\\\"],"}])", 2,
       R"({"n":"\\\"],"})"},
      {"nested lists and objects", R"([{"c":{"d":[1,2,{"e":3}]}},{"c":[]},{"c":{}}])", 3, R"({"c":{}})"},
      {"rows that are no objects", R"([1,"two",null])", 3, "null"},
      {"no list", R"({"rows":[]})", std::nullopt, ""},
      {"nothing at all", "", std::nullopt, ""},
      {"a list cut short", R"([{"uuid":"a"},{"uuid")", std::nullopt, ""},
      {"a string left open", R"([{"uuid":"a]})", std::nullopt, ""},
      {"text after the list", R"([{"uuid":"a"}] x)", std::nullopt, ""},
      {"a trailing comma", R"([{"uuid":"a"},])", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<PageOutline> outline = outline_of(c.text);
    const std::optional<std::vector<std::string_view>> rows = rows_in(c.text);
    ASSERT_EQ(outline.has_value(), c.rows.has_value());
    ASSERT_EQ(rows.has_value(), c.rows.has_value());
    if (!outline) continue;
    EXPECT_EQ(outline->rows, *c.rows);
    EXPECT_EQ(std::string(outline->last), c.last);
    // Each row's own text, which reads as the row the whole list holds there.
    ASSERT_EQ(rows->size(), *c.rows);
    const nlohmann::json whole = nlohmann::json::parse(c.text);
    for (std::size_t i = 0; i < rows->size(); ++i)
      EXPECT_EQ(nlohmann::json::parse((*rows)[i]), whole.at(i)) << "row " << i;
  }
}

// The first row, and the page without it, as the pull takes a page asked for beside the one before.
TEST(PageOutline, FindsTheFirstRowAndGivesThePageWithoutIt) {
  struct FirstCase {
    const char* what;
    std::string text;
    std::string first, rest;
  };
  const std::vector<FirstCase> cases = {
      {"one row", R"([{"uuid":"a"}])", R"({"uuid":"a"})", "[]"},
      {"rows with spaces and new lines", "[\n  {\"uuid\":\"a\"},\n  {\"uuid\":\"b\"}\n]\n", R"({"uuid":"a"})",
       "[\n  {\"uuid\":\"b\"}\n]\n"},
      {"commas and brackets inside the first", R"([{"n":"a, [b]"},{"n":"c"},{"n":"d"}])", R"({"n":"a, [b]"})",
       R"([{"n":"c"},{"n":"d"}])"},
      {"an empty list", "[]", "", "[]"},
  };
  for (const FirstCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<PageOutline> outline = outline_of(c.text);
    ASSERT_TRUE(outline.has_value());
    EXPECT_EQ(std::string(outline->first), c.first);
    const std::string rest_text = without_first_row(c.text, *outline);
    EXPECT_EQ(rest_text, c.rest);
    // What is left is a page of its own, with the same last row.
    const std::optional<PageOutline> rest = outline_of(rest_text);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(rest->rows, outline->rows > 0 ? outline->rows - 1 : 0);
    if (outline->rows > 1) {
      EXPECT_EQ(std::string(rest->last), std::string(outline->last));
    }
  }
}

}  // namespace
}  // namespace kov::sync::engine
