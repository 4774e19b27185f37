/*
 * Lets a store's owner approve, reject, add, re-role, block, delete or reset the password of its
 * users. Each operation opens a WriteTurn before its first read, so that what it checks still
 * holds when it writes. It then finds the user within the owner's store, refuses bad requests, and
 * only after that changes fields and hands the user to save_and_log with a sentence naming the
 * owner and the action. Callers get the changed account or a refusal.
 */
#include "services/owner/accounts.h"

#include <algorithm>
#include <array>
#include <vector>

#include "models/sync_record.h"
#include "services/owner/owner_log.h"
#include "services/transaction.h"
#include "services/users/form_text.h"

namespace kov::services::owner {
namespace {

using users::char_count;

// An owner without a store gives an empty value, not an empty string, so the query in store_user
// compares against null.
orm::Value store_value(const std::optional<std::string>& store) {
  return store ? orm::Value(*store) : orm::Value();
}

}  // namespace

// The whitelist of roles an owner may hand out, shared by approval, adding and role changes. A
// role name outside these three is refused even if the Role enum knows it.
bool is_owner_role(const std::string& role) {
  using models::Role;
  const auto named = models::state_named<Role>(role);
  return named == Role::user || named == Role::manager || named == Role::admin;
}

// The store condition uses IS because = is never true for null in SQL: an owner with no store
// finds the users with no store, and an owner with one finds only that store's. A uuid from
// another store gives null, so callers must test the result before using it.
std::shared_ptr<models::User> store_user(orm::Session& session, const models::User& owner,
                                         const std::string& user_uuid) {
  return session.query<models::User>()
      .filter_by("uuid", orm::Value(user_uuid))
      .where("store_uuid IS :owner_store", {{"owner_store", store_value(owner.store_uuid)}})
      .first();
}

// The user is looked up before the role is checked, so an unknown user with a bad role is answered
// "User not found." Nothing requires the account to be waiting: approving an active one simply
// gives it the new role.
Outcome<Account> approve_user(orm::Session& session, const models::User& owner, const std::string& user_uuid,
                              const std::string& role) {
  WriteTurn turn(session);
  auto user = store_user(session, owner, user_uuid);
  if (!user) return refuse(RefusalKind::not_found, "User not found.");
  // Approving oneself could only demote the owner out of their own pages.
  if (user->uuid == owner.uuid) return refuse(RefusalKind::conflict, "Cannot approve this user.");
  if (!is_owner_role(role)) return refuse("Invalid role selected.");
  return turn.guard("Error approving user: ", "An error occurred while approving the user.", [&] {
    user->active = true;
    user->role = role;
    // A name already present is kept. Otherwise the username fills in, and failing that the first
    // eight characters of the uuid: 3f2a9c1e-77b0-... becomes "User_3f2a9c1e".
    if (user->name.value_or("").empty())
      user->name = !user->username.value_or("").empty() ? *user->username : "User_" + user->uuid.substr(0, 8);
    save_and_log(
        turn, user,
        owner_says(owner) + " approved user '" + user->username.value_or("") + "' with role '" + role + "'");
    return user;
  });
}

Outcome<Account> reject_user(orm::Session& session, const models::User& owner, const std::string& user_uuid) {
  WriteTurn turn(session);
  auto user = store_user(session, owner, user_uuid);
  if (!user) return refuse(RefusalKind::not_found, "User not found.");
  if (user->uuid == owner.uuid) return refuse(RefusalKind::conflict, "Cannot reject this user.");
  return turn.guard("Error rejecting user: ", "An error occurred while rejecting the user.", [&] {
    // The row is marked, not removed, and is made inactive in the same save.
    user->deleted = true;
    user->active = false;
    save_and_log(turn, user, owner_says(owner) + " rejected user '" + user->username.value_or("") + "'");
    return user;
  });
}

// Unlike the other operations, this one gathers every broken rule before refusing: an empty name
// with a 7-character password is answered with both lines at once.
Outcome<Account> add_user(orm::Session& session, const models::User& owner, const NewAccount& input) {
  WriteTurn turn(session);  // the username is checked free as the writer
  std::vector<std::string> errors;
  if (input.name.empty()) errors.emplace_back("Full name is required");
  if (char_count(input.username) < 3) errors.emplace_back("Username must be at least 3 characters");
  if (char_count(input.password) < 8) errors.emplace_back("Password must be at least 8 characters");
  if (!is_owner_role(input.role)) errors.emplace_back("Invalid role selected");
  // No store condition is added here, unlike in store_user, because the username must be free
  // beyond the owner's own store.
  if (models::active_query<models::User>(session).filter_by("username", orm::Value(input.username)).first())
    errors.emplace_back("Username already exists");
  if (!errors.empty()) return users::refuse_lines(errors);
  auto user = std::make_shared<models::User>();
  return turn.guard("Error creating user: ", "An error occurred while creating the user.", [&] {
    user->name = input.name;
    user->username = input.username;
    user->role = input.role;
    // The store comes from the owner, not from the input, so store_user will find the new account
    // for this same owner.
    user->store_uuid = owner.store_uuid;
    // An empty device uuid counts as none given and leaves the field as the new record had it.
    if (input.device_uuid && !input.device_uuid->empty()) user->device_uuid = input.device_uuid;
    user->active = true;
    user->set_password(input.password);
    save_and_log(turn, user,
                 owner_says(owner) + " added user '" + input.username + "' with role '" + input.role + "'");
    return user;
  });
}

Outcome<Account> change_user_role(orm::Session& session, const models::User& owner,
                                  const std::string& user_uuid, const std::string& role) {
  WriteTurn turn(session);
  auto user = store_user(session, owner, user_uuid);
  // A missing user and the owner's own account share one refusal. The null test must come first,
  // since the second half dereferences the user.
  if (!user || user->uuid == owner.uuid)
    return refuse(RefusalKind::conflict, "Cannot change this user role.");
  if (!is_owner_role(role)) return refuse("Invalid role selected.");
  return turn.guard("Error changing user role: ", "An error occurred while changing the role.", [&] {
    // Copied before the assignment below overwrites it, as the log sentence names both the old and
    // the new role.
    const std::string before = user->role.value_or("");
    user->role = role;
    save_and_log(turn, user,
                 owner_says(owner) + " changed '" + user->username.value_or("") + "' role from '" + before +
                     "' to '" + role + "'");
    return user;
  });
}

Outcome<Account> reset_user_password(orm::Session& session, const models::User& owner,
                                     const std::string& user_uuid, const std::string& password,
                                     const std::string& confirmation) {
  WriteTurn turn(session);
  auto user = store_user(session, owner, user_uuid);
  // Who may be reset is decided by the owner's model, so there is no separate test here for the
  // owner's own account.
  if (!user || !owner.may_reset_password_of(*user))
    return refuse(RefusalKind::forbidden, "You do not have permission to reset this password.");
  if (char_count(password) < 8 || password != confirmation)
    return refuse("Password must be at least 8 characters and match.");
  return turn.guard("Error resetting password: ", "An error occurred while resetting the password.", [&] {
    user->set_password(password);
    // Set in the same save as the password, so the new password is not stored without the flag.
    user->force_password_change = true;
    save_and_log(turn, user,
                 owner_says(owner) + " reset password for user '" + user->username.value_or("") + "'");
    return user;
  });
}

Outcome<Account> toggle_user_block(orm::Session& session, const models::User& owner,
                                   const std::string& user_uuid) {
  WriteTurn turn(session);  // flipped from the value read
  auto user = store_user(session, owner, user_uuid);
  if (!user || user->uuid == owner.uuid) return refuse(RefusalKind::conflict, "Cannot block this user.");
  return turn.guard("Error toggling user block: ", "An error occurred while updating user status.", [&] {
    user->blocked = !user->blocked;
    // Read after the flip, so it names the new state: a user who was not blocked is now true and
    // logged as "blocked".
    const std::string action = user->blocked ? "blocked" : "unblocked";
    save_and_log(turn, user,
                 owner_says(owner) + " " + action + " user '" + user->username.value_or("") + "'");
    return user;
  });
}

Outcome<Deletion> delete_user(orm::Session& session, const models::User& owner,
                              const std::string& user_uuid) {
  // A sale by the user committed after the look-up below would be left naming a deleted seller.
  WriteTurn turn(session);
  auto user = store_user(session, owner, user_uuid);
  if (!user || user->uuid == owner.uuid) return refuse(RefusalKind::conflict, "Cannot delete this user.");
  // Any sale row counts, deleted or of another store: the sales history must keep naming its seller.
  const bool has_sales =
      !session.execute("SELECT 1 FROM sale WHERE user_uuid = :u LIMIT 1", {{"u", user->uuid}}).empty();
  // A seller with sales is blocked instead of deleted, and the true in the answer tells the caller
  // so. One sale is enough, hence the LIMIT 1 above.
  if (has_sales) {
    user->blocked = true;
    save_and_log(
        turn, user,
        owner_says(owner) + " blocked user '" + user->username.value_or("") + "' - has existing sales");
    return Deletion{user, true};
  }
  return turn.guard("Error deleting user: ", "An error occurred while deleting the user.", [&] {
    // Reached only when no sale names the user. Even then the row stays, marked as deleted, and
    // the answer carries false.
    user->deleted = true;
    save_and_log(turn, user, owner_says(owner) + " deleted user '" + user->username.value_or("") + "'");
    return Deletion{user, false};
  });
}

}  // namespace kov::services::owner
