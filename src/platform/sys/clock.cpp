/*
 * Implements the clock interface with the system's wall clock and a real thread sleep, as one
 * shared instance.
 */
#include "platform/sys/clock.h"

#include <thread>

namespace kov::sys {

namespace {

class RealClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& system_clock() {
  // Built on first use, once even when threads race.
  static RealClock clock;
  return clock;
}

}  // namespace kov::sys
