// Calendar days of the till's wall clock and the half-open windows over `sale_date` built from them.
// Sale dates hold the till's wall-clock time without a zone, so the bounds are naive local times,
// compared with the stored values as they stand.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/orm/orm.h"

namespace kov::services::day_window {

using Date = orm::Date;

// Today on the till's local clock.
Date local_today();
Date add_days(Date d, int days);
// Days from `from` to `to` (negative when `to` is earlier).
int days_between(Date from, Date to);
// A calendar day written "%Y-%m-%d" (one-digit month and day accepted); none for anything else,
// an impossible date included.
std::optional<Date> parse_day(std::string_view text);
// Midnight of a day, written as a stored sale date reads.
std::string day_bound(Date d);

// The half-open window [start 00:00, day after end 00:00) over sale_date, as SQL with its parameters.
struct Window {
  std::string sql;
  orm::Params params;
  bool dated = true;  // holds a day window
};
// The parameter names start with `prefix`, so that two windows can sit in one statement.
Window window_over(Date start, Date end, const std::string& prefix = "win");

}  // namespace kov::services::day_window
