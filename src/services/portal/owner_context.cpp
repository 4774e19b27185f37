/*
 * Turns questions about an owner's stores, tills, staff and log into requests to the cloud and
 * reduces the rows that come back to what a page needs. Plain lookups go through select_rows with
 * equality filters, while the log reads and the key request build their own options. Log lines are
 * ordered by timestamp and then uuid, and the paging cursor is made of those same two values, so
 * the order, the cursor and its condition must change together.
 */
#include "services/portal/owner_context.h"

#include "models/tenancy.h"
#include "services/portal/cloud.h"

namespace kov::services::portal {
namespace {

// The stars are PostgREST's spelling of the LIKE wildcard `%`, so the term may stand anywhere in
// the message. A backslash goes before `%`, `_` and the backslash itself: `5%_a` becomes
// `*5\%\_a*`.
std::string like_pattern(const std::string& term) {
  std::string out = "*";
  for (char c : term) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "*";
}

}  // namespace

Json owned_cloud_stores(cloud_client::SupabaseClient& client, const std::string& owner) {
  return select_rows(client, "store", "*", {{"owner_id", owner}, {"deleted", "false"}});
}

Json cloud_store_rows(cloud_client::SupabaseClient& client, const std::string& uuid) {
  return select_rows(client, "store", "*", {{"uuid", uuid}, {"deleted", "false"}});
}

// Ownership is part of the query, so a store of another owner and a store that does not exist give
// the same answer, none.
std::optional<Json> owned_store(cloud_client::SupabaseClient& client, const std::string& uuid, const std::string& owner,
                                const std::string& columns) {
  const Json rows =
      select_rows(client, "store", columns, {{"uuid", uuid}, {"owner_id", owner}, {"deleted", "false"}});
  if (rows.empty()) return std::nullopt;
  return rows[0];
}

long long active_till_count(cloud_client::SupabaseClient& client, const std::string& uuid, const std::string& column) {
  const Json devices = select_rows(client, "device_registry", "uuid,activation_status",
                                   {{column, uuid}, {"deleted", "false"}, {"is_active", "true"}});
  // The portal's own registrations are fetched too and counted as 0 here: three active rows, one
  // of them with the portal state, give 2.
  long long tills = 0;
  for (const Json& d : devices)
    tills +=
        models::state_in<models::Activation>(d, "activation_status") == models::Activation::portal ? 0 : 1;
  return tills;
}

long long pending_staff_count(cloud_client::SupabaseClient& client, const std::string& store_uuid) {
  const Json rows = select_rows(
      client, "user", "uuid,role",
      {{"store_uuid", store_uuid}, {"active", "false"}, {"blocked", "false"}, {"deleted", "false"}});
  long long pending = 0;
  // The query does not filter by role; owners are passed over here.
  for (const Json& row : rows)
    if (models::state_in<models::Role>(row, "role") != models::Role::owner) ++pending;
  return pending;
}

Json owner_context(cloud_client::SupabaseClient& client, const std::string& owner, const KeyCaller& caller) {
  cloud_client::RequestOptions options;
  options.data = Json{{"p_owner_uuid", owner}};
  options.headers.set("Prefer", "return=representation");
  options.retries = 0;
  // The order decides whose identity is sent: a service key wins even when till values are
  // present. The till's headers need the flag, the key and the store together; if one is missing,
  // no identity header is added here.
  if (!caller.service_key.empty()) {
    options.headers.set("apikey", caller.service_key);
    options.headers.set("Authorization", "Bearer " + caller.service_key);
  } else if (caller.use_till && !caller.till_key.empty() && !caller.till_store.empty()) {
    options.headers.set("x-store-uuid", caller.till_store);
    options.headers.set("x-device-key", caller.till_key);
  }
  return client.make_request("POST", "rpc/get_owner_context", std::move(options));
}

void write_log_event(cloud_client::SupabaseClient& client, const Stamps& stamps, const std::string& store_uuid,
                     const std::string& message) {
  // Each call takes a new uuid, so logging the same message twice gives two lines. The timestamp
  // written here is what the log pages sort by.
  upsert_row(client, "log",
             {{"uuid", stamps.new_uuid()},
              {"message", message},
              {"store_uuid", store_uuid},
              {"timestamp", stamps.now_iso()}});
}

// The text before the first bar must parse as an ISO time and something must follow the bar; the
// uuid part is not checked further. "2024-05-01T10:00:00|a1" passes, "2024-05-01T10:00:00|" does
// not.
bool is_log_cursor(const std::string& after) {
  const auto bar = after.find('|');
  return bar != std::string::npos && tz::parse_iso(after.substr(0, bar)) && bar + 1 < after.size();
}

LogPage log_page(cloud_client::SupabaseClient& client, const std::string& store_uuid, const std::string& search,
                 const std::string& after, std::size_t page_size) {
  cloud_client::RequestOptions read;
  // One row more than the page holds is asked for, which shows whether another page follows
  // without a separate count. The uuid in the order settles lines with equal timestamps, so their
  // sequence is the same on each read.
  read.params = {{"select", "*"},
                 {"store_uuid", "eq." + store_uuid},
                 {"order", "timestamp.desc,uuid.desc"},
                 {"limit", std::to_string(page_size + 1)}};
  if (!search.empty()) read.params.emplace_back("message", "ilike." + like_pattern(search));
  LogPage page;
  if (is_log_cursor(after)) {
    const auto bar = after.find('|');
    // Both values are quoted because a timestamp holds characters such as colons and dots that
    // have a meaning of their own inside a PostgREST condition.
    const std::string t = cloud_client::postgrest_quote(after.substr(0, bar)), u = cloud_client::postgrest_quote(after.substr(bar + 1));
    // Selects what comes after the cursor in descending order: older lines, or lines of the same
    // moment with a smaller uuid. With the timestamp test alone, the remaining lines of that
    // moment would be skipped.
    read.params.emplace_back("or", "(timestamp.lt." + t + ",and(timestamp.eq." + t + ",uuid.lt." + u + "))");
    page.continued = true;
  }
  Json rows = client.make_request("GET", "log", std::move(read));
  page.rows = rows.is_array() ? rows : Json::array();
  // With a page size of 20, 21 rows mean there is a next page and the last row is dropped; 20 rows
  // or fewer are the end.
  page.has_next = page.rows.size() > page_size;
  if (page.has_next)
    page.rows.erase(page.rows.begin() + static_cast<std::ptrdiff_t>(page_size), page.rows.end());
  // The cursor is taken after the cut, from the last line shown, so the dropped row opens the next
  // page. The check for empty rows matters for a page size of 0, where the cut leaves no last row
  // to read.
  if (page.has_next && !page.rows.empty())
    page.next_cursor =
        text_of_field(page.rows.back(), "timestamp") + "|" + text_of_field(page.rows.back(), "uuid");
  return page;
}

Json newest_log_lines(cloud_client::SupabaseClient& client, const std::string& store_uuid, std::size_t n) {
  cloud_client::RequestOptions read;
  read.params = {{"select", "*"},
                 {"store_uuid", "eq." + store_uuid},
                 {"order", "timestamp.desc,uuid.desc"},
                 {"limit", std::to_string(n)}};
  // The answer is handed on as it came; unlike log_page, nothing turns a reply that is no array
  // into an empty list.
  return client.make_request("GET", "log", std::move(read));
}

}  // namespace kov::services::portal
