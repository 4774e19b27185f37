// The sync manager's own states, kept in memory and told as text: the status answer's
// "last_attempt_status" and "clock_status", which the sync pages, the badge and the endpoints' answers
// read. Each text stays exactly as it is; code names them by these enums. They live with the data
// model, below both the sync engine that sets them and the sync pages that read them.
#pragma once

#include <span>

#include "models/state_text.h"

namespace kov::models {

// What the manager's last attempt at a cycle came to (State::last_attempt_status, and the status's
// "last_attempt_status"); none before the first.
enum class AttemptStatus {
  success,        // the cycle ran to its end ("success" or "partial")
  failed,         // the cycle failed, or its session could not be opened
  clock_blocked,  // the clock check held the till back
};
inline std::span<const StateName<AttemptStatus>> state_names(AttemptStatus) {
  static constexpr StateName<AttemptStatus> names[] = {{AttemptStatus::success, "success"},
                                                       {AttemptStatus::failed, "failed"},
                                                       {AttemptStatus::clock_blocked, "clock_blocked"}};
  return names;
}

// What the last clock check found (State::clock_status, and the status's "clock_status").
enum class ClockStatus {
  unknown,   // not checked since the till started
  verified,  // within SYNC_CLOCK_MAX_SKEW_SECONDS of the cloud's
  blocked,   // further off: cycles stop until it is put right
  // The cloud did not tell its time: no block, the cycle runs as an ordinary online or offline one.
  unavailable,
};
inline std::span<const StateName<ClockStatus>> state_names(ClockStatus) {
  static constexpr StateName<ClockStatus> names[] = {{ClockStatus::unknown, "unknown"},
                                                     {ClockStatus::verified, "verified"},
                                                     {ClockStatus::blocked, "blocked"},
                                                     {ClockStatus::unavailable, "unavailable"}};
  return names;
}

}  // namespace kov::models
