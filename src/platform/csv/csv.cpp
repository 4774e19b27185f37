/*
 * Turns fields into CSV text and CSV text back into rows. Writer appends to one string and quotes
 * a field only where its content would be misread. Reader can check the encoding of the whole text
 * once when built; next() then walks it byte by byte, carrying the offset and line number from
 * call to call. DictReader sits on top, takes its header from that reader when built and pairs
 * later rows with it. Blank lines leave Reader as empty rows, and DictReader drops them.
 */
#include "platform/csv/csv.h"

namespace kov::csv {
namespace {

bool needs_quotes(std::string_view field) { return field.find_first_of(",\"\r\n") != std::string_view::npos; }

// A field holding say "hi", now is written as "say ""hi"", now".
void append_field(std::string& out, std::string_view field) {
  if (!needs_quotes(field)) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Offset of the first byte that does not belong to a well-formed UTF-8 sequence, or npos.
// Overlong forms, surrogates and code points above U+10FFFF are refused, as strict decoders do.
std::size_t invalid_utf8_at(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    // Bounds for the first continuation byte only. Narrowing them after E0 and F0 shuts out
    // overlong forms, after ED surrogates, and after F4 code points above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    // The last byte needed is at i + n. For E2 82 at the end of a two-byte text, 0 + 2 >= 2
    // reports offset 0, the lead byte.
    if (i + n >= s.size()) return i;  // truncated sequence
    for (std::size_t k = 1; k <= n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      const unsigned char min = k == 1 ? lo : 0x80;
      const unsigned char max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) return i;
    }
    i += n + 1;
  }
  return std::string_view::npos;
}

// Counts CR LF once, at its LF, as Reader does, so both report the same line numbers.
std::size_t line_of(std::string_view s, std::size_t offset) {
  std::size_t line = 1;
  for (std::size_t i = 0; i < offset && i < s.size(); ++i) {
    if (s[i] == '\n' || (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n'))) ++line;
  }
  return line;
}

}  // namespace

std::string quote_field(std::string_view field) {
  std::string out;
  append_field(out, field);
  return out;
}

template <typename Range>
void Writer::write_fields(const Range& fields) {
  // An empty range does not come here: it writes just the line end and reads back as a blank line.
  if (fields.size() == 1 && std::string_view(*fields.begin()).empty()) {
    out_ += "\"\"";
  } else {
    bool first = true;
    for (const auto& f : fields) {
      if (!first) out_ += ',';
      first = false;
      append_field(out_, f);
    }
  }
  out_ += line_end_;
}

void Writer::write_row(std::span<const std::string> fields) { write_fields(fields); }
void Writer::write_row(std::initializer_list<std::string_view> fields) { write_fields(fields); }

Reader::Reader(std::string_view text, const ReadOptions& options) : text_(text), options_(options) {
  // The mark goes first, so the position in an encoding error counts from the byte after it.
  if (options_.strip_bom && text_.substr(0, 3) == "\xEF\xBB\xBF") text_.remove_prefix(3);
  if (options_.require_utf8) {
    std::size_t bad = invalid_utf8_at(text_);
    if (bad != std::string_view::npos) {
      static constexpr char HEX[] = "0123456789abcdef";
      const auto b = static_cast<unsigned char>(text_[bad]);
      std::string byte = {'0', 'x', HEX[b >> 4], HEX[b & 0x0F]};
      throw ParseError("invalid UTF-8 byte " + byte + " at position " + std::to_string(bad) + " (line " +
                           std::to_string(line_of(text_, bad)) + ")",
                       line_of(text_, bad), ParseFault::invalid_utf8);
    }
  }
}

std::optional<Row> Reader::next() {
  if (pos_ >= text_.size()) return std::nullopt;
  // Saved before parsing, because a quoted field that spans lines moves line_ on.
  row_line_ = line_;
  Row row;
  std::string field;
  bool quoted = false;         // the current field started with a quote
  bool in_quotes = false;      // inside an open quoted field
  std::size_t quote_line = 0;  // where the open quoted field began
  bool any = false;            // the row has at least one field (a blank line has none)

  auto grow = [&](char c) {
    // Tested before appending, so a field of exactly the limit passes. A doubled quote counts as
    // one byte.
    if (field.size() >= options_.max_field_size) {
      throw ParseError("field larger than the limit of " + std::to_string(options_.max_field_size) +
                           " bytes (line " + std::to_string(line_) + ")",
                       line_, ParseFault::field_too_large);
    }
    field += c;
  };
  auto end_field = [&] {
    row.push_back(std::move(field));
    field.clear();
    quoted = false;
    any = true;
  };

  while (pos_ < text_.size()) {
    const char c = text_[pos_++];
    if (in_quotes) {
      if (c == '"') {
        if (pos_ < text_.size() && text_[pos_] == '"') {
          grow('"');
          ++pos_;
        } else {
          in_quotes = false;
          // Only a separator, a line break or the end may follow, so nothing can be appended to a
          // field once its quote has closed.
          if (pos_ < text_.size() && text_[pos_] != ',' && text_[pos_] != '\n' && text_[pos_] != '\r') {
            throw ParseError("unexpected text after a closing quote (line " + std::to_string(line_) + ")",
                             line_, ParseFault::after_quote);
          }
        }
      } else {
        if (c == '\n' || (c == '\r' && (pos_ == text_.size() || text_[pos_] != '\n'))) ++line_;
        grow(c);
      }
      continue;
    }
    if (c == ',') {
      end_field();
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') ++pos_;
      ++line_;
      // A line holding only "" sets quoted and gives one empty field; a blank line sets none of
      // the three and gives an empty row.
      if (any || !field.empty() || quoted) end_field();
      return row;
    } else if (c == '"' && field.empty() && !quoted) {
      quoted = true;
      in_quotes = true;
      quote_line = line_;
    } else {
      grow(c);
    }
  }
  if (in_quotes) {
    throw ParseError("quoted field opened on line " + std::to_string(quote_line) + " is never closed",
                     quote_line, ParseFault::open_quote);
  }
  // Reached when the text ends without a line break. At least one byte was read, so there is a
  // field to close: "a," gives two, the second empty. A final line break adds no row, since the
  // next call stops at the top.
  end_field();
  return row;
}

std::vector<Row> parse(std::string_view text, const ReadOptions& options) {
  Reader reader(text, options);
  std::vector<Row> rows;
  while (std::optional<Row> row = reader.next()) rows.push_back(std::move(*row));
  return rows;
}

// Searches backwards so that the last of repeated columns wins. The view points into this record;
// nullopt means no such column, which differs from an empty cell.
std::optional<std::string_view> Record::get(std::string_view name) const {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (it->first == name) return std::string_view(it->second);
  }
  return std::nullopt;
}

// Reads up to the header at once, past leading blank lines, so the constructor can throw
// ParseError for a fault there.
DictReader::DictReader(std::string_view text, const ReadOptions& options) : reader_(text, options) {
  while (std::optional<Row> row = reader_.next()) {
    if (!row->empty()) {
      header_ = std::move(*row);
      break;
    }
  }
}

std::optional<Record> DictReader::next() {
  if (header_.empty()) return std::nullopt;
  while (std::optional<Row> row = reader_.next()) {
    if (row->empty()) continue;
    Record rec;
    rec.line = reader_.line();
    rec.fields.reserve(header_.size());
    // With the header a,b,c the row 1,2 gets an empty c, and the row 1,2,3,4 leaves 4 in extra.
    for (std::size_t i = 0; i < header_.size(); ++i) {
      rec.fields.emplace_back(header_[i], i < row->size() ? std::move((*row)[i]) : std::string());
    }
    for (std::size_t i = header_.size(); i < row->size(); ++i) rec.extra.push_back(std::move((*row)[i]));
    return rec;
  }
  return std::nullopt;
}

}  // namespace kov::csv
