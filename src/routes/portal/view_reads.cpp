/*
 * Turns a page's query arguments into a period reckoned from the shop's current day, with a flash
 * when the service fell back to its default.
 */
#include "routes/portal/view_reads.h"

#include "routes/common/shop_clock.h"

namespace kov::routes::portal::views {

namespace {

std::string first_arg(Request& req, const char* a, const char* b) {
  std::string v = req.args().get(a, "");
  // An argument sent empty counts as absent: with start= and start_date=2024-05-01, the pair
  // start, start_date gives 2024-05-01.
  if (v.empty()) v = req.args().get(b, "");
  return v;
}

}  // namespace

Period period_of(Request& req, const char* start_first, const char* start_second, const char* end_first,
                 const char* end_second) {
  Period p = services::portal::period_of(common::shop_today(req), first_arg(req, start_first, start_second),
                                         first_arg(req, end_first, end_second));
  if (p.fallback) web::flash(req, "Invalid date; showing the default period.", "warning");
  return p;
}

}  // namespace kov::routes::portal::views
