// Recovering a password: who may ask for a reset mail, the reset link's life, and the authenticator's
// recovery against its lock.
#include "services/auth/recovery.h"

#include "platform/totp/totp.h"
#include "services/users/account_support.h"

namespace kov::testing {
namespace {

namespace auth = services::auth;
using services::RefusalKind;
using Recovery = AccountTest;

// Checks password recovery from three sides: who is found for a reset mail, how long a reset token
// lives, and what the authenticator route allows. The link and authenticator tests take the time
// once and hand it to the services, so expiry and lock are reached by adding minutes instead of
// waiting. A token from issue_reset_token goes through open_reset_link and reset_password.
// recover_with_totp ends in a token of the same kind, which open_reset_link accepts. The helper
// turns that shared time into the seconds from which the codes are computed.
std::int64_t unix_seconds(orm::Timestamp t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TEST_F(Recovery, OnlyAnUnblockedLiveManagerOfTheStoreMayAskForAMail) {
  const auto with_address = [&](const std::string& name, const std::string& role) {
    auto user = add_account(name, role);
    user->email = name + "@shop.example";
    session().commit();
    return user;
  };
  with_address("admin", "admin");
  with_address("cashier", "user");
  // The flag is set after the helper has committed the account, so the later commit is the one
  // that stores it.
  with_address("gone", "owner")->deleted = true;
  with_address("stopped", "owner")->blocked = true;
  session().commit();
  const std::optional<std::string> store = std::string(kStore);
  EXPECT_TRUE(auth::reset_candidate(session(), "admin@shop.example", store));
  // Without a store the address alone has to be enough to find the manager.
  EXPECT_TRUE(auth::reset_candidate(session(), "admin@shop.example", std::nullopt));
  for (const char* address :
       {"cashier@shop.example", "gone@shop.example", "stopped@shop.example", "x@y.example"}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(auth::reset_candidate(session(), address, store));
  }
  // The address exists but belongs to another store, so naming a store narrows the search.
  EXPECT_FALSE(auth::reset_candidate(session(), "admin@shop.example", std::string("other-store")));
}

TEST_F(Recovery, AResetLinkWorksOnceAndNotAfterItExpires) {
  const orm::Timestamp now = orm::utc_now();
  const std::string token = auth::issue_reset_token(session(), *owner_, now + std::chrono::hours(1));
  // Reloads the row, so the next check compares the token with what is stored.
  session().refresh(*owner_);
  EXPECT_NE(owner_->reset_token, token);  // only the digest is kept
  ASSERT_TRUE(auth::open_reset_link(session(), token, now).ok());

  // The second password is seven times a two-byte letter: 14 bytes in UTF-8 but 7 characters, so a
  // check that counted bytes would let it through. The third pair differs in the case of its last
  // letter.
  struct Case {
    std::string password, confirmation, message;
  } refused[] = {
      {"short", "short", "Password must be \u2265 8 characters."},
      {"\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1", "\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1\u00f1",
       "Password must be \u2265 8 characters."},
      {"newsecret", "newsecreT", "Passwords do not match."},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.password);
    // The same token serves the three refusals and then the accepted change, so a refused password
    // does not use up the link.
    EXPECT_EQ(auth::reset_password(session(), token, c.password, c.confirmation, now).refusal().message,
              c.message);
    session().rollback();
  }
  ASSERT_TRUE(auth::reset_password(session(), token, "newsecret", "newsecret", now).ok());
  session().refresh(*owner_);
  EXPECT_TRUE(owner_->check_password("newsecret"));
  // A spent token is answered like an unknown one, not like an expired one.
  auto again = auth::reset_password(session(), token, "another1", "another1", now);
  EXPECT_EQ(again.refusal().kind, RefusalKind::not_found);
  EXPECT_EQ(again.refusal().message, "Invalid reset link.");

  // The expiry lies one second before the time used for opening, so this link is stale from the
  // start.
  const std::string stale = auth::issue_reset_token(session(), *owner_, now - std::chrono::seconds(1));
  auto expired = auth::open_reset_link(session(), stale, now);
  EXPECT_EQ(expired.refusal().message, "Reset link expired.");
  EXPECT_FALSE(auth::reset_link_user(session(), stale));  // the token is cleared
}

TEST_F(Recovery, TheAuthenticatorHandsOutAShortLinkAndLocksAfterFiveWrongCodes) {
  auto cashier = add_account("cashier", "user");
  cashier->email = "cash@shop.example";
  session().commit();
  const orm::Timestamp now = orm::utc_now();
  // The last case signs in by email address. It gets a different answer from the unknown name,
  // which shows that the account was found and that the missing enrolment stopped it.
  struct Case {
    std::string typed, code, message;
  } refused[] = {
      {"", "123456", "Username and Authenticator code are required."},
      {"boss", "", "Username and Authenticator code are required."},
      {"nobody", "123456", "Invalid username or TOTP code."},
      {"cash@shop.example", "123456", "2FA recovery is not enabled for this account."},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(auth::recover_with_totp(session(), c.typed, c.code, now).refusal().message, c.message);
  }

  owner_->totp_secret = totp::random_base32_secret(32);
  owner_->totp_enabled = true;
  session().commit();
  const std::string right = totp::code_at(*owner_->totp_secret, unix_seconds(now));
  // A correctly formed code for the same secret, computed for a moment 60 seconds earlier, which
  // has to count as wrong.
  const std::string wrong = totp::code_at(*owner_->totp_secret, unix_seconds(now) - 60);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(auth::recover_with_totp(session(), "boss", wrong, now).refusal().message,
              "Invalid Authenticator code.");
  // The fifth wrong code in a row is answered with the lock instead of the plain refusal.
  EXPECT_EQ(auth::recover_with_totp(session(), "boss", wrong, now).refusal().message,
            "Too many wrong authenticator codes. Try again in 15 minutes.");
  // While the lock stands even the right code is refused, with a different kind of refusal.
  EXPECT_EQ(auth::recover_with_totp(session(), "boss", right, now).refusal().kind, RefusalKind::conflict);

  // Exactly 15 minutes on, the lock no longer holds. The code is computed again for this time
  // because the earlier one belongs to the locked moment.
  const orm::Timestamp later = now + std::chrono::minutes(15);
  auto token = auth::recover_with_totp(session(), "boss",
                                       totp::code_at(*owner_->totp_secret, unix_seconds(later)), later);
  ASSERT_TRUE(token.ok());
  // The two checks bracket the link's life, counted from its issue: still open after 14 minutes,
  // closed after 16.
  EXPECT_TRUE(auth::open_reset_link(session(), token.value(), later + std::chrono::minutes(14)).ok());
  EXPECT_FALSE(auth::open_reset_link(session(), token.value(), later + std::chrono::minutes(16)).ok());
}

}  // namespace
}  // namespace kov::testing
