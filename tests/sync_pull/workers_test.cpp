// The threads kept for the pull's reading: tasks that wait for tasks of their own finish however few
// threads there are, what a task raises reaches whoever takes its result, and a task is waited for
// before what it uses goes.
#include "sync/engine/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kov::sync::engine {
namespace {

TEST(Workers, TasksWaitingForTasksOfTheirOwnFinishOnFewerThreadsThanThereAreWaiting) {
  Workers workers(2);
  std::atomic<int> pieces{0};
  std::vector<Task<int>> pages;
  for (int page = 0; page < 6; ++page)
    pages.push_back(workers.run([&workers, &pieces, page] {
      std::vector<Task<void>> parts;
      for (int i = 0; i < 3; ++i) parts.push_back(workers.run([&pieces] { ++pieces; }));
      for (auto& part : parts) part.get();
      return page;
    }));
  for (int page = 0; page < 6; ++page) EXPECT_EQ(pages[page].get(), page);
  EXPECT_EQ(pieces.load(), 18);
}

TEST(Workers, WhatATaskRaisesReachesWhoTakesItsResult) {
  Workers workers(1);
  Task<int> failing = workers.run([]() -> int { throw std::runtime_error("unreadable row"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_EQ(workers.run([] { return 7; }).get(), 7);  // the thread goes on after it
}

TEST(Workers, ATaskIsWaitedForBeforeWhatItUsesGoes) {
  Workers workers(1);
  for (int round = 0; round < 20; ++round) {
    std::vector<int> filled;
    {
      Task<void> task = workers.run([&filled] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        filled.assign(1000, 1);
      });
    }  // gone without a get(): its end is waited for here
    EXPECT_EQ(filled.size(), 1000u);
    // A task put in its place waits for the one before, as the freeing of written pages does.
    Task<void> first = workers.run([&filled] { filled.push_back(2); });
    first = workers.run([&filled] { filled.push_back(3); });
    first.wait();
    ASSERT_EQ(filled.size(), 1002u);
    EXPECT_EQ(filled.back(), 3);
  }
}

TEST(Workers, APartOfATaskUnderWayRunsBeforeTheTasksWaiting) {
  Workers workers(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<int> order;
  Task<void> busy = workers.run([released] { released.wait(); });
  Task<void> later = workers.run([&order] { order.push_back(1); });
  Task<void> first = workers.run_first([&order] { order.push_back(2); });
  release.set_value();
  later.wait();
  first.wait();
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace kov::sync::engine
