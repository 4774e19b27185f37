// The push: the pending outbox rows of a store reach the cloud's bulk-upsert function table by table,
// parents first, and the outbox is settled from the answers. Accepted records are stamped and leave the
// outbox, stale ones take the cloud's copy, clock-skewed ones become dead letters at once, a missing
// parent sends the left-over records one by one, and every other failure is counted on the row until it
// becomes a dead letter.
//
// A table push works in three phases so that it never decides from a stale copy of an outbox row and
// never holds the database while it waits for the cloud: it reads the rows and records afresh, then
// talks to the cloud with no transaction open, then settles the rows in one write transaction that
// re-reads them first. A row whose `timestamp` changed meanwhile (the record was changed again while
// its push was in flight) is neither deleted nor charged, and an accepted record's `last_synced` is the
// `last_updated` that was sent, so the newer change is pushed at the next round.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "models/logs.h"
#include "platform/orm/session.h"
#include "services/supabase_client.h"
#include "sync/retry.h"

namespace kov::sync::engine {

using Json = nlohmann::json;

// Counted failures at which an outbox row becomes a dead letter.
inline constexpr int MAX_RETRY_ATTEMPTS = 10;
inline constexpr const char* kClockSkewMessage =
    "Record timestamp is ahead of Supabase time. Correct Windows date, time, and timezone, then re-save this "
    "record.";

// The 26 synchronised table names in push order, and the descriptor of each (null for another name).
const std::vector<std::string>& table_order();
const orm::Table* model_by_table(const std::string& table_name);

// The record as it is sent: its row form less `last_synced` and `stock`; none when it has no uuid or no
// `last_updated`.
std::optional<Json> prepare_payload(orm::Session& session, orm::Record& record);

// One more counted failure on the row (kind, first 500 characters of the message, time); a dead letter
// at once for "clock_skew", else at MAX_RETRY_ATTEMPTS. Neither flushes nor commits.
void record_failure(models::OperationLog& op, const std::string& message,
                    const std::string& kind = "transport");

// Commits with the session's sync-operation flag set (restored afterwards, failed commit included), so
// that the push's own writes are neither queued nor stamped.
void commit_sync_transaction(orm::Session& session);

// What a push needs besides the session: the cloud client, where the back-off sleeps and draws its
// jitter, and a test seam.
struct PushContext {
  services::SupabaseClient& client;
  RetryDeps retry = {};
  // Called after the cloud has answered a table push and before the outbox is settled: a test kills
  // the process here to show that an accepted but unstamped record is pushed again, once.
  std::function<void(const std::string& table_name)> after_answer;
  // Set once a request of this cycle got no answer at all (refused, unreachable, timed out, the
  // client's own retries used up). From then on the cycle asks the cloud nothing more: every further
  // request would wait out the same retries, and the outbox rows stay queued, uncharged, for the next
  // cycle.
  bool cloud_unreachable = false;
};

// Whether the error says the cloud gave no usable answer (the client's connection failure).
bool gave_no_answer(const std::exception& error);

// What a cycle raises once it knows the cloud cannot be reached; the outbox is left as it was.
class CloudUnreachableError : public services::APIConnectionError {
 public:
  CloudUnreachableError()
      : services::APIConnectionError("The cloud cannot be reached; the outbox is kept for the next cycle") {}
};

// One bulk-upsert request holding one batch for the table, retried 3 times with back-off (1, 2, 4 s
// before jitter), except a request that got no answer: the client has already retried that one. The
// answer unchanged; the last error after the retries. Once the context knows the cloud cannot be
// reached, CloudUnreachableError at once, without a request.
Json call_rpc(PushContext& context, const std::string& table_name, const Json& payloads);

struct TablePushResult {
  std::int64_t pushed = 0;
  std::int64_t remaining = 0;
};
// Pushes at most `limit` of the oldest pending rows of one table of the store in one request and
// settles them; `remaining` is the table's pending count afterwards. Touches no row while the context
// knows the cloud cannot be reached.
TablePushResult push_table(orm::Session& session, PushContext& context, const std::string& table_name,
                           const std::string& store_uuid, std::int64_t limit = 250);

struct PushAllResult {
  std::int64_t pushed = 0;
  std::int64_t remaining = 0;
  bool has_more = false;
  nlohmann::ordered_json to_json() const {
    return {{"pushed", pushed}, {"remaining", remaining}, {"has_more", has_more}};
  }
};
// One table push per synchronised table, parents first; `remaining` counts the store's pending rows.
PushAllResult push_all(orm::Session& session, PushContext& context, const std::string& store_uuid,
                       std::int64_t limit_per_table = 250);

}  // namespace kov::sync::engine
