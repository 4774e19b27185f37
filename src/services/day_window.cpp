#include "services/day_window.h"

#include <chrono>

#include "platform/tz/tz.h"

namespace kov::services::day_window {

Date shop_today(std::chrono::seconds shop_offset, tz::Timestamp now) {
  return Date{std::chrono::floor<std::chrono::days>(now + shop_offset)};
}

Date add_days(Date d, int days) { return Date{std::chrono::sys_days(d) + std::chrono::days(days)}; }

int days_between(Date from, Date to) {
  return static_cast<int>((std::chrono::sys_days(to) - std::chrono::sys_days(from)).count());
}

std::optional<Date> parse_day(std::string_view text) {
  // Four digits of year, then one or two of month and of day: what a date field or a hand-typed
  // address gives. The parser below would also take a two-digit year.
  std::size_t at = 0;
  const auto digits = [&](std::size_t least, std::size_t most) {
    std::size_t n = 0;
    while (at < text.size() && n < most && text[at] >= '0' && text[at] <= '9') ++at, ++n;
    return n >= least;
  };
  const auto dash = [&] { return at < text.size() && text[at++] == '-'; };
  if (!(digits(4, 4) && dash() && digits(1, 2) && dash() && digits(1, 2) && at == text.size()))
    return std::nullopt;
  const auto local = tz::parse_local(text, "%Y-%m-%d");
  if (!local) return std::nullopt;
  return Date{std::chrono::sys_days(std::chrono::floor<std::chrono::days>(*local).time_since_epoch())};
}

std::string day_bound(Date d) { return orm::format_timestamp(orm::Timestamp(std::chrono::sys_days(d))); }

Window window_over(Date start, Date end, const std::string& prefix) {
  const std::string from = prefix + "_start", to = prefix + "_end";
  return {"sale_date >= :" + from + " AND sale_date < :" + to,
          {{from, day_bound(start)}, {to, day_bound(add_days(end, 1))}},
          true};
}

}  // namespace kov::services::day_window
