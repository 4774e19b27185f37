/*
 * Lists, creates and edits accounts for a signed-in actor, whose role and store decide which
 * accounts are reachable and which roles may be given. Creating and editing take the same path:
 * open a write turn, collect the broken rules, return them as one refusal, or else save, commit
 * and then log an event line in a second turn. Leaving before the commit rolls the turn back, and
 * a std::exception while saving is answered through the turn's fail().
 */
#include "services/users/accounts.h"

#include <algorithm>
#include <cstdio>

#include "models/logs.h"
#include "models/sync_record.h"
#include "platform/tz/tz.h"
#include "services/transaction.h"
#include "services/users/form_text.h"

namespace kov::services::users {

using models::Role;
namespace {

// An actor without a store binds NULL here, and in SQL a comparison with NULL matches no row, so
// IN_MY_STORE then finds only the accounts that have no store.
orm::Value store_value(const std::optional<std::string>& store) {
  return store ? orm::Value(*store) : orm::Value();
}

// Accounts of the actor's store, and local accounts without one.
constexpr const char* IN_MY_STORE = "(store_uuid IS NULL OR store_uuid = :my_store)";

bool holds(const std::vector<std::string>& roles, const std::string& role) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

// A username held by a live account other than `except`.
bool username_taken(orm::Session& session, const std::string& username, const std::string& except = "") {
  // Searches without the IN_MY_STORE condition, so a name in use at another store counts as taken
  // too.
  return models::active_query<models::User>(session)
             .filter_by("username", orm::Value(username))
             .where("uuid != :except", {{"except", except}})
             .first() != nullptr;
}

// The event line, its time in the till's zone, added to the session's turn.
void add_event_line(orm::Session& session, const std::string& message, const std::string& zone) {
  // Only adds the line and leaves the commit to the caller, so the line shares the fate of
  // whatever else is in that turn.
  const std::string when = tz::format(tz::utc_now(), zone.empty() ? "UTC" : zone, "%Y-%m-%d %H:%M:%S");
  auto line = std::make_shared<models::Log>();
  line->message = message + " at " + when;
  session.add(line);
}

}  // namespace

void log_event(orm::Session& session, const std::string& message, const std::string& zone) {
  try {
    // Opens a turn of its own, so callers here finish theirs first; a line that cannot be written
    // then costs only itself and not the saved account.
    WriteTurn turn(session);
    add_event_line(session, message, zone);
    turn.commit();
  } catch (const std::exception& e) {
    std::printf("Logging error: %s\n", e.what());
    std::fflush(stdout);
  }
}

std::vector<Account> store_accounts(orm::Session& session, const models::User& actor) {
  // rowid settles the order of accounts that have the same creation time.
  return session.query<models::User>()
      .where(IN_MY_STORE, {{"my_store", store_value(actor.store_uuid)}})
      .order_by("created_at DESC, rowid DESC")
      .all();
}

// The admin and owner roles are added by separate tests, and edit_roles starts from this list, so
// a role added here also appears on the edit page unless it is removed there.
std::vector<std::string> creation_roles(const models::User& actor) {
  std::vector<std::string> roles = {text_of(Role::user)};
  if (actor.can_create_admins()) roles.push_back(text_of(Role::admin));
  if (actor.has_role(Role::owner)) roles.push_back(text_of(Role::owner));
  return roles;
}

std::vector<std::string> edit_roles(const models::User& actor, const models::User& target) {
  std::vector<std::string> roles = creation_roles(actor);
  // For an actor who is not an owner but may create admins, the list is user and admin: editing a
  // plain user drops admin, while editing an admin keeps it.
  if (!actor.has_role(Role::owner) && !target.has_role(Role::admin))
    roles.erase(std::remove(roles.begin(), roles.end(), text_of(Role::admin)), roles.end());
  const std::string current = target.role.value_or("");
  // For an owner's account this would add the owner role to any actor's list; edit_target turns
  // away actors who are not owners before it calls this.
  if (!current.empty() && !holds(roles, current)) roles.push_back(current);
  return roles;
}

Outcome<Account> create_user(orm::Session& session, const models::User& actor, const NewAccount& input,
                             const Till& till) {
  WriteTurn turn(session);  // the username is checked free as the writer
  const std::vector<std::string> roles = creation_roles(actor);
  std::vector<std::string> errors;
  if (input.name.empty()) errors.emplace_back("Full name is required");
  // The rules are tested independently, so an empty username yields two lines, this one and the
  // one about its length; an empty password does the same.
  if (input.username.empty()) errors.emplace_back("Username is required");
  if (char_count(input.username) < 3) errors.emplace_back("Username must be at least 3 characters long");
  if (input.password.empty()) errors.emplace_back("Password is required");
  if (char_count(input.password) < 8) errors.emplace_back("Password must be at least 8 characters long");
  if (username_taken(session, input.username)) errors.emplace_back("Username already exists");
  if (!holds(roles, input.role)) errors.emplace_back("Invalid role selected");
  // An actor who is not an owner and asks for the owner role gets this line besides the one about
  // an invalid role, since creation_roles leaves that role out.
  if (models::state_named<Role>(input.role) == Role::owner && !actor.has_role(Role::owner))
    errors.emplace_back("Only the owner can create other owner accounts");
  if (!errors.empty()) return users::refuse_lines(errors);
  try {
    auto user = std::make_shared<models::User>();
    user->name = input.name;
    user->username = input.username;
    user->role = input.role;
    user->store_uuid = till.store_uuid ? till.store_uuid : actor.store_uuid;
    if (till.branch_uuid) user->branch_uuid = till.branch_uuid;
    if (till.device_uuid) user->device_uuid = till.device_uuid;
    user->active = actor.has_role(Role::owner);
    user->set_password(input.password);
    session.add(user);
    turn.commit();
    // The account is already committed here, and log_event handles its own std::exception, so a
    // failed event line does not turn the success into a refusal.
    log_event(session,
              "User '" + actor.username.value_or("") + "' created new " + input.role + " account '" +
                  input.username + "'",
              till.time_zone);
    return user;
  } catch (const std::exception& e) {
    return turn.fail(e, "Error creating user: ", "An error occurred while creating the user.");
  }
}

// The store condition is part of the query, so an account of another store is answered as not
// found, without revealing that it exists. edit_user calls this again inside its own turn, so the
// answer given when the page was shown is not relied on when saving.
Outcome<EditTarget> edit_target(orm::Session& session, const models::User& actor, const std::string& uuid) {
  auto user = models::active_query<models::User>(session)
                  .filter_by("uuid", orm::Value(uuid))
                  .where(IN_MY_STORE, {{"my_store", store_value(actor.store_uuid)}})
                  .first();
  if (!user) return refuse(RefusalKind::not_found, "User not found.");
  if (user->has_role(Role::owner) && !actor.has_role(Role::owner))
    return refuse(RefusalKind::forbidden, "You cannot edit owner accounts.");
  if (user->uuid == actor.uuid)
    return refuse(RefusalKind::conflict, "Use the profile page to edit your own account.");
  return EditTarget{user, edit_roles(actor, *user)};
}

Outcome<Account> edit_user(orm::Session& session, models::User& actor, const std::string& uuid,
                           const AccountEdit& input, const Till& till) {
  // The actor is handed to the turn to be read afresh, which has to happen before edit_target
  // judges by its role and store.
  WriteTurn turn(session, {&actor});
  auto target = edit_target(session, actor, uuid);
  if (!target) return target.refusal();
  auto user = target->account;
  // A role left out falls back to the account's own, which edit_roles keeps in the list, so it
  // passes the check below. An account with no role at all still needs one sent, or the edit is
  // refused as an invalid role.
  const std::string role = input.role.value_or(user->role.value_or(""));
  std::vector<std::string> errors;
  if (input.name.empty()) errors.emplace_back("Full name is required");
  if (input.username.empty()) errors.emplace_back("Username is required");
  if (char_count(input.username) < 3) errors.emplace_back("Username must be at least 3 characters long");
  // The account's own uuid is excepted, so saving with an unchanged username is not a clash.
  if (username_taken(session, input.username, user->uuid)) errors.emplace_back("Username already exists");
  if (!holds(target->roles, role)) errors.emplace_back("Invalid role selected");
  // Only one of the two password lines is given here, and new_password is ignored unless a reset
  // is asked for.
  if (input.reset_password && input.new_password.empty()) {
    errors.emplace_back("New password is required when resetting password");
  } else if (input.reset_password && char_count(input.new_password) < 8) {
    errors.emplace_back("Password must be at least 8 characters long");
  }
  if (!errors.empty()) return users::refuse_lines(errors);
  const std::string by = "User '" + actor.username.value_or("") + "'";
  try {
    user->name = input.name;
    user->username = input.username;
    user->role = role;
    user->blocked = input.blocked;
    session.add(user);
    if (input.reset_password) {
      // The fields above are already set on the record at this point; returning before the commit
      // is what keeps them from being saved.
      if (!actor.may_reset_password_of(*user))
        return refuse("You do not have permission to reset this user's password.");
      user->set_password(input.new_password);
      // Added to this same turn, so the reset and its event line are saved together or not at all,
      // unlike the update line below.
      add_event_line(session, by + " reset password for '" + input.username + "'", till.time_zone);
    }
    turn.commit();
    log_event(session,
              by + " updated account '" + input.username + "' (role: " + role +
                  ", blocked: " + (input.blocked ? "True" : "False") + ")",
              till.time_zone);
    return user;
  } catch (const std::exception& e) {
    return turn.fail(e, "Error updating user: ", "An error occurred while updating the user.");
  }
}

}  // namespace kov::services::users
