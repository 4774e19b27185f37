// Upsert into and read from one cloud table over the REST interface, each retried with back-off. A
// refusal for a missing parent ends a push at once: retrying cannot bring the parent.
//
// No code of the till calls these yet: the sync engine pushes and pulls through the cloud client's
// own request layer. They are kept, tested, with the retry layer they build on (`sync/retry.h`).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "cloud_client/supabase_client.h"
#include "sync/retry.h"

namespace kov::sync {

// The cloud's response to the upsert. ForeignKeyViolationError after the first refusal that names a
// missing parent ("FK violation" or "23503" in its text); any other failure retried, at most
// `max_attempts` attempts (pauses `base_delay` x 2^n, capped at 30 s, jittered), then its last error.
// std::invalid_argument for `max_attempts` below 1.
cloud_client::PostgrestResponse push_with_retry(cloud_client::SupabaseClient& client, const std::string& table,
                                            const nlohmann::json& payload, int max_attempts = 4,
                                            double base_delay = 1.0, RetryDeps deps = {});

// The rows of the table whose columns equal the values given (all rows for an empty condition list),
// every failure retried in the same way.
nlohmann::json pull_with_retry(cloud_client::SupabaseClient& client, const std::string& table,
                               const cloud_client::PostgrestQueryBuilder::Conditions& query_params,
                               int max_attempts = 3, double base_delay = 1.0, RetryDeps deps = {});

}  // namespace kov::sync
