// The shop's clock as the pages read it: UTC moved by the application's APP_TIMEZONE_OFFSET, the clock
// sale dates are written in and every time is shown on. "Today" of every day window is this clock's
// day, never the computer's, whose zone may be another country's.
#pragma once

#include <chrono>

#include "filters/filters.h"
#include "platform/tz/tz.h"
#include "platform/web/app.h"
#include "platform/web/request.h"
#include "services/day_window.h"

namespace kov::routes::common {

// Read at every use, so a changed setting counts at once.
inline std::chrono::seconds shop_offset(const web::App& app) {
  return kov::filters::shop_offset(app.settings().get("APP_TIMEZONE_OFFSET"));
}
inline std::chrono::seconds shop_offset(const web::Request& req) { return shop_offset(req.app()); }

inline services::day_window::Date shop_today(const web::App& app, tz::Timestamp now = tz::utc_now()) {
  return services::day_window::shop_today(shop_offset(app), now);
}
inline services::day_window::Date shop_today(const web::Request& req) { return shop_today(req.app()); }

}  // namespace kov::routes::common
