/*
 * Converts stored SQL values between their types and turns timestamps and dates into their stored
 * text and back. The Value accessors switch on the alternative held and throw ProgrammingError
 * where no conversion exists, while the text parsers report bad input as nullopt and leave the
 * reaction to the caller. Formatting and parsing share one fixed column layout (year at 0, month
 * at 5, day at 8, time from 11), so a change to one side must be matched in the other.
 */
#include "platform/orm/value.h"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/orm/errors.h"

namespace kov::orm {

namespace {

template <class N>
std::optional<N> parse_number(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  // from_chars takes a leading minus but no plus, so the plus is dropped here.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  N n{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Requiring the end to be reached rejects trailing characters: "3.7" fails as an integer because
  // parsing stops at the point.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// A real read as an integer truncates toward zero; one with no 64-bit integer (NaN, the
// infinities, beyond +-2^63) is refused: converting it would be undefined.
std::int64_t real_to_integer(double d) {
  // The negated test also catches NaN, for which both comparisons are false. The upper bound is
  // strict because 2^63 is exactly representable as a double but is one past the largest int64.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0))
    throw ProgrammingError("real value out of the integer range read as an integer");
  return static_cast<std::int64_t>(d);
}

// Reads exactly n digits at pos. The length test comes before any indexing, so callers may pass a
// position past the end. On a non-digit, out holds a partial number and must not be used.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::int64_t Value::as_integer() const {
  // The case numbers are positions in Value::Storage; reordering its alternatives means
  // renumbering them in each switch here.
  switch (v_.index()) {
    case 1:
      return std::get<1>(v_);
    case 2:
      return real_to_integer(std::get<2>(v_));
    case 3: {
      const auto& s = std::get<3>(v_);
      // Integer first, since going through double would round large values: "9007199254740993"
      // would lose its last digit. The second attempt handles "3.7", giving 3, and "1e3", giving
      // 1000. "9223372036854775808" overflows the first, parses as 2^63 in the second and then
      // throws.
      if (auto i = parse_number<std::int64_t>(s)) return *i;
      if (auto d = parse_number<double>(s)) return real_to_integer(*d);
      if (s == "true") return 1;
      if (s == "false") return 0;
      throw ProgrammingError("not an integer: text value");
    }
    case 0:
      throw ProgrammingError("null value read as an integer");
    default:
      throw ProgrammingError("blob value read as an integer");
  }
}

double Value::as_real() const {
  switch (v_.index()) {
    case 1:
      return static_cast<double>(std::get<1>(v_));
    case 2:
      return std::get<2>(v_);
    case 3:
      if (auto d = parse_number<double>(std::get<3>(v_))) return *d;
      throw ProgrammingError("not a number: text value");
    case 0:
      throw ProgrammingError("null value read as a number");
    default:
      throw ProgrammingError("blob value read as a number");
  }
}

std::string Value::as_text() const {
  switch (v_.index()) {
    case 1:
      return std::to_string(std::get<1>(v_));
    case 2: {
      char buf[32];
      // Seventeen significant digits are enough for any finite double to parse back to the same
      // value.
      std::snprintf(buf, sizeof buf, "%.17g", std::get<2>(v_));
      return buf;
    }
    case 3:
      return std::get<3>(v_);
    case 4: {
      const auto& b = std::get<4>(v_);
      // The bytes are copied unchanged, with no encoding check.
      return std::string(b.begin(), b.end());
    }
    default:
      throw ProgrammingError("null value read as text");
  }
}

const std::string& Value::as_text_ref() const {
  if (!is_text()) throw ProgrammingError("value is not text");
  return std::get<3>(v_);
}

// Callable only on an rvalue, because a text value is left with a moved-from string.
std::string Value::take_text() && {
  if (is_text()) return std::move(std::get<3>(v_));
  return as_text();
}

const Blob& Value::as_blob() const {
  if (!is_blob()) throw ProgrammingError("value is not a blob");
  return std::get<4>(v_);
}

std::string Value::debug_string() const {
  // Null has to be handled before the final as_text call, which throws for it.
  if (is_null()) return "NULL";
  if (is_blob()) return "<blob " + std::to_string(as_blob().size()) + " bytes>";
  if (is_text()) return "'" + as_text() + "'";
  return as_text();
}

// Linear search by name; with duplicate column names the first one wins. It relies on values_
// having an entry for each name, in the same order.
const Value& Row::operator[](std::string_view column) const {
  for (std::size_t i = 0; i < columns_->size(); ++i) {
    if ((*columns_)[i] == column) return values_[i];
  }
  throw ProgrammingError("no column '" + std::string(column) + "' in result row");
}

Timestamp utc_now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

namespace {

// Writes `v` as exactly `width` decimal digits, zeros first.
void put_digits(char* out, long long v, int width) {
  for (int i = width - 1; i >= 0; --i, v /= 10) out[i] = static_cast<char>('0' + v % 10);
}

}  // namespace

// Written by hand: this runs for every timestamp column of every row written or compared.
void format_timestamp_to(Timestamp t, char (&out)[kTimestampTextSize]) {
  using namespace std::chrono;
  // floor, not truncation, keeps the time of day non-negative before 1970: one microsecond before
  // the epoch becomes 1969-12-31 23:59:59.999999.
  auto day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss<microseconds> tod{t - day};
  static constexpr char kTemplate[] = "0000-00-00 00:00:00.000000+00:00";
  // Copies the separators and the zone but not the template's NUL, which would not fit in out.
  std::memcpy(out, kTemplate, kTimestampTextSize);
  put_digits(out, int(ymd.year()), 4);
  put_digits(out + 5, unsigned(ymd.month()), 2);
  put_digits(out + 8, unsigned(ymd.day()), 2);
  put_digits(out + 11, tod.hours().count(), 2);
  put_digits(out + 14, tod.minutes().count(), 2);
  put_digits(out + 17, tod.seconds().count(), 2);
  put_digits(out + 20, tod.subseconds().count(), 6);
}

std::string format_timestamp(Timestamp t) {
  char buf[kTimestampTextSize];
  format_timestamp_to(t, buf);
  return std::string(buf, kTimestampTextSize);
}

std::optional<Timestamp> parse_timestamp(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (!digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok()) return std::nullopt;
  std::size_t pos = 10;
  long long micros = 0;
  int offset_minutes = 0;
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return std::nullopt;
    if (!digits(s, pos + 1, 2, h) || s.size() < pos + 6 || s[pos + 3] != ':' || !digits(s, pos + 4, 2, mi))
      return std::nullopt;
    pos += 6;
    if (pos < s.size() && s[pos] == ':') {
      if (!digits(s, pos + 1, 2, sec)) return std::nullopt;
      pos += 3;
    }
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int n = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Digits after the sixth are consumed but dropped, so the fraction truncates. The loop
        // below scales short ones: ".5" gives 5, then 500000.
        if (n < 6) micros = micros * 10 + (s[pos] - '0');
        ++n;
        ++pos;
      }
      if (n == 0) return std::nullopt;
      for (; n < 6; ++n) micros *= 10;
    }
    if (pos < s.size()) {
      if (s[pos] == 'Z' && pos + 1 == s.size()) {
        pos = s.size();
      } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om = 0;
        if (!digits(s, pos + 1, 2, oh)) return std::nullopt;
        std::size_t p = pos + 3;
        // The colon is optional, as are the offset minutes: "+05", "+0530" and "+05:30" are all
        // accepted.
        if (p < s.size() && s[p] == ':') ++p;
        if (p < s.size()) {
          if (!digits(s, p, 2, om)) return std::nullopt;
          p += 2;
        }
        if (p != s.size()) return std::nullopt;
        offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos = s.size();
      } else {
        return std::nullopt;
      }
    }
  }
  // Second 60 is let through for leap seconds and rolls over in the sum: 23:59:60 becomes midnight
  // of the next day.
  if (h > 23 || mi > 59 || sec > 60) return std::nullopt;
  Timestamp t = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} + microseconds{micros};
  // Local time is ahead of UTC by the offset, hence the subtraction: 12:00+02:00 gives 10:00 UTC.
  return t - minutes{offset_minutes};
}

bool format_date_to(Date d, char (&out)[kDateTextSize]) {
  const int year = int(d.year());
  if (year < 0 || year > 9999) return false;
  put_digits(out, year, 4);
  out[4] = '-';
  put_digits(out + 5, unsigned(d.month()), 2);
  out[7] = '-';
  put_digits(out + 8, unsigned(d.day()), 2);
  return true;
}

std::string format_date(Date d) {
  char text[kDateTextSize];
  if (format_date_to(d, text)) return std::string(text, kDateTextSize);
  // Reached only for years outside 0 to 9999, where the text is no longer ten characters wide or
  // carries a sign.
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  return buf;
}

std::optional<Date> parse_date(std::string_view s) {
  int y, mo, d;
  // The size test comes first because s[4] and s[7] are read directly. Whatever follows the tenth
  // character is ignored.
  if (s.size() < 10 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  Date ymd{std::chrono::year{y}, std::chrono::month{unsigned(mo)}, std::chrono::day{unsigned(d)}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

}  // namespace kov::orm
