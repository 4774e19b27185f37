#include "sync/engine/scheduler.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <stdexcept>
#include <utility>

#include "config/logging_config.h"
#include "models/registry.h"
#include "sync/engine/queue.h"
#include "sync/pos_lock.h"

namespace kov::sync::engine {

namespace {

TickSteps with_real_steps(TickSteps s) {
  if (!s.pos_is_writing) s.pos_is_writing = [] { return sync::pos_is_writing(); };
  if (!s.pending_count)
    s.pending_count = [](orm::Session& db, const std::string& store) {
      return engine::pending_count(db, store);
    };
  if (!s.enqueue_unsynced) {
    s.enqueue_unsynced = [](orm::Session& db, const std::string& store, const std::string& device,
                            const std::optional<std::string>& branch) {
      return engine::enqueue_unsynced(db, store, device, branch);
    };
  }
  if (!s.dedupe_pending)
    s.dedupe_pending = [](orm::Session& db, const std::string& store) {
      return engine::dedupe_pending(db, store);
    };
  if (!s.settle_clock_holds) {
    s.settle_clock_holds = [](orm::Session& db, PushContext& push, const std::string& store) {
      engine::revive_clock_skew_dead_letters(db, store);
      engine::reschedule_clock_holds(db, store, push.clock_offset_seconds, push_now(push));
    };
  }
  if (!s.push_all) {
    s.push_all = [](orm::Session& db, PushContext& push, const std::string& store, std::int64_t limit) {
      return engine::push_all(db, push, store, limit);
    };
  }
  if (!s.pull_all) {
    s.pull_all = [](cloud_client::SupabaseClient& client, orm::Session& db, const std::string& store,
                    bool force_full) {
      return engine::pull_all(client, db, store, models::syncable_models(), force_full);
    };
  }
  return s;
}

}  // namespace

TickResult sync_tick(orm::Session& session, PushContext& push, const std::string& store_uuid,
                     const std::string& device_uuid, const std::optional<std::string>& branch_uuid,
                     std::int64_t push_limit, bool force_full, const TickSteps& given) {
  TickSteps steps = with_real_steps(given);
  if (!steps.due_count) {
    if (given.pending_count) {
      steps.due_count = steps.pending_count;
    } else {
      steps.due_count = [&push](orm::Session& db, const std::string& store) {
        return engine::due_count(db, store, push_now(push));
      };
    }
  }
  if (steps.pos_is_writing()) {
    return TickResult{{"pushed", 0},
                      {"pulled", 0},
                      {"conflicts", 0},
                      {"backlog_drained", false},
                      {"remaining", steps.pending_count(session, store_uuid)},
                      {"skipped", "pos_active"}};
  }
  const std::int64_t pending_before = steps.pending_count(session, store_uuid);
  // Before the scan for unsynchronised records: a change held for the clock keeps its one pending row,
  // and the scan gives its record no second one.
  steps.settle_clock_holds(session, push, store_uuid);
  const std::int64_t enqueued = steps.enqueue_unsynced(session, store_uuid, device_uuid, branch_uuid);
  const std::int64_t deduped = steps.dedupe_pending(session, store_uuid);

  std::int64_t pushed = 0;
  bool backlog_drained = false;
  int rounds = 0;
  bool pull_despite_backlog = false;
  // The due count comes before the gate, so an outbox with nothing due counts as drained even while a
  // till write runs; the pull below still gives way to it.
  while (true) {
    if (steps.due_count(session, store_uuid) <= 0) {
      backlog_drained = true;
      break;
    }
    if (steps.pos_is_writing()) break;
    const PushAllResult result = steps.push_all(session, push, store_uuid, push_limit);
    pushed += result.pushed;
    ++rounds;
    // Another round would only wait out the same failures; what the push settled stays committed.
    if (push.cloud_unreachable) throw CloudUnreachableError(result.failure, push.ran_out_of_time);
    if (!result.has_more) {
      backlog_drained = true;
      break;
    }
    if (result.pushed == 0 && result.settled == 0) {
      // Nothing moved: the next round would send the same rows into the same failure. A round whose
      // every request failed on the cloud's side (5xx) ends the cycle as a failure, as one asked to wait
      // does, even when the cloud told its clock: a cycle that sent nothing and got no answer it could
      // read did not succeed. When the cloud answered part of the round, the failure is those
      // requests': the pull still brings the other tills' changes (it never overwrites a record whose
      // change waits in the outbox). Rows held back for parents that wait out a back-off are as rows
      // not yet due.
      if (result.failure && !result.answered) throw CloudFailingError(*result.failure);
      pull_despite_backlog = result.failure.has_value() || result.held > 0;
      break;
    }
    if (rounds >= MAX_PUSH_ROUNDS_PER_TICK) break;
  }

  std::int64_t pulled = 0, conflicts = 0;
  if ((backlog_drained || pull_despite_backlog) && !steps.pos_is_writing()) {
    if (push.cloud_unreachable) throw CloudUnreachableError(std::nullopt, push.ran_out_of_time);
    const PullResult result = steps.pull_all(push.client, session, store_uuid, force_full);
    pulled = result.pulled;
    conflicts = result.conflicts;
  }
  return TickResult{{"pushed", pushed},
                    {"pulled", pulled},
                    {"conflicts", conflicts},
                    {"backlog_drained", backlog_drained},
                    {"remaining", steps.pending_count(session, store_uuid)},
                    {"pending_before", pending_before},
                    {"enqueued", enqueued},
                    {"deduped", deduped},
                    {"rounds", rounds},
                    {"force_full", force_full}};
}

namespace {

// The job's state, shared by every run of the chain; each armed job holds it.
struct Loop {
  std::function<void()> tick;
  std::chrono::seconds interval;
  std::shared_ptr<spdlog::logger> log;
  scheduler::Scheduler* scheduler = nullptr;  // owns the job, so it outlives every run
};

void run_tick(const std::shared_ptr<Loop>& loop);

void arm(const std::shared_ptr<Loop>& loop) {
  loop->scheduler->add_date_job(kSyncTickJobId, kSyncTickJobName, loop->scheduler->now() + loop->interval,
                                [loop] { run_tick(loop); });
}

void run_tick(const std::shared_ptr<Loop>& loop) {
  auto& log = *loop->log;
  try {
    loop->tick();
  } catch (const std::exception& e) {
    log.error("sync_tick failed: {}", e.what());
  } catch (...) {
    log.error("sync_tick failed: unknown error");
  }
  // Outside the run's guard, so that nothing a run does or throws can end the chain of runs.
  try {
    if (loop->scheduler->running()) arm(loop);
  } catch (const std::exception& e) {
    log.error("sync_tick could not arm the next run; automatic sync stops: {}", e.what());
  }
}

}  // namespace

std::shared_ptr<scheduler::Scheduler> start_scheduler(std::function<void()> tick_fn, int interval_seconds,
                                                      LoopOptions options) {
  // A pause under a second would keep the loop's thread and the cloud busy without rest.
  if (interval_seconds < 1) throw std::invalid_argument("the sync tick interval must be at least one second");
  auto log = options.logger ? options.logger : config::get_logger("app");
  const bool debug = options.settings && options.settings->get("DEBUG", false) == true;
  if (debug) {
    const sys::MachineFacts& machine = options.machine ? *options.machine : sys::system_machine_facts();
    if (machine.env("WERKZEUG_RUN_MAIN").value_or("") != "true") {
      log->info("Sync scheduler not started in reloader monitor process (expected).");
      return nullptr;
    }
  }
  std::unique_ptr<scheduler::Scheduler> made = options.make_scheduler
                                                   ? options.make_scheduler()
                                                   : std::make_unique<scheduler::BackgroundScheduler>("UTC");
  auto loop = std::make_shared<Loop>(
      Loop{std::move(tick_fn), std::chrono::seconds(interval_seconds), log, made.get()});
  // The job holds the loop; the scheduler holds the job, so the loop lives as long as the chain.
  std::shared_ptr<scheduler::Scheduler> sched(std::move(made));
  arm(loop);
  sched->start();
  return sched;
}

}  // namespace kov::sync::engine
