// The threads that run a server's handlers. Tasks run in the order they come; a task goes to the worker
// that became idle last, so requests that come one after another (a till's browser, a script) run on
// one warm thread: its caches and the allocator's memory of its last request are still there. Handed
// to whichever thread woke first, each request met a thread whose freed memory the allocator had given
// back meanwhile, and mapped it in again page by page.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kov::web {

class HandlerPool {
 public:
  using Task = std::function<void()>;

  explicit HandlerPool(std::size_t threads);
  ~HandlerPool();  // stops and joins
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs `task` on a worker: the last one to become idle, or the first to finish its task when none is.
  // After stop, the task is dropped.
  void post(Task task);
  // Tasks not started yet are dropped; those running finish. Idempotent.
  void stop();
  // Waits for the workers to end (after stop). Not from a worker.
  void join();
  // How many workers wait for a task now.
  std::size_t idle_count();

 private:
  struct Worker {
    std::condition_variable wake;
    Task task;  // handed over by post while the worker waits
  };
  void run(Worker& self);

  std::mutex mutex_;
  bool stopping_ = false;
  std::deque<Task> queue_;            // tasks waiting for a worker, oldest first
  std::vector<Worker*> idle_;         // waiting workers, the last to become idle at the back
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

}  // namespace kov::web
