#include "filters/filters.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "platform/text/text.h"

namespace kov::filters {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

using text::trim;

// Reads between min and max digits at pos; false when there are fewer than min.
bool read_number(std::string_view s, std::size_t& pos, int min, int max, int& out) {
  int n = 0;
  out = 0;
  while (n < max && pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
    out = out * 10 + (s[pos] - '0');
    ++pos;
    ++n;
  }
  return n >= min;
}

bool eat(std::string_view s, std::size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// "YYYY<sep>M<sep>D H:M:S": a four-digit year, the other fields of one or two digits, one or more
// blanks between date and time, the whole text and nothing more. The fields must name a real moment.
std::optional<tz::LocalTime> parse_loose(std::string_view s, char sep) {
  std::size_t pos = 0;
  int y, mo, d, h, mi, sec;
  if (!read_number(s, pos, 4, 4, y) || !eat(s, pos, sep) || !read_number(s, pos, 1, 2, mo) ||
      !eat(s, pos, sep) || !read_number(s, pos, 1, 2, d))
    return std::nullopt;
  std::size_t blanks = pos;
  while (pos < s.size() && text::is_space(s[pos])) ++pos;
  if (pos == blanks) return std::nullopt;
  if (!read_number(s, pos, 1, 2, h) || !eat(s, pos, ':') || !read_number(s, pos, 1, 2, mi) ||
      !eat(s, pos, ':') || !read_number(s, pos, 1, 2, sec) || pos != s.size())
    return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  if (y < 1 || !ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return tz::LocalTime{date::local_days{ymd}.time_since_epoch()} + hours(h) + minutes(mi) + seconds(sec);
}

std::optional<tz::DateTime> read_timestamp_text(std::string_view text) {
  std::string s;
  for (char c : trim(text)) {
    if (c == 'Z') {
      s += "+00:00";
    } else {
      s += c;
    }
  }
  if (auto iso = tz::parse_iso_datetime(s)) return iso;
  for (char sep : {'-', '/'}) {
    if (auto loose = parse_loose(s, sep)) return tz::DateTime{*loose, std::nullopt, false};
  }
  return std::nullopt;
}

bool year_in_range(tz::LocalTime t) {
  const date::year_month_day ymd{std::chrono::floor<date::days>(t)};
  return ymd.year() >= date::year{1} && ymd.year() <= date::year{9999};
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "27 Dec 2026 07:48" of a clock reading ("27 Dec 2026" for a day alone); absent when the reading lies
// outside years 1 to 9999.
std::optional<std::string> people_text(tz::LocalTime t, bool day_only = false) {
  if (!year_in_range(t)) return std::nullopt;
  const auto day = std::chrono::floor<date::days>(t);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<std::chrono::microseconds> tod{t - day};
  char out[40];
  if (day_only) {
    std::snprintf(out, sizeof out, "%u %s %04d", static_cast<unsigned>(ymd.day()),
                  kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()));
  } else {
    std::snprintf(out, sizeof out, "%u %s %04d %02d:%02d", static_cast<unsigned>(ymd.day()),
                  kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                  static_cast<int>(tod.hours().count()), static_cast<int>(tod.minutes().count()));
  }
  return std::string(out);
}

// The timestamp on the shop's clock: an instant moved to UTC plus the offset, a naive or wall-clock
// reading as it is.
std::optional<std::string> show(const tz::DateTime& value, seconds offset, StoredClock clock) {
  if (!value.offset || clock == StoredClock::kShopWallClock) return people_text(value.local);
  if (!year_in_range(value.local)) return std::nullopt;
  const tz::LocalTime utc_clock{value.utc().time_since_epoch()};
  if (!year_in_range(utc_clock)) return std::nullopt;
  return people_text(utc_clock + offset);
}

// How a value prints on a page when it is not shown as a time ("1709647620", "True", "1.5").
std::string own_text(const nlohmann::json& value) { return tmpl::Value(value).to_string(); }

std::string own_text(const tz::DateTime& value) {
  if (value.date_only) return tz::format_iso(value.local, std::nullopt).substr(0, 10);
  std::string text = tz::format_iso(value.local, value.offset);
  if (auto t = text.find('T'); t != std::string::npos) text[t] = ' ';
  return text;
}

}  // namespace

seconds shop_offset(const nlohmann::json& setting) {
  std::optional<double> value;
  if (setting.is_number()) value = setting.get<double>();
  if (setting.is_string()) value = text::parse_decimal(setting.get<std::string>());
  // A day either way is more than any zone; beyond it the setting is a mistake, not a zone.
  if (!value || !std::isfinite(*value) || *value < -86400 || *value > 86400) return hours(1);
  return seconds(static_cast<long long>(*value));
}

std::string timestamp_to_local(const nlohmann::json& value, seconds offset, StoredClock clock) {
  try {
    if (value.is_null()) return std::string(NO_TIMESTAMP);
    if (!value.is_string()) return own_text(value);
    const std::string& text = value.get_ref<const std::string&>();
    if (trim(text).empty()) return std::string(NO_TIMESTAMP);
    if (auto timestamp = read_timestamp_text(text)) {
      if (timestamp->date_only) {
        if (auto shown = people_text(timestamp->local, true)) return *shown;
      } else if (auto shown = show(*timestamp, offset, clock)) {
        return *shown;
      }
    }
    return text;
  } catch (const std::exception&) {
    // Pages never fail on a time they cannot show.
    return value.is_string() ? value.get<std::string>() : std::string();
  }
}

std::string timestamp_to_local(const tz::DateTime& value, seconds offset, StoredClock clock) {
  try {
    if (value.date_only) {
      if (auto shown = people_text(value.local, true)) return *shown;
    } else if (auto shown = show(value, offset, clock)) {
      return *shown;
    }
  } catch (const std::exception&) {
  }
  try {
    return own_text(value);
  } catch (const std::exception&) {
    return std::string();
  }
}

std::string timestamp_to_local(tz::Timestamp utc, seconds offset) {
  return timestamp_to_local(tz::DateTime{tz::LocalTime{utc.time_since_epoch()}, seconds(0), false}, offset);
}

std::string format_currency(double value) {
  char digits[400];  // the widest double in fixed notation with two decimals
  const auto result = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 2);
  if (result.ec != std::errc()) return "0.00";
  const std::string_view plain(digits, static_cast<std::size_t>(result.ptr - digits));
  std::size_t start = plain.front() == '-' ? 1 : 0;
  std::size_t point = plain.find('.');
  if (point == std::string_view::npos) return std::string(plain);  // inf, nan
  std::string out(plain.substr(0, start));
  for (std::size_t i = start; i < point; ++i) {
    if (i > start && (point - i) % 3 == 0) out += ',';
    out += plain[i];
  }
  out += plain.substr(point);
  return out;
}

std::string format_currency(const nlohmann::json& value) {
  if (value.is_boolean()) return format_currency(value.get<bool>() ? 1.0 : 0.0);
  if (value.is_number()) return format_currency(value.get<double>());
  return "0.00";
}

std::optional<tz::DateTime> ensure_utc(std::optional<tz::DateTime> value) {
  if (value && !value->date_only && !value->offset) value->offset = seconds(0);
  return value;
}

void register_template_filters(const AddFilter& add, ShopOffset offset) {
  // A name the page does not have (undefined) is shown like an absent value.
  add("timestamp_to_local", [offset](const tmpl::Value& input, const tmpl::CallArgs& args) {
    const tmpl::Value* kind = args.get(0, "clock");
    const StoredClock clock =
        kind && kind->json() == "wall_clock" ? StoredClock::kShopWallClock : StoredClock::kInstant;
    return tmpl::Value(timestamp_to_local(input.is_undefined() ? nlohmann::json() : input.json(),
                                          offset ? offset() : hours(1), clock));
  });
  add("currency", [](const tmpl::Value& input, const tmpl::CallArgs&) {
    return tmpl::Value(format_currency(input.is_undefined() ? nlohmann::json() : input.json()));
  });
}

void register_template_filters(tmpl::Environment& environment, ShopOffset offset) {
  register_template_filters(
      [&environment](std::string name, tmpl::Filter filter) {
        environment.add_filter(std::move(name), std::move(filter));
      },
      std::move(offset));
}

}  // namespace kov::filters
