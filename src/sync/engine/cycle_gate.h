// Lets one sync cycle run at a time, and a caller wait for the running one until a point in time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kov::sync::engine {

// A "busy" flag under a mutex, taken as a timed lock (std::unique_lock works with it). It stands in
// for std::timed_mutex, whose timed wait on the steady clock the thread checker cannot follow: it
// misses the lock so taken, reports its unlock as one of an unlocked mutex, and checks nothing the
// lock guards. Every step here is a plain mutex and condition variable, which the checker sees.
class CycleGate {
 public:
  void lock() {
    std::unique_lock guard(mutex_);
    freed_.wait(guard, [this] { return !busy_; });
    busy_ = true;
  }
  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (busy_) return false;
    busy_ = true;
    return true;
  }
  bool try_lock_until(std::chrono::steady_clock::time_point until) {
    std::unique_lock guard(mutex_);
    if (!freed_.wait_until(guard, until, [this] { return !busy_; })) return false;
    busy_ = true;
    return true;
  }
  void unlock() {
    {
      std::lock_guard guard(mutex_);
      busy_ = false;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  bool busy_ = false;
};

}  // namespace kov::sync::engine
