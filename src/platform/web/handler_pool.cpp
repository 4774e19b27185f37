/*
 * Runs posted tasks on a fixed set of threads, each handed straight to a waiting worker or put in
 * a queue that workers empty before they wait. One mutex guards the stop flag, the queue, the idle
 * list and the workers' task slots. Every worker sleeps on its own condition variable, so post can
 * choose whom to wake. Stopping drops the queue, and join then waits for the threads to leave
 * their loop.
 */
#include "platform/web/handler_pool.h"

#include <algorithm>
#include <exception>
#include <memory>

#include "platform/web/logging.h"

namespace kov::web {

HandlerPool::HandlerPool(std::size_t threads) {
  const std::size_t n = std::max<std::size_t>(1, threads);
  workers_.reserve(n);
  // The threads keep raw pointers to these objects, so all of them exist, at fixed heap addresses,
  // before the first thread starts.
  for (std::size_t i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
  threads_.reserve(n);
  for (auto& w : workers_) threads_.emplace_back([this, worker = w.get()] { run(*worker); });
}

HandlerPool::~HandlerPool() {
  stop();
  join();
}

void HandlerPool::post(Task task) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  if (idle_.empty()) {
    queue_.push_back(std::move(task));
    return;
  }
  // Taken off the idle list under the lock, so a second post cannot overwrite the task before this
  // worker wakes.
  Worker* worker = idle_.back();
  idle_.pop_back();
  worker->task = std::move(task);
  lock.unlock();
  worker->wake.notify_one();
}

void HandlerPool::stop() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  for (auto& w : workers_) w->wake.notify_one();
  // `dropped` goes here, outside the lock: a task's captures may do work as they are destroyed.
}

void HandlerPool::join() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

std::size_t HandlerPool::idle_count() {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

void HandlerPool::run(Worker& self) {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
      } else {
        if (stopping_) return;
        idle_.push_back(&self);
        // The predicate also covers spurious wake-ups. A task handed over just before stop still
        // runs, because the slot is checked before leaving.
        self.wake.wait(lock, [&] { return self.task || stopping_; });
        if (!self.task) {  // woken to stop: no longer waiting for a task
          idle_.erase(std::remove(idle_.begin(), idle_.end(), &self), idle_.end());
          return;
        }
        task = std::move(self.task);
        self.task = nullptr;
      }
    }
    try {
      task();
    } catch (const std::exception& e) {
      app_logger()->error("a server task failed: {}", e.what());
    } catch (...) {
      app_logger()->error("a server task failed");
    }
    task = nullptr;  // its captures go before the worker waits again
  }
}

}  // namespace kov::web
