#include "services/auth/recovery.h"

#include <chrono>

#include "config/logging_config.h"
#include "platform/crypto/crypto.h"
#include "services/auth/totp_attempts.h"
#include "services/transaction.h"
#include "services/users/form_text.h"

namespace kov::services::auth {

Account reset_candidate(orm::Session& session, const std::string& address,
                        const std::optional<std::string>& store_uuid) {
  auto query =
      session.query<models::User>().filter_by("email", orm::Value(address)).where("deleted IS NOT 1");
  if (store_uuid) query.filter_by("store_uuid", orm::Value(*store_uuid));
  auto user = query.first();
  if (user && !user->blocked && (user->has_role(models::Role::owner) || user->has_role(models::Role::admin)))
    return user;
  return nullptr;
}

std::string issue_reset_token(orm::Session& session, models::User& user, orm::Timestamp expires) {
  WriteTurn turn(session, {&user});
  const std::string token = crypto::token_urlsafe(32);
  user.reset_token = crypto::sha256_hex(token);
  user.reset_token_expires = expires;
  turn.commit();
  return token;
}

Account reset_link_user(orm::Session& session, const std::string& token) {
  return session.query<models::User>()
      .filter_by("reset_token", orm::Value(crypto::sha256_hex(token)))
      .first();
}

Outcome<Account> open_reset_link(orm::Session& session, const std::string& token, orm::Timestamp now) {
  auto user = reset_link_user(session, token);
  if (!user) return refuse(RefusalKind::not_found, "Invalid reset link.");
  if (!user->reset_token_expires || *user->reset_token_expires < now) {
    // Within a reset's turn this one goes on in it, and its commit ends both.
    WriteTurn turn(session, {user.get()});
    user->reset_token = std::nullopt;
    user->reset_token_expires = std::nullopt;
    turn.commit();
    return refuse(RefusalKind::conflict, "Reset link expired.");
  }
  return user;
}

Outcome<Account> reset_password(orm::Session& session, const std::string& token, const std::string& password,
                                const std::string& confirmation, orm::Timestamp now,
                                const PublishPassword& publish) {
  WriteTurn turn(session);
  auto link = open_reset_link(session, token, now);
  if (!link) return link;
  auto user = link.value();
  if (users::char_count(password) < 8) return refuse("Password must be \u2265 8 characters.");
  if (password != confirmation) return refuse("Passwords do not match.");
  bool published = false;
  try {
    user->set_password(password);
    user->reset_token = std::nullopt;
    user->reset_token_expires = std::nullopt;
    if (publish) {
      try {
        publish(*user);
      } catch (const std::exception& e) {
        return turn.fail(e, "reset_password: the new password was not stored: ",
                         "The new password could not be saved: the cloud database cannot be reached. Please "
                         "try again in a moment.");
      }
      published = true;
    }
    turn.commit();
  } catch (const std::exception& e) {
    // Where the password lives beyond this database it is set once that copy took it; this one is a
    // cache, and the link simply stays unspent here (the turn rolls back as the function returns).
    if (published) {
      config::get_logger("app")->error("reset_password: the password was set, its local copy failed: {}",
                                       e.what());
      return user;
    }
    return turn.fail(e, "reset_password: the new password was not stored: ", "An error occurred.");
  }
  return user;
}

Outcome<std::string> recover_with_totp(orm::Session& session, const std::string& typed,
                                       const std::string& code, orm::Timestamp now) {
  namespace attempts = totp_attempts;
  if (typed.empty() || code.empty()) return refuse("Username and Authenticator code are required.");
  auto user = session.query<models::User>()
                  .where("username = :typed OR email = :typed", {{"typed", orm::Value(typed)}})
                  .first();
  // A blocked or deleted account could not sign in with the new password either.
  if (!user || user->blocked || user->deleted.value_or(false))
    return refuse(RefusalKind::not_found, "Invalid username or TOTP code.");
  if (!user->totp_enabled.value_or(false) || !user->totp_secret || user->totp_secret->empty())
    return refuse(RefusalKind::conflict, "2FA recovery is not enabled for this account.");
  // The endpoint is open to anyone on the shop's network: without a limit the code of the current
  // 30 seconds falls to a few minutes of guessing. A locked user is refused whatever the code.
  const attempts::CodeCheck checked = attempts::check_code(session, *user, code, now, "recovery");
  if (checked.verdict == attempts::Verdict::locked) return refuse(RefusalKind::conflict, checked.locked_text);
  if (checked.verdict == attempts::Verdict::wrong) return refuse("Invalid Authenticator code.");
  return issue_reset_token(session, *user, now + std::chrono::minutes(15));
}

}  // namespace kov::services::auth
