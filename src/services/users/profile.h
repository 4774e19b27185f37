// What every signed-in user changes of their own account: the password, the e-mail address and the
// authenticator that password recovery uses (owners and admins only).
#pragma once

#include <memory>
#include <string>

#include "models/tenancy.h"
#include "platform/orm/session.h"
#include "services/outcome.h"

namespace kov::services::users {

struct ProfileEdit {
  bool update_password = false;
  std::string current_password, new_password, confirm_password;
  bool update_email = false;
  std::string email;  // trimmed
};
struct ProfileChange {
  bool password_changed = false;
  enum class Email { untouched, empty, updated } email = Email::untouched;
};
// Checks the password change before anything is written (and an e-mail address another account holds:
// addresses are unique over every account), then writes what was asked with one event line each.
Outcome<ProfileChange> update_profile(orm::Session& session, const std::shared_ptr<models::User>& account,
                                      const ProfileEdit& edit);

// Owners and admins may set up an authenticator.
bool may_use_totp(const models::User& user);

// The user's authenticator secret, made and saved on the first call.
std::string totp_secret(orm::Session& session, const std::shared_ptr<models::User>& account);

// Turns the authenticator on with a right code (the wrong ones are counted against the lock). Refused
// as forbidden (not an owner or admin), invalid ("Invalid request.": no code or no secret; or a wrong
// code) or conflict (locked out: the lock's message).
Outcome<Done> enable_totp(orm::Session& session, const std::shared_ptr<models::User>& account,
                          const std::string& code, orm::Timestamp now);

// Turns the authenticator off, the user's password confirming.
Outcome<Done> disable_totp(orm::Session& session, const std::shared_ptr<models::User>& account,
                           const std::string& password);

}  // namespace kov::services::users
