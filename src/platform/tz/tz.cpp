/*
 * Reads and prints ISO date-times with its own code and leaves the zone rules to the date library.
 * Text goes through a Cursor into a DateTime, which pairs a clock reading with an optional offset,
 * and from there to an instant; clock_text and offset_text turn readings and offsets back into
 * text. Unreadable text gives nullopt, while a conversion that is handed an unknown zone name
 * throws. The only state kept between calls is the per-thread answer of local_zone_name.
 */
#include "platform/tz/tz.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace kov::tz {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// locate_zone reports an unknown name by throwing; turning that into null lets is_valid_zone ask
// without an exception. The zone belongs to the library's database, so callers must not delete it.
const date::time_zone* find_zone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (const std::runtime_error&) {
    return nullptr;
  }
}

const date::time_zone& zone_or_throw(std::string_view name) {
  const date::time_zone* z = find_zone(name);
  if (!z) throw std::invalid_argument("unknown time zone: " + std::string(name));
  return *z;
}

// Fixed-width decimal fields, the only kind ISO 8601 has.
class Cursor {
 public:
  // Only a view is held, so the text must outlive the cursor.
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  // The '\0' at the end matches none of the characters the parsers ask for, so eat needs no bounds
  // check of its own.
  char peek() const { return done() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // All or nothing: the position and out change only once all n characters have proved to be
  // digits. Signs and blanks are refused.
  bool digits(std::size_t n, int& out) {
    if (s_.size() - i_ < n) return false;
    int v = 0;
    for (std::size_t k = 0; k < n; ++k) {
      char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i_ += n;
    out = v;
    return true;
  }
  // 1 to 9 digits of a fraction of a second, as microseconds.
  bool fraction(microseconds& out) {
    std::size_t n = 0;
    long us = 0;
    while (!done() && peek() >= '0' && peek() <= '9') {
      // Digits after the sixth are counted but dropped, so the fraction is cut and not rounded:
      // "1234567" gives 123456.
      if (n < 6) us = us * 10 + (peek() - '0');
      ++n;
      ++i_;
    }
    if (n == 0 || n > 9) return false;
    // Scales a short fraction up: "5" has n = 1 and is multiplied by ten five times, giving 500000
    // microseconds.
    for (std::size_t k = n; k < 6; ++k) us *= 10;
    out = microseconds(us);
    return true;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

std::optional<seconds> read_offset(Cursor& c) {
  if (c.eat('Z')) return seconds(0);
  int sign = c.eat('+') ? 1 : c.eat('-') ? -1 : 0;
  if (sign == 0) return std::nullopt;
  int h = 0, m = 0, s = 0;
  if (!c.digits(2, h)) return std::nullopt;
  if (!c.done()) {
    bool colon = c.eat(':');
    if (!c.digits(2, m)) return std::nullopt;
    // Seconds are read only in the form with colons. In "+053015" the "15" stays unread, and the
    // caller's done() check then refuses the text.
    if (colon && c.eat(':') && !c.digits(2, s)) return std::nullopt;
  }
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  // The sign applies to the whole sum: "-05:30" is -(5 h + 30 min) = -19800 seconds, not -5 h + 30
  // min.
  return sign * (hours(h) + minutes(m) + seconds(s));
}

// v in decimal, zero-padded to width digits.
void append_padded(std::string& out, long v, int width) {
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// The sign is written first and the divisions work on the absolute value: -19800 gives "-", 19800
// / 3600 = 5 and 330 % 60 = 30, so "-05:30". Zero gives "+00:00".
std::string offset_text(seconds off) {
  std::string out = off < seconds(0) ? "-" : "+";
  long total = std::abs(off.count());
  append_padded(out, total / 3600, 2);
  out += ':';
  append_padded(out, total / 60 % 60, 2);
  if (total % 60 != 0) {
    out += ':';
    append_padded(out, total % 60, 2);
  }
  return out;
}

// "YYYY-MM-DDTHH:MM:SS", then ".ffffff" unless the fraction is zero.
std::string clock_text(LocalTime local) {
  // Rounding down, not toward zero, keeps the time of day from going negative before 1970: one
  // microsecond before the epoch is 1969-12-31 at 23:59:59.999999.
  const auto day = std::chrono::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<microseconds> tod{local - day};
  std::string out;
  append_padded(out, static_cast<int>(ymd.year()), 4);
  out += '-';
  append_padded(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  append_padded(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  append_padded(out, tod.hours().count(), 2);
  out += ':';
  append_padded(out, tod.minutes().count(), 2);
  out += ':';
  append_padded(out, tod.seconds().count(), 2);
  const long us = static_cast<long>(tod.subseconds().count());
  if (us != 0) {
    out += '.';
    append_padded(out, us, 6);
  }
  return out;
}

}  // namespace

Timestamp utc_now(std::chrono::system_clock::time_point now) { return std::chrono::floor<microseconds>(now); }

Timestamp DateTime::utc() const {
  // Local time is UTC plus the offset, so the offset is taken away: 12:00 at +02:00 is 10:00 UTC.
  const seconds off = offset.value_or(seconds(0));
  return Timestamp{(local - off).time_since_epoch()};
}

std::optional<DateTime> parse_iso_datetime(std::string_view text) {
  Cursor c(text);
  int y = 0, mo = 0, d = 0;
  if (!c.digits(4, y) || !c.eat('-') || !c.digits(2, mo) || !c.eat('-') || !c.digits(2, d))
    return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  // ok() knows month lengths and leap years, so "2025-02-29" is refused. The check has to come
  // before the conversion to days, which expects a real date.
  if (y < 1 || !ymd.ok()) return std::nullopt;
  DateTime out;
  out.local = LocalTime{date::local_days{ymd}.time_since_epoch()};
  if (c.done()) {
    out.date_only = true;
    return out;
  }
  if (!c.eat('T') && !c.eat(' ')) return std::nullopt;
  int h = 0, mi = 0, s = 0;
  microseconds frac{0};
  if (!c.digits(2, h) || !c.eat(':') || !c.digits(2, mi)) return std::nullopt;
  if (c.eat(':')) {
    if (!c.digits(2, s)) return std::nullopt;
    if ((c.eat('.') || c.eat(',')) && !c.fraction(frac)) return std::nullopt;
  }
  // Checked before the sum, because durations would silently carry 25:00 into the next day. A leap
  // second written as :60 is refused too.
  if (h > 23 || mi > 59 || s > 59) return std::nullopt;
  out.local += hours(h) + minutes(mi) + seconds(s) + frac;
  if (!c.done()) {
    out.offset = read_offset(c);
    if (!out.offset || !c.done()) return std::nullopt;
  }
  return out;
}

std::optional<Timestamp> parse_iso(std::string_view text) {
  std::optional<DateTime> dt = parse_iso_datetime(text);
  if (!dt) return std::nullopt;
  return dt->utc();
}

std::optional<LocalTime> parse_local(std::string_view text, const std::string& pattern) {
  std::istringstream in{std::string(text)};
  date::local_seconds out;
  // The date library's parser leaves its seconds field unset until a pattern names it, and reads it
  // only then; GCC cannot see that through the inlined parser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
  in >> date::parse(pattern, out);
#pragma GCC diagnostic pop
  if (in.fail()) return std::nullopt;
  // One leftover character, even a blank that the pattern did not take, refuses the text.
  if (in.peek() != std::char_traits<char>::eof()) return std::nullopt;
  return LocalTime{out};
}

std::string format_iso(Timestamp t) { return format_iso(LocalTime{t.time_since_epoch()}, seconds(0)); }

std::string format_iso(LocalTime local, std::optional<seconds> offset) {
  std::string out = clock_text(local);
  if (offset) out += offset_text(*offset);
  return out;
}

bool is_valid_zone(std::string_view name) { return find_zone(name) != nullptr; }

ZonedTime to_zone(Timestamp t, std::string_view zone) {
  const date::time_zone& z = zone_or_throw(zone);
  // Offset and abbreviation come from one lookup, so they belong to the same period of the zone's
  // rules.
  const date::sys_info info = z.get_info(t);
  return ZonedTime{LocalTime{(t + info.offset).time_since_epoch()}, info.offset, info.abbrev};
}

Timestamp from_zone(LocalTime local, std::string_view zone) {
  const date::time_zone& z = zone_or_throw(zone);
  // For a unique reading `first` is its offset; for a repeated one it is the earlier offset
  // (first occurrence); for a skipped one it is the offset before the change.
  const date::local_info info = z.get_info(local);
  // Example of a skipped reading: clocks jump from 02:00 (+01:00) to 03:00 (+02:00). 02:30 is read
  // with +01:00 and gives 01:30 UTC, which the zone's clock shows as 03:30.
  return from_offset(local, info.first.offset);
}

Timestamp from_offset(LocalTime local, seconds offset) {
  return Timestamp{(local - offset).time_since_epoch()};
}

std::string format(Timestamp t, std::string_view zone, std::string_view pattern) {
  const date::time_zone& z = zone_or_throw(zone);
  // The library prints %S with decimals for a time finer than seconds, so it is given whole
  // seconds and the rest goes into %f. Rounding down keeps that rest between 0 and 999999.
  const auto whole = std::chrono::floor<seconds>(t);
  std::string us;
  append_padded(us, static_cast<long>((t - whole).count()), 6);
  // %f is Python's and not date's: expand it here, leaving "%%f" (a literal "%f") alone.
  std::string pat;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'f') {
        pat += us;
      } else {
        // Copying both characters steps over the second '%' of "%%", so an 'f' after it is not
        // taken for %f. A single '%' at the end of the pattern is copied as it is.
        pat += pattern.substr(i, 2);
      }
      ++i;
    } else {
      pat += pattern[i];
    }
  }
  return date::format(pat, date::make_zoned(&z, whole));
}

std::string local_zone_name() {
  if (const char* env = std::getenv("TZ")) {
    std::string_view tz(env);
    if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
    if (tz.empty()) return "UTC";
    if (tz.front() == '/') {
      // "/usr/share/zoneinfo/Africa/Lagos" is cut after the 9 characters of "zoneinfo/", leaving
      // "Africa/Lagos".
      const std::size_t at = tz.rfind("zoneinfo/");
      if (at != std::string_view::npos && is_valid_zone(tz.substr(at + 9)))
        return std::string(tz.substr(at + 9));
      // "/etc/localtime" names the computer's own zone, so it falls through to the lookup that an
      // unset TZ gets.
      if (tz != "/etc/localtime") return "UTC";
    } else {
      return is_valid_zone(tz) ? std::string(tz) : "UTC";
    }
  }
  // Finding the computer's zone reads a link of the file system: a page of a hundred thousand times
  // would spend most of its time there. Each thread keeps its answer for a second, so a change of the
  // computer's zone still shows at once to a person.
  struct Known {
    std::string name;
    std::chrono::steady_clock::time_point read_at;
  };
  thread_local std::optional<Known> known;
  // A steady clock, so setting the computer's time neither stretches nor cuts short the second. A
  // failed lookup's "UTC" is kept for that second as well.
  const auto now = std::chrono::steady_clock::now();
  if (known && now - known->read_at < std::chrono::seconds(1)) return known->name;
  std::string name;
  try {
    name = date::current_zone()->name();
  } catch (const std::exception&) {
    name = "UTC";
  }
  known = Known{name, now};
  return name;
}

}  // namespace kov::tz
