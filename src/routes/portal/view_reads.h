// What the portal's data views share when they read the active store from the cloud: paged reads that
// run until the cloud has no more rows, the live-row filter of a store, the period of a page with its
// fallback for a date that does not parse, sale items by their sales' uuids, the figures the cloud sums
// for the pages, and the guard that keeps a failed read from taking the whole page down without hiding
// that figures are missing.
#pragma once

#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include "platform/web/flash.h"
#include "routes/portal/parts.h"
#include "services/day_window.h"

namespace kov::routes::portal::views {

namespace dw = services::day_window;

// Every row the filter selects, however many pages that takes.
Json read_all(services::SupabaseClient& client, const std::string& table, const std::string& select,
              const std::string& and_group, const http::QueryParams& extra = {});
// The `and` group of the store's live rows, with `more` (starting with a comma) appended.
std::string live_group(const std::string& store, const std::string& more = "");
// The condition of one branch (`branch_uuid=eq.<value>`, so that filter syntax in it stays one value);
// none for an empty value, which means every branch.
http::QueryParams branch_param(const std::string& branch);
// Every live row of a table of the store, all columns.
Json store_rows(services::SupabaseClient& client, const std::string& table, const std::string& store);
// A text field of a row; empty when absent or not a text.
std::string text_of_field(const Json& row, const char* key);
// The same as a reference into the row, for comparisons that run often.
const std::string& text_ref(const Json& row, const char* key);

std::string day_text(dw::Date d);
std::string bound(dw::Date d);  // midnight of the day, as a stored sale date reads

// A half-open window of whole days over the stored sale dates (the tills' wall clock).
struct Period {
  dw::Date start, end;
  std::string start_text, end_text;
  bool fallback = false;
  int days() const {
    return static_cast<int>((std::chrono::sys_days(end) - std::chrono::sys_days(start)).count()) + 1;
  }
  std::string group(const std::string& store) const {
    return live_group(store,
                      ",sale_date.gte." + bound(start) + ",sale_date.lt." + bound(dw::add_days(end, 1)));
  }
  // The window of as many days that ends the day before this one starts.
  Period previous() const {
    const int n = std::max(days(), 1);
    Period p = *this;
    p.end = dw::add_days(start, -1);
    p.start = dw::add_days(p.end, -(n - 1));
    return p;
  }
};

// Today and the 30 days before it unless the arguments say otherwise (the first argument of each pair
// wins when not empty); a date that does not parse gives the default window with a warning, and the
// typed texts are shown back.
Period period_of(Request& req, const char* start_first, const char* start_second, const char* end_first,
                 const char* end_second);

// The live rows of a table whose `column` is one of `values`, a slice of values per request, so that
// no request grows past what an address may hold.
Json read_by_values(services::SupabaseClient& client, const std::string& table, const std::string& select,
                    const std::string& store, const std::string& column,
                    const std::vector<std::string>& values);

// The stored sale items of the given sales, read by their uuids in slices.
Json sale_items_of(services::SupabaseClient& client, const std::string& store, const Json& sales);

// The figures the cloud sums for the pages, each one call of a server function (POST rpc/<name>) that
// answers one object. A year of a busy store is some hundred thousand sales: summed where they are
// stored, they never cross the network as rows.
// The sales of the period (one branch unless `branch` is empty) with their lines: totals, days,
// branches, payment modes and the `top` products (equal revenue in the order the products are first
// met walking the sales newest first when `newest_first`, else in read order).
Json sales_summary(services::SupabaseClient& client, const std::string& store, const Period& period,
                   const std::string& branch, int top, bool newest_first);
// The stock of the store's live products: totals, the low count and the first `low_rows` low ones.
Json stock_summary(services::SupabaseClient& client, const std::string& store, int low_rows);
// The outstanding debts and receivables of the store's open instruments.
Json open_balances(services::SupabaseClient& client, const std::string& store);
// Expenses, purchases and open instruments of the period for the finance page.
Json finance_summary(services::SupabaseClient& client, const std::string& store, const Period& period,
                     const std::string& branch, bool by_month);
// The first `n` live sales of the period, newest first (one branch unless `branch` is empty).
Json newest_sales(services::SupabaseClient& client, const std::string& store, const Period& period,
                  const std::string& branch, std::size_t n);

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
