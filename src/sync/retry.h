// Retrying an operation with capped exponential back-off and jitter, a circuit breaker that refuses
// calls to a service that keeps failing, the judgement of which errors are worth retrying with a retry
// profile for each kind, and ready-made retry wrappers. Everything runs in the caller's thread; the
// pauses block it. Log records go to the logger "sync.retry".
//
// Nothing in the till calls the retrying itself yet, only `RetryDeps` (the push reads its clock and
// sleep seams): each cloud request retries in the cloud client's one layer (`platform/http/retry.h`)
// and the outbox waits out a refusal with its own back-off (`sync/engine/push.h`). The layer is kept
// whole and tested for the first caller that must retry an operation as a whole; it belongs here
// rather than written again beside that caller.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "platform/sys/clock.h"
#include "platform/sys/random.h"

namespace kov::sync {

// Refusal of a call by an open breaker.
class CircuitBreakerOpenError : public std::runtime_error {
 public:
  CircuitBreakerOpenError() : std::runtime_error("Circuit breaker is OPEN") {}
};

// Counts failures of the calls made through it. After `failure_threshold` failures without a success in
// between it opens and refuses calls until `recovery_timeout` seconds have passed since the last
// failure; then it lets calls through on trial. A failed trial opens it again with a new failure time
// (a breaker left half-open would let every call through however often it fails). Its bookkeeping is
// locked, so threads may share a breaker (the process-wide manager's are shared); the call itself runs
// unlocked. Every std::exception counts as a failure; anything else passes untouched.
class CircuitBreaker {
 public:
  enum class State { kClosed, kOpen, kHalfOpen };

  explicit CircuitBreaker(int failure_threshold = 5, int recovery_timeout = 60,
                          sys::Clock& clock = sys::system_clock());

  template <class F>
  auto call(F&& func) -> decltype(func()) {
    before_call();
    try {
      if constexpr (std::is_void_v<decltype(func())>) {
        func();
        on_success();
        return;
      } else {
        auto result = func();
        on_success();
        return result;
      }
    } catch (const std::exception&) {
      on_failure();
      throw;
    }
  }

  State state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  int failure_count() const {
    std::lock_guard lock(mutex_);
    return failure_count_;
  }
  std::optional<sys::Clock::time_point> last_failure_time() const {
    std::lock_guard lock(mutex_);
    return last_failure_time_;
  }
  int failure_threshold() const { return failure_threshold_; }
  int recovery_timeout() const { return recovery_timeout_; }

 private:
  void before_call();  // throws CircuitBreakerOpenError while open and not yet due for a trial
  bool should_attempt_reset() const;
  void on_success();
  void on_failure();

  int failure_threshold_;
  int recovery_timeout_;
  sys::Clock& clock_;
  mutable std::mutex mutex_;
  int failure_count_ = 0;
  std::optional<sys::Clock::time_point> last_failure_time_;
  State state_ = State::kClosed;
};

const char* state_name(CircuitBreaker::State state);  // "CLOSED", "OPEN", "HALF_OPEN"

// A retry policy. `retried` decides which errors are retried; empty: every std::exception.
struct RetryPolicy {
  int max_retries = 3;  // attempts after the first
  double base_delay = 1.0;
  double max_delay = 60.0;
  double backoff_factor = 2.0;
  bool jitter = true;
  std::function<bool(const std::exception&)> retried;
  CircuitBreaker* circuit_breaker = nullptr;  // when set, every attempt is one call of the breaker
};

// Where the pauses and the jitter come from; the real clock and generator by default.
struct RetryDeps {
  sys::Clock* clock = nullptr;
  sys::Random* random = nullptr;
};

// The pause before attempt `attempt` + 1, in seconds: min(base x factor^attempt, max), then times
// `unit` scaled to [0.5, 1.5) when the policy jitters (`unit` in [0, 1)).
double backoff_pause(const RetryPolicy& policy, int attempt, double unit);

namespace detail {
double uniform_unit(sys::Random& random);
void log_retry(std::string_view name, int attempt, const std::string& error, double pause);
void log_given_up(std::string_view name, int attempts, const std::string& error);
}  // namespace detail

// Runs `op` until it succeeds or `policy.max_retries` retries are spent, pausing between attempts. The
// caller receives the result, the first error the policy does not retry, or the last attempt's error
// itself. `name` is the operation's name in the log records.
template <class F>
auto retry_with_backoff(const RetryPolicy& policy, std::string_view name, F&& op, RetryDeps deps = {})
    -> decltype(op()) {
  sys::Clock& clock = deps.clock ? *deps.clock : sys::system_clock();
  sys::Random& random = deps.random ? *deps.random : sys::system_random();
  for (int attempt = 0;; ++attempt) {
    try {
      if (policy.circuit_breaker) return policy.circuit_breaker->call(op);
      return op();
    } catch (const std::exception& e) {
      if (policy.retried && !policy.retried(e)) throw;
      if (attempt >= policy.max_retries) {
        detail::log_given_up(name, policy.max_retries + 1, e.what());
        throw;
      }
      const double pause = backoff_pause(policy, attempt, policy.jitter ? detail::uniform_unit(random) : 0.5);
      detail::log_retry(name, attempt, e.what(), pause);
      clock.sleep_for(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(pause)));
    }
  }
}

// One breaker per named service and shared default settings; operations run with retries in which
// every attempt passes through the service's breaker. Breakers live as long as the manager. The map and
// the defaults are locked, so threads may share a manager.
class RetryManager {
 public:
  explicit RetryManager(sys::Clock& clock = sys::system_clock()) : clock_(clock) {}
  CircuitBreaker& get_circuit_breaker(const std::string& service_name);
  // Replaces the default settings (breaker excepted) for later calls.
  void configure_retry(const RetryPolicy& defaults);
  RetryPolicy default_config() const;

  // `settings` replaces the defaults for this call; a caller that changes one setting starts from
  // default_config().
  template <class F>
  auto retry_operation(F&& func, const std::string& service_name = "default",
                       std::optional<RetryPolicy> settings = std::nullopt, RetryDeps deps = {})
      -> decltype(func()) {
    RetryPolicy policy = settings ? *settings : default_config();
    policy.circuit_breaker = &get_circuit_breaker(service_name);
    if (!deps.clock) deps.clock = &clock_;
    return retry_with_backoff(policy, "_wrapped_operation", func, deps);
  }

 private:
  sys::Clock& clock_;
  mutable std::mutex mutex_;
  RetryPolicy defaults_{3, 1.0, 60.0, 2.0, true, {}, nullptr};
  std::map<std::string, std::unique_ptr<CircuitBreaker>> circuit_breakers_;
};

// The process's one manager, on the real clock, created at first use.
RetryManager& retry_manager();

// A wrapper maker: applied to a callable, gives one that takes the same arguments and runs each call
// through retry_manager() under `service_name`, with at most `max_attempts` attempts (the first
// included) and the manager's other defaults as they stand at the call. Every wrapper of one service
// name shares that service's breaker.
inline auto sync_operation_retry(int max_attempts = 3, std::string service_name = "sync",
                                 RetryDeps deps = {}) {
  if (max_attempts < 1) throw std::invalid_argument("max_attempts must be at least 1");
  return [max_attempts, service_name = std::move(service_name), deps](auto func) {
    return [max_attempts, service_name, deps, func = std::move(func)](auto&&... args) mutable {
      RetryManager& manager = retry_manager();
      RetryPolicy settings = manager.default_config();
      settings.max_retries = max_attempts - 1;
      // Arguments are passed as lvalues: every attempt needs them whole.
      return manager.retry_operation([&] { return func(args...); }, service_name, settings, deps);
    };
  };
}

// --- Error classification and retry profiles --------------------------------------------------------
//
// The error text is the error's message in lower case; every keyword test is a plain substring test on
// it ("lock" matches inside "clock", "500" inside "15000").

// A network failure: the HTTP client's time-out or refused connection; its status error (the last
// answer of a retried request) when the status is 429 or 500 and above, and for no other status,
// whatever the text; an operating-system error numbered ECONNREFUSED, ECONNRESET, ETIMEDOUT,
// EHOSTUNREACH or ENETUNREACH; else a text that holds "connection" with "timeout", "refused",
// "unreachable" or "reset".
bool is_network_error(const std::exception& error);

// Worth retrying: a network failure, a text holding a transient keyword ("connection", "timeout",
// "deadlock", "lock", "concurrent", "temporary", "retry", "rate limit", "too many requests"), or an
// error that carries an answer's status 429, 500, 502, 503 or 504.
bool is_transient_error(const std::exception& error);

// "network", "database", "server", "rate_limit" or "unknown", from the text alone: the first category,
// in that order, one of whose keywords occurs in the text.
std::string categorize_error(const std::exception& error);

// A fresh copy of the retry profile of the error's category (the caller may change it).
RetryPolicy get_retry_config_for_error(const std::exception& error);

namespace detail {
RetryPolicy wrapper_policy(int max_attempts, double base_delay, double max_delay, double backoff_factor);

template <class F>
auto retrying(RetryPolicy policy, std::string name, F func, RetryDeps deps) {
  return [policy = std::move(policy), name = std::move(name), func = std::move(func),
          deps](auto&&... args) mutable {
    // Arguments are passed as lvalues: every attempt needs them whole.
    return retry_with_backoff(
        policy, name, [&] { return func(args...); }, deps);
  };
}
}  // namespace detail

// Wrappers that retry every ordinary error of `func`, making at most `max_attempts` calls (at least 1;
// std::invalid_argument otherwise) with pauses of 1 s doubling up to 30 s (network) or 0.5 s growing by
// 1.5 up to 10 s (database), jittered, without a breaker. `name` names the operation in the log records.
// The returned callable takes func's arguments and returns its result, or the last attempt's error.
template <class F>
auto retry_network_operation(std::string name, F func, int max_attempts = 3, RetryDeps deps = {}) {
  return detail::retrying(detail::wrapper_policy(max_attempts, 1.0, 30.0, 2.0), std::move(name),
                          std::move(func), deps);
}
template <class F>
auto retry_database_operation(std::string name, F func, int max_attempts = 3, RetryDeps deps = {}) {
  return detail::retrying(detail::wrapper_policy(max_attempts, 0.5, 10.0, 1.5), std::move(name),
                          std::move(func), deps);
}

}  // namespace kov::sync
