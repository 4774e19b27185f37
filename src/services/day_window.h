// Calendar days of the shop's wall clock and the half-open windows over `sale_date` built from them.
// Sale dates hold the shop's wall-clock time without a zone (UTC moved by the shop's offset), so the
// bounds are naive local times, compared with the stored values as they stand.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/orm/orm.h"
#include "platform/tz/tz.h"

namespace kov::services::day_window {

using Date = orm::Date;

// Today on the shop's clock, UTC moved by `shop_offset`: the day a sale made at `now` is dated in.
// The computer's own zone plays no part: a till set up in another country may carry a different one.
Date shop_today(std::chrono::seconds shop_offset, tz::Timestamp now = tz::utc_now());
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
