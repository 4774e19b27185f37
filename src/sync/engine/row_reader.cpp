/*
 * Reads JSON text in a single forward pass by recursive descent, answering false at the first
 * thing it does not handle. Control runs from document() to value(), which picks a reader by the
 * first byte and comes back through object() and array() for nested values. The readers share one
 * cursor, and each that succeeds leaves it just past what it consumed. A refusal carries no reason
 * and nothing is rewound: read_plain_row() drops the partial result, and read_row() starts again
 * from the first byte with the general parser.
 */
#include "sync/engine/row_reader.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace kov::sync::engine {
namespace {

using json = nlohmann::json;

// Rows are a level or two deep; anything deeper is left to the general parser.
constexpr int kMaxDepth = 32;

// Holds only pointers into the caller's text, which must outlive it. After a false answer the
// cursor and the output are left half-way, so a Reader serves for one document.
class Reader {
 public:
  explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool document(json& out) {
    skip_space();
    if (!value(out, 0)) return false;
    // Without the end check, text after the first value, as in "{} x", would pass as a document.
    skip_space();
    return p_ == end_;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    // The length is compared first, so the view never reaches past the end of the text.
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return false;
    p_ += word.size();
    return true;
  }

  // Only containers raise the depth: in "[[1]]" the outer array is at 1 and the inner at 2. A 33rd
  // level is declined, which bounds the recursion.
  bool value(json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string s;
        if (!string(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        // Set before the word is checked; on a mismatch the false answer makes the caller discard
        // it.
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;  // '{'
    out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    skip_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      // Also reached after a comma, so a trailing one, as in {"a":1,}, is declined here.
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      json item;
      if (!value(item, depth)) return false;
      members[std::move(key)] = std::move(item);  // the last of two equal names wins, as the parser's
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  bool array(json& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;  // '['
    out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    skip_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      skip_space();
      // The element is built in place. In "[1,]" the ']' after the comma falls to number(), which
      // refuses it.
      items.emplace_back();
      if (!value(items.back(), depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  // A string without \u escapes, of well-formed UTF-8 (the parser's rule: no overlong forms, no
  // surrogates, nothing past U+10FFFF) and no control character.
  bool string(std::string& out) {
    ++p_;  // '"'
    // Start of the bytes not yet copied: plain stretches are appended whole, at an escape or the
    // closing quote.
    const char* run = p_;
    for (;;) {
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        out.append(run, p_);
        if (++p_ == end_) return false;
        switch (*p_) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          default: return false;  // \u and anything else: the parser's
        }
        // The next stretch begins after the escaped character, which has already been appended in
        // its decoded form.
        run = ++p_;
        continue;
      }
      if (c < 0x80) {
        ++p_;
        continue;
      }
      if (!utf8_sequence()) return false;
    }
  }

  // Steps over one multi-byte UTF-8 sequence at p_, or answers false.
  bool utf8_sequence() {
    // Past the end this gives 0, which lies in none of the ranges below, so a sequence cut short
    // is refused without reading beyond the text.
    const auto byte = [this](std::ptrdiff_t i) {
      return p_ + i < end_ ? static_cast<unsigned char>(p_[i]) : 0u;
    };
    const auto in = [](unsigned v, unsigned lo, unsigned hi) { return v >= lo && v <= hi; };
    const unsigned c = byte(0), c1 = byte(1);
    int length = 0;
    if (in(c, 0xC2, 0xDF)) {
      length = in(c1, 0x80, 0xBF) ? 2 : 0;
    } else if (c == 0xE0) {
      length = in(c1, 0xA0, 0xBF) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    } else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF)) {
      length = in(c1, 0x80, 0xBF) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xED) {
      // The narrower second byte shuts out surrogates: U+D800 would be ED A0 80, and A0 is above
      // 9F.
      length = in(c1, 0x80, 0x9F) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
    } else if (c == 0xF0) {
      length = in(c1, 0x90, 0xBF) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    } else if (in(c, 0xF1, 0xF3)) {
      length = in(c1, 0x80, 0xBF) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    } else if (c == 0xF4) {
      length = in(c1, 0x80, 0x8F) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
    }
    if (length == 0) return false;
    p_ += length;
    return true;
  }

  // JSON's number form. A whole number of up to 18 digits is read here; longer ones (which may not
  // fit) and any number that is not finite as a double are the parser's.
  bool number(json& out) {
    const char* start = p_;
    const bool negative = p_ != end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    // A leading zero stands alone: in "01" the cursor stops at the 1, which the caller refuses as
    // neither a separator nor an end.
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    bool whole = true;
    if (p_ != end_ && *p_ == '.') {
      whole = false;
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      whole = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (whole) {
      const char* digits = negative ? start + 1 : start;
      // The sign is not counted. Eighteen nines are below 2^63, so neither the sum nor the
      // negation below can overflow.
      if (p_ - digits > 18) return false;
      std::uint64_t magnitude = 0;
      for (const char* d = digits; d != p_; ++d) magnitude = magnitude * 10 + static_cast<unsigned>(*d - '0');
      if (negative) {
        out = -static_cast<std::int64_t>(magnitude);
      } else {
        // The unsigned type of magnitude makes the library store an unsigned number, where the
        // branch above stores a signed one.
        out = magnitude;
      }
      return true;
    }
    double v = 0;
    // Reads from the sign onwards and ignores the locale. A number out of range, such as 1e400,
    // comes back as an error and is declined.
    const auto [ptr, ec] = std::from_chars(start, p_, v);
    if (ec != std::errc() || ptr != p_ || !std::isfinite(v)) return false;
    out = v;
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<nlohmann::json> read_plain_row(std::string_view text) {
  json out;
  if (!Reader(text).document(out)) return std::nullopt;
  return out;
}

nlohmann::json read_row(std::string_view text) {
  // A declined text is scanned twice, up to the point of refusal here and then in full by the
  // parser.
  if (auto plain = read_plain_row(text)) return std::move(*plain);
  return json::parse(text.begin(), text.end());
}

}  // namespace kov::sync::engine
