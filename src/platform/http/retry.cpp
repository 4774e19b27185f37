/*
 * Repeats a request through a Sender until it gets an answer the policy does not retry, a failure
 * it does not retry, or runs out of retries. Each round ends in a return, a throw or a wait, which
 * comes from the exponential backoff or from the server's Retry-After header. The sleeper and
 * clock are passed in, so the loop itself never touches real time.
 */
#include "platform/http/retry.h"

#include <date/date.h>

#include <cmath>
#include <sstream>
#include <thread>

#include "platform/http/url.h"
#include "platform/text/text.h"

namespace kov::http {

void real_sleep(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

std::chrono::system_clock::time_point real_now() { return std::chrono::system_clock::now(); }

RetryPolicy RetryPolicy::none() {
  RetryPolicy policy;
  policy.total = 0;
  return policy;
}

RetryPolicy RetryPolicy::one_shot(int total, double backoff_factor) {
  RetryPolicy policy;
  policy.total = total;
  policy.backoff_factor = backoff_factor;
  policy.retry_statuses = {429};
  policy.retry_methods = {"HEAD", "GET", "PUT", "DELETE", "OPTIONS", "TRACE", "POST", "PATCH"};
  // With this off, a Timeout or Transport failure is final, so a POST the server may already have
  // handled is not repeated; ConnectFailed and a 429 answer still are.
  policy.retry_after_send = false;
  return policy;
}

std::chrono::milliseconds RetryPolicy::backoff(int retry) const {
  // The first retry is immediate. With a factor of 0.5, retry 2 waits 1 s and retry 3 waits 2 s,
  // up to backoff_max.
  if (retry <= 1 || backoff_factor <= 0.0) return std::chrono::milliseconds(0);
  double seconds = backoff_factor * std::pow(2.0, retry - 1);
  double cap = static_cast<double>(backoff_max.count()) / 1000.0;
  seconds = std::min(seconds, cap);
  return std::chrono::milliseconds(static_cast<long long>(std::llround(seconds * 1000.0)));
}

// Takes whole seconds or an HTTP date; nullopt for blank or unreadable text leaves the caller's
// backoff in force.
std::optional<std::chrono::milliseconds> parse_retry_after(const std::string& value,
                                                           std::chrono::system_clock::time_point now) {
  std::size_t begin = value.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::nullopt;
  std::size_t end = value.find_last_not_of(" \t");
  std::string text = value.substr(begin, end - begin + 1);
  if (text.find_first_not_of("0123456789") == std::string::npos) {
    if (text.size() > 9) return std::chrono::hours(24 * 365);  // absurdly long; the cap applies
    // At most nine digits get here, so neither stoll nor the conversion to milliseconds can
    // overflow.
    return std::chrono::seconds(std::stoll(text));
  }
  std::istringstream in(text);
  std::chrono::sys_seconds when;
  in >> date::parse("%a, %d %b %Y %H:%M:%S GMT", when);
  if (in.fail()) return std::nullopt;
  if (when <= now) return std::chrono::milliseconds(0);
  return std::chrono::duration_cast<std::chrono::milliseconds>(when - now);
}

Response send_with_retry(Sender& sender, const Request& request, const RetryPolicy& policy,
                         const Sleeper& sleep, const WallClock& now) {
  const std::string method = text::upper(request.method.empty() ? std::string("GET") : request.method);
  const bool method_retried = policy.retry_methods.count(method) > 0;
  for (int retry = 0;; ++retry) {
    // total counts retries, not attempts: with 2, sends happen at retry 0, 1 and 2.
    const bool budget_left = retry < policy.total;
    std::chrono::milliseconds wait{0};
    try {
      Response response = sender.send(request);
      if (!method_retried || policy.retry_statuses.count(response.status) == 0) return response;
      if (!budget_left) {
        if (!policy.raise_on_status) return response;
        // The catch below receives this too, but RetriesExhausted is not a retried failure, so it
        // is rethrown unchanged.
        throw Error(Failure::RetriesExhausted,
                    method + " " + redact_url(request.url) + ": status " + std::to_string(response.status) +
                        " after " + std::to_string(policy.total + 1) + " attempts",
                    response.status);
      }
      wait = policy.backoff(retry + 1);
      if (policy.respect_retry_after && policy.retry_after_statuses.count(response.status) > 0) {
        if (auto header = response.headers.get("Retry-After")) {
          // Replaces the backoff instead of adding to it, so the wait may also get shorter.
          if (auto asked = parse_retry_after(*header, now())) wait = std::min(*asked, policy.max_retry_after);
        }
      }
    } catch (const Error& error) {
      // ConnectFailed is retried for any method, since nothing was sent. InvalidRequest would fail
      // the same way again and goes straight to the caller.
      const bool retried = error.failure() == Failure::ConnectFailed ||
                           ((error.failure() == Failure::Timeout || error.failure() == Failure::Transport) &&
                            policy.retry_after_send && method_retried);
      if (!retried || !budget_left) throw;
      wait = policy.backoff(retry + 1);
    }
    // Called for zero waits too, so that a test sees every retry in the sleeper's record.
    sleep(wait);
  }
}

}  // namespace kov::http
