#include "sync/engine/manager.h"

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <condition_variable>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include "cloud_client/failure_words.h"
#include "config/logging_config.h"
#include "database/disk.h"
#include "database/turn.h"
#include "models/registry.h"
#include "platform/orm/disk_fault.h"
#include "platform/orm/errors.h"
#include "sync/engine/cleanup.h"
#include "sync/engine/device_state.h"
#include "sync/engine/queue.h"
#include "sync/engine/status.h"
#include "sync/engine/sync_flag.h"

namespace kov::sync::engine {

namespace {

using OJson = nlohmann::ordered_json;
using models::CycleStatus;
using models::CycleType;
using models::OutboxStatus;

// The application's database, as start-up keeps it on the application.
constexpr const char* kDatabaseExtension = "db";
constexpr const char* kCleanupJobId = "cleanup_orphaned_data";

std::optional<std::string> setting_text(const nlohmann::json& settings, const char* name) {
  auto it = settings.find(name);
  if (it == settings.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

double round_to(double value, int digits) {
  const double scale = std::pow(10.0, digits);
  return std::round(value * scale) / scale;
}

double seconds_between(orm::Timestamp later, orm::Timestamp earlier) {
  return std::chrono::duration<double>(later - earlier).count();
}

OJson iso_or_null(const std::optional<orm::Timestamp>& t) {
  return t ? OJson(models::log_iso_text(*t)) : OJson(nullptr);
}

template <class T>
OJson or_null(const std::optional<T>& v) {
  return v ? OJson(*v) : OJson(nullptr);
}

// A state's text, or null before there is one.
template <class E>
OJson text_or_null(const std::optional<E>& state) {
  return state ? OJson(text_of(*state)) : OJson(nullptr);
}

std::int64_t integer_of(const OJson& result, const char* key, std::int64_t fallback = 0) {
  auto it = result.find(key);
  if (it == result.end() || it->is_null()) return fallback;
  if (it->is_boolean()) return it->get<bool>() ? 1 : 0;
  if (it->is_number()) return it->get<std::int64_t>();
  return fallback;
}

// What the status's last_cycle keeps of a tick's result.
OJson cycle_summary(const TickResult& result) {
  OJson summary = OJson::object();
  for (const char* key : {"pending_before", "enqueued", "deduped", "pushed", "pulled", "conflicts",
                          "remaining", "rounds", "backlog_drained", "skipped"}) {
    if (auto it = result.find(key); it != result.end()) summary[key] = *it;
  }
  return summary;
}

// What a cycle's tick left queued.
struct Backlog {
  std::int64_t remaining = 0;  // outbox rows still pending
  bool drained = false;        // the push went through the whole backlog (rows left wait out a back-off)
};

// What the tick left queued: as it says, else as the outbox holds it now.
Backlog backlog_after(orm::Session& session, const std::string& store_uuid, const TickResult& result) {
  Backlog out;
  out.remaining =
      result.contains("remaining") ? integer_of(result, "remaining") : pending_count(session, store_uuid);
  out.drained =
      result.contains("backlog_drained") ? integer_of(result, "backlog_drained") != 0 : out.remaining == 0;
  return out;
}

// A write of the cycle refused for the disk since `faults_before`: the cycle fails with the disk's
// sentence.
void throw_if_disk_refused(std::uint64_t faults_before) {
  if (orm::disk_faults_on_this_thread() == faults_before) return;
  const orm::DiskFault fault = orm::last_disk_fault();
  throw std::runtime_error(
      database::disk_sentence(fault == orm::DiskFault::kNone ? orm::DiskFault::kFull : fault,
                              "the sync's changes could not be saved on this till"));
}

// Closes the cycle's row as a cycle that ran to its end, at `ended`, and commits.
void close_cycle_row(orm::Session& session, models::SyncLog& row, const TickResult& result,
                     const Backlog& backlog, orm::Timestamp ended) {
  database::WriteTurn turn(session);
  row.status =
      text_of(backlog.drained && backlog.remaining == 0 ? CycleStatus::success : CycleStatus::partial);
  row.end_time = ended;
  row.records_pushed = static_cast<int>(integer_of(result, "pushed"));
  row.records_pulled = static_cast<int>(integer_of(result, "pulled"));
  if (backlog.remaining != 0)
    row.error_message = fmt::format("{} operations remain queued", backlog.remaining);
  turn.commit();
}

// The "store_uuid" condition of this till's rows: an absent store matches rows without one.
std::string store_condition(const TenantIds& ids, orm::Params& params) {
  if (!ids.store_uuid) return "store_uuid IS NULL";
  params.emplace_back("store", orm::Value(*ids.store_uuid));
  return "store_uuid = :store";
}

}  // namespace

TenantIds read_tenant_ids(const web::Settings& settings) {
  // One snapshot, so that an enrolment writing the three together is seen whole or not at all.
  const nlohmann::json all = settings.snapshot();
  return TenantIds{setting_text(all, "STORE_UUID"), setting_text(all, "DEVICE_UUID"),
                   setting_text(all, "BRANCH_UUID")};
}

SyncManager::SyncManager(web::App& app, std::shared_ptr<cloud_client::SupabaseClient> client,
                         SyncManagerOptions options)
    : app_(app),
      client_(std::move(client)),
      options_(std::move(options)),
      log_(options_.logger ? options_.logger : config::get_logger("sync.engine.manager")) {}

SyncManager::~SyncManager() {
  std::shared_ptr<scheduler::Scheduler> loop;
  {
    std::lock_guard lock(state_mutex_);
    loop = std::move(scheduler_);
  }
  if (loop) loop->shutdown(true);
  // A cycle a request stopped waiting for still works on this manager.
  reap_workers(true);
}

orm::Timestamp SyncManager::now() const {
  const sys::Clock& clock = options_.clock ? *options_.clock : sys::system_clock();
  return std::chrono::floor<std::chrono::microseconds>(clock.now());
}

std::shared_ptr<const orm::Database> SyncManager::database() const {
  if (options_.database) return options_.database;
  auto db = app_.extension<orm::Database>(kDatabaseExtension);
  if (!db) throw std::runtime_error("no local database");
  return db;
}

TenantIds SyncManager::tenant_ids() const { return read_tenant_ids(app_.settings()); }

std::optional<int> SyncManager::scheduler_interval() const {
  std::lock_guard lock(state_mutex_);
  return interval_;
}

std::shared_ptr<scheduler::Scheduler> SyncManager::scheduler() const {
  std::lock_guard lock(state_mutex_);
  return scheduler_;
}

SyncManager::State SyncManager::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

// ---- The background loop ----------------------------------------------------------------------

std::shared_ptr<scheduler::Scheduler> SyncManager::start_scheduler(int interval_seconds) {
  LoopOptions loop = options_.loop;
  if (!loop.settings) loop.settings = &app_.settings();
  auto started = engine::start_scheduler([this] { sync(false, false); }, interval_seconds, std::move(loop));
  std::lock_guard lock(state_mutex_);
  interval_ = interval_seconds;
  scheduler_ = started;
  return started;
}

// ---- The cycle --------------------------------------------------------------------------------

bool SyncManager::sync(bool manual, bool force_full) {
  std::unique_lock lock(cycle_lock_, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  return locked_cycle(manual, force_full) == CycleReport::Kind::kCompleted;
}

CycleReport SyncManager::sync_within(bool manual, bool force_full, std::chrono::milliseconds budget,
                                     bool wait_for_running) {
  const auto give_up = std::chrono::steady_clock::now() + budget;
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    bool started = false;    // the worker holds the manager and runs the cycle
    bool abandoned = false;  // the asker stopped waiting
    std::optional<CycleReport> report;
  };
  auto shared = std::make_shared<Shared>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  reap_workers(false);
  std::thread thread([this, shared, finished, manual, force_full, wait_for_running, give_up] {
    CycleReport report;
    {
      std::unique_lock lock(cycle_lock_, std::defer_lock);
      bool got = wait_for_running ? lock.try_lock_until(give_up) : lock.try_lock();
      {
        // A cycle the asker no longer waits for is not started: they were told another one runs.
        std::lock_guard guard(shared->mutex);
        if (got && shared->abandoned) {
          lock.unlock();
          got = false;
        }
        shared->started = got;
      }
      if (!got) {
        report.kind = CycleReport::Kind::kBusy;
      } else {
        try {
          report.kind = locked_cycle(manual, force_full);
        } catch (const std::exception& e) {
          // locked_cycle records its own failures; this is one it could not record.
          log_->error("Manual sync failed: {}", e.what());
          report.kind = CycleReport::Kind::kFailed;
          std::lock_guard state_lock(state_mutex_);
          state_.last_error = orm::person_text(e);
        }
        if (report.kind == CycleReport::Kind::kFailed) report.reason = state().last_error.value_or("");
      }
    }
    {
      std::lock_guard guard(shared->mutex);
      shared->report = std::move(report);
    }
    shared->done.notify_all();
    *finished = true;
  });
  {
    std::lock_guard guard(workers_mutex_);
    workers_.push_back({std::move(thread), finished});
  }
  std::unique_lock guard(shared->mutex);
  if (shared->done.wait_until(guard, give_up, [&] { return shared->report.has_value(); }))
    return *shared->report;
  shared->abandoned = true;
  CycleReport unfinished;
  unfinished.kind = shared->started ? CycleReport::Kind::kRunning : CycleReport::Kind::kBusy;
  return unfinished;
}

void SyncManager::reap_workers(bool all) {
  std::vector<Worker> ending;
  {
    std::lock_guard guard(workers_mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || *it->finished) {
        ending.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (Worker& w : ending)
    if (w.thread.joinable()) w.thread.join();
}

CycleReport::Kind SyncManager::locked_cycle(bool manual, bool force_full) {
  device_unanswered_ = false;
  if (client_) tally_at_start_ = client_->failure_tally();
  if (options_.check_own_device && client_) {
    try {
      orm::Session session = database()->session();
      bool unanswered = false;
      if (check_own_device(app_.settings(), session, *client_, *log_, &unanswered) == DeviceStanding::kShut)
        return CycleReport::Kind::kNotRun;
      device_unanswered_ = unanswered;
    } catch (const std::exception& e) {
      log_->debug("Own device check skipped: {}", e.what());
    }
  }
  const TenantIds ids = tenant_ids();
  if (!ids.store_uuid || !ids.device_uuid) {
    // Nothing to sync for yet: an unenrolled till has no store, and every cycle row names the device.
    log_->debug("Sync skipped: the till has no {} yet", ids.store_uuid ? "device identifier" : "store");
    return CycleReport::Kind::kNotRun;
  }
  CycleType sync_type = manual ? CycleType::manual : CycleType::scheduled;
  CycleReport::Kind kind = CycleReport::Kind::kFailed;
  try {
    const auto db = database();
    orm::Session session = db->session();
    kind = run_cycle(session, ids, force_full, sync_type);
  } catch (const std::exception& e) {
    // Only a failure to open the session reaches here; run_cycle records its own.
    log_->error("Manual sync failed: {}", e.what());
    std::lock_guard state_lock(state_mutex_);
    state_.is_online = false;
    state_.offline = false;
    ++state_.consecutive_failures;
    state_.last_error = orm::person_text(e);
    state_.last_attempt_status = AttemptStatus::failed;
  }
  const orm::Timestamp ended = now();
  const orm::Timestamp checked = now();
  std::lock_guard state_lock(state_mutex_);
  state_.last_attempt_at = ended;
  state_.last_attempt_sync_type = sync_type;
  state_.connectivity_checked_at = checked;
  state_.is_syncing = false;
  return kind;
}

std::string SyncManager::failure_text(const std::exception& error) const {
  // The page says what the failure means for the shop; the cloud's own answer goes to the log only.
  if (!gave_no_answer(error) || !client_) return cloud_client::cycle_failure_words(error);
  // A cloud that took the requests but answered too late or asked to wait is up, only busy: said so,
  // so that nobody goes looking for a broken link. One request of the cycle that found no cloud at all
  // makes it unreachable.
  const cloud_client::SupabaseClient::FailureTally tally = client_->failure_tally();
  // Something answered, but nothing the push could read (a network's own page).
  if (tally.unreadable != tally_at_start_.unreadable && tally.unreached == tally_at_start_.unreached)
    return cloud_client::unreadable_answer_words();
  if (tally.unreached != tally_at_start_.unreached || tally.busy == tally_at_start_.busy)
    return cloud_client::cycle_failure_words(error);
  // The cycle's own "cannot be reached" is replaced; the client's account of a late answer is kept
  // after it.
  const auto* unreachable = dynamic_cast<const CloudUnreachableError*>(&error);
  if (unreachable == nullptr) return std::string(kCloudBusyMessage) + " (" + orm::person_text(error) + ")";
  // The client's verdict, not a second look at the clock: the request it cut off at the deadline may
  // have ended a moment before it.
  if (unreachable->ran_out_of_time())
    return std::string(kCloudBusyMessage) +
           ": the time given to this sync ran out; the changes are kept and sent at the next cycle";
  return std::string(kCloudBusyMessage) + "; the changes are kept and sent at the next cycle";
}

CycleReport::Kind SyncManager::run_cycle(orm::Session& session, const TenantIds& ids, bool force_full,
                                         CycleType& sync_type) {
  std::shared_ptr<models::SyncLog> row;
  // Steps of the cycle catch and log a write that fails (an outbox mark, a pulled row); one refused for
  // the disk means the cycle's work was not kept, whatever the steps answered.
  const std::uint64_t disk_faults_before = orm::disk_faults_on_this_thread();
  try {
    if (!check_clock_health()) return block_for_clock(session, ids);
    force_full = force_full || !store_reconciled(session, ids);
    if (force_full) sync_type = CycleType::reconcile;
    // Every request of the push and the pull, on this thread or one working for it, ends by then.
    cloud_client::DeadlineScope deadline(std::chrono::steady_clock::now() + cycle_budget(force_full));
    {
      std::lock_guard state_lock(state_mutex_);
      state_.is_syncing = true;
    }
    close_stale_sessions(session, ids);
    row = open_cycle_row(session, ids, sync_type);

    const TickResult result = run_tick(session, ids, force_full);
    {
      std::lock_guard state_lock(state_mutex_);
      state_.last_cycle = cycle_summary(result);
    }
    const Backlog backlog = backlog_after(session, *ids.store_uuid, result);
    throw_if_disk_refused(disk_faults_before);
    close_cycle_row(session, *row, result, backlog, now());
    // The full pull ran: rows still queued then wait out a refusal's back-off, and the pull left their
    // records alone, so the store's reconciliation is done and later cycles need not pull it all again.
    if (force_full && backlog.drained) {
      database::WriteTurn turn(session);
      models::SyncMeta::touch_verified(session, *ids.store_uuid, LWW_RECONCILIATION_MARKER);
      turn.commit();
    }
    std::lock_guard state_lock(state_mutex_);
    state_.is_online = true;
    state_.offline = false;
    state_.consecutive_failures = 0;
    state_.last_error.reset();
    state_.last_attempt_status = AttemptStatus::success;
    return CycleReport::Kind::kCompleted;
  } catch (const std::exception& e) {
    fail_cycle(session, row, e);
    return CycleReport::Kind::kFailed;
  }
}

CycleReport::Kind SyncManager::block_for_clock(orm::Session& session, const TenantIds& ids) {
  {
    std::lock_guard state_lock(state_mutex_);
    state_.is_online = true;
    state_.offline = false;
    state_.last_error = CLOCK_REMEDIATION_MESSAGE;
    state_.last_attempt_status = AttemptStatus::clock_blocked;
  }
  record_clock_block(session, ids);
  return CycleReport::Kind::kClockBlocked;
}

bool SyncManager::store_reconciled(orm::Session& session, const TenantIds& ids) {
  return session.query<models::SyncMeta>()
             .filter_by("store_uuid", orm::Value(*ids.store_uuid))
             .filter_by("table_name", orm::Value(LWW_RECONCILIATION_MARKER))
             .first() != nullptr;
}

std::chrono::milliseconds SyncManager::cycle_budget(bool force_full) const {
  if (options_.cycle_deadline.count() > 0) return options_.cycle_deadline;
  return std::chrono::duration_cast<std::chrono::milliseconds>(force_full ? kDefaultFullCycleDeadline
                                                                          : kDefaultCycleDeadline);
}

std::shared_ptr<models::SyncLog> SyncManager::open_cycle_row(orm::Session& session, const TenantIds& ids,
                                                             CycleType sync_type) {
  models::SyncLog fields;
  fields.device_uuid = ids.device_uuid;
  fields.store_uuid = ids.store_uuid;
  fields.start_time = now();
  fields.status = text_of(CycleStatus::in_progress);
  fields.direction = "bidirectional";
  fields.sync_type = text_of(sync_type);
  fields.records_pushed = 0;
  fields.records_pulled = 0;
  return models::SyncLog::create_log(session, fields);
}

TickResult SyncManager::run_tick(orm::Session& session, const TenantIds& ids, bool force_full) {
  if (options_.tick) return options_.tick(session, ids, force_full);
  PushContext push{*client_, {options_.clock, nullptr}, {}};
  // The clock probe has just found the cloud silent: the push and pull would only wait out the same
  // failure, request after request.
  push.cloud_unreachable = clock_unanswered_;
  // What this cycle's clock check measured: a change refused for clock skew is due again once its stamp
  // is no longer ahead of the cloud's clock.
  push.clock_offset_seconds = state().clock_offset_seconds;
  return sync_tick(session, push, *ids.store_uuid, *ids.device_uuid, ids.branch_uuid, kTickPushLimit,
                   force_full);
}

void SyncManager::fail_cycle(orm::Session& session, const std::shared_ptr<models::SyncLog>& row,
                             const std::exception& error) {
  const std::string text = failure_text(error);
  log_->error("Manual sync failed: {}", text == orm::person_text(error) ? std::string(error.what())
                                                                        : text + " [" + error.what() + "]");
  // No request of the cycle reached the cloud: the till is offline, not facing a failing cloud.
  const bool offline = gave_no_answer(error) && client_ &&
                       client_->failure_tally().unreached != tally_at_start_.unreached &&
                       text == cloud_client::cycle_failure_words(error);
  {
    std::lock_guard state_lock(state_mutex_);
    state_.offline = offline;
    state_.is_online = false;
    ++state_.consecutive_failures;
    state_.last_error = text;
    state_.last_attempt_status = AttemptStatus::failed;
  }
  if (!row) return;
  try {
    // What the failed step left unsaved is dropped first (its turns have rolled back what they wrote),
    // so that marking the row does not save half of that step.
    database::end_reads(session);
    database::WriteTurn turn(session);
    row->status = text_of(CycleStatus::failed);
    row->end_time = now();
    row->error_message = text.substr(0, kCycleErrorMaxLength);
    turn.commit();
  } catch (const std::exception& again) {
    log_->error("Could not mark the failed sync cycle: {}", again.what());
  }
}

bool SyncManager::check_clock_health() {
  const orm::Timestamp checked_at = now();
  {
    std::lock_guard state_lock(state_mutex_);
    state_.clock_checked_at = checked_at;
  }
  orm::Timestamp server;
  clock_unanswered_ = false;
  // A cloud that cannot tell its time never blocks a cycle: the cycle goes on as an ordinary online or
  // offline attempt.
  const auto unavailable = [this](const std::string& why) {
    std::lock_guard state_lock(state_mutex_);
    state_.clock_status = ClockStatus::unavailable;
    state_.clock_offset_seconds.reset();
    state_.server_time.reset();
    state_.clock_error = why;
    return true;
  };
  if (device_unanswered_) {
    // The cloud has just let the device check wait out its time-out: a second wait of the same length
    // would only tell the same, and a cashier signing in would wait for both.
    clock_unanswered_ = true;
    return unavailable(kDeviceCheckUnansweredMessage);
  }
  try {
    server = client_->get_server_time();
  } catch (const std::exception& e) {
    clock_unanswered_ = gave_no_answer(e);
    return unavailable(e.what());
  }
  const double offset = seconds_between(now(), server);
  const nlohmann::json limit_setting =
      app_.settings().get("SYNC_CLOCK_MAX_SKEW_SECONDS", kDefaultClockMaxSkewSeconds);
  long long limit = kDefaultClockMaxSkewSeconds;
  if (limit_setting.is_number()) {
    limit = limit_setting.get<long long>();
  } else if (limit_setting.is_string()) {
    limit = std::stoll(limit_setting.get<std::string>());  // an unreadable limit fails the cycle
  }
  const bool blocked = std::fabs(offset) > static_cast<double>(limit);
  std::lock_guard state_lock(state_mutex_);
  state_.server_time = server;
  state_.clock_offset_seconds = round_to(offset, 3);
  state_.clock_error.reset();
  state_.clock_status = blocked ? ClockStatus::blocked : ClockStatus::verified;
  return !blocked;
}

void SyncManager::record_clock_block(orm::Session& session, const TenantIds& ids) {
  const orm::Timestamp cutoff = now() - std::chrono::seconds(CLOCK_BLOCK_LOG_INTERVAL_SECONDS);
  orm::Params params{{"blocked", orm::Value(text_of(CycleStatus::clock_blocked))},
                     {"device", orm::Value(*ids.device_uuid)},
                     {"cutoff", orm::Value(orm::format_timestamp(cutoff))}};
  const std::string store = store_condition(ids, params);
  const bool recent =
      session.query<models::SyncLog>()
          .where("status = :blocked AND device_uuid = :device AND " + store + " AND start_time >= :cutoff",
                 params)
          .first() != nullptr;
  if (recent) return;
  const double offset = state().clock_offset_seconds.value_or(0.0);
  models::SyncLog fields;
  fields.device_uuid = ids.device_uuid;
  fields.store_uuid = ids.store_uuid;
  fields.start_time = now();
  fields.end_time = now();
  fields.status = text_of(CycleStatus::clock_blocked);
  fields.direction = "bidirectional";
  fields.sync_type = text_of(CycleType::clock_check);
  fields.records_pushed = 0;
  fields.records_pulled = 0;
  fields.error_message = fmt::format("{} Offset: {:+.1f}s.", CLOCK_REMEDIATION_MESSAGE, offset);
  models::SyncLog::create_log(session, fields);
}

void SyncManager::close_stale_sessions(orm::Session& session, const TenantIds& ids) {
  if (!ids.device_uuid) return;
  const orm::Timestamp at = now();
  orm::Params params{{"stalled", orm::Value(text_of(CycleStatus::stalled))},
                     {"running", orm::Value(text_of(CycleStatus::in_progress))},
                     {"ended", orm::Value(orm::format_timestamp(at))},
                     {"message", orm::Value(kStaleCycleMessage)},
                     {"device", orm::Value(*ids.device_uuid)},
                     {"cutoff", orm::Value(orm::format_timestamp(at - kStaleCycleAge))}};
  const std::string store = store_condition(ids, params);
  database::WriteTurn turn(session);
  session.execute(
      "UPDATE sync_log SET status = :stalled, end_time = :ended, error_message = :message "
      "WHERE status = :running AND device_uuid = :device AND " +
          store + " AND start_time < :cutoff",
      params);
  if (session.connection().changes() > 0) turn.commit();
}

// ---- Status -----------------------------------------------------------------------------------

OJson SyncManager::get_status() {
  try {
    const auto db = database();
    orm::Session session = db->session();
    return build_status(session);
  } catch (const std::exception& e) {
    log_->error("get_status failed: {}", e.what());
    return OJson{{"status", "error"}, {"error", e.what()}};
  }
}

OJson SyncManager::build_status(orm::Session& session) {
  const TenantIds ids = tenant_ids();
  close_stale_sessions(session, ids);
  const std::string store = ids.store_uuid.value_or("");
  const std::int64_t pending = pending_count(session, store);

  std::optional<orm::Timestamp> last_synced;
  // The latest end of each state, each read from the end of that state's entries.
  const orm::Rows last = session.execute(
      "SELECT MAX(t) FROM (SELECT MAX(end_time) AS t FROM sync_log WHERE status = :success UNION ALL "
      "SELECT MAX(end_time) FROM sync_log WHERE status = :partial)",
      {{"success", orm::Value(text_of(CycleStatus::success))},
       {"partial", orm::Value(text_of(CycleStatus::partial))}});
  if (!last.empty() && !last[0][0].is_null()) last_synced = orm::parse_timestamp(last[0][0].as_text());
  OJson hours_ago = nullptr;
  if (last_synced) hours_ago = round_to(seconds_between(now(), *last_synced) / 3600.0, 1);

  const State s = state();
  std::shared_ptr<scheduler::Scheduler> loop;
  int tick_seconds = kDefaultTickIntervalSeconds;
  {
    std::lock_guard lock(state_mutex_);
    loop = scheduler_;
    tick_seconds = interval_.value_or(kDefaultTickIntervalSeconds);
  }
  const OJson clock_message =
      s.clock_status == ClockStatus::blocked ? OJson(CLOCK_REMEDIATION_MESSAGE) : or_null(s.clock_error);
  OJson diagnostics = full_report(session, ids.store_uuid, false);
  return OJson{{"is_online", s.is_online.value_or(false)},
               {"is_syncing", s.is_syncing},
               {"is_idle", !s.is_syncing && pending == 0},
               {"pending_operations", pending},
               {"last_cycle", s.last_cycle.value_or(OJson::object())},
               {"consecutive_failures", s.consecutive_failures},
               {"last_synced", iso_or_null(last_synced)},
               {"last_sync_hours_ago", hours_ago},
               {"last_attempt_at", iso_or_null(s.last_attempt_at)},
               {"last_attempt_status", text_or_null(s.last_attempt_status)},
               {"last_attempt_sync_type", text_or_null(s.last_attempt_sync_type)},
               {"last_error", or_null(s.last_error)},
               {"clock_status", text_of(s.clock_status)},
               {"clock_offset_seconds", or_null(s.clock_offset_seconds)},
               {"clock_checked_at", iso_or_null(s.clock_checked_at)},
               {"server_time", iso_or_null(s.server_time)},
               {"clock_message", clock_message},
               {"last_activity", iso_or_null(s.last_attempt_at)},
               {"store_configured", ids.store_uuid.has_value()},
               {"scheduler_running", loop ? loop->running() : false},
               {"sync_intervals", OJson{{"tick_seconds", tick_seconds}}},
               {"scheduled_jobs", loop ? OJson::array({kSyncTickJobId}) : OJson::array()},
               {"next_sync_at", nullptr},
               {"connectivity_checked_at", iso_or_null(s.connectivity_checked_at)},
               {"status_label", current_status_label(pending)},
               {"diagnostics", std::move(diagnostics)},
               {"status", "ready"}};
}

std::string SyncManager::current_status_label(std::int64_t pending) const { return status_label(state(), pending); }

std::string SyncManager::status_label(const State& s, std::int64_t pending) {
  if (s.clock_status == ClockStatus::blocked) return "Clock correction required";
  if (s.is_syncing) return "Syncing\u2026";
  if (s.offline && s.consecutive_failures > 0) return "Offline";
  if (s.consecutive_failures > 0) return "Sync failing";
  if (pending > 0) return std::to_string(pending) + " pending";
  return "Up to date";
}

bool SyncManager::probe_connection() {
  const bool ok = client_->validate_connection();
  const orm::Timestamp at = now();
  std::lock_guard lock(state_mutex_);
  state_.is_online = ok;
  state_.connectivity_checked_at = at;
  return ok;
}

// ---- Recovery actions -------------------------------------------------------------------------

std::int64_t SyncManager::force_upsert_all() {
  const auto db = database();
  orm::Session session = db->session();
  return force_upsert_all(session);
}

std::int64_t SyncManager::force_upsert_all(orm::Session& session) {
  const TenantIds ids = tenant_ids();
  if (!ids.store_uuid) return 0;
  // The scan and the queueing see one state: a record queued meanwhile gets no second row.
  database::WriteTurn turn(session);
  std::int64_t added = 0;
  for (const orm::Table* table : models::syncable_models()) {
    if (!has_table(session, table->name())) continue;
    std::set<std::string> queued;
    for (const auto& r : session.execute(
             "SELECT record_uuid FROM operation_log WHERE table_name = :t AND "
             "status = :pending AND record_uuid IS NOT NULL",
             {{"t", orm::Value(table->name())}, {"pending", orm::Value(text_of(OutboxStatus::pending))}}))
      queued.insert(r[0].as_text());
    const orm::Rows records =
        session.execute("SELECT uuid FROM " + orm::quote_identifier(table->name()) + " WHERE store_uuid = :s",
                        {{"s", orm::Value(*ids.store_uuid)}});
    for (const auto& r : records) {
      const std::string uuid = r[0].as_text();
      if (queued.count(uuid)) continue;
      auto op = std::make_shared<models::OperationLog>();
      op->table_name = table->name();
      op->record_uuid = uuid;
      op->store_uuid = ids.store_uuid;
      op->device_uuid = ids.device_uuid;
      op->branch_uuid = ids.branch_uuid;
      op->operation = "UPDATE";
      op->timestamp = now();
      op->status = text_of(OutboxStatus::pending);
      session.add(op);
      ++added;
    }
  }
  turn.commit();
  return added;
}

std::int64_t SyncManager::cleanup_orphaned_data() {
  {
    std::lock_guard lock(state_mutex_);
    cleanup_.running = true;
    cleanup_.started_at = now();
  }
  try {
    const std::int64_t purged = run_cleanup(*database());
    std::lock_guard lock(state_mutex_);
    cleanup_.running = false;
    cleanup_.finished_at = now();
    cleanup_.purged = purged;
    cleanup_.error.reset();
    return purged;
  } catch (const std::exception& e) {
    std::lock_guard lock(state_mutex_);
    cleanup_.running = false;
    cleanup_.finished_at = now();
    cleanup_.purged.reset();
    cleanup_.error = orm::person_text(e);
    throw;
  }
}

bool SyncManager::force_cleanup_now() {
  std::shared_ptr<scheduler::Scheduler> loop;
  {
    std::lock_guard lock(state_mutex_);
    if (!scheduler_ || !scheduler_->running() || cleanup_.scheduled || cleanup_.running) return false;
    loop = scheduler_;
    cleanup_.scheduled = true;
  }
  try {
    loop->add_date_job(kCleanupJobId, "Cleanup Orphaned Data", loop->now(), [this] {
      {
        std::lock_guard lock(state_mutex_);
        cleanup_.scheduled = false;
      }
      try {
        const std::int64_t purged = cleanup_orphaned_data();
        log_->info("Scheduled cleanup purged {} tombstones", purged);
      } catch (const std::exception& e) {
        log_->error("Scheduled cleanup failed: {}", e.what());
      }
    });
  } catch (...) {
    std::lock_guard lock(state_mutex_);
    cleanup_.scheduled = false;
    throw;
  }
  return true;
}

OJson SyncManager::get_cleanup_status() const {
  std::lock_guard lock(state_mutex_);
  return OJson{{"running", cleanup_.running},
               {"scheduled", cleanup_.scheduled},
               {"last_started_at", iso_or_null(cleanup_.started_at)},
               {"last_finished_at", iso_or_null(cleanup_.finished_at)},
               {"last_purged", or_null(cleanup_.purged)},
               {"last_error", or_null(cleanup_.error)}};
}

}  // namespace kov::sync::engine
