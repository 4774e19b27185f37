/*
 * Reads and changes a store's user rows in the cloud, returning a refusal before anything is
 * written. Each action on one user fetches the row through store_user, which ties the user to the
 * store, then applies its own checks, and only then upserts and builds the texts that describe the
 * change. Blocking and deleting share changeable_row; role changes and approval call
 * owner_row_refusal themselves. staff_list only reads, joining users with branch and device names.
 * Cloud errors pass through to the caller, except a taken user name in add_staff.
 */
#include "services/portal/staff.h"

#include <algorithm>
#include <set>

#include "cloud_client/refusals.h"
#include "models/tenancy.h"
#include "platform/crypto/password.h"
#include "platform/text/text.h"
#include "services/portal/cloud.h"
#include "services/portal/rows.h"

namespace kov::services::portal {
namespace {

// The roles a form may assign. Owner is left out, so neither adding, approving nor re-roling a
// user can make one an owner. The set is built once, on first use.
const std::set<std::string>& staff_roles() {
  static const std::set<std::string> roles = {models::text_of(models::Role::cashier),
                                              models::text_of(models::Role::manager),
                                              models::text_of(models::Role::admin)};
  return roles;
}

// Both flags must be present and false. A row that lacks either column yields null, which
// flag_false rejects, so it is not pending; is_active is equally strict about `blocked`.
bool is_pending(const Json& row) {
  return flag_false(row.value("active", Json(nullptr))) && flag_false(row.value("blocked", Json(nullptr)));
}
bool is_active(const Json& row) {
  return flag_true(row.value("active", Json(nullptr))) && flag_false(row.value("blocked", Json(nullptr)));
}
// Looks at `blocked` alone, so a blocked user is listed as blocked whether or not the account was
// ever made active.
bool is_blocked(const Json& row) { return flag_true(row.value("blocked", Json(nullptr))); }

// A missing or null name sorts as the empty text, ahead of the named users, instead of among the
// N's as "None".
std::string sort_name(const Json& row) {
  const Json name = row.value("name", Json(nullptr));
  return name.is_null() ? std::string() : text_of(name);
}

// The user row of the store, or the not-found refusal with `message`.
Outcome<Json> store_user(cloud_client::SupabaseClient& client, const std::string& store_uuid, const std::string& user_uuid,
                         const char* message = "") {
  // The store condition keeps a uuid from another store from matching, and the deleted condition
  // hides removed users; both cases end in the same not-found refusal.
  auto row =
      first_row(client, "user", {{"uuid", user_uuid}, {"store_uuid", store_uuid}, {"deleted", "false"}});
  if (!row) return refuse(RefusalKind::not_found, message);
  return *row;
}

// Gives a refusal when `row` is an owner's and this actor may not change it, and nothing when the
// change may go on. The owner count is read from the cloud at the time of the call, so call it
// just before the write.
std::optional<Refusal> owner_row_refusal(cloud_client::SupabaseClient& client, const StaffActor& actor,
                                         const std::string& store_uuid, const Json& row) {
  using models::Role;
  // Rows of other roles pass here without a further query.
  if (models::state_in<Role>(row, "role") != Role::owner) return std::nullopt;
  // An actor who is not an owner is refused straight away; the owners are counted only when
  // another owner asks.
  bool refused = models::state_named<Role>(actor.role) != Role::owner;
  if (!refused) {
    const Json owners = select_rows(
        client, "user", "uuid",
        {{"store_uuid", store_uuid}, {"role", models::text_of(Role::owner)}, {"deleted", "false"}});
    // The count includes the row being changed: with one live owner the size is 1 and the change
    // is refused, with two it is allowed and one remains.
    refused = owners.size() <= 1;
  }
  if (refused) return refuse(RefusalKind::forbidden, OWNER_ROWS_MESSAGE);
  return std::nullopt;
}

// The row a change of `user_uuid` by `actor` may touch: not the actor's own (`self_message`), in the
// store, and an owner's only for another owner while the store keeps one.
Outcome<Json> changeable_row(cloud_client::SupabaseClient& client, const StaffActor& actor, const std::string& store_uuid,
                             const std::string& user_uuid, const char* self_message) {
  // Compared before any read, so acting on oneself costs no query and gets the conflict message
  // even if the row is gone.
  if (user_uuid == actor.uuid) return refuse(RefusalKind::conflict, self_message);
  auto row = store_user(client, store_uuid, user_uuid);
  if (!row) return row;
  // The owner check needs the row's role, so it can run only after the row was found.
  if (auto refused = owner_row_refusal(client, actor, store_uuid, row.value())) return *refused;
  return row;
}

}  // namespace

// Reads all live users of the store once and filters them here, because the pending count must
// cover users that the filters leave out. An empty filter text means no filter.
StaffList staff_list(cloud_client::SupabaseClient& client, const std::string& store_uuid, const std::string& branch_filter,
                     const std::string& role_filter, const std::string& status_filter) {
  const Conditions of_store = {{"store_uuid", store_uuid}, {"deleted", "false"}};
  StaffList list;
  std::vector<Json> staff;
  for (const Json& row : select_rows(client, "user", "*", of_store)) {
    // Owners are dropped before the pending count, so an owner's row is neither listed nor
    // counted.
    if (models::state_in<models::Role>(row, "role") == models::Role::owner) continue;
    // Counted ahead of the filters: with three pending users and a branch filter that matches one
    // of them, the list shows one and the count stays 3.
    if (is_pending(row)) ++list.pending_count;
    // A user without a branch has null here, which differs from any text, so such users disappear
    // once a branch filter is set.
    if (!branch_filter.empty() && row.value("branch_uuid", Json(nullptr)) != branch_filter) continue;
    if (!role_filter.empty() && row.value("role", Json(nullptr)) != role_filter) continue;
    // Each clause drops rows for its own status word; any other word, like the empty text, drops
    // nothing.
    if ((status_filter == "pending" && !is_pending(row)) || (status_filter == "active" && !is_active(row)) ||
        (status_filter == "blocked" && !is_blocked(row)))
      continue;
    staff.push_back(row);
  }
  // Names compare byte by byte, so "Zoe" comes before "adam". Users with equal names keep the
  // order in which the cloud returned them.
  std::stable_sort(staff.begin(), staff.end(),
                   [](const Json& a, const Json& b) { return sort_name(a) < sort_name(b); });

  list.branches = select_rows(client, "branch", "*", of_store);
  const Json devices = select_rows(client, "device_registry", "uuid,device_name", of_store);
  // Maps from uuid to name, filled from one query per table, so that naming the rows below needs
  // no query per user.
  Json branch_names = Json::object(), device_names = Json::object();
  for (const Json& b : list.branches) branch_names[text_field(b, "uuid")] = b.value("name", Json(nullptr));
  for (const Json& d : devices) device_names[text_field(d, "uuid")] = d.value("device_name", Json(nullptr));
  // Gives null when the user has no branch or device, or when the uuid is not among the store's
  // live ones; the page then gets a null name, not an error.
  const auto lookup = [](const Json& names, const Json& key) {
    if (!key.is_string()) return Json(nullptr);
    auto it = names.find(key.get<std::string>());
    return it == names.end() ? Json(nullptr) : *it;
  };
  for (Json& row : staff) {
    row["branch_name"] = lookup(branch_names, row.value("branch_uuid", Json(nullptr)));
    row["device_name"] = lookup(device_names, row.value("device_uuid", Json(nullptr)));
    row.erase("password_hash");  // pages never carry a hash or a reset secret
    row.erase("reset_token");
    row.erase("totp_secret");
    // The row is moved out of `staff`, so it must be complete, with names added and secrets
    // erased, before this point.
    list.staff.push_back(std::move(row));
  }
  return list;
}

// Runs all checks without stopping at the first, so the form can show every problem at once. It
// writes nothing and reads the cloud for the user name and, when one is given, the branch.
std::vector<std::string> new_staff_errors(cloud_client::SupabaseClient& client, const std::string& store_uuid,
                                          const NewStaff& form) {
  std::vector<std::string> errors;
  const std::string name = text::trimmed(form.name), username = text::trimmed(form.username);
  const std::string branch_uuid = text::trimmed(form.branch_uuid);
  if (name.empty()) errors.emplace_back("Full name required");
  // Length is counted in characters after trimming: " al " has 2 and is refused. The password
  // below is measured as typed, because spaces belong to it.
  if (utf8_length(username) < 3) errors.emplace_back("Username ≥ 3 chars");
  if (utf8_length(form.password) < 8) errors.emplace_back("Password ≥ 8 chars");
  if (!staff_roles().count(form.role)) errors.emplace_back("Invalid role");
  // User names are unique over the whole table (sign-in finds a user by name alone): no store filter.
  if (!select_rows(client, "user", "uuid", {{"username", username}}).empty())
    errors.emplace_back(USERNAME_TAKEN_MESSAGE);
  // A branch is optional; only one that was given has to be found in the store.
  if (!branch_uuid.empty() && !store_branch(client, store_uuid, branch_uuid))
    errors.emplace_back("Please select a valid branch.");
  return errors;
}

// Checks the form itself, so a caller need not run new_staff_errors first. The user name can still
// be taken between that check and the write, and the catch below covers this case too.
AddedStaff add_staff(cloud_client::SupabaseClient& client, const Stamps& stamps, const std::string& store_uuid,
                     const std::optional<std::string>& device_uuid, const NewStaff& form) {
  std::vector<std::string> errors = new_staff_errors(client, store_uuid, form);
  if (!errors.empty()) {
    // Made from the first reason before the list is moved into the result on the next line.
    Refusal refusal = refuse(errors.front());
    return {std::move(refusal), std::move(errors)};
  }
  // Trimmed again because `form` holds the text as typed; the row must carry the same values that
  // were checked.
  const std::string name = text::trimmed(form.name), username = text::trimmed(form.username);
  const std::string branch_uuid = text::trimmed(form.branch_uuid);
  // Taken once, so that created_at and last_updated of the new row are identical.
  const std::string now = stamps.now_iso();
  Json row = {{"uuid", stamps.new_uuid()},
              {"name", name},
              {"username", username},
              {"role", form.role},
              {"active", true},
              {"blocked", false},
              {"store_uuid", store_uuid},
              {"device_uuid", device_uuid ? Json(*device_uuid) : Json(nullptr)},
              {"password_hash", crypto::generate_password_hash(form.password)},
              {"deleted", false},
              {"created_at", now},
              {"last_updated", now}};
  // Without a branch the column is left out of the row altogether; it is not sent as an empty
  // text.
  if (!branch_uuid.empty()) row["branch_uuid"] = branch_uuid;
  try {
    upsert_row(client, "user", row);
  } catch (const cloud_client::CloudError& e) {
    // The name check above sees only what the portal may read: an account of another store that holds
    // the name is met here, when the cloud's unique key refuses the row (nothing is written).
    if (cloud_client::user_write_failure(e) != cloud_client::UserWriteFailure::kUsernameTaken) throw;
    return {refuse(USERNAME_TAKEN_MESSAGE), {USERNAME_TAKEN_MESSAGE}};
  }
  return {Change{"\"" + name + "\" created as " + form.role + ".",
                 "Staff '" + username + "' (" + form.role + ") added by owner"},
          {}};
}

// A toggle: the new state is the opposite of the stored one, so calling it twice brings the user
// back to the first state.
Outcome<StaffChange> block_staff(cloud_client::SupabaseClient& client, const StaffActor& actor,
                                 const std::string& store_uuid, const std::string& user_uuid) {
  auto row = changeable_row(client, actor, store_uuid, user_uuid, "Cannot block yourself.");
  if (!row) return row.refusal();
  // A null or missing flag counts as not blocked, so the first call blocks such a user.
  const bool now_blocked = !flag_true(row->value("blocked", Json(nullptr)));
  // Sends the uuid and the flag alone, not the whole row read above.
  upsert_row(client, "user", {{"uuid", text_field(row.value(), "uuid")}, {"blocked", now_blocked}});
  const std::string word = now_blocked ? "blocked" : "unblocked";
  return StaffChange{{"\"" + text_field(row.value(), "name") + "\" " + word + ".",
                      "'" + text_field(row.value(), "username") + "' " + word},
                     now_blocked};
}

// Nothing is physically removed. A user without sales is marked deleted, and one with sales is
// marked blocked and stays in the staff list.
Outcome<StaffChange> delete_staff(cloud_client::SupabaseClient& client, const StaffActor& actor,
                                  const std::string& store_uuid, const std::string& user_uuid) {
  auto row = changeable_row(client, actor, store_uuid, user_uuid, "Cannot delete yourself.");
  if (!row) return row.refusal();
  const std::string uuid = text_field(row.value(), "uuid");
  const std::string username = text_field(row.value(), "username");
  // Looked up by seller alone, so one sale is enough to turn the deletion into a block.
  if (!select_rows(client, "sale", "uuid", {{"user_uuid", uuid}}).empty()) {
    upsert_row(client, "user", {{"uuid", uuid}, {"blocked", true}});
    return StaffChange{{"User has sales — blocked instead of deleted.", "'" + username + "' blocked"}, true};
  }
  // From now on store_user no longer finds the row, so a second delete is answered with not found.
  upsert_row(client, "user", {{"uuid", uuid}, {"deleted", true}});
  return StaffChange{{"User deleted.", "'" + username + "' deleted"}, false};
}

Outcome<Change> change_staff_role(cloud_client::SupabaseClient& client, const StaffActor& actor,
                                  const std::string& store_uuid, const std::string& user_uuid,
                                  const std::string& role) {
  auto row = store_user(client, store_uuid, user_uuid);
  if (!row) return row.refusal();
  // Checked before the owner rule, so an invalid role is reported without counting owners.
  if (!staff_roles().count(role)) return refuse("Invalid role.");
  if (auto refused = owner_row_refusal(client, actor, store_uuid, row.value())) return *refused;
  // Read before the write, so the event text can show both roles, as in "role: cashier → manager".
  const std::string old_role = text_field(row.value(), "role");
  upsert_row(client, "user", {{"uuid", text_field(row.value(), "uuid")}, {"role", role}});
  return Change{"Role updated to " + role + ".",
                "'" + text_field(row.value(), "username") + "' role: " + old_role + " → " + role};
}

// Makes the user active and sets role and branch in a single write. All refusals come before the
// row is altered, so a refused approval leaves the cloud untouched.
Outcome<Change> approve_staff(cloud_client::SupabaseClient& client, const StaffActor& actor, const std::string& store_uuid,
                              const std::string& user_uuid, const std::string& role,
                              const std::string& typed_branch) {
  auto row = store_user(client, store_uuid, user_uuid, "User not found.");
  if (!row) return row.refusal();
  const std::string branch_uuid = text::trimmed(typed_branch);
  if (!staff_roles().count(role)) return refuse("Invalid role.");
  if (auto refused = owner_row_refusal(client, actor, store_uuid, row.value())) return *refused;
  if (!branch_uuid.empty() && !store_branch(client, store_uuid, branch_uuid))
    return refuse("Please select a valid branch.");
  // A reference into the outcome: the edits below change the fetched row itself, and that complete
  // row is written back.
  Json& user = row.value();
  user["active"] = true;
  user["role"] = role;
  // With no branch typed, the one already on the row stays.
  if (!branch_uuid.empty()) user["branch_uuid"] = branch_uuid;
  upsert_row(client, "user", user);
  return Change{"\"" + text_field(user, "name") + "\" approved as " + role + ".",
                "'" + text_field(user, "username") + "' approved as " + role};
}

// The right to reset is decided by the caller's `may_reset`, which receives the whole user row and
// so can judge by role or branch. It is asked before the password is looked at.
Outcome<Change> reset_staff_password(cloud_client::SupabaseClient& client, const std::string& store_uuid,
                                     const std::string& user_uuid,
                                     const std::function<bool(const Json&)>& may_reset,
                                     const std::string& password, const std::string& confirm) {
  auto row = store_user(client, store_uuid, user_uuid);
  if (!row) return row.refusal();
  if (!may_reset(row.value()))
    return refuse(RefusalKind::forbidden, "Permission denied: You cannot reset this user's password.");
  // Both texts are compared exactly as typed, with no trimming; seven characters fail even when
  // they match.
  if (utf8_length(password) < 8 || password != confirm) return refuse("Password ≥ 8 chars and must match.");
  // The flag goes in the same write as the hash, so the new password is never stored without it.
  upsert_row(client, "user",
             {{"uuid", text_field(row.value(), "uuid")},
              {"password_hash", crypto::generate_password_hash(password)},
              {"force_password_change", true}});
  return Change{"Password reset for \"" + text_field(row.value(), "name") + "\".",
                "Password reset for '" + text_field(row.value(), "username") + "'"};
}

}  // namespace kov::services::portal
