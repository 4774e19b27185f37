/*
 * Checks each change to an account, makes it on the shared account object and commits it in a
 * WriteTurn; a broken rule returns a refusal without reaching that commit. The authenticator moves
 * through its steps in order: totp_secret stores a secret without touching totp_enabled,
 * enable_totp sets the flag after a right code, and disable_totp drops both, so the next setup
 * starts from a new secret. Password and e-mail changes add a log row in the same turn, so the
 * event is committed together with the change.
 */
#include "services/users/profile.h"

#include <chrono>
#include <memory>

#include "models/logs.h"
#include "platform/crypto/password.h"
#include "platform/totp/totp.h"
#include "platform/tz/tz.h"
#include "services/auth/totp_attempts.h"
#include "services/transaction.h"
#include "services/users/form_text.h"

namespace kov::services::users {
namespace {

// The profile's own time text: UTC, microseconds only when there are any.
std::string utc_text() {
  const tz::Timestamp now = tz::utc_now();
  // The remainder within the second picks the pattern: 0 leaves the fraction out, while 250000
  // microseconds selects the one with %f.
  const bool whole = now.time_since_epoch() % std::chrono::seconds(1) == std::chrono::microseconds(0);
  return tz::format(now, "UTC", whole ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M:%S.%f");
}

void add_line(orm::Session& session, const std::string& message) {
  auto line = std::make_shared<models::Log>();
  line->message = message;
  session.add(line);
}

}  // namespace

// Both edits are checked before either is applied, so a right password change sent with an address
// already taken changes nothing.
Outcome<ProfileChange> update_profile(orm::Session& session, const std::shared_ptr<models::User>& account,
                                      const ProfileEdit& edit) {
  WriteTurn turn(session, {account.get()});
  models::User& user = *account;
  if (edit.update_password) {
    if (!user.check_password(edit.current_password)) return refuse("Current password is incorrect.");
    if (edit.new_password != edit.confirm_password) return refuse("New passwords do not match.");
    // Counted in characters: four two-byte letters fill 8 bytes but count as 4 and are refused.
    if (char_count(edit.new_password) < 8) return refuse("Password must be at least 8 characters long.");
  }
  // The account's own uuid is left out of the search, so saving the same address again, or only
  // changing its letter case, is not a conflict.
  if (edit.update_email && !edit.email.empty() &&
      !session
           .execute("SELECT 1 FROM user WHERE lower(email) = lower(:email) AND uuid != :me LIMIT 1",
                    {{"email", edit.email}, {"me", user.uuid}})
           .empty())
    return refuse(RefusalKind::conflict, "This email address is already used by another account.");
  ProfileChange change;
  if (edit.update_password) {
    user.password_hash = crypto::generate_password_hash(edit.new_password, crypto::kScryptMethod);
    // The user has now chosen a password of their own, so a pending demand to change it is met.
    user.force_password_change = false;
    add_line(session, "User '" + user.username.value_or("") + "' changed password at " + utc_text());
    change.password_changed = true;
  }
  if (edit.update_email) {
    if (edit.email.empty()) {
      // An empty address is reported, not refused: the stored one stays, and a password change in
      // the same edit still goes through.
      change.email = ProfileChange::Email::empty;
    } else {
      user.email = edit.email;
      add_line(session, "User '" + user.username.value_or("") + "' updated email to '" + edit.email +
                            "' at " + utc_text());
      change.email = ProfileChange::Email::updated;
    }
  }
  if (edit.update_password || edit.update_email) {
    session.add(account);
    turn.commit();
  }
  return change;
}

bool may_use_totp(const models::User& user) {
  return user.has_role(models::Role::owner) || user.has_role(models::Role::admin);
}

std::string totp_secret(orm::Session& session, const std::shared_ptr<models::User>& account) {
  models::User& user = *account;
  if (!user.totp_secret.value_or("").empty()) return *user.totp_secret;
  // Made once: a second page opened meanwhile shows the secret the first one stored.
  WriteTurn turn(session, {account.get()});
  // Tested again inside the turn, because another request may have stored a secret since the first
  // test; replacing it would invalidate the one already shown to the user.
  if (user.totp_secret.value_or("").empty()) {
    user.totp_secret = totp::random_base32_secret(32);
    session.add(account);
    turn.commit();
  }
  return *user.totp_secret;
}

Outcome<Done> enable_totp(orm::Session& session, const std::shared_ptr<models::User>& account,
                          const std::string& code, orm::Timestamp now) {
  models::User& user = *account;
  namespace attempts = auth::totp_attempts;
  // The role and the presence of a code and a secret are tested before check_code, so these
  // refusals do not count as wrong guesses.
  if (!may_use_totp(user)) return refuse(RefusalKind::forbidden, "Permission denied.");
  if (code.empty() || user.totp_secret.value_or("").empty()) return refuse("Invalid request.");
  // The same count as the password recovery's: both guess the same secret.
  const attempts::CodeCheck checked = attempts::check_code(session, user, code, now, "verification");
  if (checked.verdict == attempts::Verdict::locked) return refuse(RefusalKind::conflict, checked.locked_text);
  if (checked.verdict == attempts::Verdict::wrong) return refuse("Invalid code. Please try again.");
  // Taken after the check, which counts a wrong code in turns of its own; the cleared count goes with it.
  WriteTurn turn(session, {account.get()});
  user.totp_enabled = true;
  session.add(account);
  turn.commit();
  return Done{};
}

Outcome<Done> disable_totp(orm::Session& session, const std::shared_ptr<models::User>& account,
                           const std::string& password) {
  WriteTurn turn(session, {account.get()});
  models::User& user = *account;
  if (!may_use_totp(user)) return refuse(RefusalKind::forbidden, "Permission denied.");
  if (!user.check_password(password)) return refuse("Incorrect password.");
  user.totp_enabled = false;
  // With the secret cleared, an authenticator set up earlier no longer matches, and totp_secret
  // makes a new one on its next call.
  user.totp_secret = std::nullopt;
  session.add(account);
  turn.commit();
  return Done{};
}

}  // namespace kov::services::users
