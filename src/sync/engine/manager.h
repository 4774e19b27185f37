// The sync manager: the one object through which the till runs and observes synchronisation. It runs
// one sync cycle at a time (clock gate, owed full re-pull, the tick, the cycle's sync_log row), keeps
// the state the status report shows, and offers the connection test and the recovery actions.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cloud_client/supabase_client.h"
#include "models/cycle_states.h"
#include "models/logs.h"
#include "platform/orm/session.h"
#include "platform/scheduler/scheduler.h"
#include "platform/sys/clock.h"
#include "platform/web/app.h"
#include "sync/engine/cycle_gate.h"
#include "sync/engine/scheduler.h"
#include "sync/retry.h"

namespace spdlog {
class logger;
}

namespace kov::sync::engine {

using models::AttemptStatus;
using models::ClockStatus;

// The table name of a store's marker row in sync_meta: present once a forced full cycle of the store
// completed with its backlog drained.
inline constexpr const char* LWW_RECONCILIATION_MARKER = models::SyncMeta::kReconciliationMarker;
// At most one clock-block row per device and store within this many seconds.
inline constexpr int CLOCK_BLOCK_LOG_INTERVAL_SECONDS = 300;
inline constexpr const char* CLOCK_REMEDIATION_MESSAGE =
    "Device time differs from Supabase. In Windows, enable Set time automatically, verify the timezone, "
    "click Sync now, then retry synchronization.";
inline constexpr int kDefaultClockMaxSkewSeconds = 120;
inline constexpr const char* kStaleCycleMessage = "Sync process ended before completion";
// A cycle row of this till in progress for longer than this was left by a process that ended mid-cycle.
inline constexpr std::chrono::minutes kStaleCycleAge{10};
inline constexpr std::size_t kCycleErrorMaxLength = 2000;
// The longest a cycle's push and pull may talk to the cloud: past it, no request is started and one in
// flight is cut off, and the cycle ends failed (what it wrote stays: the next cycle goes on from
// there). The device and clock checks before them are bounded by their own time-outs. A forced full
// re-pull (a fresh till's first one over a large store) may rightly take much longer than a routine
// cycle, so it gets a longer deadline.
inline constexpr std::chrono::seconds kDefaultCycleDeadline{300};
inline constexpr std::chrono::seconds kDefaultFullCycleDeadline{1800};
// The last error of a cycle whose own-device read got no answer: the clock probe is not sent after it.
inline constexpr const char* kDeviceCheckUnansweredMessage =
    "The cloud did not answer this cycle's device check; the clock check was skipped and the cycle ran "
    "offline";

// The till's tenant identifiers as the settings STORE_UUID, DEVICE_UUID and BRANCH_UUID hold them at
// one moment; an empty text reads as absent.
struct TenantIds {
  std::optional<std::string> store_uuid;
  std::optional<std::string> device_uuid;
  std::optional<std::string> branch_uuid;
};
TenantIds read_tenant_ids(const web::Settings& settings);

struct SyncManagerOptions {
  // Where every cycle, status read and recovery action opens its own session. Default: the
  // application's "db" extension, looked up at each use.
  std::shared_ptr<const orm::Database> database;
  // Every timestamp the manager writes or compares. Default: the real clock.
  sys::Clock* clock = nullptr;
  // The cycle's work on the cycle's session. Default: sync_tick over the manager's client with the
  // push's real back-off.
  std::function<TickResult(orm::Session&, const TenantIds&, bool force_full)> tick;
  // How the background loop is made (its scheduler, logger, environment).
  LoopOptions loop;
  // Default: "sync.engine.manager".
  std::shared_ptr<spdlog::logger> logger;
  // Whether each cycle first reads this till's own device row in the cloud (device_state.h), so that a
  // revoked till stops and a re-enabled one resumes. The application's manager does.
  bool check_own_device = false;
  // The deadline of every cycle; zero: kDefaultCycleDeadline, or kDefaultFullCycleDeadline for a forced
  // full one.
  std::chrono::milliseconds cycle_deadline{0};
};

// How a cycle that someone waits for stood when they stopped waiting (SyncManager::sync_within).
struct CycleReport {
  enum class Kind {
    kCompleted,     // the cycle ran to its end ("success" or "partial")
    kRunning,       // still running when the wait ended: it goes on in the background
    kFailed,        // this cycle failed; `reason` says why
    kClockBlocked,  // the clock check held the till back
    kBusy,          // another cycle held the manager all the while, and goes on in the background
    kNotRun,        // nothing to sync for: no store or device yet, or the till's device is shut
  };
  Kind kind = Kind::kNotRun;
  // For kFailed: the cycle's error as the status shows it.
  std::string reason;
};

// The first words of a failed cycle's error when the cloud took its requests but answered too late or
// asked to wait: up but busy, where one that could not be reached says so and 5xx says the cloud fails.
inline constexpr const char* kCloudBusyMessage = "The cloud is busy and did not answer in time";

class SyncManager {
 public:
  // Starts nothing and sends no request. The tenant identifiers are read from the application's
  // settings when each cycle starts, so a till enrolled while running syncs without a restart.
  SyncManager(web::App& app, std::shared_ptr<cloud_client::SupabaseClient> client,
              SyncManagerOptions options = {});
  // Stops the loop, waiting for a run in progress.
  ~SyncManager();
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  // Starts the background loop whose runs are sync(false, false), the first one `interval_seconds`
  // from now and each further one that long after the previous one ended. Returns the scheduler (null
  // when a development reloader's monitoring parent declines to start one) and keeps it. Errors of the
  // scheduler reach the caller and leave the earlier one in place.
  std::shared_ptr<scheduler::Scheduler> start_scheduler(int interval_seconds = kDefaultTickIntervalSeconds);

  // One cycle in the calling thread, on a database session of its own (a request's uncommitted work is
  // neither committed nor rolled back by it). True when the tick ran to its end and the cycle row was
  // closed "success" or "partial". False, at once and changing nothing, while another cycle runs or
  // while the settings name no store or no device; false after a clock block (the status then shows
  // clock_status "blocked") and after a failed cycle (last_attempt_status "failed").
  bool sync(bool manual = false, bool force_full = false);
  // One cycle on a thread of the manager's own, waited for at most `budget`; a cycle that is not done
  // by then goes on in the background under its own deadline and the answer is kRunning. When another
  // cycle holds the manager, `wait_for_running` waits (within the budget) for it to end and then runs
  // this one; without it the answer is kBusy at once.
  CycleReport sync_within(bool manual, bool force_full, std::chrono::milliseconds budget,
                          bool wait_for_running = false);

  // The status object, 27 keys in this order: is_online, is_syncing, is_idle, pending_operations,
  // last_cycle, consecutive_failures, last_synced, last_sync_hours_ago, last_attempt_at,
  // last_attempt_status, last_attempt_sync_type, last_error, clock_status, clock_offset_seconds,
  // clock_checked_at, server_time, clock_message, last_activity, store_configured, scheduler_running,
  // sync_intervals ({tick_seconds}: the loop's interval, 20 before it starts), scheduled_jobs,
  // next_sync_at (null), connectivity_checked_at, status_label, diagnostics (the outbox report without
  // the orphan-risk check) and status ("ready"); times as ISO 8601 text in UTC. It first closes this
  // till's abandoned cycle rows. Any failure gives {"status": "error", "error": text} instead, logged
  // as "get_status failed"; it never throws.
  nlohmann::ordered_json get_status();
  // The label of the manager's state with `pending` outbox rows (status_label below).
  std::string current_status_label(std::int64_t pending) const;
  // Probes the cloud (validate_connection) and records the answer as is_online. A failure the client
  // raises reaches the caller and changes nothing.
  bool probe_connection();
  // Queues an "UPDATE" outbox row for every record of the till's store (soft-deleted ones included)
  // whose table holds no pending row of that record; commits once. Returns the rows added. The
  // overload without a session works on one of its own; with one, a failure leaves the added rows
  // uncommitted in it for the caller to roll back.
  std::int64_t force_upsert_all();
  std::int64_t force_upsert_all(orm::Session& session);
  // The tombstone purge (run_cleanup) now, in the calling thread; returns the rows purged.
  std::int64_t cleanup_orphaned_data();
  // Schedules one run of cleanup_orphaned_data on the sync loop's thread, due now (after a tick in
  // progress). True when it was scheduled; false without a running loop or while a clean-up is already
  // scheduled or running.
  bool force_cleanup_now();
  // {running, scheduled, last_started_at, last_finished_at, last_purged, last_error} of the clean-ups
  // of this process (force_cleanup_now and cleanup_orphaned_data alike); times as ISO text or null.
  nlohmann::ordered_json get_cleanup_status() const;
  // The activity notice of writing requests: the next tick picks up their outbox rows, so it does nothing.
  void mark_activity() {}

  web::App& app() const { return app_; }
  const std::shared_ptr<cloud_client::SupabaseClient>& client() const { return client_; }
  // The identifiers the next cycle will use, as the settings hold them now.
  TenantIds tenant_ids() const;
  std::optional<std::string> store_uuid() const { return tenant_ids().store_uuid; }
  std::optional<std::string> device_uuid() const { return tenant_ids().device_uuid; }
  std::optional<std::string> branch_uuid() const { return tenant_ids().branch_uuid; }
  // The interval of the last start_scheduler call; absent before the first.
  std::optional<int> scheduler_interval() const;
  std::shared_ptr<scheduler::Scheduler> scheduler() const;

  // What the manager remembers between cycles, as one copy.
  struct State {
    std::optional<bool> is_online;
    bool is_syncing = false;
    int consecutive_failures = 0;
    std::optional<nlohmann::ordered_json> last_cycle;
    std::optional<orm::Timestamp> last_attempt_at;
    std::optional<AttemptStatus> last_attempt_status;
    std::optional<models::CycleType> last_attempt_sync_type;
    std::optional<std::string> last_error;
    std::optional<orm::Timestamp> connectivity_checked_at;
    ClockStatus clock_status = ClockStatus::unknown;
    std::optional<double> clock_offset_seconds;
    std::optional<orm::Timestamp> clock_checked_at;
    std::optional<orm::Timestamp> server_time;
    std::optional<std::string> clock_error;
    // The last cycle failed without one answer of the cloud: no connection at all (not a busy cloud).
    bool offline = false;
  };
  State state() const;
  // The first that applies: "Clock correction required" (clock blocked), "Syncing…" (a cycle runs),
  // "Offline" (the last cycle found no cloud at all), "Sync failing" (failed cycles since the last
  // completed one), "<n> pending", else "Up to date".
  static std::string status_label(const State& state, std::int64_t pending);

 private:
  struct Cleanup {
    bool running = false;
    bool scheduled = false;
    std::optional<orm::Timestamp> started_at, finished_at;
    std::optional<std::int64_t> purged;
    std::optional<std::string> error;
  };

  orm::Timestamp now() const;
  std::shared_ptr<const orm::Database> database() const;
  // The cycle, the lock held, on a session of its own.
  CycleReport::Kind locked_cycle(bool manual, bool force_full);
  // The cycle on `session`, the lock held; `sync_type` follows the decisions as they are made.
  CycleReport::Kind run_cycle(orm::Session& session, const TenantIds& ids, bool force_full,
                              models::CycleType& sync_type);
  // The cycle's end when the clock check holds the till back: the state says so, and a clock-block row
  // is written unless one is recent.
  CycleReport::Kind block_for_clock(orm::Session& session, const TenantIds& ids);
  // Whether a forced full cycle of the store has completed (its marker row in sync_meta).
  bool store_reconciled(orm::Session& session, const TenantIds& ids);
  // How long the cycle's push and pull may talk to the cloud.
  std::chrono::milliseconds cycle_budget(bool force_full) const;
  // Adds and commits the cycle's "in progress" sync_log row.
  std::shared_ptr<models::SyncLog> open_cycle_row(orm::Session& session, const TenantIds& ids,
                                                  models::CycleType sync_type);
  // The cycle's work: the options' tick, else sync_tick told what the clock check found.
  TickResult run_tick(orm::Session& session, const TenantIds& ids, bool force_full);
  // A failed cycle: the state counts it and shows `error`; the cycle's row, when it was opened, is
  // closed "failed" after what the failed step left unsaved is rolled back.
  void fail_cycle(orm::Session& session, const std::shared_ptr<models::SyncLog>& row,
                  const std::exception& error);
  // The text a failed cycle records and shows: a cloud that gave no usable answer is told apart as
  // busy or unreachable by what the client met during the cycle.
  std::string failure_text(const std::exception& error) const;
  // Joins the finished threads of sync_within; with `all`, waits for every one.
  void reap_workers(bool all);
  bool check_clock_health();
  void record_clock_block(orm::Session& session, const TenantIds& ids);
  void close_stale_sessions(orm::Session& session, const TenantIds& ids);
  nlohmann::ordered_json build_status(orm::Session& session);

  web::App& app_;
  std::shared_ptr<cloud_client::SupabaseClient> client_;
  SyncManagerOptions options_;
  std::shared_ptr<spdlog::logger> log_;
  // Admits one cycle per process; a second caller does not wait, or waits a bounded time.
  CycleGate cycle_lock_;
  // The threads of sync_within, each with its "finished" flag.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex workers_mutex_;
  std::vector<Worker> workers_;
  // What the client had met when the running cycle began (read under the cycle lock).
  cloud_client::SupabaseClient::FailureTally tally_at_start_;
  // Guards state_, cleanup_, scheduler_ and interval_, which status readers read while a cycle runs.
  mutable std::mutex state_mutex_;
  State state_;
  Cleanup cleanup_;
  std::shared_ptr<scheduler::Scheduler> scheduler_;
  std::optional<int> interval_;
  // The cycle's clock probe got no answer at all (read under the cycle lock).
  bool clock_unanswered_ = false;
  // This cycle's own-device read got no answer: the cloud counts as unreachable for the cycle.
  bool device_unanswered_ = false;
};

}  // namespace kov::sync::engine
