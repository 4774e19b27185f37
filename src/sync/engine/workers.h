// A few threads kept for the pull's work beside the writing: reading pages, building their records,
// freeing them once written. A thread started for each such task (several for every page of a
// thousand rows) maps and unmaps its stack, and its allocator's memory is handed back and taken again;
// each of those takes the process's memory map for writing, which holds up every other thread's page
// faults, the writing thread's among them, and flushes the other cores' address caches. Kept threads
// do neither.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kov::sync::engine {

class Workers;

// What a task gives, as std::async's future does: get() waits for it (a worker that waits runs other
// waiting tasks meanwhile, so tasks that wait for tasks never hold up one another), and a task still
// running when its Task goes is waited for, so what it uses by reference outlives it.
template <class T>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      wait();
      future_ = std::move(other.future_);
      workers_ = other.workers_;
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { wait(); }

  bool valid() const { return future_.valid(); }
  void wait();
  T get() {
    wait();
    return future_.get();
  }

 private:
  friend class Workers;
  Task(std::future<T> future, Workers* workers) : future_(std::move(future)), workers_(workers) {}
  std::future<T> future_;
  Workers* workers_ = nullptr;
};

class Workers {
 public:
  // The process's workers, started at the first use.
  static Workers& shared();

  explicit Workers(std::size_t threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs `f` after the tasks waiting before it.
  template <class F>
  Task<std::invoke_result_t<F>> run(F f) {
    return put(std::move(f), false);
  }
  // Runs `f` before the tasks waiting: a part of a task already under way (the pieces of a page being
  // read), which is what the writing waits for first.
  template <class F>
  Task<std::invoke_result_t<F>> run_first(F f) {
    return put(std::move(f), true);
  }

  // Whether the running thread is one of these.
  bool on_worker() const;
  // Waits for `done` to say so, running waiting tasks meanwhile: for one of these threads, whose
  // waiting would otherwise keep a worker from the tasks it waits for.
  void help_until(const std::function<bool()>& done);

 private:
  template <class F>
  Task<std::invoke_result_t<F>> put(F f, bool first) {
    using T = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(f));
    std::future<T> future = task->get_future();
    {
      std::lock_guard lock(mutex_);
      if (first) {
        queue_.emplace_front([task] { (*task)(); });
      } else {
        queue_.emplace_back([task] { (*task)(); });
      }
    }
    ready_.notify_one();
    return Task<T>(std::move(future), this);
  }
  bool run_one();  // runs a waiting task on this thread, if there is one
  void work();

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

template <class T>
void Task<T>::wait() {
  if (!future_.valid()) return;
  if (workers_ && workers_->on_worker()) {
    workers_->help_until(
        [this] { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  } else {
    future_.wait();  // any other thread (the writing one) only waits: a task it took up could outlast it
  }
}

}  // namespace kov::sync::engine
