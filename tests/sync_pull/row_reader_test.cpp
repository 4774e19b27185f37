// The quick reading of a pulled row's text: whatever it reads is what the general parser reads, value
// for value and type for type; whatever it cannot be sure of it leaves to that parser, which then reads
// or refuses the text as it always did.
#include "sync/engine/row_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kov::sync::engine {
namespace {

using json = nlohmann::json;

// The parser's document, or null for a text it refuses.
std::optional<json> parsed(const std::string& text) {
  try {
    return json::parse(text);
  } catch (const json::exception&) {  // a parse error, or a number out of range
    return std::nullopt;
  }
}

// Equal values of equal types all the way down (json's == takes 1 and 1u for the same).
bool same_document(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt)
      if (it.key() != jt.key() || !same_document(it.value(), jt.value())) return false;
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_document(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

struct Case {
  const char* what;
  std::string text;
  bool read;  // read here; otherwise left to the parser
};

TEST(RowReader, ReadsPlainRowsAsTheParserAndLeavesTheRestToIt) {
  const std::vector<Case> cases = {
      {"a row as the cloud sends it",
       R"({"uuid":"0b3f6a2e-1111-4000-8000-000000000000","name":"Product 7","cost_price":12.5,)"
       R"("stock":3,"deleted":false,"branch_uuid":null,"vector_clock":{"d1":4,"d2":1},)"
       R"("last_updated":"2024-05-01T00:00:00.123+00:00"})",
       true},
      {"spaces and new lines everywhere", " {\n \"a\" : [ 1 , 2 ] ,\t\"b\" :{ } ,\"c\":[ ]\r\n} ", true},
      {"a list of rows", R"([{"uuid":"a"},{"uuid":"b"}])", true},
      {"whole numbers: unsigned, signed, zero and minus zero", R"({"a":0,"b":-0,"c":7,"d":-7})", true},
      {"the longest whole numbers read here", R"({"a":999999999999999999,"b":-999999999999999999})", true},
      {"numbers with fractions and exponents", R"({"a":0.1,"b":-2.5e-3,"c":1E5,"d":1e+2,"e":3.0})", true},
      {"the simple escapes", R"({"a":"say \"hi\" \\ \/ \b\f\n\r\t"})", true},
      {"non-ASCII text", "{\"name\":\"Caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8D\x9E\"}", true},
      {"the last of two equal names", R"({"a":1,"a":"two"})", true},
      {"true, false, null", R"([true,false,null])", true},
      {"a \\u escape", R"({"a":"caf\u00e9"})", false},
      {"a whole number too long to be sure of", R"({"a":18446744073709551615})", false},
      {"a number beyond a double", R"({"a":1e999})", false},
      {"a byte order mark", "\xEF\xBB\xBF{}", false},
      {"a control character in a string", "{\"a\":\"x\ty\"}", false},
      {"an overlong form", "{\"a\":\"\xC0\xAF\"}", false},
      {"a surrogate", "{\"a\":\"\xED\xA0\x80\"}", false},
      {"past U+10FFFF", "{\"a\":\"\xF4\x90\x80\x80\"}", false},
      {"a sequence cut short", "{\"a\":\"\xE2\x82\"}", false},
      {"a leading zero", R"({"a":01})", false},
      {"a dot without digits", R"({"a":1.})", false},
      {"a trailing comma", R"({"a":1,})", false},
      {"text after the row", R"({"a":1} x)", false},
      {"a row cut short", R"({"a":"b)", false},
      {"nothing", "", false},
      {"nested deeper than any row", std::string(40, '[') + std::string(40, ']'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::optional<json> plain = read_plain_row(c.text);
    const std::optional<json> general = parsed(c.text);
    EXPECT_EQ(plain.has_value(), c.read);
    if (plain) {
      ASSERT_TRUE(general.has_value());
      EXPECT_TRUE(same_document(*plain, *general)) << plain->dump() << " vs " << general->dump();
    }
    // Through read_row the text reads, or is refused, as the parser alone would.
    if (general) {
      EXPECT_TRUE(same_document(read_row(c.text), *general));
    } else {
      EXPECT_THROW(read_row(c.text), json::exception);
    }
  }
}

// Bytes changed at random in a row (a fixed seed): each text is read as the parser reads it or left
// to it, never read into something else, and never read where the parser refuses.
TEST(RowReader, TextsChangedAtRandomAreReadAsTheParserReadsThemOrLeftToIt) {
  const std::string row =
      R"({"uuid":"0b3f6a2e","name":"Cafe Creme","n":-12,"p":2.50,"ok":true,"x":null,)"
      "\"t\":\"a\\\"b\xC3\xA9\",\"c\":{\"d\":[1,2.5e3,{}]}}";
  const std::string alphabet = "{}[]\":,.-+eE0123456789 \\tfnu\x80\xC3\xA9\xFF";
  std::mt19937 random(20261228);
  int read = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = row;
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int k = 0; k < changes; ++k) {
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text[at] = alphabet[random() % alphabet.size()]; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
      }
    }
    const std::optional<json> plain = read_plain_row(text);
    if (!plain) continue;
    ++read;
    const std::optional<json> general = parsed(text);
    ASSERT_TRUE(general.has_value()) << text;
    ASSERT_TRUE(same_document(*plain, *general)) << text;
  }
  EXPECT_GT(read, 100);  // the changes leave many texts readable, so the comparison means something
}

}  // namespace
}  // namespace kov::sync::engine
