// The wall clock and sleeping, behind an interface so that expiries, retries and back-off are tested
// with a clock the test moves by hand.
#pragma once

#include <chrono>

namespace kov::sys {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  // The current time; system_clock counts UTC.
  virtual time_point now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The real clock, shared by the whole process.
Clock& system_clock();

}  // namespace kov::sys
