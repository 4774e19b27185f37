// How the portal reads and writes the cloud database: rows of a table by equality conditions, one
// upserted record, the paged reads that run until the cloud has no more rows, the live rows of a
// store, sale items by their sales' uuids, and the figures the cloud sums for the data views.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cloud_client/supabase_client.h"
#include "services/day_window.h"

namespace kov::services::portal {

using Json = nlohmann::json;

using Conditions = cloud_client::PostgrestQueryBuilder::Conditions;
namespace dw = day_window;

// The rows of `table` whose columns equal the conditions; an answer that is not a list reads as none.
Json select_rows(cloud_client::SupabaseClient& client, const std::string& table, const std::string& columns,
                 const Conditions& conditions);
std::optional<Json> first_row(cloud_client::SupabaseClient& client, const std::string& table, const Conditions& conditions);
// Writes one record, matched on its uuid.
void upsert_row(cloud_client::SupabaseClient& client, const std::string& table, const Json& record);
// The undeleted row of `table` with this uuid in the store, or none.
std::optional<Json> store_row(cloud_client::SupabaseClient& client, const std::string& table, const std::string& uuid,
                              const std::string& store_uuid);
// The store's settings row, or none.
std::optional<Json> store_settings(cloud_client::SupabaseClient& client, const std::string& store_uuid);
// An undeleted branch of the store, or none (also for an empty uuid).
std::optional<Json> store_branch(cloud_client::SupabaseClient& client, const std::string& store_uuid,
                                 const std::string& branch_uuid);

// Every row the filter selects, however many pages that takes.
Json read_all(cloud_client::SupabaseClient& client, const std::string& table, const std::string& select,
              const std::string& and_group, const http::QueryParams& extra = {});
// Every row of a comma-joined `and` condition, walked by change stamp and uuid.
Json read_all_ordered(cloud_client::SupabaseClient& client, const std::string& table, const std::string& conditions);
// The `and` group of the store's live rows, with `more` (starting with a comma) appended.
std::string live_group(const std::string& store, const std::string& more = "");
// The condition of one branch (`branch_uuid=eq.<value>`, so that filter syntax in it stays one value);
// none for an empty value, which means every branch.
http::QueryParams branch_param(const std::string& branch);
// Every live row of a table of the store, all columns.
Json store_rows(cloud_client::SupabaseClient& client, const std::string& table, const std::string& store);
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

// Today and the 30 days before it unless the texts say otherwise (empty texts take the default); a
// text that does not parse gives the default window marked `fallback`, the typed texts kept.
Period period_of(dw::Date today, std::string start_text, std::string end_text);

// The live rows of a table whose `column` is one of `values`, a slice of values per request, so that
// no request grows past what an address may hold.
Json read_by_values(cloud_client::SupabaseClient& client, const std::string& table, const std::string& select,
                    const std::string& store, const std::string& column,
                    const std::vector<std::string>& values);

// The stored sale items of the given sales, read by their uuids in slices.
Json sale_items_of(cloud_client::SupabaseClient& client, const std::string& store, const Json& sales);

// The figures the cloud sums for the pages, each one call of a server function (POST rpc/<name>) that
// answers one object. A year of a busy store is some hundred thousand sales: summed where they are
// stored, they never cross the network as rows.
// The sales of the period (one branch unless `branch` is empty) with their lines: totals, days,
// branches, payment modes and the `top` products (equal revenue in the order the products are first
// met walking the sales newest first when `newest_first`, else in read order).
Json sales_summary(cloud_client::SupabaseClient& client, const std::string& store, const Period& period,
                   const std::string& branch, int top, bool newest_first);
// The stock of the store's live products: totals, the low count and the first `low_rows` low ones.
Json stock_summary(cloud_client::SupabaseClient& client, const std::string& store, int low_rows);
// The outstanding debts and receivables of the store's open instruments.
Json open_balances(cloud_client::SupabaseClient& client, const std::string& store);
// Expenses, purchases and open instruments of the period for the finance page.
Json finance_summary(cloud_client::SupabaseClient& client, const std::string& store, const Period& period,
                     const std::string& branch, bool by_month);
// The first `n` live sales of the period, newest first (one branch unless `branch` is empty).
Json newest_sales(cloud_client::SupabaseClient& client, const std::string& store, const Period& period,
                  const std::string& branch, std::size_t n);

}  // namespace kov::services::portal
