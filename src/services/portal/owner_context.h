// What every portal page reads of the owner's context in the cloud: the stores the owner holds, one
// store, the staff waiting for approval, the portal keys the cloud issues for the owner's stores, and
// the store's activity log (written by each change, read a page at a time).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "cloud_client/supabase_client.h"
#include "services/portal/stamps.h"

namespace kov::services::portal {

using Json = nlohmann::json;

// The live stores whose owner is `owner`, all columns.
Json owned_cloud_stores(cloud_client::SupabaseClient& client, const std::string& owner);
// The live store with this uuid as a list of none or one row, all columns.
Json cloud_store_rows(cloud_client::SupabaseClient& client, const std::string& uuid);
// The live store with this uuid when `owner` owns it, with `columns`.
std::optional<Json> owned_store(cloud_client::SupabaseClient& client, const std::string& uuid, const std::string& owner,
                                const std::string& columns = "*");
// The live, active tills of the store (or of one branch: `column` "branch_uuid"); a till the portal
// registered for itself is no till.
long long active_till_count(cloud_client::SupabaseClient& client, const std::string& uuid,
                            const std::string& column = "store_uuid");
// The store's users waiting for approval (not active, not blocked, not deleted), owners not counted.
long long pending_staff_count(cloud_client::SupabaseClient& client, const std::string& store_uuid);

// Who asks the cloud for the owner's keys: the cloud service with its service key, else the till's own
// device key (which proves the till's store) when `use_till`, else the portal key the request carries.
struct KeyCaller {
  std::string service_key, till_store, till_key;
  bool use_till = false;
};
// The cloud's answer of `get_owner_context` for the owner: rows {store_uuid, portal_key, ...}. One
// attempt: a till that cannot reach the cloud must not hold its pages for the retries. A failure
// reaches the caller.
Json owner_context(cloud_client::SupabaseClient& client, const std::string& owner, const KeyCaller& caller);

// Adds one line to the store's activity log. A failure reaches the caller.
void write_log_event(cloud_client::SupabaseClient& client, const Stamps& stamps, const std::string& store_uuid,
                     const std::string& message);

// One page of the store's activity log, newest first, optionally only lines containing `search`
// (its LIKE wildcards taken literally). `after` ("<timestamp>|<uuid>" of the last line shown)
// continues after that line, so lines written meanwhile never shift a page; a malformed `after`
// starts from the newest line.
struct LogPage {
  Json rows = Json::array();
  bool has_next = false, continued = false;
  std::string next_cursor;
};
// Whether `after` is a cursor a page continues from.
bool is_log_cursor(const std::string& after);
LogPage log_page(cloud_client::SupabaseClient& client, const std::string& store_uuid, const std::string& search,
                 const std::string& after, std::size_t page_size);
// The store's `n` newest log lines.
Json newest_log_lines(cloud_client::SupabaseClient& client, const std::string& store_uuid, std::size_t n);

}  // namespace kov::services::portal
