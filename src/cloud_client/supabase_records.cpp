// The record side of the cloud client: a record's tenant fill before it is sent, the keyset and
// store-wide reads, the sign-in lookups and the table push.
#include <cmath>
#include <cstdio>

#include "cloud_client/supabase_client.h"
#include "platform/crypto/crypto.h"
#include "platform/json/input.h"
#include "platform/text/text.h"

namespace kov::cloud_client {

namespace {

// An optional that holds "" counts as unset, like nullopt. Store ids, branch ids and cursor halves
// all go through this check before they are dereferenced, so an empty text never becomes a filter
// such as eq. with nothing after it.
bool non_empty(const std::optional<std::string>& value) { return value && !value->empty(); }

// A member that must be a non-empty text: missing, null and "" all count as empty.
bool empty_member(const Json& row, const char* name) {
  // Only null and "" are treated as empty among present values: a number such as 0, or false, is a
  // value and gives false here.
  auto it = row.find(name);
  if (it == row.end() || it->is_null()) return true;
  return it->is_string() && it->get<std::string>().empty();
}

// A member's text for conditions and messages: texts as they are, other values as JSON writes them.
std::optional<std::string> member_text(const Json& row, const char* name) {
  // nullopt stands for both a missing member and a null one, so a caller can test the result with
  // non_empty alone.
  auto it = row.find(name);
  if (it == row.end() || it->is_null()) return std::nullopt;
  return postgrest_text(*it);
}

// The rows after (timestamp, uuid) in (last_updated, uuid) order, as two conditions of an and-group. The
// leading bound says nothing the second does not, but a database cannot read a range out of the "or":
// with it, the store-and-time index starts at the cursor instead of walking every row before it, so a
// walk costs a page per page rather than the whole table per page.
std::string keyset_condition(const std::string& timestamp, const std::string& uuid,
                             const std::string& column = "last_updated") {
  // With the cursor (10:00, b), a row (10:00, a) is left out, while (10:00, c) and (10:01, a)
  // pass. The uuid half is what lets a page end in the middle of rows that share one timestamp
  // without losing or repeating any. The values are quoted because commas, dots and brackets have
  // a meaning of their own inside a condition group.
  const std::string t = postgrest_quote(timestamp);
  return column + ".gte." + t + ",or(" + column + ".gt." + t + ",and(" + column + ".eq." + t + ",uuid.gt." +
         postgrest_quote(uuid) + "))";
}

// Rows with a null branch_uuid belong to no single branch, so they are read along with the rows of
// the branch asked for.
std::string branch_condition(const std::string& branch) {
  return "or(branch_uuid.eq." + postgrest_quote(branch) + ",branch_uuid.is.null)";
}

// Builds the value of PostgREST's "and" parameter: the conditions a and b become (a,b). An empty
// list would give "()", which is why callers test for conditions before they add the parameter.
std::string joined_conditions(const std::vector<std::string>& conditions) {
  std::string out = "(";
  for (std::size_t i = 0; i < conditions.size(); ++i) out += (i ? "," : "") + conditions[i];
  return out + ")";
}

// Keeps the page size a caller asks for between 1 and 1000: 0 becomes 1 and 5000 becomes 1000. A
// caller that looks for a short page to find the end must therefore compare with the clamped size,
// not with the one it asked for.
std::string clamp_limit(long long size) { return std::to_string(std::clamp<long long>(size, 1, 1000)); }

// The same two columns, in the same order, as keyset_condition compares by default. Changing one
// without the other would make a cursor skip rows or return them twice.
const char* const kOrder = "last_updated.asc,uuid.asc";

// The row a sign-in function answered with, by the first form that fits. Called with a list or a
// mapping only.
std::optional<Json> row_of_answer(const Json& answer) {
  // The forms, in the order tried: [{row}], {"data": [{row}]}, {"data": {row}} and the bare {row}.
  // An empty list, at the top or under "data", means no row, as does a list whose first entry is
  // not a mapping.
  if (answer.is_array()) {
    if (!answer.empty() && answer.front().is_object()) return answer.front();
    return std::nullopt;
  }
  auto data = answer.find("data");
  if (data != answer.end() && data->is_array()) {
    if (!data->empty() && data->front().is_object()) return data->front();
    return std::nullopt;
  }
  // A mapping without "data", or whose "data" is neither a list nor a mapping, is taken to be the
  // row itself.
  if (data != answer.end() && data->is_object()) return *data;
  return answer;
}

// For table reads, which answer with a list: an empty list, or an answer that is no list, gives
// nullopt.
std::optional<Json> first_row(const Json& answer) {
  if (answer.is_array() && !answer.empty()) return answer.front();
  return std::nullopt;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  // An empty search text is found at every position, so without this return the loop would not
  // come to an end.
  if (from.empty()) return text;
  // The search goes on after the inserted text, not inside it. Replacing "a" by "aa" would
  // otherwise find its own output again and never finish.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string SupabaseClient::new_uuid() const {
  std::string b = options_.random->bytes(16);
  // Guarantees 16 bytes, so that the indexes 6 and 8 and the cuts of the 32 hex digits below are
  // valid whatever length came back.
  b.resize(16, '\0');
  // Marks the uuid as version 4: the high half of byte 6 becomes 4 and the low half stays random,
  // so 0xff turns into 0x4f.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  // Sets the two top bits of byte 8 to binary 10, the standard variant: 0xff turns into 0xbf. The
  // other six bits stay random.
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  std::string hex = crypto::hex_encode(b);
  // Cuts the digits into the usual groups of 8, 4, 4, 4 and 12.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

// Gives a copy to send, or nullopt for anything that is not a mapping with members; the push
// methods skip such a record. The caller's record stays unchanged, because the default below goes
// into the copy.
std::optional<Json> SupabaseClient::validate_record(const Json& record,
                                                     const std::string& table_name) const {
  if (!record.is_object() || record.empty()) return std::nullopt;
  Json copy = record;
  if (table_name == "stock_movement") {
    // A stock movement goes out with a previous_stock in every case: missing or null becomes 0,
    // while a value that is present is kept as it is.
    auto it = copy.find("previous_stock");
    if (it == copy.end() || it->is_null()) copy["previous_stock"] = 0;
  }
  return copy;
}

// Turns a record into the row that is sent: wire values first, then the identity members that are
// still empty, filled from this client's device, store and branch. Members that already have a
// value are not overwritten. The result is nullopt when the record cannot be sent; the reason is
// logged, except for a record that is no mapping, and no exception leaves the method for a failed
// conversion.
std::optional<Json> SupabaseClient::serialize_record(const Json& record, const WireColumns* columns) const {
  if (!record.is_object()) return std::nullopt;
  try {
    Json row = models::wire::with_wire_values(record, columns);
    // Comes before the last_updated check, whose message names the row by this uuid.
    if (empty_member(row, "uuid")) row["uuid"] = new_uuid();
    if (empty_member(row, "device_uuid")) {
      if (std::optional<std::string> device = device_uuid(); non_empty(device)) row["device_uuid"] = *device;
    }
    if (empty_member(row, "store_uuid")) {
      if (std::optional<std::string> store = store_uuid(); non_empty(store)) row["store_uuid"] = *store;
    }
    // Stricter than the fills above: only a branch_uuid that is present and null is filled. A row
    // without the member keeps lacking it, so a table that has no such column is not sent one.
    if (auto it = row.find("branch_uuid"); it != row.end() && it->is_null()) {
      if (std::optional<std::string> branch = branch_uuid(); non_empty(branch)) row["branch_uuid"] = *branch;
    }
    // last_updated is the column that the keyset reads order by and compare, so no time is made up
    // here: the row is refused.
    if (empty_member(row, "last_updated")) {
      options_.logger->error("Refusing to serialize {} without last_updated", postgrest_text(row["uuid"]));
      return std::nullopt;
    }
    return row;
  } catch (const std::exception& error) {
    options_.logger->error("Serialization failed: {}", error.what());
    return std::nullopt;
  }
}

// --- Keyset pages and store-wide reads ---------------------------------------------------------------

std::string SupabaseClient::tenant_condition(const std::string& table_name, const std::string& store) const {
  // A row of the store table is the tenant itself and is matched by its own uuid; rows of other
  // tables point to their store through store_uuid.
  return (table_name == "store" ? "uuid.eq." : "store_uuid.eq.") + postgrest_quote(store);
}

// One page of a table in (last_updated, uuid) order, starting after the cursor. The caller walks
// the table by passing the last_updated and uuid of the last row it got. Failures are thrown, so
// an empty list means that no rows were left.
Json SupabaseClient::get_changes_page(const std::string& table_name,
                                      const std::optional<std::string>& cursor_timestamp,
                                      const std::optional<std::string>& cursor_uuid,
                                      const std::optional<std::string>& branch_uuid, long long page_size) {
  std::optional<std::string> store = store_uuid();
  if (!non_empty(store) && table_name != "store") throw APIClientError("No store_uuid for " + table_name);
  std::vector<std::string> conditions;
  // Without a store the store table goes unfiltered: the cloud's policies then show no store.
  if (non_empty(store)) conditions.push_back(tenant_condition(table_name, *store));
  // Half a cursor counts as none: unless both parts are set, the read begins at the first row.
  if (non_empty(cursor_timestamp) && non_empty(cursor_uuid)) {
    conditions.push_back(keyset_condition(*cursor_timestamp, *cursor_uuid));
  }
  // The branch narrows only tables listed in BRANCH_SCOPED_TABLES; for others the argument is
  // ignored.
  if (non_empty(branch_uuid) && BRANCH_SCOPED_TABLES.count(table_name) > 0) {
    conditions.push_back(branch_condition(*branch_uuid));
  }
  RequestOptions options;
  options.params = {{"select", "*"}, {"order", kOrder}, {"limit", clamp_limit(page_size)}};
  if (!conditions.empty()) options.params.emplace_back("and", joined_conditions(conditions));
  Json answer = make_request("GET", table_name, std::move(options));
  if (!answer.is_array()) throw APIClientError("Unexpected pull response for " + table_name);
  return answer;
}

// Like get_changes_page, but ordered by ARRIVAL_COLUMN instead of last_updated. Three results have
// to be told apart: nullopt means that the cloud's table has no such column, a null Json means
// that the answer was asked for as text through answer_text, and otherwise the rows come back as a
// list. Other failures are thrown.
std::optional<Json> SupabaseClient::get_arrivals_page(const std::string& table_name,
                                                      const std::optional<std::string>& cursor_arrival,
                                                      const std::optional<std::string>& cursor_uuid,
                                                      long long page_size, std::string* answer_text,
                                                      long long offset) {
  // Once a table is known to lack the column, no further request is spent on finding that out.
  if (!arrival_stamp_served(table_name)) return std::nullopt;
  std::optional<std::string> store = store_uuid();
  if (!non_empty(store) && table_name != "store") throw APIClientError("No store_uuid for " + table_name);
  std::vector<std::string> conditions;
  if (non_empty(store)) conditions.push_back(tenant_condition(table_name, *store));
  // With a uuid the read starts strictly after that row. With the stamp alone it uses gte, so rows
  // that carry exactly that stamp are included and may be ones the caller already has.
  if (non_empty(cursor_arrival)) {
    conditions.push_back(non_empty(cursor_uuid)
                             ? keyset_condition(*cursor_arrival, *cursor_uuid, ARRIVAL_COLUMN)
                             : std::string(ARRIVAL_COLUMN) + ".gte." + postgrest_quote(*cursor_arrival));
  }
  RequestOptions options;
  options.params = {{"select", "*"},
                    {"order", std::string(ARRIVAL_COLUMN) + ".asc,uuid.asc"},
                    {"limit", clamp_limit(page_size)}};
  // Skips rows counted from the start of the filtered result, not of the table, since it applies
  // after the conditions. Zero and negative offsets are left out of the request.
  if (offset > 0) options.params.emplace_back("offset", std::to_string(offset));
  if (!conditions.empty()) options.params.emplace_back("and", joined_conditions(conditions));
  options.answer_text = answer_text;
  Json answer;
  try {
    answer = make_request("GET", table_name, std::move(options));
  } catch (const APIClientError& e) {
    // A cloud whose table predates the stamp refuses the filter or the order with a 400 naming the
    // column (PostgREST's "column … does not exist" or "Could not find the … column").
    if (e.kind() != CloudFailureKind::kRefused || e.status() != 400 || e.answer().column != ARRIVAL_COLUMN)
      throw;
    {
      // The lock covers only the insert and is released before the logging below.
      std::lock_guard lock(columns_mutex_);
      unsupported_columns_[table_name].insert(ARRIVAL_COLUMN);
    }
    options_.logger->warn("The cloud's {} has no {}: its pull keeps the look-back rule", table_name,
                          ARRIVAL_COLUMN);
    return std::nullopt;
  }
  // With answer_text set, the parsed value is not looked at, so the list check below must not run
  // on it.
  if (answer_text) return Json();
  if (!answer.is_array()) throw APIClientError("Unexpected pull response for " + table_name);
  return answer;
}

bool SupabaseClient::arrival_stamp_served(const std::string& table_name) const {
  return unsupported_columns(table_name).count(ARRIVAL_COLUMN) == 0;
}

// Reads a table page by page and gives all rows in one list. The base_params must order by
// last_updated and uuid, and their select must include both columns, because the cursor for the
// next page is taken from the last row. It ends at an empty page, a page shorter than page_size, a
// last row without a usable cursor, or after max_pages.
Json SupabaseClient::fetch_all_pages(const std::string& table_name, const http::QueryParams& base_params,
                                      long long page_size, int max_pages) {
  Json rows = Json::array();
  std::optional<std::pair<std::string, std::string>> cursor;
  for (int page = 0; page < max_pages; ++page) {
    // A fresh copy for each page: the cursor condition is added to the caller's own parameters and
    // not to those of the page before, so old cursors do not pile up.
    http::QueryParams params = base_params;
    http::set_param(params, "limit", std::to_string(page_size));
    if (cursor) {
      add_and_conditions(params, keyset_condition(cursor->first, cursor->second));
    }
    try {
      RequestOptions options;
      options.params = std::move(params);
      Json answer = make_request("GET", table_name, std::move(options));
      if (!answer.is_array()) throw APIClientError("Unexpected pull response for " + table_name);
      if (answer.empty()) break;
      const std::size_t count = answer.size();
      // Copied before the loop below moves the rows out; a reference would then point to an
      // emptied value.
      const Json last = answer.back();
      for (Json& row : answer) rows.push_back(std::move(row));
      // A short page is the last one, which saves a request: with a page_size of 100 and 250 rows
      // the third page brings 50 and ends the loop. With exactly 200 rows, the third page comes
      // back empty and ends it above.
      if (static_cast<long long>(count) < page_size) break;
      std::optional<std::string> last_updated =
          last.is_object() ? member_text(last, "last_updated") : std::nullopt;
      std::optional<std::string> uuid = last.is_object() ? member_text(last, "uuid") : std::nullopt;
      if (!non_empty(last_updated) || !non_empty(uuid)) {
        options_.logger->warn(
            "_fetch_all_pages [{}]: missing last_updated/uuid on row \u2014 stopping pagination", table_name);
        break;
      }
      cursor = std::make_pair(*last_updated, *uuid);
      // Reached only when the last allowed page was full, since a short or empty page has already
      // left the loop.
      if (page == max_pages - 1) {
        // Logged as an error: the caller gets fewer rows than the table holds.
        options_.logger->error(
            "_fetch_all_pages [{}]: hit max_pages={} limit ({} records so far). There may be more records "
            "\u2014 consider increasing max_pages or reducing page_size.",
            table_name, max_pages, rows.size());
      }
    } catch (const std::exception& error) {
      options_.logger->error("Page {} fetch failed [{}]: {}", page, table_name, error.what());
      // The rows of the pages before are not all of the table: the caller must not take them for it.
      throw;
    }
  }
  return rows;
}

// Looks up rows by uuid, 50 per request, which keeps the query text short: 120 uuids make requests
// of 50, 50 and 20. A uuid without a row is simply absent from the result, so callers match by
// uuid and not by position.
Json SupabaseClient::fetch_records_by_uuids(const std::string& table_name,
                                            const std::vector<std::string>& uuids) {
  Json rows = Json::array();
  if (uuids.empty()) return rows;
  try {
    std::optional<std::string> store = store_uuid();
    for (std::size_t start = 0; start < uuids.size(); start += 50) {
      std::string list;
      for (std::size_t i = start; i < std::min(uuids.size(), start + 50); ++i) {
        if (i != start) list += ',';
        list += postgrest_quote(uuids[i]);
      }
      RequestOptions options;
      options.params = {{"select", "*"}, {"uuid", "in.(" + list + ")"}};
      // The store table has no store_uuid to compare and is matched by the uuid list alone.
      if (non_empty(store) && table_name != "store")
        options.params.emplace_back("store_uuid", "eq." + *store);
      Json answer = make_request("GET", table_name, std::move(options));
      if (!answer.is_array()) throw APIClientError("Unexpected response for " + table_name);
      for (Json& row : answer) rows.push_back(std::move(row));
    }
  } catch (const std::exception& error) {
    options_.logger->error("fetch_records_by_uuids failed [{}]: {}", table_name, error.what());
    // "No rows" and "could not read" must stay apart: the push keeps its outbox rows on a failure.
    throw;
  }
  return rows;
}

// Takes the store from its argument and not from the client's own store_uuid(), and adds no tenant
// condition when that argument is empty. The cursor works as in get_changes_page.
Json SupabaseClient::fetch_page(const std::string& table_name, const std::optional<std::string>& store_uuid,
                                const std::optional<std::string>& after_ts,
                                const std::optional<std::string>& after_uuid, long long limit) {
  Json answer;
  try {
    std::vector<std::string> conditions;
    if (non_empty(store_uuid)) conditions.push_back(tenant_condition(table_name, *store_uuid));
    if (non_empty(after_ts) && non_empty(after_uuid))
      conditions.push_back(keyset_condition(*after_ts, *after_uuid));
    RequestOptions options;
    options.params = {{"select", "*"}, {"order", kOrder}, {"limit", clamp_limit(limit)}};
    if (!conditions.empty()) options.params.emplace_back("and", joined_conditions(conditions));
    answer = make_request("GET", table_name, std::move(options));
  } catch (const APIClientError&) {
    throw;
  } catch (const std::exception& error) {
    // Other exceptions become an APIClientError, so callers have one type to catch; the original
    // stays reachable as the nested exception.
    std::throw_with_nested(APIClientError("fetch_page failed for " + table_name + ": " + error.what()));
  }
  if (!answer.is_array()) {
    throw APIClientError("fetch_page: unexpected pull response type for " + table_name + ": " +
                         answer.type_name());
  }
  return answer;
}

Json SupabaseClient::fetch_page(const std::string& table_name, const std::optional<std::string>& store_uuid,
                                tz::Timestamp after_ts, const std::optional<std::string>& after_uuid,
                                long long limit) {
  // The explicit optional makes the call match the text overload above, which does the work.
  return fetch_page(table_name, store_uuid, std::optional<std::string>(tz::format_iso(after_ts)), after_uuid,
                    limit);
}

// The shared body of the three store-wide reads. The member argument is the public method's name
// and selects the behaviour as well as the log texts, so renaming one of the methods means
// changing the comparisons here too. A missing store and a failed read are logged and both give an
// empty list.
Json SupabaseClient::store_wide_read(const std::string& member, const std::string& table_name,
                                     const std::string& select, const std::optional<std::string>& since,
                                     const std::optional<std::string>& branch) {
  spdlog::logger& log = *options_.logger;
  std::optional<std::string> store = store_uuid();
  if (!non_empty(store) && table_name != "store") {
    if (member == "get_changes_since") {
      log.warn("No store_uuid \u2014 cannot filter {}. Skipping.", table_name);
    } else if (member == "get_all_store_records") {
      log.error("No store_uuid \u2014 cannot get {}.", table_name);
    } else {
      log.warn("No store_uuid \u2014 cannot index {}.", table_name);
    }
    return Json::array();
  }
  try {
    http::QueryParams params = {{"select", select}, {"order", kOrder}};
    std::vector<std::string> conditions;
    if (non_empty(store)) conditions.push_back(tenant_condition(table_name, *store));
    // Only get_changes_since has a lower bound, and it is inclusive: a row stamped exactly at
    // since is returned again.
    if (member == "get_changes_since" && non_empty(since)) {
      conditions.push_back("last_updated.gte." + postgrest_quote(*since));
    }
    // The index spans every branch of the store, so the branch condition is left out for it.
    if (member != "fetch_table_index" && non_empty(branch) && BRANCH_SCOPED_TABLES.count(table_name) > 0) {
      conditions.push_back(branch_condition(*branch));
    }
    if (!conditions.empty()) params.emplace_back("and", joined_conditions(conditions));
    // An exception on a later page drops the pages already read, so the caller gets either what
    // the walk collected or the empty list from the handler below, not the rows before the
    // failure.
    Json rows = fetch_all_pages(table_name, params);
    const std::string store_text = store.value_or("(none)");
    if (member == "get_changes_since" && !rows.empty()) {
      log.info("Pulled {} {} records for store {}", rows.size(), table_name, store_text);
    } else if (member == "get_all_store_records") {
      log.info("Retrieved {} {} records for store {}", rows.size(), table_name, store_text);
    }
    return rows;
  } catch (const std::exception& error) {
    log.error("{} failed [{}]: {}", member, table_name, error.what());
    return Json::array();
  }
}

Json SupabaseClient::get_changes_since(const std::string& table_name,
                                       const std::optional<std::string>& since_timestamp,
                                       const std::optional<std::string>& branch_uuid) {
  return store_wide_read("get_changes_since", table_name, "*", since_timestamp, branch_uuid);
}

Json SupabaseClient::get_all_store_records(const std::string& table_name,
                                           const std::optional<std::string>& branch_uuid) {
  return store_wide_read("get_all_store_records", table_name, "*", std::nullopt, branch_uuid);
}

// Asks only for the two columns that the cursor of fetch_all_pages needs; dropping either from the
// select would end the walk after the first full page.
Json SupabaseClient::fetch_table_index(const std::string& table_name) {
  return store_wide_read("fetch_table_index", table_name, "uuid,last_updated", std::nullopt, std::nullopt);
}

// --- Login and store lookups ---------------------------------------------------------------------------

std::optional<Json> SupabaseClient::fetch_user_by_username(const std::string& store_uuid,
                                                           const std::string& username) {
  try {
    RequestOptions options;
    // Each filter is a parameter of its own here, so the value follows "eq." without the quoting
    // that condition groups need.
    options.params = {{"select", "*"}, {"store_uuid", "eq." + store_uuid}, {"username", "eq." + username}};
    return first_row(make_request("GET", "user", std::move(options)));
  } catch (const std::exception& error) {
    options_.logger->error("fetch_user_by_username failed: {}", error.what());
    return std::nullopt;
  }
}

// nullopt covers both an unknown store and a failed request; only the failure leaves a line in the
// log.
std::optional<Json> SupabaseClient::fetch_store_by_uuid(const std::string& store_uuid) {
  try {
    RequestOptions options;
    options.params = {{"select", "*"}, {"uuid", "eq." + store_uuid}};
    return first_row(make_request("GET", "store", std::move(options)));
  } catch (const std::exception& error) {
    options_.logger->error("fetch_store_by_uuid failed: {}", error.what());
    return std::nullopt;
  }
}

Json SupabaseClient::fetch_store_users(const std::string& store_uuid) {
  try {
    // The order is required by fetch_all_pages, whose cursor relies on it.
    return fetch_all_pages("user", {{"select", "*"}, {"store_uuid", "eq." + store_uuid}, {"order", kOrder}});
  } catch (const std::exception& error) {
    options_.logger->error("fetch_store_users failed: {}", error.what());
    return Json::array();
  }
}

// Tries the server function first and reads the user table only when that call throws or answers
// with something that is neither a list nor a mapping. With a store the fallback searches that
// store; without one it searches by name alone.
std::optional<Json> SupabaseClient::fetch_login_user(const std::string& username,
                                                     const std::optional<std::string>& store_uuid) {
  try {
    Json answer = rpc("login_user_bootstrap",
                      {{"p_username", username}, {"p_store_uuid", store_uuid ? Json(*store_uuid) : Json()}});
    // An empty list is the server's word that there is no such user: no fallback.
    if (answer.is_array() || answer.is_object()) return row_of_answer(answer);
  } catch (const std::exception& error) {
    options_.logger->warn("login_user_bootstrap RPC unavailable: {}", error.what());
  }
  if (non_empty(store_uuid)) return fetch_user_by_username(*store_uuid, username);
  try {
    RequestOptions options;
    // Without a store the search goes by name over what the cloud lets this client read, leaving
    // out rows marked as deleted.
    options.params = {{"select", "*"}, {"username", "eq." + username}, {"deleted", "eq.false"}};
    return first_row(make_request("GET", "user", std::move(options)));
  } catch (const std::exception& error) {
    options_.logger->error("fetch_login_user fallback failed: {}", error.what());
    return std::nullopt;
  }
}

// The server function does the comparing of the password; there is no fallback to a table read as
// in fetch_login_user. nullopt therefore means no match, an answer of another form, or a failed
// call.
std::optional<Json> SupabaseClient::verify_login_user(const std::string& username,
                                                      const std::string& password,
                                                      const std::optional<std::string>& store_uuid) {
  try {
    Json answer = rpc("verify_login_user", {{"p_username", username},
                                            {"p_password", password},
                                            {"p_store_uuid", store_uuid ? Json(*store_uuid) : Json()}});
    if (answer.is_array() || answer.is_object()) return row_of_answer(answer);
    return std::nullopt;
  } catch (const std::exception& error) {
    // The answer text comes from the server, which may quote what it was sent.
    options_.logger->warn("verify_login_user RPC unavailable: {}",
                          replace_all(error.what(), password, "***"));
    return std::nullopt;
  }
}

// --- Table push --------------------------------------------------------------------------------------

Json SupabaseClient::push_changes(const std::string& table_name, Json& records, long long batch_size,
                                  const WireColumns* columns) {
  spdlog::logger& log = *options_.logger;
  if (records.is_null() || records.empty()) return true;
  std::optional<std::string> store = store_uuid();
  if (!non_empty(store) && table_name != "store") {
    log.error("No store_uuid \u2014 cannot push {}", table_name);
    return false;
  }
  std::vector<Json> kept;
  const std::size_t given = records.is_array() ? records.size() : 0;
  if (records.is_array()) {
    for (Json& record : records) {
      // A record without a uuid is dropped here, before serialize_record could give it a new one:
      // the caller would have no way to match the returned row to its record.
      if (!record.is_object() || empty_member(record, "uuid")) continue;
      if (table_name != "store") {
        std::optional<std::string> record_store = member_text(record, "store_uuid");
        // A record that names another store is logged and left out; the remaining records are
        // still pushed.
        if (non_empty(record_store) && *record_store != *store) {
          log.error("SECURITY: blocked cross-store push {}:{} ({} \u2260 {})", table_name,
                    postgrest_text(record["uuid"]), *record_store, *store);
          continue;
        }
        // Must come before the copy into kept, so that both the caller's record and the copy that
        // is sent carry the store.
        if (!non_empty(record_store)) record["store_uuid"] = *store;
      }
      kept.push_back(record);
    }
  }
  if (kept.empty()) {
    log.warn("No valid records to push for {}", table_name);
    return true;
  }
  log.info("Pushing {} {} records (filtered {} invalid)", kept.size(), table_name, given - kept.size());
  try {
    // Also keeps the division below from dividing by zero. The handler at the end turns it into an
    // empty list.
    if (batch_size < 1) throw std::invalid_argument("batch_size must be at least 1");
    const std::size_t size = static_cast<std::size_t>(batch_size);
    // Rounds up: 120 records with a batch size of 50 give 169 / 50 = 3 batches, the last holding
    // the records 100 to 119.
    const std::size_t batches = (kept.size() + size - 1) / size;
    Json returned = Json::array();
    for (std::size_t n = 1; n <= batches; ++n) {
      // The inner try belongs to one batch, so a batch that fails is logged and the next ones are
      // still sent.
      try {
        Json rows = Json::array();
        for (std::size_t i = (n - 1) * size; i < std::min(kept.size(), n * size); ++i) {
          std::optional<Json> valid = validate_record(kept[i], table_name);
          if (!valid || valid->empty()) continue;
          std::optional<Json> row = serialize_record(*valid, columns);
          if (row && !row->empty()) rows.push_back(std::move(*row));
        }
        // Every record of the batch was refused by the two steps above, so there is nothing to
        // post.
        if (rows.empty()) continue;
        // The column that decides between insert and update: uuid, unless UPSERT_KEYS names
        // another one for this table.
        std::string key = "uuid";
        for (const auto& [table, column] : UPSERT_KEYS) {
          if (table == table_name) key = column;
        }
        RequestOptions options;
        options.data = std::move(rows);
        // merge-duplicates makes PostgREST update a row whose key already exists instead of
        // refusing it, so sending a record again is no error. return=representation asks for the
        // stored rows, which become the result.
        options.headers.set("Prefer", "resolution=merge-duplicates,return=representation");
        Json answer = make_request("POST", table_name + "?on_conflict=" + key, std::move(options));
        if (answer.is_array()) {
          for (Json& row : answer) returned.push_back(std::move(row));
        }
        log.info("Batch {}/{} pushed for {}", n, batches, table_name);
      } catch (const std::exception& error) {
        log.error("Batch {} failed [{}]: {}", n, table_name, error.what());
      }
    }
    return returned;
  } catch (const std::exception& error) {
    log.error("push_changes failed [{}]: {}", table_name, error.what());
    return Json::array();
  }
}

// Sends each record in a request of its own, so one that the server refuses does not hold back the
// others, as it would inside a batch. The result counts the requests that went through; skipped
// and failed records are not included.
int SupabaseClient::push_individual_records(const std::string& table_name, const Json& records,
                                             const WireColumns* columns) {
  int sent = 0;
  if (!records.is_array()) return sent;
  for (const Json& record : records) {
    try {
      std::optional<Json> valid = validate_record(record, table_name);
      if (!valid || valid->empty()) continue;
      std::optional<Json> row = serialize_record(*valid, columns);
      if (!row || row->empty()) continue;
      std::string key = "uuid";
      for (const auto& [table, column] : UPSERT_KEYS) {
        if (table == table_name) key = column;
      }
      RequestOptions options;
      // The single row still travels as a list, the same body form as in push_changes.
      options.data = Json::array({std::move(*row)});
      // The rows are not needed back, since only the count is kept.
      options.headers.set("Prefer", "resolution=merge-duplicates,return=minimal");
      make_request("POST", table_name + "?on_conflict=" + key, std::move(options));
      // Reached only if make_request did not throw.
      ++sent;
    } catch (const std::exception& error) {
      options_.logger->error("Individual push failed [{}]: {}", table_name, error.what());
    }
  }
  return sent;
}

}  // namespace kov::cloud_client
