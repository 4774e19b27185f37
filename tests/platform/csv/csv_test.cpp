/*
 * Fixes the CSV dialect through a writer and two readers. Text made by Writer is fed back to
 * parse, so quoting and reading are checked against each other as well as against literal text.
 * Reader walks the rows one by one and reports the line of each, while DictReader takes the first
 * non-blank row as header and pairs later cells with it. ReadOptions switches the byte order mark,
 * UTF-8 and cell size rules, and malformed input surfaces as a ParseError carrying a line and a
 * fault.
 */
#include "platform/csv/csv.h"

#include <gtest/gtest.h>

namespace kov::csv {
namespace {

// A comma, a double quote, a CR or an LF forces quotes; spaces at the edges and apostrophes do
// not. Inner quotes are doubled, so a cell holding one quote is written as four.
TEST(CsvWriter, QuotesOnlyWhereNeeded) {
  const struct {
    const char* field;
    const char* written;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"\"", "\"\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {" padded ", " padded "},
      {"₦1,500.00", "\"₦1,500.00\""},
      {"it's", "it's"},
      // Exported exactly as stored: a spreadsheet may read these as formulas.
      {"=SUM(A1:A2)", "=SUM(A1:A2)"},
      {"-5", "-5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote_field(c.field), c.written);
  }
}

TEST(CsvWriter, EveryRowEndsWithTheLineEnd) {
  Writer w;
  w.write_row({"Name", "SKU", "Active"});
  w.write_row({"Rice, 5kg", "", "Yes"});
  EXPECT_EQ(w.str(), "Name,SKU,Active\r\n\"Rice, 5kg\",,Yes\r\n");

  // The constructor argument replaces the default CRLF. The row is passed as a vector here, the
  // calls above use braced lists.
  Writer lf("\n");
  std::vector<std::string> row = {"a", "b"};
  lf.write_row(row);
  EXPECT_EQ(lf.take(), "a,b\n");
}

TEST(CsvWriter, RowOfOneEmptyFieldIsNotABlankLine) {
  Writer w;
  // A lone empty cell must be written as a pair of quotes: a bare line end would read back as a
  // row with no cells. Two empty cells need no quotes, since the comma already shows them.
  w.write_row({""});
  w.write_row({"", ""});
  EXPECT_EQ(w.str(), "\"\"\r\n,\r\n");
  std::vector<Row> back = parse(w.str());
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0], Row{""});
  EXPECT_EQ(back[1], (Row{"", ""}));
}

TEST(CsvRoundTrip, WrittenRowsReadBackUnchanged) {
  // The cells mix the characters that need quoting, with CRLF and LF inside one cell, so a reader
  // that normalised line ends within quotes would fail the comparison.
  const std::vector<Row> rows = {
      {"Name", "Description", "Price"},
      {"Garri \"Ijebu\"", "white,\r\nfine\nand dry", "1500.0"},
      {"", "", ""},
      {"Adé's shop", "\"", ",,,"},
      {"x"},
  };
  Writer w;
  for (const Row& r : rows) w.write_row(r);
  EXPECT_EQ(parse(w.str()), rows);
}

// CRLF, LF and a bare CR each end a row, and a final line end opens no further row. A blank line
// in between is a row of zero cells. A quote has meaning only as the first character of a cell, so
// after a space or a letter it is plain text.
TEST(CsvReader, LineEndsAndBlankLines) {
  const struct {
    const char* text;
    std::vector<Row> rows;
  } cases[] = {
      {"", {}},
      {"a,b", {{"a", "b"}}},
      {"a,b\n", {{"a", "b"}}},
      {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a\rb\r", {{"a"}, {"b"}}},
      {"a\n\nb\n", {{"a"}, {}, {"b"}}},
      {"a,\n", {{"a", ""}}},
      {",", {{"", ""}}},
      {"\"\"\n", {{""}}},
      {"\"a\"\"b\",c", {{"a\"b", "c"}}},
      {"\"x,y\",\"\"", {{"x,y", ""}}},
      {"ab\"c,d", {{"ab\"c", "d"}}},
      {" \"a\"", {{" \"a\""}}},
      {"\"multi\nline\",z\n", {{"multi\nline", "z"}}},
      {"\"crlf\r\ninside\"", {{"crlf\r\ninside"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text), c.rows);
  }
}

TEST(CsvReader, ByteOrderMarkIsDroppedUnlessAsked) {
  const std::string text = "\xEF\xBB\xBFname,sku\r\nRice,R1\r\n";
  EXPECT_EQ(parse(text)[0][0], "name");
  ReadOptions keep;
  keep.strip_bom = false;
  // When kept, the mark becomes part of the first cell, so a header compared with "name" would no
  // longer match.
  EXPECT_EQ(parse(text, keep)[0][0], "\xEF\xBB\xBFname");
}

TEST(CsvReader, LineNumbersCountPhysicalLines) {
  Reader r("h1,h2\n\"two\nlines\",x\r\n\nlast,row");
  std::vector<std::size_t> lines;
  while (r.next()) lines.push_back(r.line());
  EXPECT_EQ(lines, (std::vector<std::size_t>{1, 2, 4, 5}));
}

TEST(CsvReader, MalformedTextNamesTheLineAndTheFault) {
  const struct {
    const char* text;
    std::size_t line;
    ParseFault fault;
  } cases[] = {
      {"a,b\nc,\"never closed\nmore\n", 2, ParseFault::open_quote},
      {"a\nb\n\"x\"y,z\n", 3, ParseFault::after_quote},
      {"a\n\"x\" ,z\n", 2, ParseFault::after_quote},
      {"ok\r\nok\r\n\xff\xfe\r\n", 3, ParseFault::invalid_utf8},
      {"\xc3\x28", 1, ParseFault::invalid_utf8},         // broken two-byte sequence
      {"a\n\xed\xa0\x80", 2, ParseFault::invalid_utf8},  // UTF-16 surrogate
      {"a\n\xc0\xaf", 2, ParseFault::invalid_utf8},      // overlong form
      {"a\n\xe2\x82", 2, ParseFault::invalid_utf8},      // truncated at the end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      parse(c.text);
      // Does not end the test, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const ParseError& e) {
      EXPECT_EQ(e.line, c.line) << e.what();
      EXPECT_EQ(e.fault, c.fault) << e.what();
      EXPECT_NE(std::string(e.what()).find(std::to_string(c.line)), std::string::npos) << e.what();
    }
  }
}

TEST(CsvReader, Utf8CheckCanBeTurnedOff) {
  ReadOptions raw;
  raw.require_utf8 = false;
  EXPECT_EQ(parse("\xff,b", raw), (std::vector<Row>{{"\xff", "b"}}));
  // With the check on, valid sequences of three and four bytes pass.
  EXPECT_EQ(parse("₦,€,𝄞")[0].size(), 3u);
}

TEST(CsvReader, FieldSizeLimit) {
  ReadOptions small;
  small.max_field_size = 4;
  // The limit is inclusive and measures the content: the second cell takes six characters in the
  // text but holds four.
  EXPECT_NO_THROW(parse("abcd,\"wxyz\"", small));
  EXPECT_THROW(parse("abcde", small), ParseError);
  // Holds abc"d once the doubled quote is undone, five characters against a limit of four.
  EXPECT_THROW(parse("x\n\"abc\"\"d\"", small), ParseError);
  try {
    parse("ok\n\"ab\ncde\"", small);
    ADD_FAILURE() << "accepted";
  } catch (const ParseError& e) {
    EXPECT_EQ(e.fault, ParseFault::field_too_large);
    EXPECT_EQ(e.line, 3u) << "the line on which the cell passes the limit";
  }
}

TEST(CsvDictReader, PairsCellsWithTheHeader) {
  DictReader r(
      "name,sku,stock\r\n"
      "Rice,R1,5\r\n"
      "\r\n"
      "Beans,B2\r\n"
      "Oil,O3,2,extra,more\r\n");
  // The header is available before the first call to next().
  EXPECT_EQ(r.header(), (Row{"name", "sku", "stock"}));

  auto rice = r.next();
  ASSERT_TRUE(rice);
  EXPECT_EQ(rice->line, 2u);
  EXPECT_EQ(rice->get("sku"), "R1");
  EXPECT_EQ(rice->get("SKU"), std::nullopt);  // names are matched exactly; callers normalise
  EXPECT_TRUE(rice->extra.empty());

  auto beans = r.next();  // the blank line is skipped
  ASSERT_TRUE(beans);
  EXPECT_EQ(beans->line, 4u);
  // A cell missing from a short row reads as empty text, whereas a name absent from the header
  // gives nullopt.
  EXPECT_EQ(beans->get("stock"), "");  // short row
  ASSERT_EQ(beans->fields.size(), 3u);

  auto oil = r.next();
  ASSERT_TRUE(oil);
  // Cells beyond the three header names are kept in extra in their order.
  EXPECT_EQ(oil->extra, (Row{"extra", "more"}));
  EXPECT_FALSE(r.next());
}

TEST(CsvDictReader, RepeatedHeaderGivesTheLastColumn) {
  DictReader r("a,b,a\n1,2,3\n");
  auto rec = r.next();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->get("a"), "3");
  // Only the lookup by name prefers the last column; fields still holds both a cells by position.
  EXPECT_EQ(rec->fields.front().second, "1");
}

TEST(CsvDictReader, EmptyTextAndHeaderOnly) {
  DictReader empty("");
  EXPECT_TRUE(empty.header().empty());
  EXPECT_FALSE(empty.next());

  // Blank lines ahead of the header are skipped as well, so the header is the first row with
  // cells.
  DictReader header_only("\n\nname,sku\r\n\r\n");
  EXPECT_EQ(header_only.header(), (Row{"name", "sku"}));
  EXPECT_FALSE(header_only.next());
}

TEST(CsvDictReader, MalformedRowThrows) {
  DictReader r("a,b\n1,2\n\"open,3\n");
  EXPECT_TRUE(r.next());
  EXPECT_THROW(r.next(), ParseError);
}

}  // namespace
}  // namespace kov::csv
