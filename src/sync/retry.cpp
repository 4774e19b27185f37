#include "sync/retry.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "config/logging_config.h"

namespace kov::sync {

namespace {

std::shared_ptr<spdlog::logger> retry_log() { return config::get_logger("sync.retry"); }

}  // namespace

const char* state_name(CircuitBreaker::State state) {
  switch (state) {
    case CircuitBreaker::State::kClosed:
      return "CLOSED";
    case CircuitBreaker::State::kOpen:
      return "OPEN";
    case CircuitBreaker::State::kHalfOpen:
      return "HALF_OPEN";
  }
  return "CLOSED";
}

CircuitBreaker::CircuitBreaker(int failure_threshold, int recovery_timeout, sys::Clock& clock)
    : failure_threshold_(failure_threshold), recovery_timeout_(recovery_timeout), clock_(clock) {}

void CircuitBreaker::before_call() {
  if (state_ != State::kOpen) return;
  if (!should_attempt_reset()) throw CircuitBreakerOpenError();
  state_ = State::kHalfOpen;
  retry_log()->info("Circuit breaker: transitioning to HALF_OPEN");
}

bool CircuitBreaker::should_attempt_reset() const {
  if (!last_failure_time_) return true;
  const std::chrono::duration<double> since = clock_.now() - *last_failure_time_;
  return since.count() >= recovery_timeout_;
}

void CircuitBreaker::on_success() {
  if (state_ == State::kHalfOpen) {
    state_ = State::kClosed;
    retry_log()->info("Circuit breaker: transitioning to CLOSED");
  }
  failure_count_ = 0;
  last_failure_time_.reset();
}

void CircuitBreaker::on_failure() {
  ++failure_count_;
  last_failure_time_ = clock_.now();
  if (state_ == State::kHalfOpen) {
    state_ = State::kOpen;
    retry_log()->warn("Circuit breaker: trial failed, transitioning to OPEN");
  } else if (state_ == State::kClosed && failure_count_ >= failure_threshold_) {
    state_ = State::kOpen;
    retry_log()->warn("Circuit breaker: transitioning to OPEN after {} failures", failure_count_);
  }
}

double backoff_pause(const RetryPolicy& policy, int attempt, double unit) {
  const double capped =
      std::min(policy.base_delay * std::pow(policy.backoff_factor, attempt), policy.max_delay);
  return policy.jitter ? capped * (0.5 + unit) : capped;
}

namespace detail {

double uniform_unit(sys::Random& random) {
  const std::string bytes = random.bytes(8);
  std::uint64_t v = 0;
  for (unsigned char c : bytes) v = (v << 8) | c;
  return static_cast<double>(v >> 11) / static_cast<double>(std::uint64_t{1} << 53);
}

void log_retry(std::string_view name, int attempt, const std::string& error, double pause) {
  retry_log()->warn("Function {} attempt {} failed: {}. Retrying in {:.2f} seconds...", name, attempt + 1,
                    error, pause);
}

void log_given_up(std::string_view name, int attempts, const std::string& error) {
  retry_log()->error("Function {} failed after {} attempts: {}", name, attempts, error);
}

}  // namespace detail

CircuitBreaker& RetryManager::get_circuit_breaker(const std::string& service_name) {
  auto& slot = circuit_breakers_[service_name];
  if (!slot) slot = std::make_unique<CircuitBreaker>(5, 60, clock_);
  return *slot;
}

void RetryManager::configure_retry(const RetryPolicy& defaults) {
  defaults_ = defaults;
  defaults_.circuit_breaker = nullptr;
}

}  // namespace kov::sync
