// The sync manager's own states, kept in memory and told as text: the status answer's
// "last_attempt_status" and "clock_status", which the sync pages, the badge and the endpoints' answers
// read. Each text stays exactly as it is; code names them by these constants. They live with the data
// model, below both the sync engine that sets them and the sync pages that read them.
#pragma once

namespace kov::models {

// What the manager's last attempt at a cycle came to (State::last_attempt_status, and the status's
// "last_attempt_status"); none before the first.
namespace attempt_status {
inline constexpr const char* kSuccess = "success";  // the cycle ran to its end ("success" or "partial")
inline constexpr const char* kFailed = "failed";    // the cycle failed, or its session could not be opened
inline constexpr const char* kClockBlocked = "clock_blocked";  // the clock check held the till back
}  // namespace attempt_status

// What the last clock check found (State::clock_status, and the status's "clock_status").
namespace clock_status {
inline constexpr const char* kUnknown = "unknown";    // not checked since the till started
inline constexpr const char* kVerified = "verified";  // within SYNC_CLOCK_MAX_SKEW_SECONDS of the cloud's
inline constexpr const char* kBlocked = "blocked";    // further off: cycles stop until it is put right
// The cloud did not tell its time: no block, the cycle runs as an ordinary online or offline one.
inline constexpr const char* kUnavailable = "unavailable";
}  // namespace clock_status

}  // namespace kov::models
