// The one body of work of every synchronisation, `sync_tick` (queue, de-duplicate and push the outbox,
// then pull), and the single background loop that runs a tick function again a fixed pause after the
// previous run ended, so that runs never overlap.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/orm/session.h"
#include "platform/scheduler/scheduler.h"
#include "platform/sys/machine_facts.h"
#include "platform/web/settings.h"
#include "sync/engine/pull.h"
#include "sync/engine/push.h"

namespace spdlog {
class logger;
}

namespace kov::sync::engine {

// Most push rounds in one tick; each round sends up to the push limit of every table.
inline constexpr int MAX_PUSH_ROUNDS_PER_TICK = 20;
// Rows per table and round: the client's largest batch anywhere (its REST push batch and the pull's
// page are 1,000 rows too). Each batch costs a request and a commit of the outbox's indexes whatever its
// size, so fewer, larger batches push several times the changes a second; a batch the cloud refuses
// for one record is still tried record by record.
inline constexpr std::int64_t kTickPushLimit = 1000;
inline constexpr int kDefaultTickIntervalSeconds = 20;
inline constexpr const char* kSyncTickJobId = "sync_tick";
inline constexpr const char* kSyncTickJobName = "Sync Tick";

// The tick result, its keys in a fixed order. Skipped form (the till write gate was raised as the tick
// began): pushed, pulled, conflicts (0), backlog_drained (false), remaining, skipped "pos_active". Full
// form: pushed, pulled, conflicts, backlog_drained, remaining (counted after the pull), pending_before
// (counted before queueing), enqueued, deduped, rounds, force_full.
using TickResult = nlohmann::ordered_json;

// The steps the tick is made of. Each member left empty is the real one; tests replace some to script
// push rounds or raise the gate between them.
struct TickSteps {
  std::function<bool()> pos_is_writing;
  std::function<std::int64_t(orm::Session&, const std::string& store_uuid)> pending_count;
  // The pending rows due now (not waiting out a back-off). Left empty: the real count at the push
  // context's clock, or, when pending_count is scripted, that script.
  std::function<std::int64_t(orm::Session&, const std::string& store_uuid)> due_count;
  std::function<std::int64_t(orm::Session&, const std::string& store_uuid, const std::string& device_uuid,
                             const std::optional<std::string>& branch_uuid)>
      enqueue_unsynced;
  std::function<std::int64_t(orm::Session&, const std::string& store_uuid)> dedupe_pending;
  // Changes held for the clock: those an older till gave up for clock skew are queued again, and each
  // one's due time is worked out afresh from the push context's clock offset (push.h).
  std::function<void(orm::Session&, PushContext&, const std::string& store_uuid)> settle_clock_holds;
  std::function<PushAllResult(orm::Session&, PushContext&, const std::string& store_uuid,
                              std::int64_t limit_per_table)>
      push_all;
  std::function<PullResult(cloud_client::SupabaseClient&, orm::Session&, const std::string& store_uuid,
                           bool force_full)>
      pull_all;
};

// One pass of the sync engine for one store on `session`. A tick that begins while a till write is in
// progress does nothing but count the outbox (the skipped form). Otherwise it queues what never reached
// the outbox, removes duplicate pending rows, then pushes in rounds of `push_limit` rows per table until
// no row is due (rows waiting out the back-off of a refusal do not count), nothing is pending at all, a
// round settled nothing, a till write begins, or MAX_PUSH_ROUNDS_PER_TICK rounds ran; it pulls every
// table only when no row was left due (`backlog_drained`) and no till write is in progress. Waiting
// rows do not hold the pull off: the pull never overwrites a record whose change is still queued. A
// round or pull under way runs to its end. Handles no errors: whatever a step raises leaves the tick,
// and what earlier steps committed stays. Once the push context knows the cloud cannot be reached
// (before the tick or during a round), no further round and no pull is tried: CloudUnreachableError;
// a round that settled nothing because the cloud failed every request of it (5xx) raises
// CloudFailingError, whatever else the cloud answered in the cycle.
TickResult sync_tick(orm::Session& session, PushContext& push, const std::string& store_uuid,
                     const std::string& device_uuid,
                     const std::optional<std::string>& branch_uuid = std::nullopt,
                     std::int64_t push_limit = kTickPushLimit, bool force_full = false,
                     const TickSteps& steps = {});

// How the background loop is made.
struct LoopOptions {
  // DEBUG marks a development run, whose reloader's monitoring parent must not sync (see below).
  const web::Settings* settings = nullptr;
  // Where WERKZEUG_RUN_MAIN is read. Default: the real machine.
  const sys::MachineFacts* machine = nullptr;
  // Where the loop writes. Default: the application's logger ("app").
  std::shared_ptr<spdlog::logger> logger;
  // Default: a BackgroundScheduler in UTC (run times are absolute instants).
  std::function<std::unique_ptr<scheduler::Scheduler>()> make_scheduler;
};

// Starts the loop: one scheduler holding one one-shot job "sync_tick", due `interval_seconds` after it
// is armed, which every run arms again as its last act, whatever the run's outcome, so the pause is
// measured from the end of one run to the start of the next. Whatever escapes `tick_fn` (a
// std::exception or anything else) is logged as "sync_tick failed: <text>" and the next run is armed
// all the same, outside the run's own guard; a failure to arm is logged, and then the chain ends, as it
// does once the scheduler no longer runs. `tick_fn` opens whatever it needs (its database session)
// inside its own run. In a debug run (setting DEBUG true)
// whose WERKZEUG_RUN_MAIN is not "true" nothing starts and the answer is null. An interval under one
// second is refused (std::invalid_argument); errors creating, arming or starting the scheduler reach
// the caller.
std::shared_ptr<scheduler::Scheduler> start_scheduler(std::function<void()> tick_fn,
                                                      int interval_seconds = kDefaultTickIntervalSeconds,
                                                      LoopOptions options = {});

}  // namespace kov::sync::engine
