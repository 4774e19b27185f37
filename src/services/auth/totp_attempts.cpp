/*
 * Decides whether a typed authenticator code passes, from a row of recent failures stored under
 * the user's uuid. A check first reads the user's state and refuses a locked user before the code
 * is looked at; then a wrong code goes through the count and a right one removes the row. Reading
 * a state writes nothing, so an expired window or lock stays in the row until the next wrong code
 * resets it or a right one removes it.
 */
#include "services/auth/totp_attempts.h"

#include <algorithm>

#include "config/logging_config.h"
#include "models/logs.h"
#include "platform/totp/totp.h"
#include "services/transaction.h"

namespace kov::services::auth::totp_attempts {
namespace {

State state_of(const models::TotpAttempt* row, orm::Timestamp now) {
  State s;
  if (!row) return s;
  if (row->locked_until && *row->locked_until > now) {
    s.locked = true;
    s.tries_left = 0;
    const auto left = *row->locked_until - now;
    // With 14 minutes 10 seconds left this gives 15; rounding up keeps a running lock from showing
    // 0 minutes.
    s.minutes_left = std::chrono::ceil<std::chrono::minutes>(left).count();
    return s;
  }
  // A window that has run out, or a lock that has ended, counts from nothing again.
  const bool window_open = row->first_failed_at && now - *row->first_failed_at < WINDOW && !row->locked_until;
  // Three failures in an open window leave 5 - 3 = 2 tries.
  s.tries_left = window_open ? std::max<std::int64_t>(MAX_WRONG - row->failures, 0) : MAX_WRONG;
  return s;
}

}  // namespace

State check(orm::Session& session, const std::string& user_uuid, orm::Timestamp now) {
  WriteTurn turn(session);
  auto row = session.get<models::TotpAttempt>(orm::Value(user_uuid));
  return state_of(row.get(), now);
}

State count_wrong(orm::Session& session, const std::string& user_uuid, orm::Timestamp now) {
  WriteTurn turn(session);
  auto row = session.get<models::TotpAttempt>(orm::Value(user_uuid));
  if (!row) {
    row = std::make_shared<models::TotpAttempt>();
    row->user_uuid = user_uuid;
    session.add(row);
  }
  const State before = state_of(row.get(), now);
  if (before.locked) return before;  // nothing is counted while locked: the lock does not grow
  // Full tries mean a new row, an expired window or an ended lock. The old lock time must be
  // cleared here: left in place, it would make each later wrong code restart the count at 1, and
  // the user would never be locked again.
  if (before.tries_left == MAX_WRONG) {
    row->failures = 0;
    row->first_failed_at = now;
    row->locked_until = std::nullopt;
  }
  row->failures += 1;
  if (row->failures >= MAX_WRONG) row->locked_until = now + LOCK;
  turn.commit();
  return state_of(row.get(), now);
}

void forget(orm::Session& session, const std::string& user_uuid) {
  if (auto row = session.get<models::TotpAttempt>(orm::Value(user_uuid))) session.remove(row);
}

std::string locked_message(const State& state) {
  const std::int64_t minutes = std::max<std::int64_t>(state.minutes_left, 1);
  return "Too many wrong authenticator codes. Try again in " + std::to_string(minutes) +
         (minutes == 1 ? " minute." : " minutes.");
}

CodeCheck check_code(orm::Session& session, const models::User& user, const std::string& code,
                     orm::Timestamp now, const char* check) {
  const auto log = config::get_logger("app");
  // Qualified because the parameter `check` hides the function of that name.
  const State state = totp_attempts::check(session, user.uuid, now);
  if (state.locked) {
    log->warn("Authenticator {} refused for user {}: locked for {} more minutes", check,
              user.username.value_or(""), state.minutes_left);
    return {Verdict::locked, locked_message(state)};
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (!totp::verify(user.totp_secret.value_or(""), code, seconds, 0)) {
    const State after = count_wrong(session, user.uuid, now);
    log->warn("Authenticator {} refused for user {}: wrong code ({})", check, user.username.value_or(""),
              after.locked ? "now locked for " + std::to_string(LOCK.count()) + " minutes"
                           : std::to_string(after.tries_left) + " tries left");
    // The fifth wrong code in a window is already answered as locked, not as wrong.
    if (after.locked) return {Verdict::locked, locked_message(after)};
    return {Verdict::wrong, ""};
  }
  forget(session, user.uuid);
  return {Verdict::right, ""};
}

}  // namespace kov::services::auth::totp_attempts
