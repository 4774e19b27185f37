// The server's handler threads: requests that come one after another run on one warm thread, tasks
// start in the order they come, all workers serve at once under load, a task that throws costs no
// worker, and a stop drops what has not started while what runs finishes.
#include "platform/web/handler_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kov::web {
namespace {

using namespace std::chrono_literals;

// Waits until `n` workers wait for a task.
void wait_until_idle(HandlerPool& pool, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (pool.idle_count() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.idle_count(), n);
}

// Posts a task and waits for it; answers the thread that ran it.
std::thread::id run_and_wait(HandlerPool& pool) {
  std::promise<std::thread::id> ran;
  auto done = ran.get_future();
  pool.post([&ran] { ran.set_value(std::this_thread::get_id()); });
  return done.get();
}

TEST(HandlerPool, TasksThatComeOneAfterAnotherRunOnOneThread) {
  HandlerPool pool(8);
  std::set<std::thread::id> threads;
  for (int i = 0; i < 50; ++i) {
    wait_until_idle(pool, 8);  // as when the next request comes after the answer to the last
    threads.insert(run_and_wait(pool));
  }
  EXPECT_EQ(threads.size(), 1u);
}

TEST(HandlerPool, EveryWorkerServesAtOnceAndTheWaitingTasksAllRun) {
  HandlerPool pool(4);
  std::latch all_running(4), release(1);
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i)
    pool.post([&] {
      ++started;
      all_running.count_down();
      release.wait();
    });
  all_running.wait();  // four tasks at once: one per worker
  std::mutex order_mutex;
  std::vector<int> order;
  std::latch queued_done(6);
  for (int i = 0; i < 6; ++i)
    pool.post([&, i] {
      {
        std::lock_guard lock(order_mutex);
        order.push_back(i);
      }
      queued_done.count_down();
    });
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(order.empty()) << "no worker was free";
  release.count_down();
  queued_done.wait();
  EXPECT_EQ(started.load(), 4);
  EXPECT_EQ(std::set<int>(order.begin(), order.end()), (std::set<int>{0, 1, 2, 3, 4, 5}));
}

TEST(HandlerPool, WaitingTasksStartInTheOrderTheyCame) {
  HandlerPool pool(1);
  std::latch running(1), release(1), done(5);
  pool.post([&] {
    running.count_down();
    release.wait();
  });
  running.wait();
  std::vector<int> order;  // written by the one worker only
  for (int i = 0; i < 5; ++i)
    pool.post([&, i] {
      order.push_back(i);
      done.count_down();
    });
  release.count_down();
  done.wait();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(HandlerPool, ATaskThatThrowsCostsNoWorker) {
  HandlerPool pool(1);
  pool.post([] { throw std::runtime_error("handler failed"); });
  pool.post([] { throw 42; });
  const auto id = run_and_wait(pool);
  EXPECT_NE(id, std::this_thread::get_id());
}

TEST(HandlerPool, StopDropsWaitingTasksAndLetsTheRunningOneFinish) {
  HandlerPool pool(1);
  std::latch running(1), release(1);
  std::atomic<bool> finished{false}, dropped_ran{false};
  pool.post([&] {
    running.count_down();
    release.wait();
    finished = true;
  });
  running.wait();
  pool.post([&] { dropped_ran = true; });
  pool.stop();
  pool.post([&] { dropped_ran = true; });  // after the stop: dropped at once
  release.count_down();
  pool.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(dropped_ran);
}

}  // namespace
}  // namespace kov::web
