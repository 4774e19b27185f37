// The active store's tills in the cloud: the list with their branches and the pending enrolment
// codes, a new code for a branch, and revoking a till or putting it back to work on a branch.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "cloud_client/supabase_client.h"
#include "services/outcome.h"
#include "services/portal/branches.h"
#include "services/portal/stamps.h"

namespace kov::services::portal {

using Json = nlohmann::json;

// The store's live tills newest seen first, without their keys; its active branches; and its ten
// newest codes not used and not expired at `now_iso`. Each till and code names its branch. A failed
// read of the tills or the codes leaves that list empty; a failed read of the branches reaches the
// caller.
struct DeviceList {
  Json devices = Json::array();
  Json branches = Json::array();
  Json pending_codes = Json::array();
};
DeviceList device_list(cloud_client::SupabaseClient& client, const std::string& store_uuid, const std::string& now_iso);

// A new code (its text and its digest): the cloud keeps the digest and the first group.
struct EnrolmentCode {
  std::string code, hash;
};
using CodeDraw = std::function<EnrolmentCode()>;
struct NewCodeInput {
  std::string store_uuid, branch_uuid, label, created_by;
  std::optional<int> lifetime_minutes;  // none: the typed lifetime was not a number
};
struct IssuedCode {
  Change change;
  std::string branch_name_text;  // the branch as the message names it
  Json branch_name;              // the branch's name as stored (null when none)
};
// Refuses a lifetime that is none ("Invalid lifetime.") and a branch that is not an active, live
// branch of the store ("Please select a valid active branch."); then draws the code and writes it.
// `Change::message` is the code itself. A failed write reaches the caller.
Outcome<IssuedCode> issue_code(cloud_client::SupabaseClient& client, const Stamps& stamps, const NewCodeInput& input,
                               const CodeDraw& draw);

// What a revocation or reassignment did: the change, and whether the till's service token was marked
// too (a failed mark leaves the registry's decision in force; `token_error` says why it failed).
struct TillChange {
  Change change;
  std::optional<std::string> token_error;
};
// Marks the till's row (an undeleted till of the store, as read) revoked for `reason`.
TillChange revoke_till(cloud_client::SupabaseClient& client, const Stamps& stamps, Json device, const std::string& reason);
// Puts the till back to work on a live branch of the store; refuses another branch ("Invalid branch.").
Outcome<TillChange> reassign_till(cloud_client::SupabaseClient& client, const std::string& store_uuid, Json device,
                                  const std::string& branch_uuid);

}  // namespace kov::services::portal
