// Retry of HTTP requests with exponential back-off, for answers that say "try again" (429, 5xx)
// and for failures of the transport. The policy is general; each caller configures its own.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "platform/http/client.h"

namespace kov::http {

using Sleeper = std::function<void(std::chrono::milliseconds)>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Blocks the calling thread for the given time.
void real_sleep(std::chrono::milliseconds duration);
std::chrono::system_clock::time_point real_now();

struct RetryPolicy {
  // Retries after the first attempt; failed connections, failures after sending and retried
  // statuses all count against this one budget. 0: a single attempt.
  int total = 3;
  // Wait before the n-th retry: none before the first, backoff_factor * 2^(n-1) seconds before
  // the later ones (factor 0.5: 0, 1, 2, 4 s ...), at most backoff_max.
  double backoff_factor = 0.0;
  std::chrono::milliseconds backoff_max = std::chrono::minutes(2);
  // Answers with these statuses are not handed back while retries remain.
  std::set<int> retry_statuses = {429, 500, 502, 503, 504};
  // Methods (upper case) whose retried statuses and after-send failures lead to a retry. A failure
  // before sending (Failure::ConnectFailed) is retried for every method, since the server never
  // saw the request.
  std::set<std::string> retry_methods = {"HEAD", "GET", "PUT", "DELETE", "OPTIONS", "TRACE"};
  // Whether a request that may have reached the server (Failure::Timeout, Failure::Transport)
  // is sent again. Off for calls that must not happen twice.
  bool retry_after_send = true;
  // For these statuses a Retry-After header (seconds or an HTTP date) replaces the back-off,
  // capped at max_retry_after.
  bool respect_retry_after = true;
  std::set<int> retry_after_statuses = {413, 429, 503};
  std::chrono::milliseconds max_retry_after = std::chrono::hours(6);
  // When the last attempt still got a retried status: true throws Error(RetriesExhausted) with
  // that status, false hands the answer back.
  bool raise_on_status = true;

  // A single attempt, nothing retried.
  static RetryPolicy none();
  // For calls that must not be repeated once the server may have them (enrolment, registration,
  // mail relay): re-sent only when nothing was sent, or when the server answered 429.
  static RetryPolicy one_shot(int total, double backoff_factor);

  // The back-off before retry number `retry` (1 for the first retry).
  std::chrono::milliseconds backoff(int retry) const;
};

// Reads a Retry-After value: whole seconds, or an HTTP date measured from `now`. Absent when
// the value is neither; a date in the past gives zero.
std::optional<std::chrono::milliseconds> parse_retry_after(const std::string& value,
                                                           std::chrono::system_clock::time_point now);

// Sends the request through `sender` under `policy`, calling `sleep` before every retry (with
// zero for an immediate one).
// Returns the first answer that is not retried; throws the last attempt's Error otherwise.
Response send_with_retry(Sender& sender, const Request& request, const RetryPolicy& policy,
                         const Sleeper& sleep = real_sleep, const WallClock& now = real_now);

}  // namespace kov::http
