#include "sync/pos_lock.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "config/logging_config.h"

namespace kov::sync {

namespace {

// Held only for one change or one read of the count: never while sleeping, logging or calling out.
std::mutex gate_mutex;
int active_writers = 0;  // never below 0

std::chrono::nanoseconds seconds_to_duration(double seconds) {
  // NaN and negative values wait not at all; a year stands in for "for ever".
  constexpr double kLongest = 365.0 * 24 * 3600;
  if (!(seconds > 0)) return std::chrono::nanoseconds::zero();
  if (seconds > kLongest) seconds = kLongest;
  return std::chrono::nanoseconds(static_cast<long long>(std::llround(seconds * 1e9)));
}

}  // namespace

pos_writing& pos_writing::enter() {
  std::lock_guard lock(gate_mutex);
  ++active_writers;
  return *this;
}

void pos_writing::exit(std::exception_ptr) noexcept {
  std::lock_guard lock(gate_mutex);
  if (active_writers > 0) --active_writers;
}

bool pos_is_writing() {
  std::lock_guard lock(gate_mutex);
  return active_writers > 0;
}

int active_pos_writers() {
  std::lock_guard lock(gate_mutex);
  return active_writers;
}

IdleWaitClock IdleWaitClock::real() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }};
}

bool wait_for_pos_idle(double timeout, double poll_interval, const IdleWaitClock& clock) {
  if (!pos_is_writing()) return true;
  const auto deadline = clock.now() + seconds_to_duration(timeout);
  const auto poll = seconds_to_duration(poll_interval);
  auto logger = config::get_logger("sync.pos_lock");
  while (clock.now() < deadline) {
    clock.sleep(poll);
    if (!pos_is_writing()) {
      logger->debug("Sync resumed after POS write completed.");
      return true;
    }
  }
  char text[512];  // room for the widest double in %.1f
  std::snprintf(text, sizeof text,
                "Sync proceeding after %.1fs POS-idle timeout (POS write may still be in flight).", timeout);
  logger->warn("{}", text);
  return false;
}

}  // namespace kov::sync
