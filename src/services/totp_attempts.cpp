/*
 * Keeps one row of wrong codes per user and derives the lock state from it and the given time.
 * check and count_wrong begin the write before reading the row, and count_wrong judges the old
 * state before adding a failure and commits the result itself.
 */
#include "services/totp_attempts.h"

#include <algorithm>

#include "models/logs.h"

namespace kov::services::totp_attempts {
namespace {

State state_of(const models::TotpAttempt* row, orm::Timestamp now) {
  State s;
  if (!row) return s;
  if (row->locked_until && *row->locked_until > now) {
    s.locked = true;
    s.tries_left = 0;
    const auto left = *row->locked_until - now;
    // Rounds up, so 61 seconds left give 2 minutes, not a wait that is too short.
    s.minutes_left = std::chrono::ceil<std::chrono::minutes>(left).count();
    return s;
  }
  // A window that has run out, or a lock that has ended, counts from nothing again.
  const bool window_open = row->first_failed_at && now - *row->first_failed_at < WINDOW && !row->locked_until;
  s.tries_left = window_open ? std::max<std::int64_t>(MAX_WRONG - row->failures, 0) : MAX_WRONG;
  return s;
}

}  // namespace

State check(orm::Session& session, const std::string& user_uuid, orm::Timestamp now) {
  session.begin_write();
  auto row = session.get<models::TotpAttempt>(orm::Value(user_uuid));
  return state_of(row.get(), now);
}

State count_wrong(orm::Session& session, const std::string& user_uuid, orm::Timestamp now) {
  session.begin_write();
  auto row = session.get<models::TotpAttempt>(orm::Value(user_uuid));
  if (!row) {
    row = std::make_shared<models::TotpAttempt>();
    row->user_uuid = user_uuid;
    session.add(row);
  }
  const State before = state_of(row.get(), now);
  if (before.locked) return before;  // nothing is counted while locked: the lock does not grow
  // A full allowance means no window is open, so counting restarts. An ended lock must be cleared
  // here: state_of sees no open window while locked_until is set, so each later failure would
  // restart the count.
  if (before.tries_left == MAX_WRONG) {
    row->failures = 0;
    row->first_failed_at = now;
    row->locked_until = std::nullopt;
  }
  row->failures += 1;
  if (row->failures >= MAX_WRONG) row->locked_until = now + LOCK;
  session.commit();
  return state_of(row.get(), now);
}

void forget(orm::Session& session, const std::string& user_uuid) {
  // Does nothing without a row; the removal is not committed here, unlike the count in
  // count_wrong.
  if (auto row = session.get<models::TotpAttempt>(orm::Value(user_uuid))) session.remove(row);
}

std::string locked_message(const State& state) {
  const std::int64_t minutes = std::max<std::int64_t>(state.minutes_left, 1);
  return "Too many wrong authenticator codes. Try again in " + std::to_string(minutes) +
         (minutes == 1 ? " minute." : " minutes.");
}

}  // namespace kov::services::totp_attempts
