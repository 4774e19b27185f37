// Background job scheduler: interval jobs and one-shot date jobs kept by id, in a time zone.
// BackgroundScheduler runs them on one worker thread; ManualScheduler runs them when a test says.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace date {
class time_zone;
}

namespace kov::scheduler {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;
using JobFunction = std::function<void()>;

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct JobInfo {
  std::string id;
  std::string name;
  TimePoint next_run;
  // next_run in the scheduler's zone, "2026-12-21T07:16:52+01:00".
  std::string next_run_local;
  // Absent for a one-shot date job.
  std::optional<std::chrono::milliseconds> interval;
};

// Jobs and their run times, shared by both schedulers. Times are absolute instants, so a change
// of the zone's offset (daylight saving) never moves a run; the zone names them for display.
//
// A job runs at most once at a time. A run that comes late (the machine slept, another job was
// running) still runs, once, however late: missed interval runs are not made up, and the next
// run is the first point of the job's grid after the run ends. A throwing job is logged on the
// "scheduler" logger and keeps its schedule.
class Scheduler {
 public:
  // Throws Error for a zone the time-zone database does not know.
  explicit Scheduler(const std::string& time_zone);
  virtual ~Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs `fn` every `interval`, first after `first_run_delay` (default: one interval) from now.
  // Replaces a job with the same id. Throws Error for an interval that is not positive.
  void add_interval_job(const std::string& id, const std::string& name, std::chrono::milliseconds interval,
                        JobFunction fn, std::optional<std::chrono::milliseconds> first_run_delay = {});
  // Runs `fn` once at `run_at` (at once when that has passed), then forgets the job. Replaces a
  // job with the same id; a job may re-arm itself this way from inside its own run.
  void add_date_job(const std::string& id, const std::string& name, TimePoint run_at, JobFunction fn);
  // Returns whether there was such a job. A run in progress finishes; it is not scheduled again.
  bool remove_job(const std::string& id);
  // Sorted by next run time.
  std::vector<JobInfo> jobs() const;

  const std::string& time_zone() const { return zone_name_; }
  std::string format_local(TimePoint when) const;

  virtual void start() = 0;
  // Stops running jobs. `wait`: also wait for a run in progress to end.
  virtual void shutdown(bool wait = true) = 0;
  virtual bool running() const = 0;
  virtual TimePoint now() const = 0;

 protected:
  // Runs the earliest job due at `at` on the calling thread, if any, and reschedules it. Only
  // jobs armed before the call of `serial_limit` count (a job that re-arms itself for "now"
  // waits for the next pass). Returns whether a job ran. When `owner_gone` turns true during the
  // run (the job destroyed its scheduler), nothing of the scheduler is touched after the job.
  bool run_one_due(TimePoint at, std::uint64_t serial_limit, const bool* owner_gone = nullptr);
  std::optional<TimePoint> next_due_locked() const;
  std::uint64_t serial_locked() const { return next_serial_; }
  // Called with mutex_ held whenever the set of jobs or their times changed.
  virtual void jobs_changed_locked() {}

  mutable std::mutex mutex_;

 private:
  struct Job {
    std::string name;
    std::optional<std::chrono::milliseconds> interval;
    TimePoint next_run;
    std::shared_ptr<const JobFunction> fn;
    std::uint64_t serial = 0;
    bool in_progress = false;
  };
  void put(const std::string& id, Job job);

  std::string zone_name_;
  const date::time_zone* zone_ = nullptr;
  std::map<std::string, Job> jobs_;
  std::uint64_t next_serial_ = 1;
};

// One worker thread waits on a condition variable for the next due job and runs the jobs one
// at a time. Enough for the system's schedulers, each of which holds one job; a long job delays
// the others rather than overlapping them.
class BackgroundScheduler : public Scheduler {
 public:
  explicit BackgroundScheduler(const std::string& time_zone = "UTC",
                               Clock clock = std::chrono::system_clock::now);
  // Shuts down and joins the worker, waiting for a run in progress.
  ~BackgroundScheduler() override;

  // Throws Error when already running.
  void start() override;
  // Without `wait` the worker is told to stop and joined later (by start() or the destructor);
  // called from inside a job it never waits for itself.
  void shutdown(bool wait = true) override;
  bool running() const override;
  TimePoint now() const override { return clock_(); }

 private:
  void loop(const bool& destroyed);
  void jobs_changed_locked() override;

  Clock clock_;
  // Set by the destructor when a job destroys the scheduler on the worker thread: that worker is
  // left to finish on its own and must not touch the scheduler again. Shared with the worker so
  // that it outlives the scheduler.
  std::shared_ptr<bool> destroyed_ = std::make_shared<bool>(false);
  std::condition_variable wake_;
  std::thread worker_;
  bool running_ = false;
  bool stop_ = false;
  std::uint64_t generation_ = 0;
};

// For tests: no threads. Time stands still until the test moves it, and run_due() runs the due
// jobs on the calling thread.
class ManualScheduler : public Scheduler {
 public:
  explicit ManualScheduler(const std::string& time_zone = "UTC", TimePoint start_time = TimePoint{});

  void start() override;
  void shutdown(bool wait = true) override;
  bool running() const override;
  TimePoint now() const override;

  void advance(std::chrono::milliseconds by);
  void set_time(TimePoint at);
  // Runs every job due now, earliest first, while the scheduler is running; returns how many
  // runs there were.
  std::size_t run_due();

 private:
  mutable std::mutex time_mutex_;
  TimePoint now_;
  bool running_ = false;
};

}  // namespace kov::scheduler
