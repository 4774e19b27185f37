// Number and time texts of the stock, sale and finance rules: grouped money, fixed and shortest
// decimals, UTC and local time stamps, and the application logger.
#include "models/rule_text.h"

#include <spdlog/logger.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "config/logging_config.h"

namespace kov::models::rules {

namespace {

std::string printf_text(const char* format, double value) {
  // Any text longer than 63 characters is cut here, because snprintf writes at most the buffer
  // size including the closing zero.
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

}  // namespace

std::string money(double amount) {
  // printf rounds the exact binary value half to even; the separators go into the whole part.
  std::string plain = printf_text("%.2f", amount);
  // The sign comes off before grouping, or it would count as a digit: "-123.00" would turn into
  // "-,123.00".
  const bool negative = !plain.empty() && plain[0] == '-';
  std::string digits = negative ? plain.substr(1) : plain;
  const auto point = digits.find('.');
  std::string whole = digits.substr(0, point);
  std::string grouped;
  // A comma goes in wherever the digits still to come are a multiple of three: for "1234567" that
  // is before index 1 (six left) and index 4 (three left), giving "1,234,567".
  for (std::size_t i = 0; i < whole.size(); ++i) {
    if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
    grouped += whole[i];
  }
  return (negative ? "-" : "") + grouped + digits.substr(point);
}

std::string naira(double amount) { return "₦" + money(amount); }

std::string fixed3(double quantity) { return printf_text("%.3f", quantity); }

std::string fixed2(double amount) { return printf_text("%.2f", amount); }

std::string shortest(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buf[64];
  const double magnitude = std::fabs(value);
  // Zero is kept out of the exponent form, so it ends as "0.0"; 0.00005 becomes "5e-05" and 1e16
  // becomes "1e+16".
  if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string text(buf, end);
    // "1e-05" rather than "1e-5": the exponent keeps at least two digits.
    const auto e = text.find('e');
    std::string mantissa = text.substr(0, e), exponent = text.substr(e + 1);
    const char sign = exponent[0] == '-' ? '-' : '+';
    if (exponent[0] == '-' || exponent[0] == '+') exponent.erase(0, 1);
    if (exponent.size() < 2) exponent.insert(0, "0");
    return mantissa + "e" + sign + exponent;
  }
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text(buf, end);
  // to_chars writes 5.0 as "5", so whole values get their ".0" here.
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// Going through text rounds the stored value itself. Scaling first would not: 2.675 * 100 comes
// out as exactly 267.5 and would round up to 2.68.
double round2(double value) { return std::strtod(fixed2(value).c_str(), nullptr); }

namespace {

std::string time_text(orm::Timestamp when, const char* pattern, bool local) {
  const std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(when));
  std::tm parts{};
  // The _r forms fill the caller's struct instead of a shared static one, so threads that format
  // times do not overwrite each other.
  if (local)
    localtime_r(&t, &parts);
  else
    gmtime_r(&t, &parts);
  char buf[128];
  // strftime returns 0 when the text does not fit, and the buffer is then unspecified; building
  // the string from the count gives empty text in that case.
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &parts);
  return std::string(buf, n);
}

}  // namespace

std::string utc_text(orm::Timestamp when, const char* pattern) { return time_text(when, pattern, false); }

std::string local_text(orm::Timestamp when, const char* pattern) { return time_text(when, pattern, true); }

std::shared_ptr<spdlog::logger> app_log() { return config::get_logger("app"); }

}  // namespace kov::models::rules
