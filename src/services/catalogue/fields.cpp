/*
 * Reads whole numbers and dates from form and file text and writes numbers back as text. The
 * readers answer nullopt for text they cannot take, so the caller chooses the words of the
 * refusal. The date reader builds on the whole-number reader and adds its own checks of length and
 * digits.
 */
#include "services/catalogue/fields.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace kov::services::catalogue {

std::optional<long long> parse_whole(std::string_view text) {
  const std::string t(text::trim(text));
  std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (i >= t.size()) return std::nullopt;
  for (std::size_t j = i; j < t.size(); ++j)
    if (!std::isdigit(static_cast<unsigned char>(t[j]))) return std::nullopt;
  long long v = 0;
  const char* begin = t.data() + i;
  auto res = std::from_chars(begin, t.data() + t.size(), v);
  // The digits are read without their sign, so a number too large for long long ends here as
  // nullopt instead of wrapping.
  if (res.ec != std::errc() || res.ptr != t.data() + t.size()) return std::nullopt;
  return t[0] == '-' ? -v : v;
}

std::optional<orm::Date> parse_ymd(std::string_view text) {
  const std::string t(text);
  const auto a = t.find('-'), b = t.find('-', a == std::string::npos ? 0 : a + 1);
  if (a != 4 || b == std::string::npos) return std::nullopt;
  const auto y = parse_whole(t.substr(0, 4)), m = parse_whole(t.substr(a + 1, b - a - 1)),
             d = parse_whole(t.substr(b + 1));
  const std::size_t ml = b - a - 1, dl = t.size() - b - 1;
  if (!y || !m || !d || ml < 1 || ml > 2 || dl < 1 || dl > 2) return std::nullopt;
  // parse_whole accepts a sign, so a month written +5 would pass without this check of its first
  // character.
  if (!std::isdigit(static_cast<unsigned char>(t[a + 1])) ||
      !std::isdigit(static_cast<unsigned char>(t[b + 1])))
    return std::nullopt;
  const orm::Date date{std::chrono::year(static_cast<int>(*y)), std::chrono::month(static_cast<unsigned>(*m)),
                       std::chrono::day(static_cast<unsigned>(*d))};
  if (!date.ok()) return std::nullopt;
  return date;
}

std::string shortest_number(double v) {
  char buf[64];
  const double a = std::fabs(v);
  // Zero is kept out of the exponent form: 0 gives "0" and then "0.0", while 0.00005 gives
  // "5e-05".
  const bool sci = v != 0 && (a >= 1e16 || a < 1e-4);
  auto res = sci ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string out(buf, res.ptr);
  if (!sci && out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string three_decimals(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

}  // namespace kov::services::catalogue
