// The push: the pending outbox rows of a store reach the cloud's bulk-upsert function table by table,
// parents first, and the outbox is settled from the answers. Accepted records are stamped and leave the
// outbox, stale ones take the cloud's copy, clock-skewed ones wait until the cloud's time reaches their
// stamp (never dead letters: the change is sound, only early), a missing
// parent or a refused batch sends the left-over records one by one (the cloud writes a batch whole or
// not at all, so only that way is the record it minds found), and a refusal of a record is counted on
// its row, which
// then waits out a back-off before it is sent again and becomes a dead letter at the limit.
//
// An outage is not a failure of the data: a request that got no answer (no connection, a time-out, a
// 429 to its last attempt) charges nothing and ends the round, and a batch that got only 5xx answers is
// charged only when another batch of the same round went through (then the failure belongs to that
// batch, not to the cloud).
//
// A table push works in three phases so that it never decides from a stale copy of an outbox row and
// never holds the database while it waits for the cloud: it reads the rows and records afresh, then
// talks to the cloud with no transaction open, then settles the rows in one write transaction that
// re-reads them first. A row whose `timestamp` changed meanwhile (the record was changed again while
// its push was in flight) is neither deleted nor charged, and an accepted record's `last_synced` is the
// `last_updated` that was sent, so the newer change is pushed at the next round.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud_client/supabase_client.h"
#include "models/logs.h"
#include "models/wire.h"
#include "platform/orm/session.h"
#include "sync/retry.h"

namespace kov::sync::engine {

using Json = nlohmann::json;

// Counted failures at which an outbox row becomes a dead letter.
inline constexpr int MAX_RETRY_ATTEMPTS = 10;
inline constexpr const char* kClockSkewMessage = models::kClockHoldMessage;
// How far the cloud lets a record's `last_updated` run ahead of its own clock before it refuses the record
// as clock_skew (the cloud's clock_skew_allowance_seconds). A cloud that allows less only makes a held
// change's first new try come early; it is then held again.
inline constexpr int kCloudClockAllowanceSeconds = 300;
// The shortest wait of a change held for the clock between two tries, so that a wrong estimate of the
// cloud's clock costs a request a minute, not one a tick.
inline constexpr std::chrono::seconds kClockHoldRecheck{60};

// The 27 synchronised table names in push order, and the descriptor of each (null for another name).
const std::vector<std::string>& table_order();
const orm::Table* model_by_table(const std::string& table_name);

// The record as it is sent (models/wire.h, where each record type says what it sends): its row form
// less the columns that are the till's own (`last_synced`, a product's `stock`); none when it has no
// uuid or no `last_updated`.
inline std::optional<Json> prepare_payload(orm::Session& session, orm::Record& record) {
  return models::wire::to_wire(session, record);
}

// The fields of a payload whose text (nested values included) holds a NUL character, in payload order.
// The cloud's text columns cannot store one, so such a record is not sent: its row is charged with
// nul_text_reason (kind kInvalidText) and waits out the back-off like any refused change, until the
// record is edited (which renews the row) or the row becomes a dead letter.
std::vector<std::string> nul_text_fields(const Json& payload);
std::string nul_text_reason(const std::vector<std::string>& fields);

// The wait before a row charged `retry_count` times is sent again: 30 seconds, doubling with each
// further charge, at most an hour; so a row refused at every try becomes a dead letter after about
// three hours of tries, not within a few minutes of ticks.
std::chrono::seconds retry_delay(int retry_count);

// One more counted failure on the row (kind, first 500 characters of the message, time `now`, by
// default the current time); a dead letter at MAX_RETRY_ATTEMPTS, otherwise due again (`next_retry_at`)
// after retry_delay. Kind clock_skew is no failure of the change and is not counted: the row is held
// (hold_for_clock) without a stamp to go by. Neither flushes nor commits.
void record_failure(models::OperationLog& op, const std::string& message,
                    models::OutboxErrorKind kind = models::OutboxErrorKind::transport,
                    std::optional<orm::Timestamp> now = std::nullopt);

// When a change stamped `stamp` (its `last_updated`, on the till's clock) will no longer be ahead of
// the cloud's clock, on the till's clock as it runs now: the stamp less the cloud's allowance, moved by
// `offset_seconds` (the till's clock minus the cloud's, as the clock check measured it; none counts as
// in step), and never sooner than kClockHoldRecheck after `last_try` (or after `now`, when the till's
// clock has since been put back before `last_try`).
orm::Timestamp clock_hold_until(orm::Timestamp stamp, std::optional<double> offset_seconds,
                                orm::Timestamp now, orm::Timestamp last_try);

// The cloud refused the row's record for a stamp ahead of its clock: the row stays pending with kind
// kClockSkew and kClockSkewMessage, its count unchanged (it is no failure of the change, which the
// cloud takes once its time has come), tried at `now`, and due again at clock_hold_until. Without a
// stamp, `now` stands for it. Neither flushes nor commits.
void hold_for_clock(models::OperationLog& op, std::optional<orm::Timestamp> stamp,
                    std::optional<double> offset_seconds, orm::Timestamp now);

// Works out afresh the due time of every change of the store held for the clock, from its record's
// `last_updated` and the offset the clock check measured now, so that a clock put right (or set still
// further off) neither strands a change nor sends it early. Held rows renewed by a later edit of their
// record (no last error) are due already and left as they are. Commits. Returns the rows rescheduled.
std::int64_t reschedule_clock_holds(orm::Session& session, const std::string& store_uuid,
                                    std::optional<double> offset_seconds, orm::Timestamp now);

// Rows of the store given up for clock skew by a till built before changes were held for the clock:
// back to pending and due at once (the next reschedule_clock_holds sets their wait; duplicates of one
// record collapse in dedupe_pending), less the one try that refusal counted. Commits. Returns the rows
// brought back.
std::int64_t revive_clock_skew_dead_letters(orm::Session& session, const std::string& store_uuid);

// The store's changes held for the clock (pending, kind kClockSkew), and the latest due time among
// them (when the last of them is expected to go).
struct ClockHolds {
  std::int64_t count = 0;
  std::optional<orm::Timestamp> last_due;
};
ClockHolds clock_holds(orm::Session& session, const std::string& store_uuid);

// An outbox row whose batch got only 5xx answers, as read at selection time; charged with the message
// at the end of the round if another batch of that round went through.
struct DeferredCharge {
  std::string op_uuid;
  orm::Value op_timestamp;
  std::string message;
};

// Where a push's time went, in seconds of the main thread, added up over the context's pushes:
// reading the outbox rows and their records, building the payloads, waiting for the cloud (its calls
// less what overlapped with the main thread's own work), settling the outbox (re-reading, stamping,
// deleting, committing) and counting what is left. `calling` is the cloud calls' own time, overlapped
// or not.
struct PushTimings {
  double reading = 0, building = 0, waiting = 0, settling = 0, counting = 0;
  double calling = 0;
  std::int64_t requests = 0;
};

// What a push needs besides the session: the cloud client, where the back-off sleeps and draws its
// jitter and where "now" is read for due times and charges, and a test seam.
struct PushContext {
  cloud_client::SupabaseClient& client;
  RetryDeps retry = {};
  // Called after the cloud has answered a table push and before the outbox is settled: a test kills
  // the process here to show that an accepted but unstamped record is pushed again, once.
  std::function<void(const std::string& table_name)> after_answer;
  // Set once a request of this cycle got no answer at all (refused, unreachable, timed out, rate
  // limited to its last attempt). From then on the cycle asks the cloud nothing more: every further
  // request would wait out the same failure, and the outbox rows stay queued, uncharged, for the next
  // cycle.
  bool cloud_unreachable = false;
  // Set with it when that request was cut off by the cycle's deadline, as the client judged it (an
  // attempt libcurl ends a few milliseconds early is the deadline's too): the cycle ran out of time.
  bool ran_out_of_time = false;
  // The till's clock minus the cloud's, in seconds, as this cycle's clock check measured it; none when
  // it could not. A change refused for clock skew is due again once its stamp is no longer ahead.
  std::optional<double> clock_offset_seconds = std::nullopt;
  // What the current round saw; push_all starts each round afresh.
  struct Round {
    bool answered = false;                 // a request of the round got an answer (accepted, refused, ...)
    int server_failures = 0;               // batches that got only 5xx
    std::optional<std::string> failure;    // the last failure that was the cloud's, not the data's
    std::vector<DeferredCharge> deferred;  // the rows of those batches
    // The records the cloud holds now, by table, of the batches of the round answered so far
    // (accepted, or newer there already).
    std::map<std::string, std::set<std::string>> delivered;
    std::int64_t held = 0;  // records held back for a parent the cloud does not hold yet
  };
  Round round = {};
  PushTimings timings = {};
};

// The current time as the push reads it (the context's clock, else the real one).
orm::Timestamp push_now(const PushContext& context);

// Whether the error says the cloud gave no usable answer (the client's connection failure).
bool gave_no_answer(const std::exception& error);

// What a cycle raises once it knows the cloud cannot be reached; the outbox is left as it was.
class CloudUnreachableError : public cloud_client::APIConnectionError {
 public:
  explicit CloudUnreachableError(const std::optional<std::string>& failure = std::nullopt,
                                 bool ran_out_of_time = false)
      : cloud_client::APIConnectionError("The cloud cannot be reached" + (failure ? " (" + *failure + ")" : "") +
                                     "; the outbox is kept for the next cycle"),
        ran_out_of_time_(ran_out_of_time) {}
  // Whether the request that got no answer was ended by the cycle's deadline.
  bool ran_out_of_time() const { return ran_out_of_time_; }

 private:
  bool ran_out_of_time_;
};

// What a cycle raises after a push round in which the cloud failed every request (5xx) and nothing
// moved; the outbox is left as it was, uncharged.
class CloudFailingError : public cloud_client::APIServerError {
 public:
  explicit CloudFailingError(const std::string& failure)
      : cloud_client::APIServerError("The cloud is failing (" + failure +
                                 "); the outbox is kept for the next cycle") {}
};

// A round stops asking the cloud after this many batches got only 5xx while none got an answer: the
// cloud is failing, not these batches.
inline constexpr int kMaxServerFailuresWithoutAnswer = 3;

// Whether a refusal's text names a missing parent: "23503", or "foreign key" in any case. The push
// decides on a table error's SQL state (services::BatchError); this is the test of an error's words for
// a text that carries none, made by the cloud client's one reader of them.
inline bool is_fk_error(const std::string& message) { return cloud_client::names_missing_parent(message); }

// One bulk-upsert request holding one batch for the table, with the client's own attempts as its only
// retry layer. The answer unchanged; the client's error after its last attempt. Once the context knows
// the cloud cannot be reached, CloudUnreachableError at once, without a request.
Json call_rpc(PushContext& context, const std::string& table_name, const Json& payloads);

struct TablePushResult {
  std::int64_t pushed = 0;
  std::int64_t remaining = 0;
  // Rows the push settled: accepted, replaced by the cloud's copy, or charged.
  std::int64_t settled = 0;
};
// Pushes at most `limit` of the oldest pending rows of one table of the store that are due (no
// `next_retry_at`, or one not later than now) in one request and settles them; `remaining` is the
// table's pending count afterwards, waiting rows included. Touches no row while the context knows the
// cloud cannot be reached. A batch that got only 5xx is left to push_all's end of round.
TablePushResult push_table(orm::Session& session, PushContext& context, const std::string& table_name,
                           const std::string& store_uuid, std::int64_t limit = 250);

struct PushAllResult {
  std::int64_t pushed = 0;
  std::int64_t remaining = 0;
  bool has_more = false;
  // Rows settled in the round (accepted, replaced by the cloud's copy, or charged): a round that
  // settled none made no progress.
  std::int64_t settled = 0;
  // The last failure of the round that was the cloud's (no answer, 5xx), if any.
  std::optional<std::string> failure;
  // Whether a request of the round got an answer the push could read (accepted, refused, ...). A round
  // with a failure and no answer met a cloud that failed every request it was sent: whatever else the
  // cloud answered in the cycle (its clock), that is an outage, not a fault of these rows.
  bool answered = false;
  // Records not sent because a record they name has not reached the cloud yet: it waits in the outbox
  // (its batch failed this round, or it waits out a back-off). They go in the round their parent goes.
  std::int64_t held = 0;
  nlohmann::ordered_json to_json() const {
    return {{"pushed", pushed}, {"remaining", remaining}, {"has_more", has_more}};
  }
};
// One round: a table push per synchronised table, parents first, until the cloud gives no answer or
// kMaxServerFailuresWithoutAnswer batches got only 5xx with no answer in between; then the rows of
// 5xx batches are charged if another batch went through. One batch is on its way while the main
// thread reads the next table's batch and settles the one before; the calls stay one after another in
// push order, and only the calling thread writes the database. The round sends only the rows that
// were due when it began, all tables read at once: a row committed while it runs (a child whose
// parent's table was read already) waits for the next round. `remaining` counts the store's pending
// rows, waiting ones included; `has_more` is whether any is left.
PushAllResult push_all(orm::Session& session, PushContext& context, const std::string& store_uuid,
                       std::int64_t limit_per_table = 250);

}  // namespace kov::sync::engine
