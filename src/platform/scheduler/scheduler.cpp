/*
 * Keeps jobs by id with their next run times and runs those that are due. Both schedulers go
 * through run_one_due(), which picks a job under mutex_, calls its function unlocked and then sets
 * an interval job's next run. BackgroundScheduler's loop sleeps until a job is due or the jobs
 * change, while ManualScheduler runs due jobs when run_due() is called, against a clock set by
 * hand. Serial numbers tell a job from its replacement under the same id and keep jobs added
 * during a pass out of it.
 */
#include "platform/scheduler/scheduler.h"

#include <date/tz.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

#include "platform/logging/logging.h"

namespace kov::scheduler {

namespace {

std::shared_ptr<spdlog::logger> logger() { return logging::get_logger("scheduler"); }

// The first point of the grid start + k * interval that lies after `after`.
TimePoint next_on_grid(TimePoint start, std::chrono::milliseconds interval, TimePoint after) {
  if (start > after) return start;
  // With start 0 s, interval 10 s and after 25 s, steps is 2 + 1 and the result 30 s. The + 1
  // makes the result strictly later: after 20 s also gives 30 s.
  auto steps = (after - start) / interval + 1;
  return start + steps * interval;
}

}  // namespace

Scheduler::Scheduler(const std::string& time_zone) : zone_name_(time_zone) {
  try {
    zone_ = date::locate_zone(time_zone);
  } catch (const std::exception&) {
    throw Error("unknown time zone '" + time_zone + "'");
  }
}

std::string Scheduler::format_local(TimePoint when) const {
  // Cut to whole seconds, as %T would otherwise print the clock's fraction too.
  auto local = date::make_zoned(zone_, std::chrono::floor<std::chrono::seconds>(when));
  return date::format("%FT%T%Ez", local);
}

void Scheduler::put(const std::string& id, Job job) {
  std::lock_guard lock(mutex_);
  // A replacement gets a new serial as well, which is how a run still in progress notices that its
  // job is no longer the one stored.
  job.serial = next_serial_++;
  jobs_[id] = std::move(job);
  jobs_changed_locked();
}

void Scheduler::add_interval_job(const std::string& id, const std::string& name,
                                 std::chrono::milliseconds interval, JobFunction fn,
                                 std::optional<std::chrono::milliseconds> first_run_delay) {
  // An interval of zero would make next_on_grid() divide by zero.
  if (interval.count() <= 0) throw Error("job '" + id + "': the interval must be positive");
  if (!fn) throw Error("job '" + id + "': no function");
  Job job;
  job.name = name;
  job.interval = interval;
  job.next_run = now() + first_run_delay.value_or(interval);
  // Shared, so that a run keeps its function alive when the job is removed or replaced meanwhile.
  job.fn = std::make_shared<const JobFunction>(std::move(fn));
  put(id, std::move(job));
}

void Scheduler::add_date_job(const std::string& id, const std::string& name, TimePoint run_at,
                             JobFunction fn) {
  if (!fn) throw Error("job '" + id + "': no function");
  Job job;
  job.name = name;
  // With no interval set, run_one_due() takes this for a one-shot job and erases it.
  job.next_run = run_at;
  job.fn = std::make_shared<const JobFunction>(std::move(fn));
  put(id, std::move(job));
}

bool Scheduler::remove_job(const std::string& id) {
  std::lock_guard lock(mutex_);
  bool removed = jobs_.erase(id) > 0;
  if (removed) jobs_changed_locked();
  return removed;
}

std::vector<JobInfo> Scheduler::jobs() const {
  std::vector<JobInfo> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, job] : jobs_) {
      out.push_back(JobInfo{id, job.name, job.next_run, {}, job.interval});
    }
  }
  for (auto& info : out) info.next_run_local = format_local(info.next_run);
  // Jobs with equal times stay in the map's order, by id.
  std::stable_sort(out.begin(), out.end(),
                   [](const JobInfo& a, const JobInfo& b) { return a.next_run < b.next_run; });
  return out;
}

std::optional<TimePoint> Scheduler::next_due_locked() const {
  std::optional<TimePoint> earliest;
  for (const auto& [id, job] : jobs_) {
    // Its next_run is still the time of the current run and is only moved on when that ends.
    if (job.in_progress) continue;
    if (!earliest || job.next_run < *earliest) earliest = job.next_run;
  }
  return earliest;
}

bool Scheduler::run_one_due(TimePoint at, std::uint64_t serial_limit, const bool* owner_gone) {
  // Copies of what the run needs, since the map entry may vanish once the lock is released, even
  // through the job's own function.
  std::string id;
  std::string name;
  std::shared_ptr<const JobFunction> fn;
  std::uint64_t serial = 0;
  bool interval_job = false;
  {
    std::lock_guard lock(mutex_);
    auto chosen = jobs_.end();
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      const Job& job = it->second;
      // The limit is the next serial to be given out: with 5, jobs 1 to 4 may run, and one added
      // from then on may not.
      if (job.in_progress || job.next_run > at || job.serial >= serial_limit) continue;
      // The earliest time wins, and at equal times the job added first.
      if (chosen == jobs_.end() || job.next_run < chosen->second.next_run ||
          (job.next_run == chosen->second.next_run && job.serial < chosen->second.serial)) {
        chosen = it;
      }
    }
    if (chosen == jobs_.end()) return false;
    id = chosen->first;
    name = chosen->second.name;
    fn = chosen->second.fn;
    serial = chosen->second.serial;
    interval_job = chosen->second.interval.has_value();
    // A date job is gone before it runs, so that it can arm its successor under the same id.
    if (interval_job) {
      chosen->second.in_progress = true;
    } else {
      jobs_.erase(chosen);
    }
    jobs_changed_locked();
  }

  // Called without mutex_, which is not recursive, so that the job can add or remove jobs itself.
  try {
    (*fn)();
  } catch (const std::exception& e) {
    logger()->error("Job \"{}\" ({}) raised: {}", name, id, e.what());
  } catch (...) {
    logger()->error("Job \"{}\" ({}) raised a non-standard exception", name, id);
  }
  // Has to come before now() and mutex_, which both belong to the scheduler that is gone.
  if (owner_gone != nullptr && *owner_gone) return true;

  if (interval_job) {
    // Taken after the run, so that grid points passed during it are skipped: a job due at 10:00
    // every 5 minutes that ends at 10:12 runs next at 10:15.
    const TimePoint finished = now();
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(id);
    // Unless the job was removed or replaced while it ran.
    if (it != jobs_.end() && it->second.serial == serial) {
      it->second.in_progress = false;
      it->second.next_run = next_on_grid(it->second.next_run, *it->second.interval, finished);
      jobs_changed_locked();
    }
  }
  return true;
}

// --- BackgroundScheduler ---

BackgroundScheduler::BackgroundScheduler(const std::string& time_zone, Clock clock)
    : Scheduler(time_zone), clock_(std::move(clock)) {}

BackgroundScheduler::~BackgroundScheduler() {
  shutdown(true);
  if (worker_.joinable()) {
    // shutdown() from inside a job left the worker to finish on its own.
    if (worker_.get_id() == std::this_thread::get_id()) {
      *destroyed_ = true;
      // A thread cannot join itself, and destroying a joinable std::thread would terminate the
      // process.
      worker_.detach();
    } else {
      worker_.join();
    }
  }
}

void BackgroundScheduler::start() {
  std::unique_lock lock(mutex_);
  if (running_) throw Error("scheduler already running");
  if (worker_.joinable()) {
    // An earlier shutdown(false): let that worker finish first.
    lock.unlock();
    // Joined with mutex_ released, because the old worker needs it to leave its loop.
    worker_.join();
    lock.lock();
  }
  // Cleared only after the join; any sooner, the old worker could miss the stop and carry on.
  stop_ = false;
  running_ = true;
  worker_ = std::thread([this, destroyed = destroyed_] { loop(*destroyed); });
}

void BackgroundScheduler::shutdown(bool wait) {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    stop_ = true;
    wake_.notify_all();
  }
  if (wait && worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

bool BackgroundScheduler::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

void BackgroundScheduler::jobs_changed_locked() {
  // The counter lets the loop tell a real change from a spurious wake-up.
  ++generation_;
  wake_.notify_all();
}

void BackgroundScheduler::loop(const bool& destroyed) {
  // The wall clock may be set while we wait (tills' clocks get corrected), so a long wait is cut
  // into pieces and the clock read again after each.
  constexpr auto kLongestWait = std::chrono::seconds(1);
  std::unique_lock lock(mutex_);
  while (!stop_) {
    // Read under the same lock as the due time, so that a change made after this point ends the
    // wait.
    const std::uint64_t seen = generation_;
    const std::optional<TimePoint> due = next_due_locked();
    const TimePoint now = clock_();
    if (due && *due <= now) {
      const std::uint64_t limit = serial_locked();
      lock.unlock();
      run_one_due(now, limit, &destroyed);
      if (destroyed) return;  // the job destroyed the scheduler, mutex_ included
      lock.lock();
      // Starts over, since the job may have taken long, changed the jobs or asked for a stop.
      continue;
    }
    // A job due in 2.5 s is reached in waits of about 1, 1 and 0.5 s, unless the clock is set
    // meanwhile.
    auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(kLongestWait);
    if (due)
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::steady_clock::duration>(*due - now));
    wake_.wait_for(lock, wait, [&] { return stop_ || generation_ != seen; });
  }
}

// --- ManualScheduler ---

ManualScheduler::ManualScheduler(const std::string& time_zone, TimePoint start_time)
    : Scheduler(time_zone), now_(start_time) {}

void ManualScheduler::start() {
  // time_mutex_ guards now_ and running_; the jobs have mutex_.
  std::lock_guard lock(time_mutex_);
  if (running_) throw Error("scheduler already running");
  running_ = true;
}

void ManualScheduler::shutdown(bool) {
  std::lock_guard lock(time_mutex_);
  running_ = false;
}

bool ManualScheduler::running() const {
  std::lock_guard lock(time_mutex_);
  return running_;
}

TimePoint ManualScheduler::now() const {
  std::lock_guard lock(time_mutex_);
  return now_;
}

// Moves the time only; jobs that become due wait for run_due().
void ManualScheduler::advance(std::chrono::milliseconds by) {
  std::lock_guard lock(time_mutex_);
  now_ += by;
}

void ManualScheduler::set_time(TimePoint at) {
  std::lock_guard lock(time_mutex_);
  now_ = at;
}

// A job every 10 s, first due at 10 s, runs once when the time jumps to 35 s, and is next due at
// 40 s.
std::size_t ManualScheduler::run_due() {
  std::uint64_t limit;
  {
    std::lock_guard lock(mutex_);
    // Taken once for the whole pass, so that a job which keeps re-arming itself for the current
    // time cannot make the loop endless.
    limit = serial_locked();
  }
  std::size_t runs = 0;
  while (running() && run_one_due(now(), limit)) ++runs;
  return runs;
}

}  // namespace kov::scheduler
