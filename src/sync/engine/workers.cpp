#include "sync/engine/workers.h"

#include <chrono>

namespace kov::sync::engine {
namespace {

// The workers of the thread running, if it is one.
thread_local Workers* t_worker_of = nullptr;

}  // namespace

Workers& Workers::shared() {
  // Enough for the pages a pull keeps ahead, each read in four pieces. Never destroyed: a task may still
  // be finishing while the process ends.
  static Workers* workers = new Workers(8);
  return *workers;
}

Workers::Workers(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

Workers::~Workers() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  ready_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void Workers::work() {
  t_worker_of = this;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left to run
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    task();  // a packaged task: what it raises goes to its future
  }
}

bool Workers::run_one() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  task();
  return true;
}

bool Workers::on_worker() const { return t_worker_of == this; }

void Workers::help_until(const std::function<bool()>& done) {
  while (!done()) {
    if (run_one()) continue;
    std::unique_lock lock(mutex_);
    // Woken by a new task; otherwise the answer is looked at again shortly.
    ready_.wait_for(lock, std::chrono::microseconds(200), [this] { return !queue_.empty(); });
  }
}

}  // namespace kov::sync::engine
