// A computer set to another zone than the shop's: sets TZ for a test and puts the old value back, and
// picks an offset for the shop's clock on which today's date is not the computer's, whatever the hour
// the test runs at.
#pragma once

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "platform/tz/tz.h"

namespace kov::testing {

class ComputerZone {
 public:
  explicit ComputerZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
  }
  ~ComputerZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  ComputerZone(const ComputerZone&) = delete;
  ComputerZone& operator=(const ComputerZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// A whole-hour offset from UTC-12 to UTC+14 on which the date at `now` differs from the date of the
// computer's own zone, with the shop's clock as near its noon as such offsets allow, so that no midnight
// of the shop's falls within a test. There always is one: the offsets span more than a day.
inline std::chrono::seconds shop_offset_off_the_computers_date(tz::Timestamp now = tz::utc_now()) {
  using std::chrono::days, std::chrono::floor, std::chrono::hours;
  const auto computer_day = floor<days>(tz::to_zone(now, tz::local_zone_name()).local).time_since_epoch();
  std::optional<hours> best;
  tz::Timestamp::duration best_from_noon{};
  for (int h = -12; h <= 14; ++h) {
    const tz::Timestamp shop = now + hours(h);
    const auto shop_day = floor<days>(shop);
    if (shop_day.time_since_epoch() == computer_day) continue;
    const auto from_noon = std::chrono::abs(shop - shop_day - hours(12));
    if (!best || from_noon < best_from_noon) best = hours(h), best_from_noon = from_noon;
  }
  return *best;
}

}  // namespace kov::testing
