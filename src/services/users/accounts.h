// The account pages of owners and admins: the store's accounts, creating one and editing another's,
// with the roles each may give. Each acts for the signed-in user (a record of the session it is given).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/tenancy.h"
#include "platform/orm/session.h"
#include "services/outcome.h"

namespace kov::services::users {

using Account = std::shared_ptr<models::User>;

// The accounts of the actor's store and local accounts without one, newest first.
std::vector<Account> store_accounts(orm::Session& session, const models::User& actor);

// The roles the actor may give on the creation page.
std::vector<std::string> creation_roles(const models::User& actor);
// On the edit page an admin may keep an admin an admin but not make one (that is the owner's
// approval), and every account may keep the role it has, one the pages do not give included.
std::vector<std::string> edit_roles(const models::User& actor, const models::User& target);

// Where an account a till creates belongs: the till's store (else the actor's), branch and device.
struct Till {
  std::optional<std::string> store_uuid, branch_uuid, device_uuid;
  std::string time_zone = "UTC";  // of the event lines' local time
};

struct NewAccount {
  std::string name, username, password, role;
};
// An account of the till's store; an admin's new account waits for the owner's approval. Every broken
// rule is one line of the refusal's message.
Outcome<Account> create_user(orm::Session& session, const models::User& actor, const NewAccount& input,
                             const Till& till);

// The account the actor may edit: refused as not_found (none live in the actor's store), forbidden
// (an owner's account, for one who is not an owner) or conflict (the actor's own: the profile page).
struct EditTarget {
  Account account;
  std::vector<std::string> roles;
};
Outcome<EditTarget> edit_target(orm::Session& session, const models::User& actor, const std::string& uuid);

struct AccountEdit {
  std::string name, username;
  std::optional<std::string> role;  // none: the role the account has
  bool blocked = false;
  bool reset_password = false;
  std::string new_password;
};
// Saves the edit. The roles are checked in the transaction that saves (the actor's own is read again:
// another owner may have changed it). Refused as edit_target is, or as invalid (each broken rule one
// line, or the reset the actor may not do) or failed, when nothing was saved.
Outcome<Account> edit_user(orm::Session& session, models::User& actor, const std::string& uuid,
                           const AccountEdit& input, const Till& till);

// The event line of the account pages: the text, " at " and the local time in `zone`. It commits the
// session (and so whatever the caller has pending) and never fails its caller.
void log_event(orm::Session& session, const std::string& message, const std::string& zone);

}  // namespace kov::services::users
