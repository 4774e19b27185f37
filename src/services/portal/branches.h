// The active store's branches in the cloud: creating one (its code unique among the store's live
// branches), renaming it, and switching it on or off (never the default branch).
#pragma once

#include <string>

#include "cloud_client/supabase_client.h"
#include "services/outcome.h"
#include "services/portal/stamps.h"

namespace kov::services::portal {

using Json = nlohmann::json;

// What the portal tells the owner of a change that was made, and the line it adds to the store's log.
struct Change {
  std::string message;
  std::string event;
};

// The store's live branches, each with its active till count and its live sales count.
Json branch_summaries(cloud_client::SupabaseClient& client, const std::string& store_uuid);

// `name` and `address` as typed (they are trimmed); `code` already made from what was typed or from the
// name. Refuses a blank name or code ("Branch name is required.") and a code a live branch of the
// store holds (conflict). A failed write reaches the caller.
Outcome<Change> create_branch(cloud_client::SupabaseClient& client, const Stamps& stamps, const std::string& store_uuid,
                              const std::string& name, const std::string& code, const std::string& address);
// Renames the branch row (an undeleted branch of the store, as read) and sets its address.
Outcome<Change> edit_branch(cloud_client::SupabaseClient& client, Json branch, const std::string& name,
                            const std::string& address);
// Switches the branch on or off; the default branch stays on (refused as a conflict).
Outcome<Change> toggle_branch(cloud_client::SupabaseClient& client, Json branch);

}  // namespace kov::services::portal
