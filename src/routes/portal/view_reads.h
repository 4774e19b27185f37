// What the portal's data views share: the period of a page from its arguments, with a warning for a
// date that does not parse, and the guard that keeps a failed cloud read from taking the whole page
// down without hiding that figures are missing. The reads themselves are the portal service's.
#pragma once

#include <exception>
#include <string>

#include "platform/web/flash.h"
#include "routes/portal/parts.h"
#include "services/day_window.h"
#include "services/portal/cloud.h"

namespace kov::routes::portal::views {

namespace dw = services::day_window;

// The cloud reads of the views are the portal service's.
using services::portal::bound;
using services::portal::branch_param;
using services::portal::day_text;
using services::portal::finance_summary;
using services::portal::live_group;
using services::portal::newest_sales;
using services::portal::open_balances;
using services::portal::Period;
using services::portal::read_all;
using services::portal::read_by_values;
using services::portal::sale_items_of;
using services::portal::sales_summary;
using services::portal::stock_summary;
using services::portal::store_rows;
using services::portal::text_of_field;
using services::portal::text_ref;

// The page's period from its arguments (the first argument of each pair wins when not empty): today
// and the 30 days before it by default; a date that does not parse gives the default window with a
// warning, and the typed texts are shown back.
Period period_of(Request& req, const char* start_first, const char* start_second, const char* end_first,
                 const char* end_second);

// The page's cloud reads: a read that fails leaves its part of the page empty, is logged, and the page
// says once that figures are missing, so that an owner never takes a partial page for the whole.
struct Reads {
  Request& req;
  bool failed = false;
  int failures = 0;  // reads that failed so far
  // Rows: a list, empty when the read fails.
  template <class Read>
  Json operator()(const char* what, Read&& read) {
    Json rows = attempt(what, std::forward<Read>(read));
    return rows.is_array() ? rows : Json::array();
  }
  // A server function's answer: an object, empty when the call fails.
  template <class Read>
  Json object(const char* what, Read&& read) {
    Json answer = attempt(what, std::forward<Read>(read));
    return answer.is_object() ? answer : Json::object();
  }

 private:
  template <class Read>
  Json attempt(const char* what, Read&& read) {
    try {
      return read();
    } catch (const std::exception& error) {
      app_log().warn("{}: {}", what, error.what());
      if (!failed)
        web::flash(req, "Some figures could not be read from the cloud and are left out.", "warning");
      failed = true;
      ++failures;
      return Json();
    }
  }
};

}  // namespace kov::routes::portal::views
