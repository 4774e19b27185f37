// A user's own profile and authenticator: the password change checked before anything is written, the
// e-mail address unique over every account, and the authenticator's codes against their lock.
#include "services/users/profile.h"

#include "platform/totp/totp.h"
#include "services/auth/totp_attempts.h"
#include "services/users/account_support.h"

namespace kov::testing {
namespace {

namespace users = services::users;
using services::RefusalKind;
using Profile = AccountTest;

// Each case breaks one rule and is otherwise valid. In the last one the password part is right and
// only the address is taken, so the unchanged password afterwards shows that both parts are
// checked before either is written.
TEST_F(Profile, APasswordChangeIsCheckedInOrderBeforeAnythingIsWritten) {
  auto other = add_account("other", "user");
  other->email = "Taken@Shop.example";
  session().commit();
  struct Case {
    users::ProfileEdit edit;
    std::string message;
  } cases[] = {
      {{true, "wrong", "newsecret", "newsecret", true, "me@shop.example"}, "Current password is incorrect."},
      {{true, "password1", "newsecret", "newsecreT", false, ""}, "New passwords do not match."},
      {{true, "password1", "short", "short", false, ""}, "Password must be at least 8 characters long."},
      {{true, "password1", "newsecret", "newsecret", true, "taken@shop.EXAMPLE"},
       "This email address is already used by another account."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(users::update_profile(session(), owner_, c.edit).refusal().message, c.message);
  }
  // The refused edits ran on `owner_` itself, so its row is read again before judging what was
  // stored.
  session().refresh(*owner_);
  EXPECT_TRUE(owner_->check_password("password1"));
  EXPECT_FALSE(owner_->email.has_value());
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Profile, WhatWasAskedIsWrittenWithALineEach) {
  // Set beforehand, so that the check further down proves the password change clears it.
  owner_->force_password_change = true;
  session().commit();
  auto done = users::update_profile(session(), owner_,
                                    {true, "password1", "newsecret", "newsecret", true, "me@shop.example"});
  ASSERT_TRUE(done.ok());
  EXPECT_TRUE(done->password_changed);
  EXPECT_EQ(done->email, users::ProfileChange::Email::updated);
  session().refresh(*owner_);
  EXPECT_TRUE(owner_->check_password("newsecret"));
  // rfind() with position 0 tests for a prefix: the new hash must begin with "scrypt:".
  EXPECT_EQ(owner_->password_hash->rfind("scrypt:", 0), 0u);
  // A missing flag counts as true here, so the change has to store an explicit false.
  EXPECT_FALSE(owner_->force_password_change.value_or(true));
  EXPECT_EQ(owner_->email, "me@shop.example");
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  // Only the start is compared, since the line ends in the time of writing. The password line
  // comes before the e-mail line.
  EXPECT_EQ(lines[0].rfind("User 'boss' changed password at ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("User 'boss' updated email to 'me@shop.example' at ", 0), 0u);

  // An empty address is no refusal: the call succeeds, reports `empty` and keeps the address
  // already stored. With the password change off, its blank fields are not checked.
  auto blank = users::update_profile(session(), owner_, {false, "", "", "", true, ""});
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->email, users::ProfileChange::Email::empty);
  session().refresh(*owner_);
  EXPECT_EQ(owner_->email, "me@shop.example");
}

// Whole seconds since the epoch, as code_at() takes them; the fraction is dropped, so 12.9 becomes
// 12.
std::int64_t unix_seconds(orm::Timestamp t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The time is passed in by hand, so the lock can run out without waiting.
TEST_F(Profile, TheAuthenticatorTurnsOnWithTheCurrentCodeAndLocksAfterFiveWrongOnes) {
  auto cashier = add_account("cashier", "user");
  EXPECT_EQ(users::enable_totp(session(), cashier, "123456", orm::utc_now()).refusal().kind,
            RefusalKind::forbidden);
  // The owner may use an authenticator, but no secret has been made yet, so there is nothing to
  // check a code against.
  EXPECT_EQ(users::enable_totp(session(), owner_, "123456", orm::utc_now()).refusal().message,
            "Invalid request.");

  const std::string secret = users::totp_secret(session(), owner_);
  EXPECT_EQ(users::totp_secret(session(), owner_), secret);  // made once
  orm::Timestamp now = orm::utc_now();
  // A code from 30 seconds earlier, one usual TOTP step back, must already count as wrong.
  const std::string stale = totp::code_at(secret, unix_seconds(now) - 30);
  // Wrong codes one to four get the plain message; the fifth, just below, is the one that locks.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(users::enable_totp(session(), owner_, stale, now).refusal().message,
              "Invalid code. Please try again.");
  auto locked = users::enable_totp(session(), owner_, stale, now);
  EXPECT_EQ(locked.refusal().kind, RefusalKind::conflict);
  EXPECT_EQ(locked.refusal().message, "Too many wrong authenticator codes. Try again in 15 minutes.");
  // Locked, even the right code is refused.
  EXPECT_EQ(
      users::enable_totp(session(), owner_, totp::code_at(secret, unix_seconds(now)), now).refusal().kind,
      RefusalKind::conflict);
  session().refresh(*owner_);
  EXPECT_FALSE(owner_->totp_enabled.value_or(false));

  // Exactly 15 minutes later the lock is over, the boundary included. The code is worked out anew
  // for the moved time.
  now += std::chrono::minutes(15);
  ASSERT_TRUE(users::enable_totp(session(), owner_, totp::code_at(secret, unix_seconds(now)), now).ok());
  session().refresh(*owner_);
  EXPECT_TRUE(owner_->totp_enabled.value_or(false));
  // Success clears the count: five wrong codes were stored, yet all tries are available again.
  EXPECT_EQ(services::auth::totp_attempts::check(session(), owner_->uuid, now).tries_left,
            services::auth::totp_attempts::MAX_WRONG);
  session().rollback();

  // Turning it off asks for the account's password, not a code.
  EXPECT_EQ(users::disable_totp(session(), owner_, "wrong").refusal().message, "Incorrect password.");
  ASSERT_TRUE(users::disable_totp(session(), owner_, "password1").ok());
  session().refresh(*owner_);
  EXPECT_FALSE(owner_->totp_enabled.value_or(true));
  // The secret goes together with the switch, so the old authenticator entry is not kept for later
  // use.
  EXPECT_FALSE(owner_->totp_secret.has_value());
}

}  // namespace
}  // namespace kov::testing
