/*
 * Wraps one cloud upsert or one cloud read in a lambda and hands it to retry_with_backoff, then
 * logs the last error and passes it on. The push adds a way out of the retries: a missing-parent
 * refusal is turned into FKSignal inside the attempt and back into ForeignKeyViolationError
 * outside the loop.
 */
#include "sync/rest_retry.h"

#include <stdexcept>

#include "config/logging_config.h"

namespace kov::sync {

namespace {

// The push's missing-parent signal. Deliberately no std::exception, so that the back-off, which retries
// every std::exception, lets it through untouched; it never leaves push_with_retry.
struct FKSignal {
  // Carries the refusal's text across the retry layer, so that the error can be rebuilt from it.
  std::string message;
};

// Catches refusals that arrive as another error type and show the missing parent just in their
// text.
bool names_missing_parent(const std::string& text) {
  return text.find("FK violation") != std::string::npos || text.find("23503") != std::string::npos;
}

RetryPolicy rest_policy(int max_attempts, double base_delay) {
  if (max_attempts < 1) throw std::invalid_argument("max_attempts must be at least 1");
  // The policy counts retries after the first attempt, so 4 attempts become 3 retries. With
  // base_delay 1.0 the pauses are 1, 2 and 4 seconds before jitter.
  return RetryPolicy{max_attempts - 1, base_delay, 30.0, 2.0, true, {}, nullptr};
}

}  // namespace

cloud_client::PostgrestResponse push_with_retry(cloud_client::SupabaseClient& client, const std::string& table,
                                            const nlohmann::json& payload, int max_attempts,
                                            double base_delay, RetryDeps deps) {
  // Built outside the try, so a bad max_attempts is not logged as a failed push.
  const RetryPolicy policy = rest_policy(max_attempts, base_delay);
  auto attempt = [&] {
    try {
      return client.table(table).upsert(payload).execute();
    } catch (const cloud_client::ForeignKeyViolationError& e) {
      throw FKSignal{e.what()};
    } catch (const std::exception& e) {
      if (names_missing_parent(e.what())) throw FKSignal{e.what()};
      throw;
    }
  };
  try {
    return retry_with_backoff(policy, "_push_attempt", attempt, deps);
  } catch (const FKSignal& signal) {
    // A throw from one handler is not caught by the next, so this refusal skips the "failed after"
    // line below.
    throw cloud_client::ForeignKeyViolationError(signal.message);
  } catch (const std::exception& e) {
    config::get_logger("sync.retry")
        ->error("Push to {} failed after {} attempts: {}", table, max_attempts, e.what());
    throw;
  }
}

nlohmann::json pull_with_retry(cloud_client::SupabaseClient& client, const std::string& table,
                               const cloud_client::PostgrestQueryBuilder::Conditions& query_params,
                               int max_attempts, double base_delay, RetryDeps deps) {
  const RetryPolicy policy = rest_policy(max_attempts, base_delay);
  try {
    // Unlike the push, no error is singled out here: a missing-parent text is retried like the
    // rest.
    return retry_with_backoff(
        policy, "_pull_attempt",
        [&] { return client.table(table).select("*").filter(query_params).execute().data; }, deps);
  } catch (const std::exception& e) {
    config::get_logger("sync.retry")
        ->error("Pull from {} failed after {} attempts: {}", table, max_attempts, e.what());
    throw;
  }
}

}  // namespace kov::sync
