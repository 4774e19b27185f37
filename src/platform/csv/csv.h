// Comma-separated values per RFC 4180: a writer that quotes only where needed and a reader that
// also accepts LF line ends, a byte-order mark and quoted fields that span lines.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kov::csv {

using Row = std::vector<std::string>;

// Builds CSV text in memory. A field is quoted only when it holds a comma, a double quote, CR
// or LF (a quote inside is doubled); a row of one empty field is written "" so that it does not
// read back as a blank line. Every row, the last one included, ends with line_end.
// Fields are written exactly as given: cells starting with = + - @ are not neutralised.
class Writer {
 public:
  explicit Writer(std::string line_end = "\r\n") : line_end_(std::move(line_end)) {}

  void write_row(std::span<const std::string> fields);
  void write_row(std::initializer_list<std::string_view> fields);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  template <typename Range>
  void write_fields(const Range& fields);

  std::string line_end_;
  std::string out_;
};

// One field as the writer writes it, quoted when needed.
std::string quote_field(std::string_view field);

// What is wrong with the text, for a caller that words each fault its own way.
enum class ParseFault {
  open_quote,       // a quoted field left open at the end
  after_quote,      // text between a closing quote and the next separator
  field_too_large,  // a field longer than ReadOptions::max_field_size
  invalid_utf8,     // a byte that is not UTF-8
};

struct ParseError : std::runtime_error {
  ParseError(const std::string& what, std::size_t line, ParseFault fault)
      : std::runtime_error(what), line(line), fault(fault) {}
  std::size_t line;  // 1-based line of the text where the fault is
  ParseFault fault;
};

struct ReadOptions {
  bool strip_bom = true;                // drop a leading UTF-8 byte-order mark
  bool require_utf8 = true;             // refuse text that is not valid UTF-8
  std::size_t max_field_size = 131072;  // bytes; a longer field is an error
};

// Reads records one at a time. Rows end at LF, CR LF or a lone CR outside quotes; a blank line
// gives an empty row. A quoted field may hold commas, doubled quotes and line breaks. Faults
// throw ParseError: a quoted field left open at the end, text between a closing quote and the
// next separator, a field over the size limit, or invalid UTF-8. A quote inside an unquoted
// field is taken literally. The text must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text, const ReadOptions& options = {});

  std::optional<Row> next();
  // Line on which the row last returned by next() started.
  std::size_t line() const { return row_line_; }

 private:
  std::string_view text_;
  ReadOptions options_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t row_line_ = 0;
};

std::vector<Row> parse(std::string_view text, const ReadOptions& options = {});

// A data row read against the header row. Cells pair with the header names in header order;
// a short row gets empty cells, cells beyond the header go to `extra`.
struct Record {
  std::size_t line = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::string> extra;

  // The cell under the header spelled exactly `name` (the last such column if it repeats).
  std::optional<std::string_view> get(std::string_view name) const;
};

// Takes the first row as the header and reads the rest as records, skipping blank lines.
class DictReader {
 public:
  explicit DictReader(std::string_view text, const ReadOptions& options = {});

  // Empty when the text holds no row at all.
  const Row& header() const { return header_; }
  std::optional<Record> next();

 private:
  Reader reader_;
  Row header_;
};

}  // namespace kov::csv
