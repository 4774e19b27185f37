// Back-off timing with a test clock and random source, the log records of the retries, the circuit
// breaker's states, the classification of errors with their retry profiles, and the retry wrappers.
#include "sync/retry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include "platform/http/client.h"
#include "platform/sys/testing.h"
#include "support/log_capture.h"

namespace kov::sync::testing {
namespace {

// Turns the recorded pauses into plain seconds. Exact comparison with literals works in the tests
// without jitter because values such as 1, 2, 0.25 and 0.5 are exact both in nanoseconds and as
// doubles.
std::vector<double> seconds(const std::vector<std::chrono::nanoseconds>& sleeps) {
  std::vector<double> out;
  for (auto s : sleeps) out.push_back(std::chrono::duration<double>(s).count());
  return out;
}

// GoogleTest builds a new fixture for each test, so the list of pauses and the captured log start
// empty. The deps hold pointers to the two members above them and are valid only as long as the
// fixture lives.
struct Retry : ::testing::Test {
  sys::TestClock clock;
  sys::TestRandom random;
  kov::testing::LogCapture log{"sync.retry"};
  RetryDeps deps{&clock, &random};
};

TEST_F(Retry, ASuccessRunsOnceAndLogsNothing) {
  int runs = 0;
  // The lambda returns its own run count, so a result of 1 shows both that the value is handed
  // through and that there was no second run.
  EXPECT_EQ(retry_with_backoff(
                RetryPolicy{}, "op", [&] { return ++runs; }, deps),
            1);
  EXPECT_TRUE(clock.sleeps().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Retry, PausesGrowAndAreCapped) {
  // In order: five retries, a first pause of 1 s, a cap of 3 s, a growth factor of 2, no jitter,
  // no filter on errors and no circuit breaker.
  RetryPolicy policy{5, 1.0, 3.0, 2.0, false, {}, nullptr};
  int runs = 0;
  EXPECT_THROW(
      retry_with_backoff(
          policy, "op", [&]() -> int { throw std::runtime_error("down " + std::to_string(++runs)); }, deps),
      std::runtime_error);
  // The policy counts the retries after the first run, so five retries make six runs.
  EXPECT_EQ(runs, 6);
  // Uncapped, the pauses would be 1, 2, 4, 8 and 16 s; the cap turns the last three into 3 s.
  EXPECT_EQ(seconds(clock.sleeps()), (std::vector<double>{1, 2, 3, 3, 3}));
  auto lines = log.lines();
  // One record for each failed run: five that announce the coming pause and a closing one at error
  // level. The second record therefore announces the second pause, 2.00 seconds.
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
    // A default policy allows three retries, so the fourth run's exception must come out, neither
    // the first one nor a new one made from its text.
    EXPECT_STREQ(e.what(), "4");
  }
}

TEST_F(Retry, JitterKeepsEachPauseWithinHalfAndOneAndAHalf) {
  // Twenty retries give twenty random draws, most of them taken once the pause has reached its
  // cap.
  RetryPolicy policy{20, 1.0, 4.0, 2.0, true, {}, nullptr};
  EXPECT_THROW(retry_with_backoff(
                   policy, "op", []() -> int { throw std::runtime_error("x"); }, deps),
               std::runtime_error);
  auto pauses = seconds(clock.sleeps());
  ASSERT_EQ(pauses.size(), 20u);
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    // The unjittered pause is 1, 2, then 4 s from the third one on. Jitter scales the value after
    // the cap, so a pause may go beyond the maximum: with a cap of 4 s the range is 2 s up to, but
    // not including, 6 s.
    const double capped = std::min(std::pow(2.0, static_cast<double>(i)), 4.0);
    EXPECT_GE(pauses[i], 0.5 * capped);
    EXPECT_LT(pauses[i], 1.5 * capped);
  }
}

TEST_F(Retry, AnErrorThePolicyDoesNotRetryEndsAtOnce) {
  RetryPolicy policy;
  // True means "try again". A runtime_error is not a logic_error, so the first failure is retried
  // and the second ends the loop.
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
  // Two failures leave one record, the announcement of the retry. An error the policy rejects goes
  // straight to the caller without the closing "failed after" record.
  EXPECT_EQ(log.lines().size(), 1u);
}

TEST_F(Retry, NoRetriesMeansOneRunAndNoPause) {
  int runs = 0;
  // Zero retries still means that the operation runs once; the pause settings then have no effect.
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

// The breaker opens at five failures and stays shut to callers for 60 s by the test clock. It
// takes that clock in its constructor, so the clock must stay declared before it.
struct Breaker : ::testing::Test {
  sys::TestClock clock;
  kov::testing::LogCapture log{"sync.retry"};
  CircuitBreaker breaker{5, 60, clock};
  void fail() {
    // The operation's own exception must pass through the breaker to the caller while the breaker
    // counts it.
    EXPECT_THROW(breaker.call([]() -> int { throw std::runtime_error("down"); }), std::runtime_error);
  }
  int succeed() {
    return breaker.call([] { return 7; });
  }
};

TEST_F(Breaker, OpensAfterTheThresholdAndRefusesUntilTheRecoveryTime) {
  // Four failures are one short of the threshold, so the state must still be closed; the fifth one
  // tips it.
  for (int i = 0; i < 4; ++i) fail();
  EXPECT_EQ(breaker.state(), CircuitBreaker::State::kClosed);
  fail();
  EXPECT_EQ(breaker.state(), CircuitBreaker::State::kOpen);
  EXPECT_EQ(log.lines().back().text, "Circuit breaker: transitioning to OPEN after 5 failures");

  // One second before the recovery time ends, a call is refused without running the operation. The
  // refusal is not counted as a failure either, so the count stays at 5.
  clock.advance(std::chrono::seconds(59));
  int runs = 0;
  EXPECT_THROW(breaker.call([&] { return ++runs; }), CircuitBreakerOpenError);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(breaker.failure_count(), 5);

  // The limit is inclusive: at exactly 60 s a trial call is let through. Its success closes the
  // breaker and wipes both the count and the time of the last failure.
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
  // The count goes on from five instead of starting afresh, so one failed trial is enough to open
  // the breaker again.
  EXPECT_EQ(breaker.failure_count(), 6);
  // The clock has not moved since the trial, though 60 s have passed since the fifth failure: the
  // refusal shows that the recovery time now runs from the trial.
  EXPECT_THROW(succeed(), CircuitBreakerOpenError) << "refused again until the recovery time has passed";
}

TEST_F(Breaker, ASuccessClearsTheCount) {
  for (int i = 0; i < 4; ++i) fail();
  succeed();
  EXPECT_EQ(breaker.failure_count(), 0);
  // Eight failures in all, but the success between them reset the count, so neither group of four
  // reaches the threshold.
  for (int i = 0; i < 4; ++i) fail();
  EXPECT_EQ(breaker.state(), CircuitBreaker::State::kClosed);
}

TEST_F(Breaker, EveryRetryAttemptIsOneCallOfTheBreaker) {
  sys::TestRandom random;
  RetryPolicy policy{9, 0.1, 0.1, 1.0, false, {}, &breaker};  // pauses well inside the recovery time
  int runs = 0;
  // The policy allows ten attempts. The first five run and fail, which opens the breaker, and the
  // caller ends up with the breaker's refusal in place of the operation's "down".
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
  // Addresses are compared because identity is what counts: the failure count lives in the breaker
  // object, so users of one service name must share the same one.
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
  // Without a policy of its own the call falls back on the manager's defaults, three retries and
  // so four runs. Each run passes through the breaker named "sync", which has therefore counted
  // four failures.
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(manager.get_circuit_breaker("sync").failure_count(), 4);
}

// One error with the three verdicts expected of it. The pointer is to the base class, but the
// object keeps its real type, so the classifiers can still tell an HTTP or system error from a
// plain one.
struct ErrorCase {
  const char* name;
  std::shared_ptr<std::exception> error;
  bool network;
  bool transient;
  std::string category;
};

// A status of 0 stands for an error that came without an HTTP answer.
std::shared_ptr<std::exception> http_error(http::Failure failure, const std::string& text, int status = 0) {
  return std::make_shared<http::Error>(failure, text, status);
}
// The number is an errno value. The exception's text joins the given text with the system's
// message for that number, so ETIMEDOUT with "send" also contains "Connection timed out", which is
// what makes its category "network".
std::shared_ptr<std::exception> os_error(int number, const std::string& text) {
  return std::make_shared<std::system_error>(number, std::generic_category(), text);
}
std::shared_ptr<std::exception> plain(const std::string& text) {
  return std::make_shared<std::runtime_error>(text);
}

TEST(ErrorClassification, JudgesEachErrorByKindStatusNumberAndText) {
  using F = http::Failure;
  // The three verdicts are independent. The category follows the text alone: a time-out reads as
  // "server" because "15000" contains "500", and a 404 reads as "network" because of its wording.
  // Matching ignores case and finds parts of words, as with the "lock" in "Clock". When several
  // keywords match, database and network come before server, and server before rate limit, so
  // adding a keyword or changing the order can move existing errors to another category.
  const std::vector<ErrorCase> cases = {
      // the HTTP client's errors
      {"time-out, whose ms figure holds 500",
       http_error(F::Timeout, "POST u: no data from the server for 15000 ms"), true, true, "server"},
      {"refused connection", http_error(F::ConnectFailed, "GET u: Could not connect to host"), true, true,
       "unknown"},
      {"status 500", http_error(F::RetriesExhausted, "POST u: status 500 after 4 attempts", 500), true, true,
       "server"},
      {"status 503", http_error(F::RetriesExhausted, "POST u: status 503 after 4 attempts", 503), true, true,
       "server"},
      {"status 599", http_error(F::RetriesExhausted, "POST u: status 599 after 4 attempts", 599), true, true,
       "unknown"},
      {"status 429", http_error(F::RetriesExhausted, "POST u: status 429 after 4 attempts", 429), true, true,
       "rate_limit"},
      {"status 501, not a transient status", http_error(F::RetriesExhausted, "POST u: status 501", 501), true,
       true, "unknown"},
      {"status 404 with a network text", http_error(F::RetriesExhausted, "connection reset", 404), false,
       true, "network"},
      {"status 400", http_error(F::RetriesExhausted, "POST u: status 400", 400), false, false, "unknown"},
      {"status error without an answer", http_error(F::RetriesExhausted, "POST u: gave up"), false, false,
       "unknown"},
      {"other request error carrying 502", http_error(F::InvalidRequest, "bad URL", 502), false, true,
       "unknown"},
      {"transport failure, by its text", http_error(F::Transport, "GET u: Connection reset by peer"), true,
       true, "network"},
      // operating-system errors
      {"EHOSTUNREACH, whatever the text", os_error(EHOSTUNREACH, "quiet"), true, true, "unknown"},
      {"ETIMEDOUT", os_error(ETIMEDOUT, "send"), true, true, "network"},  // "Connection timed out"
      {"another number, network text", os_error(EACCES, "connection refused by policy"), true, true,
       "network"},
      {"another number, other text", os_error(EACCES, "open"), false, false, "unknown"},
      // anything else: the text decides
      {"connection alone", plain("Connection closed by peer"), false, true, "network"},
      {"capitals", plain("CONNECTION REFUSED"), true, true, "network"},
      {"lock inside clock", plain("Clock drift too large"), false, true, "database"},
      {"network before server", plain("connection failed with 503"), false, true, "network"},
      {"server before rate limit", plain("429 then 500"), false, false, "server"},
      {"database before server", plain("lock held: server error"), false, true, "database"},
      {"rate limit", plain("Too Many Requests"), false, true, "rate_limit"},
      {"throttled", plain("throttled by the cloud"), false, false, "rate_limit"},
      {"the database engine", plain("sqlite: disk I/O error"), false, false, "database"},
      {"temporary", plain("temporary glitch"), false, true, "unknown"},
      {"no keyword", plain("Client error 403: denied"), false, false, "unknown"},
      {"empty message", plain(""), false, false, "unknown"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure message, since all the cases share the same three checks.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_network_error(*c.error), c.network);
    EXPECT_EQ(is_transient_error(*c.error), c.transient);
    EXPECT_EQ(categorize_error(*c.error), c.category);
  }
}

TEST(ErrorClassification, EachCategoryHasItsRetryProfile) {
  struct Case {
    const char* text;
    int max_retries;
    double base_delay;
    double max_delay;
    double backoff_factor;
    bool jitter;
  };
  // One text for each category: network, database, server, rate limit and unknown. Before jitter,
  // the database profile pauses for 0.5, 0.75 and 1.125 s, and the rate-limit profile for 5, 10
  // and 20 s. Only the rate-limit profile has jitter switched off.
  const std::vector<Case> cases = {
      {"connection refused", 5, 1.0, 60.0, 2.0, true}, {"deadlock detected", 3, 0.5, 10.0, 1.5, true},
      {"502 bad gateway", 4, 2.0, 30.0, 2.0, true},    {"429", 3, 5.0, 120.0, 2.0, false},
      {"nothing we know", 2, 1.0, 30.0, 2.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const RetryPolicy p = get_retry_config_for_error(std::runtime_error(c.text));
    EXPECT_EQ(p.max_retries, c.max_retries);
    EXPECT_EQ(p.base_delay, c.base_delay);
    EXPECT_EQ(p.max_delay, c.max_delay);
    EXPECT_EQ(p.backoff_factor, c.backoff_factor);
    EXPECT_EQ(p.jitter, c.jitter);
    // A profile sets the timing only; a filter on errors or a circuit breaker is left for the
    // caller to add.
    EXPECT_FALSE(p.retried);
    EXPECT_EQ(p.circuit_breaker, nullptr);
  }
  // A caller may adjust the policy it received. The next caller must still get the network
  // profile's five retries, not the 99 set here.
  RetryPolicy mine = get_retry_config_for_error(std::runtime_error("timeout"));
  mine.max_retries = 99;
  EXPECT_EQ(get_retry_config_for_error(std::runtime_error("timeout")).max_retries, 5);
}

// Adds a run counter to the clock, random source and log of the retry fixture.
struct Wrappers : Retry {
  int runs = 0;
  // Fails until its `succeed_on`-th call, then returns the sum of its arguments.
  std::function<int(int, int)> flaky(int succeed_on) {
    // The counter belongs to the fixture, not to the returned function, so it carries on over
    // several calls of the same wrapper. With 3, the first two runs throw and the third returns
    // the sum; 99 is more than any test here reaches, so it always fails. The function must not
    // outlive the fixture.
    return [this, succeed_on](int a, int b) {
      if (++runs < succeed_on) throw std::runtime_error("flaky " + std::to_string(runs));
      return a + b;
    };
  }
};

TEST_F(Wrappers, TheNetworkWrapperMakesThreeCallsByDefault) {
  // The wrappers count attempts, first call included, whereas a policy counts retries: 3 here
  // means two retries and two pauses.
  auto op = retry_network_operation("fetch", flaky(99), 3, deps);
  EXPECT_THROW(op(1, 2), std::runtime_error);
  EXPECT_EQ(runs, 3);
  auto pauses = seconds(clock.sleeps());
  ASSERT_EQ(pauses.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    // The shift gives the unjittered pauses, 1 s and then 2 s.
    EXPECT_GE(pauses[i], 0.5 * (1 << i));
    EXPECT_LT(pauses[i], 1.5 * (1 << i));
  }
  EXPECT_EQ(log.lines().back().text, "Function fetch failed after 3 attempts: flaky 3");
}

TEST_F(Wrappers, TheNetworkWrapperWaitsAtMostThirtySecondsJitterAside) {
  // Eight attempts make seven pauses. Without a cap they would be 1, 2, 4, 8, 16, 32 and 64 s, so
  // the last two are held at 30 s.
  auto op = retry_network_operation("fetch", flaky(99), 8, deps);
  EXPECT_THROW(op(1, 2), std::runtime_error);
  auto pauses = seconds(clock.sleeps());
  ASSERT_EQ(pauses.size(), 7u);
  // Half and one and a half times the 30 s cap; jitter may carry the pause above the cap itself.
  EXPECT_GE(pauses.back(), 15.0);
  EXPECT_LT(pauses.back(), 45.0);
}

TEST_F(Wrappers, TheDatabaseWrapperGrowsByHalfFromHalfASecond) {
  // The third run succeeds, so the arguments 2 and 5 must reach it unchanged after two failures,
  // and its sum must come back.
  auto op = retry_database_operation("save", flaky(3), 3, deps);
  EXPECT_EQ(op(2, 5), 7);
  EXPECT_EQ(runs, 3);
  auto pauses = seconds(clock.sleeps());
  ASSERT_EQ(pauses.size(), 2u);
  // The first pause is 0.5 s before jitter, the second 0.5 × 1.5 = 0.75 s; the limits are half and
  // one and a half times each.
  EXPECT_GE(pauses[0], 0.25);
  EXPECT_LT(pauses[0], 0.75);
  EXPECT_GE(pauses[1], 0.375);
  EXPECT_LT(pauses[1], 1.125);
}

TEST_F(Wrappers, OneAttemptIsOneCall) {
  auto op = retry_network_operation("fetch", flaky(99), 1, deps);
  EXPECT_THROW(op(1, 2), std::runtime_error);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(clock.sleeps().empty());
  // Zero attempts are refused when the wrapper is made, before there is anything to call.
  EXPECT_THROW(retry_database_operation("save", flaky(1), 0), std::invalid_argument);
  EXPECT_THROW(sync_operation_retry(0), std::invalid_argument);
}

// A service name of this run's own: the process-wide manager keeps its breakers for good.
std::string fresh_service(const std::string& base) {
  // One counter serves all base names, so no two calls in a run return the same name and a test
  // never meets a breaker that another has already filled with failures.
  static int n = 0;
  return base + "-" + std::to_string(++n);
}

TEST_F(Wrappers, SyncOperationRetrySharesTheServicesBreakerAcrossCalls) {
  const std::string service = fresh_service("sync-test");
  // This yields a wrapper maker tied to the service; applying it to a function gives the callable
  // that retries.
  auto wrap = sync_operation_retry(3, service, deps);
  auto op = wrap(flaky(99));
  EXPECT_THROW(op(1, 2), std::runtime_error);
  EXPECT_EQ(runs, 3);
  // All three failed attempts of the one call were counted, and the count outlives the call.
  EXPECT_EQ(retry_manager().get_circuit_breaker(service).failure_count(), 3);
  // two more failures open the breaker, which refuses the third attempt without running it
  EXPECT_THROW(op(1, 2), CircuitBreakerOpenError);
  // The second call ran the operation twice, bringing the breaker to five failures; its third
  // attempt never reached the function.
  EXPECT_EQ(runs, 5);
  // another wrapper of the same service meets the same open breaker
  int other_runs = 0;
  // The same maker takes a function without arguments as well. What the two wrapped functions
  // share is the breaker, not their run counts.
  auto other = wrap([&] { return ++other_runs; });
  EXPECT_THROW(other(), CircuitBreakerOpenError);
  EXPECT_EQ(other_runs, 0);
}

TEST_F(Wrappers, SyncOperationRetryTakesTheManagersDefaultsAtEachCall) {
  // The manager serves the whole process, so its defaults are kept here and put back after the
  // call for the sake of later tests.
  const RetryPolicy saved = retry_manager().default_config();
  // The wrapper is made before the defaults change, so the new pauses can only show up if it reads
  // them when it is called.
  auto op = sync_operation_retry(3, fresh_service("sync-defaults"), deps)(flaky(3));
  RetryPolicy slow = saved;
  slow.base_delay = 0.25;
  slow.jitter = false;
  slow.max_retries = 9;  // the wrapper's own count of attempts wins
  retry_manager().configure_retry(slow);
  const int result = op(20, 22);
  retry_manager().configure_retry(saved);
  EXPECT_EQ(result, 42);
  // The pauses are the new 0.25 s and its double. There are just two because the third attempt
  // succeeds, within the wrapper's limit of three.
  EXPECT_EQ(seconds(clock.sleeps()), (std::vector<double>{0.25, 0.5}));
}

}  // namespace
}  // namespace kov::sync::testing
