// The limit on authenticator codes: wrong codes are counted per user on this till, and too many in a
// short while lock the user out of every code check (password recovery, the set-up's verification).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "models/tenancy.h"
#include "platform/orm/session.h"

namespace kov::services::auth::totp_attempts {

inline constexpr std::int64_t MAX_WRONG = 5;  // wrong codes within WINDOW that lock
inline constexpr std::chrono::minutes WINDOW{15};
inline constexpr std::chrono::minutes LOCK{15};

struct State {
  bool locked = false;
  std::int64_t minutes_left = 0;  // while locked, rounded up
  std::int64_t tries_left = MAX_WRONG;
};

// The user's state at `now`. Makes the session's transaction the writer first, so that the check and
// the count that follows it are one step for concurrent requests of the same user.
State check(orm::Session& session, const std::string& user_uuid, orm::Timestamp now);

// Counts one wrong code and commits; the state after it (locked when this was the last try allowed).
State count_wrong(orm::Session& session, const std::string& user_uuid, orm::Timestamp now);

// A right code: the user's wrong codes are forgotten. The caller commits with its own writes.
void forget(orm::Session& session, const std::string& user_uuid);

// What the page says while the user is locked out.
std::string locked_message(const State& state);

// One authenticator code typed for `user` at `now`, against the lock: a locked user is refused whatever
// the code; a wrong one is counted (and committed); a right one forgets the wrong ones (the caller
// commits with its own writes). Each refusal is logged as the user's `check` ("recovery",
// "verification") refused.
enum class Verdict { right, wrong, locked };
struct CodeCheck {
  Verdict verdict = Verdict::wrong;
  std::string locked_text;  // locked_message of the lock, when locked
};
CodeCheck check_code(orm::Session& session, const models::User& user, const std::string& code,
                     orm::Timestamp now, const char* check);

}  // namespace kov::services::auth::totp_attempts
