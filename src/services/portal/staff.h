// The active store's staff in the cloud: the list with its filters, adding a user, and approving,
// blocking, deleting, re-roling and setting a new password for one. An owner's account is changed only
// by an owner, and never when it is the store's last owner: a store keeps someone who can manage it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cloud_client/supabase_client.h"
#include "models/tenancy.h"
#include "services/outcome.h"
#include "services/portal/branches.h"
#include "services/portal/stamps.h"

namespace kov::services::portal {

using Json = nlohmann::json;

inline constexpr const char* OWNER_ROWS_MESSAGE = "Only an owner can change an owner account.";
inline constexpr const char* USERNAME_TAKEN_MESSAGE = "Username already exists";

// Who acts: the signed-in user's uuid and role.
struct StaffActor {
  std::string uuid;
  std::string role;
};

// The staff page's rows: the store's users but its owners, filtered by branch, role and status
// ("pending", "active", "blocked"), sorted by name, each with its branch and till names and without
// its hash, reset token or authenticator secret; the store's branches; the pending count (unfiltered).
struct StaffList {
  Json staff = Json::array();
  Json branches = Json::array();
  long long pending_count = 0;
};
StaffList staff_list(cloud_client::SupabaseClient& client, const std::string& store_uuid, const std::string& branch_filter,
                     const std::string& role_filter, const std::string& status_filter);

struct NewStaff {
  std::string name, username, password, role = models::text_of(models::Role::cashier),
                                        branch_uuid;  // as typed
};
// Every reason the form is refused, in the order the page lists them; none when it may be written.
std::vector<std::string> new_staff_errors(cloud_client::SupabaseClient& client, const std::string& store_uuid,
                                          const NewStaff& form);
// Writes the user (active, with a password hash, on `device_uuid` when given). Refused with the first
// of new_staff_errors' reasons in `refusal().message` and all of them in `errors`; also with
// USERNAME_TAKEN_MESSAGE alone when the cloud refuses the row because another account, of any store,
// holds the user name. Any other failed write reaches the caller.
struct AddedStaff {
  Outcome<Change> change;
  std::vector<std::string> errors;
};
AddedStaff add_staff(cloud_client::SupabaseClient& client, const Stamps& stamps, const std::string& store_uuid,
                     const std::optional<std::string>& device_uuid, const NewStaff& form);

// The actions on one user of the store. Each refuses: the actor's own row (conflict: "Cannot block
// yourself." / "Cannot delete yourself."), a user not in the store (not found; its message is
// "User not found." for approval, empty for the others), a role outside cashier/manager/admin
// ("Invalid role."), an owner's row (forbidden: OWNER_ROWS_MESSAGE), and for approval a branch that is
// not a live branch of the store ("Please select a valid branch."). A failed write reaches the caller.
// `Change::message` of a block or unblock is shown as "info" when the user is now blocked.
struct StaffChange {
  Change change;
  bool blocked_now = false;
};
Outcome<StaffChange> block_staff(cloud_client::SupabaseClient& client, const StaffActor& actor,
                                 const std::string& store_uuid, const std::string& user_uuid);
// A user with sales is blocked instead (`blocked_now`), so that the sales keep their seller.
Outcome<StaffChange> delete_staff(cloud_client::SupabaseClient& client, const StaffActor& actor,
                                  const std::string& store_uuid, const std::string& user_uuid);
Outcome<Change> change_staff_role(cloud_client::SupabaseClient& client, const StaffActor& actor,
                                  const std::string& store_uuid, const std::string& user_uuid,
                                  const std::string& role);
Outcome<Change> approve_staff(cloud_client::SupabaseClient& client, const StaffActor& actor, const std::string& store_uuid,
                              const std::string& user_uuid, const std::string& role,
                              const std::string& branch_uuid);
// `may_reset` says whether the actor may reset this user's row (refused as forbidden with "Permission
// denied: You cannot reset this user's password."); the password must have 8 characters and match
// its confirmation ("Password ≥ 8 chars and must match.").
Outcome<Change> reset_staff_password(cloud_client::SupabaseClient& client, const std::string& store_uuid,
                                     const std::string& user_uuid,
                                     const std::function<bool(const Json&)>& may_reset,
                                     const std::string& password, const std::string& confirm);

}  // namespace kov::services::portal
