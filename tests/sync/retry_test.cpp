// Back-off timing with a test clock and random source, the log records of the retries, and the
// circuit breaker's states.
#include "sync/retry.h"

#include <gtest/gtest.h>

#include "platform/sys/testing.h"
#include "support/log_capture.h"

namespace kov::sync::testing {
namespace {

std::vector<double> seconds(const std::vector<std::chrono::nanoseconds>& sleeps) {
  std::vector<double> out;
  for (auto s : sleeps) out.push_back(std::chrono::duration<double>(s).count());
  return out;
}

struct Retry : ::testing::Test {
  sys::TestClock clock;
  sys::TestRandom random;
  kov::testing::LogCapture log{"sync.retry"};
  RetryDeps deps{&clock, &random};
};

TEST_F(Retry, ASuccessRunsOnceAndLogsNothing) {
  int runs = 0;
  EXPECT_EQ(retry_with_backoff(
                RetryPolicy{}, "op", [&] { return ++runs; }, deps),
            1);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Retry, PausesGrowAndAreCapped) {
  RetryPolicy policy{5, 1.0, 3.0, 2.0, false, {}, nullptr};
  int runs = 0;
  EXPECT_THROW(
      retry_with_backoff(
          policy, "op", [&]() -> int { throw std::runtime_error("down " + std::to_string(++runs)); }, deps),
      std::runtime_error);
  EXPECT_EQ(runs, 6);
  EXPECT_EQ(seconds(clock.sleeps()), (std::vector<double>{1, 2, 3, 3, 3}));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1].text, "Function op attempt 2 failed: down 2. Retrying in 2.00 seconds...");
  EXPECT_EQ(lines.back().text, "Function op failed after 6 attempts: down 6");
  EXPECT_EQ(lines.back().level, spdlog::level::err);
}

TEST_F(Retry, TheCallerGetsTheLastAttemptsOwnError) {
  int runs = 0;
  try {
    retry_with_backoff(
        RetryPolicy{}, "op", [&]() -> int { throw std::runtime_error(std::to_string(++runs)); }, deps);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "4");
  }
}

TEST_F(Retry, JitterKeepsEachPauseWithinHalfAndOneAndAHalf) {
  RetryPolicy policy{20, 1.0, 4.0, 2.0, true, {}, nullptr};
  EXPECT_THROW(retry_with_backoff(
                   policy, "op", []() -> int { throw std::runtime_error("x"); }, deps),
               std::runtime_error);
  auto pauses = seconds(clock.sleeps());
  ASSERT_EQ(pauses.size(), 20u);
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    const double capped = std::min(std::pow(2.0, static_cast<double>(i)), 4.0);
    EXPECT_GE(pauses[i], 0.5 * capped);
    EXPECT_LT(pauses[i], 1.5 * capped);
  }
}

TEST_F(Retry, AnErrorThePolicyDoesNotRetryEndsAtOnce) {
  RetryPolicy policy;
  policy.retried = [](const std::exception& e) {
    return dynamic_cast<const std::logic_error*>(&e) == nullptr;
  };
  int runs = 0;
  EXPECT_THROW(retry_with_backoff(
                   policy, "op",
                   [&]() -> int {
                     if (++runs == 1) throw std::runtime_error("first");
                     throw std::logic_error("second");
                   },
                   deps),
               std::logic_error);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(Retry, NoRetriesMeansOneRunAndNoPause) {
  int runs = 0;
  EXPECT_THROW(retry_with_backoff(
                   RetryPolicy{0, 1.0, 60.0, 2.0, true, {}, nullptr}, "op",
                   [&]() -> int {
                     ++runs;
                     throw std::runtime_error("x");
                   },
                   deps),
               std::runtime_error);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(clock.sleeps().empty());
}

struct Breaker : ::testing::Test {
  sys::TestClock clock;
  kov::testing::LogCapture log{"sync.retry"};
  CircuitBreaker breaker{5, 60, clock};
  void fail() {
    EXPECT_THROW(breaker.call([]() -> int { throw std::runtime_error("down"); }), std::runtime_error);
  }
  int succeed() {
    return breaker.call([] { return 7; });
  }
};

TEST_F(Breaker, OpensAfterTheThresholdAndRefusesUntilTheRecoveryTime) {
  for (int i = 0; i < 4; ++i) fail();
  EXPECT_EQ(breaker.state(), CircuitBreaker::State::kClosed);
  fail();
  EXPECT_EQ(breaker.state(), CircuitBreaker::State::kOpen);
  EXPECT_EQ(log.lines().back().text, "Circuit breaker: transitioning to OPEN after 5 failures");

  clock.advance(std::chrono::seconds(59));
  int runs = 0;
  EXPECT_THROW(breaker.call([&] { return ++runs; }), CircuitBreakerOpenError);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(breaker.failure_count(), 5);

  clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(succeed(), 7);
  EXPECT_EQ(breaker.state(), CircuitBreaker::State::kClosed);
  EXPECT_EQ(breaker.failure_count(), 0);
  EXPECT_FALSE(breaker.last_failure_time());
}

TEST_F(Breaker, AFailedTrialOpensItAgain) {
  for (int i = 0; i < 5; ++i) fail();
  clock.advance(std::chrono::seconds(60));
  fail();  // the trial
  EXPECT_EQ(breaker.state(), CircuitBreaker::State::kOpen);
  EXPECT_EQ(breaker.failure_count(), 6);
  EXPECT_THROW(succeed(), CircuitBreakerOpenError) << "refused again until the recovery time has passed";
}

TEST_F(Breaker, ASuccessClearsTheCount) {
  for (int i = 0; i < 4; ++i) fail();
  succeed();
  EXPECT_EQ(breaker.failure_count(), 0);
  for (int i = 0; i < 4; ++i) fail();
  EXPECT_EQ(breaker.state(), CircuitBreaker::State::kClosed);
}

TEST_F(Breaker, EveryRetryAttemptIsOneCallOfTheBreaker) {
  sys::TestRandom random;
  RetryPolicy policy{9, 0.1, 0.1, 1.0, false, {}, &breaker};  // pauses well inside the recovery time
  int runs = 0;
  EXPECT_THROW(retry_with_backoff(
                   policy, "op",
                   [&]() -> int {
                     ++runs;
                     throw std::runtime_error("down");
                   },
                   RetryDeps{&clock, &random}),
               CircuitBreakerOpenError);
  EXPECT_EQ(runs, 5) << "the breaker opened after five failures and refused the rest";
}

TEST(RetryManagerTest, OneBreakerPerServiceName) {
  sys::TestClock clock;
  RetryManager manager(clock);
  EXPECT_EQ(&manager.get_circuit_breaker("sync"), &manager.get_circuit_breaker("sync"));
  EXPECT_NE(&manager.get_circuit_breaker("sync"), &manager.get_circuit_breaker("other"));
  sys::TestRandom random;
  int runs = 0;
  EXPECT_THROW(manager.retry_operation(
                   [&]() -> int {
                     ++runs;
                     throw std::runtime_error("x");
                   },
                   "sync", std::nullopt, RetryDeps{&clock, &random}),
               std::runtime_error);
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(manager.get_circuit_breaker("sync").failure_count(), 4);
}

}  // namespace
}  // namespace kov::sync::testing
