// The till write gate: the till's write requests raise it while they run, and the sync engine keeps
// off the local database while it is raised, so that a checkout never queues behind a sync batch.
#pragma once

#include <chrono>
#include <exception>
#include <functional>

namespace kov::sync {

// A handle on the one process-wide gate. It holds no state of its own: every object shares the one
// count of writes in flight, so entering the same object twice counts two writes. The count lives in
// process memory only and starts at 0 with every process.
class pos_writing {
 public:
  // Raises the gate by one write.
  pos_writing& enter();
  // Lowers the gate by one write; at 0 nothing changes. `error` is whatever ended the guarded scope;
  // it is ignored here and stays the caller's to pass on.
  void exit(std::exception_ptr error = nullptr) noexcept;
};

// Raises the gate for the life of a scope and lowers it once when the scope ends, also when an
// exception leaves it (the exception passes on unchanged).
class PosWriteScope {
 public:
  PosWriteScope() { gate_.enter(); }
  ~PosWriteScope() { gate_.exit(); }
  PosWriteScope(const PosWriteScope&) = delete;
  PosWriteScope& operator=(const PosWriteScope&) = delete;

 private:
  pos_writing gate_;
};

// Whether any till write is in flight. The sync tick's only way of looking at the gate.
bool pos_is_writing();
// The number of till writes in flight.
int active_pos_writers();

// The monotonic clock and the sleep that wait_for_pos_idle uses; tests pass ones they move by hand.
struct IdleWaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::nanoseconds)> sleep;

  static IdleWaitClock real();
};

// Waits until the gate is lowered, looking every `poll_interval` seconds, for at most about `timeout`
// seconds (less than one poll interval more). True when the gate was or became lowered; false when the
// time ran out, which tells the caller to go on all the same so a stuck gate cannot starve the outbox.
bool wait_for_pos_idle(double timeout = 5.0, double poll_interval = 0.05,
                       const IdleWaitClock& clock = IdleWaitClock::real());

}  // namespace kov::sync
