// The owner's decisions on the store's accounts: approving or rejecting a pending user, adding a user,
// changing a role, resetting a password, blocking and unblocking, and deleting. Each acts for the
// signed-in owner (the record of the session it is given) on a user of the owner's own store, writes
// the account, then the owner's event line, and answers the account as saved or a refusal.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "models/tenancy.h"
#include "platform/orm/session.h"
#include "services/outcome.h"

namespace kov::services::owner {

// The roles an owner gives from these pages.
bool is_owner_role(const std::string& role);

// The user of that uuid in the owner's store, soft-deleted or not; none for a user of another store.
std::shared_ptr<models::User> store_user(orm::Session& session, const models::User& owner,
                                         const std::string& user_uuid);

using Account = std::shared_ptr<models::User>;

// A pending user becomes active with `role` (a user without a name is named after its username).
Outcome<Account> approve_user(orm::Session& session, const models::User& owner, const std::string& user_uuid,
                              const std::string& role);
// A pending user is removed (soft-deleted and inactive).
Outcome<Account> reject_user(orm::Session& session, const models::User& owner, const std::string& user_uuid);

struct NewAccount {
  std::string name, username, password, role;
  std::optional<std::string> device_uuid;  // this till, stamped on the account when it has one
};
// An active account of the owner's store. Every broken rule is one line of the refusal's message.
Outcome<Account> add_user(orm::Session& session, const models::User& owner, const NewAccount& input);

Outcome<Account> change_user_role(orm::Session& session, const models::User& owner,
                                  const std::string& user_uuid, const std::string& role);

// A new password the user is asked to replace at the next sign-in.
Outcome<Account> reset_user_password(orm::Session& session, const models::User& owner,
                                     const std::string& user_uuid, const std::string& password,
                                     const std::string& confirmation);

// Blocks an unblocked user and unblocks a blocked one; the account says which it is now.
Outcome<Account> toggle_user_block(orm::Session& session, const models::User& owner,
                                   const std::string& user_uuid);

// A user who sold anything is blocked instead of deleted: the sales history keeps naming its seller.
struct Deletion {
  Account account;
  bool blocked_instead = false;
};
Outcome<Deletion> delete_user(orm::Session& session, const models::User& owner, const std::string& user_uuid);

}  // namespace kov::services::owner
