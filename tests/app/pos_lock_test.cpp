#include "sync/pos_lock.h"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/log_capture.h"

namespace kov::sync {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using Line = testing::LogCapture::Line;

// The gate is process-wide: every test starts and ends with it lowered. Exits at 0 change nothing,
// so draining is safe whatever a failed test left behind.
class PosLockTest : public ::testing::Test {
 protected:
  static void drain() {
    while (pos_is_writing()) pos_writing().exit();
  }
  void SetUp() override { drain(); }
  void TearDown() override { drain(); }
};

TEST_F(PosLockTest, CountsOverlappingWritesUntilTheLastEnds) {
  pos_writing first, second;
  first.enter();
  EXPECT_EQ(active_pos_writers(), 1);
  second.enter();
  EXPECT_EQ(active_pos_writers(), 2);
  first.exit();
  EXPECT_EQ(active_pos_writers(), 1);
  EXPECT_TRUE(pos_is_writing());
  second.exit();
  EXPECT_EQ(active_pos_writers(), 0);
  EXPECT_FALSE(pos_is_writing());
}

TEST_F(PosLockTest, EnteringOneObjectTwiceCountsTwoWrites) {
  pos_writing gate;
  EXPECT_EQ(&gate.enter(), &gate);
  gate.enter();
  EXPECT_EQ(active_pos_writers(), 2);
}

TEST_F(PosLockTest, UnmatchedExitNeverGoesBelowZero) {
  pos_writing().exit();
  pos_writing().exit(std::make_exception_ptr(std::runtime_error("ignored")));
  EXPECT_EQ(active_pos_writers(), 0);
  // Gate objects hold no state: a stray exit lowers the count of a write that is in flight.
  pos_writing().enter();
  pos_writing().enter();
  pos_writing().exit();
  EXPECT_EQ(active_pos_writers(), 1);
}

struct CheckoutFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

TEST_F(PosLockTest, ScopeLowersTheGateAndPassesItsErrorOn) {
  pos_writing().enter();  // another write already in flight
  try {
    PosWriteScope scope;
    EXPECT_EQ(active_pos_writers(), 2);
    throw CheckoutFailed("stock too low");
  } catch (const CheckoutFailed& error) {
    EXPECT_STREQ(error.what(), "stock too low");
  }
  EXPECT_EQ(active_pos_writers(), 1);
}

TEST_F(PosLockTest, ConcurrentEntersAndExitsAreNeverLost) {
  constexpr int kThreads = 12;  // the server's worker threads
  constexpr int kWritesEach = 2000;
  std::latch all_entered(kThreads);
  std::latch may_exit(1);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kWritesEach; ++i) pos_writing().enter();
      all_entered.count_down();
      may_exit.wait();
      for (int i = 0; i < kWritesEach; ++i) pos_writing().exit();
    });
  }
  // A reader like the sync tick, looking at the gate while the workers change it.
  std::thread reader([&] {
    for (int i = 0; i < 1000; ++i) (void)pos_is_writing();
  });
  all_entered.wait();
  EXPECT_EQ(active_pos_writers(), kThreads * kWritesEach);
  may_exit.count_down();
  for (auto& w : workers) w.join();
  reader.join();
  EXPECT_EQ(active_pos_writers(), 0);
}

// A monotonic clock that moves only when the wait sleeps; on_sleep runs after each sleep.
struct ManualIdleClock {
  std::chrono::steady_clock::time_point now{};
  std::vector<nanoseconds> sleeps;
  std::function<void(int sleep_number)> on_sleep = [](int) {};

  IdleWaitClock clock() {
    return {[this] { return now; },
            [this](nanoseconds d) {
              sleeps.push_back(d);
              now += d;
              on_sleep(static_cast<int>(sleeps.size()));
            }};
  }
};

TEST_F(PosLockTest, WaitReturnsAtOnceWhenTheGateIsLowered) {
  testing::LogCapture log("sync.pos_lock");
  ManualIdleClock manual;
  EXPECT_TRUE(wait_for_pos_idle(5.0, 0.05, manual.clock()));
  EXPECT_TRUE(manual.sleeps.empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PosLockTest, WaitReturnsAfterThePollThatFindsTheGateLowered) {
  testing::LogCapture log("sync.pos_lock");
  pos_writing gate;
  gate.enter();
  ManualIdleClock manual;
  manual.on_sleep = [&](int n) {
    if (n == 3) gate.exit();
  };
  EXPECT_TRUE(wait_for_pos_idle(5.0, 0.05, manual.clock()));
  EXPECT_EQ(manual.sleeps, std::vector<nanoseconds>(3, milliseconds(50)));
  EXPECT_EQ(log.lines(),
            (std::vector<Line>{{spdlog::level::debug, "Sync resumed after POS write completed."}}));
}

TEST_F(PosLockTest, WaitGivesUpAfterTheTimeoutWithAWarning) {
  testing::LogCapture log("sync.pos_lock");
  PosWriteScope stuck;
  ManualIdleClock manual;
  const auto start = manual.now;
  EXPECT_FALSE(wait_for_pos_idle(5.0, 0.05, manual.clock()));
  // The clock is read before each sleep: the wait ends at the deadline or less than a poll after it.
  EXPECT_GE(manual.now - start, std::chrono::seconds(5));
  EXPECT_LT(manual.now - start, std::chrono::seconds(5) + milliseconds(50));
  EXPECT_EQ(log.lines(),
            (std::vector<Line>{{spdlog::level::warn,
                                "Sync proceeding after 5.0s POS-idle timeout (POS write may still be in "
                                "flight)."}}));
}

TEST_F(PosLockTest, WaitWithZeroTimeoutGivesUpWithoutSleeping) {
  testing::LogCapture log("sync.pos_lock");
  PosWriteScope stuck;
  ManualIdleClock manual;
  EXPECT_FALSE(wait_for_pos_idle(0.0, 0.05, manual.clock()));
  EXPECT_TRUE(manual.sleeps.empty());
  EXPECT_EQ(log.lines(),
            (std::vector<Line>{{spdlog::level::warn,
                                "Sync proceeding after 0.0s POS-idle timeout (POS write may still be in "
                                "flight)."}}));
}

TEST_F(PosLockTest, WaitOnTheRealClockSeesAWriteEndOnAnotherThread) {
  pos_writing gate;
  gate.enter();
  std::latch waiting(1);
  bool idle = false;
  std::thread sync_thread([&] {
    waiting.count_down();
    // A generous limit: the result, not the time taken, is what the test looks at.
    idle = wait_for_pos_idle(60.0, 0.001);
  });
  waiting.wait();
  gate.exit();
  sync_thread.join();
  EXPECT_TRUE(idle);
}

}  // namespace
}  // namespace kov::sync
