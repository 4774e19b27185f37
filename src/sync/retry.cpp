/*
 * Holds the parts a retry loop draws on: a circuit breaker that refuses calls to a failing
 * service, the arithmetic of the pauses, the shared defaults and the judgement of errors. A
 * guarded call asks before_call first and then reports on_success or on_failure, which move the
 * breaker between its states under its mutex. Errors are judged by type, number or status where
 * they carry one, and otherwise by keywords in their lower-cased text. The first category that
 * matches also supplies the retry profile.
 */
#include "sync/retry.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <system_error>
#include <vector>

#include "config/logging_config.h"
#include "platform/http/client.h"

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
  // Reached just for a value outside the enumerators.
  return "CLOSED";
}

CircuitBreaker::CircuitBreaker(int failure_threshold, int recovery_timeout, sys::Clock& clock)
    : failure_threshold_(failure_threshold), recovery_timeout_(recovery_timeout), clock_(clock) {}

void CircuitBreaker::before_call() {
  std::lock_guard lock(mutex_);
  // Closed and half-open let the call through. An open breaker either throws or, once the wait is
  // over, turns half-open and lets this call be the trial.
  if (state_ != State::kOpen) return;
  if (!should_attempt_reset()) throw CircuitBreakerOpenError();
  state_ = State::kHalfOpen;
  retry_log()->info("Circuit breaker: transitioning to HALF_OPEN");
}

// Takes no lock itself; before_call holds mutex_ around it. The limit is inclusive: with a timeout
// of 60, a failure 59.9 seconds old still refuses and one 60 seconds old allows the trial.
bool CircuitBreaker::should_attempt_reset() const {
  if (!last_failure_time_) return true;
  const std::chrono::duration<double> since = clock_.now() - *last_failure_time_;
  return since.count() >= recovery_timeout_;
}

void CircuitBreaker::on_success() {
  std::lock_guard lock(mutex_);
  if (state_ == State::kHalfOpen) {
    state_ = State::kClosed;
    retry_log()->info("Circuit breaker: transitioning to CLOSED");
  }
  // Clearing the count makes the threshold one of consecutive failures: at 5, four failures, a
  // success and four more leave the breaker closed.
  failure_count_ = 0;
  last_failure_time_.reset();
}

void CircuitBreaker::on_failure() {
  std::lock_guard lock(mutex_);
  ++failure_count_;
  // Also set when the breaker is already open, as when a call admitted earlier fails late; that
  // starts the recovery wait again.
  last_failure_time_ = clock_.now();
  // A failed trial reopens at once, whatever the count; the threshold matters only in the closed
  // state.
  if (state_ == State::kHalfOpen) {
    state_ = State::kOpen;
    retry_log()->warn("Circuit breaker: trial failed, transitioning to OPEN");
  } else if (state_ == State::kClosed && failure_count_ >= failure_threshold_) {
    state_ = State::kOpen;
    retry_log()->warn("Circuit breaker: transitioning to OPEN after {} failures", failure_count_);
  }
}

// attempt counts from 0. With base 1, factor 2 and a cap of 30, attempt 3 gives 8 seconds and
// attempt 5 gives 32, cut to 30. Jitter is applied after the cap, so for a unit in [0, 1) those 30
// seconds become 15 to just under 45.
double backoff_pause(const RetryPolicy& policy, int attempt, double unit) {
  const double capped =
      std::min(policy.base_delay * std::pow(policy.backoff_factor, attempt), policy.max_delay);
  return policy.jitter ? capped * (0.5 + unit) : capped;
}

namespace detail {

double uniform_unit(sys::Random& random) {
  const std::string bytes = random.bytes(8);
  std::uint64_t v = 0;
  // unsigned char keeps bytes from 0x80 up from being sign-extended into the higher bits.
  for (unsigned char c : bytes) v = (v << 8) | c;
  // Keeps the top 53 bits, as many as a double holds exactly, so the result stays below 1. A first
  // byte of 0x80 followed by zeros gives 2^52 / 2^53 = 0.5.
  return static_cast<double>(v >> 11) / static_cast<double>(std::uint64_t{1} << 53);
}

void log_retry(std::string_view name, int attempt, const std::string& error, double pause) {
  // attempt counts from 0 here and is shown from 1; log_given_up below gets a finished count.
  retry_log()->warn("Function {} attempt {} failed: {}. Retrying in {:.2f} seconds...", name, attempt + 1,
                    error, pause);
}

void log_given_up(std::string_view name, int attempts, const std::string& error) {
  retry_log()->error("Function {} failed after {} attempts: {}", name, attempts, error);
}

}  // namespace detail

CircuitBreaker& RetryManager::get_circuit_breaker(const std::string& service_name) {
  std::lock_guard lock(mutex_);
  // The lock spans lookup and creation, so two threads asking for a new name get the same breaker.
  // It sits behind a unique_ptr, so the reference stays valid when the map grows.
  auto& slot = circuit_breakers_[service_name];
  if (!slot) slot = std::make_unique<CircuitBreaker>(5, 60, clock_);
  return *slot;
}

void RetryManager::configure_retry(const RetryPolicy& defaults) {
  std::lock_guard lock(mutex_);
  defaults_ = defaults;
  // A breaker left in the defaults would be shared by each call that uses them, whatever its
  // service.
  defaults_.circuit_breaker = nullptr;
}

RetryPolicy RetryManager::default_config() const {
  std::lock_guard lock(mutex_);
  return defaults_;
}

RetryManager& retry_manager() {
  // Built on the first call, once even when threads race for it, and shared by the whole process.
  static RetryManager manager;
  return manager;
}

// --- Error classification and retry profiles --------------------------------------------------------

namespace {

std::string error_text(const std::exception& error) {
  std::string text = error.what();
  // The keywords are lower case, so the text has to be too. tolower is undefined for negative
  // values, hence unsigned char.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Matches parts of words: "lock" is also found in "blocked".
bool contains_any(const std::string& text, const std::vector<std::string_view>& keywords) {
  return std::any_of(keywords.begin(), keywords.end(),
                     [&](std::string_view k) { return text.find(k) != std::string::npos; });
}

struct ErrorCategory {
  const char* name;
  std::vector<std::string_view> keywords;
  RetryPolicy profile;
};

// In matching order. The data layer is our own and has no name of its own to appear in its texts; the
// database engine under it does ("sqlite"), so that stands for it among the database keywords.
const std::vector<ErrorCategory>& error_categories() {
  // The order decides when several match: "503 connection refused" is network, with 5 retries, and
  // not server. The profile values are retries, base delay, longest delay, factor and jitter;
  // rate_limit has no jitter, so its pauses are exactly 5, 10 and 20 seconds.
  static const std::vector<ErrorCategory> categories = {
      {"network",
       {"timeout", "connection", "refused", "unreachable", "reset"},
       {5, 1.0, 60.0, 2.0, true, {}, nullptr}},
      {"database",
       {"deadlock", "lock", "concurrent", "database", "sqlite"},
       {3, 0.5, 10.0, 1.5, true, {}, nullptr}},
      {"server",
       {"500", "502", "503", "504", "server error", "bad gateway"},
       {4, 2.0, 30.0, 2.0, true, {}, nullptr}},
      {"rate_limit",
       {"429", "too many requests", "rate limit", "throttled"},
       {3, 5.0, 120.0, 2.0, false, {}, nullptr}},
  };
  return categories;
}

const RetryPolicy kUnknownProfile{2, 1.0, 30.0, 2.0, true, {}, nullptr};

// The operating-system error number an error carries, when it carries one.
std::optional<int> error_number(const std::exception& error) {
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  if (system == nullptr) return std::nullopt;
  const std::error_category& category = system->code().category();
  // Another category may use the same numbers for other conditions, so its value must not be
  // compared with errno constants.
  if (category != std::generic_category() && category != std::system_category()) return std::nullopt;
  return system->code().value();
}

// The status of the answer an error carries: the HTTP client's errors keep the last answer's status.
std::optional<int> response_status(const std::exception& error) {
  const auto* http_error = dynamic_cast<const http::Error*>(&error);
  // Status 0 means the error carries no answer.
  if (http_error == nullptr || http_error->status() == 0) return std::nullopt;
  return http_error->status();
}

}  // namespace

bool is_network_error(const std::exception& error) {
  if (const auto* http_error = dynamic_cast<const http::Error*>(&error)) {
    switch (http_error->failure()) {
      case http::Failure::Timeout:
      case http::Failure::ConnectFailed:
        return true;
      case http::Failure::RetriesExhausted: {
        // The answer's status decides alone: a refusal is no network failure whatever its text says.
        const int status = http_error->status();
        // Returning here keeps the text tests below from running: a 404 is not a network error
        // even if its text says "connection reset".
        return status >= 500 || status == 429;
      }
      case http::Failure::Transport:  // a reset among others (an oversized answer is not one): the text
                                      // decides
      case http::Failure::InvalidRequest:
        break;
    }
  }
  if (auto number = error_number(error)) {
    constexpr std::array<int, 5> kNetworkNumbers = {ECONNREFUSED, ECONNRESET, ETIMEDOUT, EHOSTUNREACH,
                                                    ENETUNREACH};
    if (std::find(kNetworkNumbers.begin(), kNetworkNumbers.end(), *number) != kNetworkNumbers.end())
      return true;
  }
  const std::string text = error_text(error);
  // Both parts are required: "connection refused" passes, "timeout" alone does not, though
  // is_transient_error accepts it.
  return text.find("connection") != std::string::npos &&
         contains_any(text, {"timeout", "refused", "unreachable", "reset"});
}

bool is_transient_error(const std::exception& error) {
  if (is_network_error(error)) return true;
  if (contains_any(error_text(error), {"connection", "timeout", "deadlock", "lock", "concurrent", "temporary",
                                       "retry", "rate limit", "too many requests"})) {
    return true;
  }
  // Reached when neither the network test nor the text has settled it; a status such as 501 is not
  // listed and counts as lasting.
  const std::optional<int> status = response_status(error);
  return status && (*status == 429 || *status == 500 || *status == 502 || *status == 503 || *status == 504);
}

namespace {

// The pointer leads into the static table and stays valid; nullptr means that no keyword matched.
const ErrorCategory* category_of(const std::exception& error) {
  const std::string text = error_text(error);
  for (const ErrorCategory& category : error_categories()) {
    if (contains_any(text, category.keywords)) return &category;
  }
  return nullptr;
}

}  // namespace

// Goes by text alone, apart from is_network_error: a bare "timeout" is "network" here.
std::string categorize_error(const std::exception& error) {
  const ErrorCategory* category = category_of(error);
  return category ? category->name : "unknown";
}

RetryPolicy get_retry_config_for_error(const std::exception& error) {
  const ErrorCategory* category = category_of(error);
  // Returns a copy, so a caller may change its policy without touching the table.
  return category ? category->profile : kUnknownProfile;
}

namespace detail {

RetryPolicy wrapper_policy(int max_attempts, double base_delay, double max_delay, double backoff_factor) {
  // Checked before the subtraction, which would turn 0 attempts into -1 retries; 1 attempt gives 0
  // retries.
  if (max_attempts < 1) throw std::invalid_argument("max_attempts must be at least 1");
  return RetryPolicy{max_attempts - 1, base_delay, max_delay, backoff_factor, true, {}, nullptr};
}

}  // namespace detail

}  // namespace kov::sync
