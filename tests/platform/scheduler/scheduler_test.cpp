/*
 * Tests job scheduling in two ways. ManualScheduler runs on a clock that the test moves:
 * set_time() or advance() changes the time, and run_due() then runs what is due and returns how
 * many jobs ran. BackgroundScheduler runs jobs on a real worker thread, so those tests wait on a
 * RunCounter and, where the thread's end matters, compare the process's thread count before and
 * after.
 */
#include "platform/scheduler/scheduler.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/logging/logging.h"

namespace kov::scheduler {
namespace {

using namespace std::chrono_literals;
using std::chrono::minutes;

const TimePoint kStart = std::chrono::sys_days(std::chrono::year{2026} / 12 / 21) + 6h;

// A manual scheduler, started, at 06:00 UTC, with a log of which job ran at which time.
class ManualSchedulerTest : public ::testing::Test {
 protected:
  // Without start(), run_due() runs nothing and returns 0, as JobsRunOnlyWhileStarted shows.
  void SetUp() override { scheduler_.start(); }

  JobFunction record(const std::string& tag) {
    // The clock is read when the job runs, not when it is registered. Dividing one duration by
    // another gives a plain whole number, so tag "u" run six hours after kStart is stored as
    // "u@360".
    return [this, tag] { runs_.push_back(tag + "@" + std::to_string((scheduler_.now() - kStart) / 1min)); };
  }
  std::size_t at(std::chrono::minutes offset) {
    // The offset counts from kStart, not from the current time, so calling at() twice with the
    // same value leaves the clock still.
    scheduler_.set_time(kStart + offset);
    return scheduler_.run_due();
  }

  ManualScheduler scheduler_{"Africa/Lagos", kStart};
  std::vector<std::string> runs_;
};

TEST_F(ManualSchedulerTest, IntervalJobRunsOneIntervalAfterItIsAddedThenEveryInterval) {
  scheduler_.add_interval_job("check_for_updates", "Check For Updates", 6h, record("u"));
  EXPECT_EQ(at(minutes(359)), 0u);
  EXPECT_EQ(at(minutes(360)), 1u);
  // The run at minute 360 has already moved the next one to 720, so a second pass at the same time
  // finds nothing due.
  EXPECT_EQ(at(minutes(360)), 0u);
  EXPECT_EQ(at(minutes(719)), 0u);
  EXPECT_EQ(at(minutes(720)), 1u);
  EXPECT_EQ(runs_, (std::vector<std::string>{"u@360", "u@720"}));
  auto jobs = scheduler_.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, "check_for_updates");
  EXPECT_EQ(jobs[0].name, "Check For Updates");
  EXPECT_EQ(jobs[0].next_run, kStart + 18h);
  // kStart + 18h is midnight UTC on the 22nd, which is 01:00 in Lagos at UTC+1.
  EXPECT_EQ(jobs[0].next_run_local, "2026-12-22T01:00:00+01:00");
  EXPECT_EQ(jobs[0].interval, std::chrono::milliseconds(6h));
}

TEST_F(ManualSchedulerTest, FirstRunDelayAndLateRuns) {
  // The last argument replaces the usual wait of one interval before the first run, so the job is
  // due at once.
  scheduler_.add_interval_job("now", "Now", 10min, record("n"), 0ms);
  EXPECT_EQ(at(minutes(0)), 1u);
  // 35 minutes late: one run, not three, and the next on the job's own grid.
  EXPECT_EQ(at(minutes(35)), 1u);
  // The grid is 0, 10, 20, 30, 40. Counting from the late run would give 45 instead.
  EXPECT_EQ(scheduler_.jobs()[0].next_run, kStart + 40min);
  EXPECT_EQ(runs_, (std::vector<std::string>{"n@0", "n@35"}));
}

TEST_F(ManualSchedulerTest, DateJobRunsOnceEvenWhenLate) {
  scheduler_.add_date_job("once", "Once", kStart + 5min, record("d"));
  // A date already past when the job is added is run on the next pass, not dropped.
  scheduler_.add_date_job("past", "Past", kStart - 1h, record("p"));
  EXPECT_EQ(at(minutes(0)), 1u);
  EXPECT_EQ(at(minutes(90)), 1u);
  EXPECT_EQ(at(minutes(200)), 0u);
  EXPECT_EQ(runs_, (std::vector<std::string>{"p@0", "d@90"}));
  EXPECT_TRUE(scheduler_.jobs().empty());
}

// The id is the key across both kinds of job: the date job displaces the interval job, which then
// never runs. After its single run the date job is gone too, so remove_job() returns false.
TEST_F(ManualSchedulerTest, SameIdReplacesWhateverWasThere) {
  scheduler_.add_interval_job("job", "Old", 1min, record("old"));
  scheduler_.add_date_job("job", "New", kStart + 3min, record("new"));
  ASSERT_EQ(scheduler_.jobs().size(), 1u);
  EXPECT_EQ(scheduler_.jobs()[0].name, "New");
  EXPECT_EQ(at(minutes(5)), 1u);
  EXPECT_EQ(runs_, (std::vector<std::string>{"new@5"}));
  EXPECT_FALSE(scheduler_.remove_job("job"));
}

TEST_F(ManualSchedulerTest, SelfReArmingDateJobNeverOverlapsItself) {
  // The sync tick: a one-shot job that arms its successor as its last act, 20 s after it ends.
  std::function<void()> tick = [&] {
    runs_.push_back("tick");
    scheduler_.advance(7s);  // the tick takes 7 seconds
    // The running() check keeps a tick that ends after a shutdown from arming another one.
    if (scheduler_.running()) scheduler_.add_date_job("sync_tick", "Sync Tick", scheduler_.now() + 20s, tick);
  };
  scheduler_.add_date_job("sync_tick", "Sync Tick", kStart + 20s, tick);
  scheduler_.set_time(kStart + 20s);
  EXPECT_EQ(scheduler_.run_due(), 1u);
  ASSERT_EQ(scheduler_.jobs().size(), 1u);
  // The tick starts at 20 s and takes 7 s, so its successor is due at 27 + 20 = 47 s.
  EXPECT_EQ(scheduler_.jobs()[0].next_run, kStart + 47s);
  scheduler_.set_time(kStart + 46s);
  EXPECT_EQ(scheduler_.run_due(), 0u);
  scheduler_.set_time(kStart + 47s);
  EXPECT_EQ(scheduler_.run_due(), 1u);
  scheduler_.shutdown();
  EXPECT_EQ(scheduler_.run_due(), 0u);
}

TEST_F(ManualSchedulerTest, ARunThatReArmsForNowWaitsForTheNextPass) {
  std::function<void()> again = [&] {
    runs_.push_back("again");
    // The job re-arms itself for the current time. If run_due() picked up jobs added during its
    // own pass, it would never return.
    scheduler_.add_date_job("a", "Again", scheduler_.now(), again);
  };
  scheduler_.add_date_job("a", "Again", kStart, again);
  EXPECT_EQ(scheduler_.run_due(), 1u);
  EXPECT_EQ(scheduler_.run_due(), 1u);
  EXPECT_EQ(runs_.size(), 2u);
}

TEST_F(ManualSchedulerTest, ThrowingJobIsLoggedAndKeepsItsSchedule) {
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  logging::add_log_handler("scheduler", sink);
  int calls = 0;
  scheduler_.add_interval_job("boom", "Boom", 1min, [&] {
    ++calls;
    throw std::runtime_error("database is locked");
  });
  // Throws an int, so a handler for std::exception alone would let it escape from run_due().
  scheduler_.add_date_job("odd", "Odd", kStart + 1min, [] { throw 42; });
  scheduler_.add_interval_job("fine", "Fine", 1min, record("f"));
  // Runs that throw are counted too: boom, odd and fine at minute 1, then boom and fine at minute
  // 2. That leaves three log lines, in the order Boom, Odd, Boom.
  EXPECT_EQ(at(minutes(1)), 3u);
  EXPECT_EQ(at(minutes(2)), 2u);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(runs_, (std::vector<std::string>{"f@1", "f@2"}));
  auto lines = sink->last_formatted();
  // The sink is detached before the ASSERT, which would leave the test early and keep it attached
  // for later tests.
  logging::remove_log_handlers("scheduler");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("Boom"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("database is locked"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("Odd"), std::string::npos) << lines[1];
}

// The bookkeeping after a run must not undo what the job did to its own entry. The replacement
// added at minute 1 is first due at 1 + 10 = 11, and the removed job must not be put back.
TEST_F(ManualSchedulerTest, RemovingOrReplacingAJobDuringItsRunSticks) {
  scheduler_.add_interval_job("self", "Self", 1min, [&] {
    runs_.push_back("self");
    scheduler_.add_interval_job("self", "Replaced", 10min, record("r"));
  });
  scheduler_.add_interval_job("gone", "Gone", 1min, [&] { scheduler_.remove_job("gone"); });
  EXPECT_EQ(at(minutes(1)), 2u);
  auto jobs = scheduler_.jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].name, "Replaced");
  EXPECT_EQ(jobs[0].next_run, kStart + 11min);
}

TEST_F(ManualSchedulerTest, JobsRunOnlyWhileStarted) {
  ManualScheduler idle("UTC", kStart);
  idle.add_date_job("j", "J", kStart, [] {});
  EXPECT_FALSE(idle.running());
  EXPECT_EQ(idle.run_due(), 0u);
  idle.start();
  EXPECT_THROW(idle.start(), Error);
  EXPECT_EQ(idle.run_due(), 1u);
}

TEST(Scheduler, RefusesUnknownZonesAndBadJobs) {
  EXPECT_THROW(ManualScheduler("Mars/Olympus_Mons"), Error);
  EXPECT_THROW(BackgroundScheduler("Not/AZone"), Error);
  ManualScheduler s("UTC");
  EXPECT_THROW(s.add_interval_job("j", "J", 0ms, [] {}), Error);
  EXPECT_THROW(s.add_interval_job("j", "J", 1s, nullptr), Error);
  EXPECT_EQ(s.time_zone(), "UTC");
  EXPECT_EQ(s.format_local(kStart), "2026-12-21T06:00:00+00:00");
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // substr(8) skips the label, and stoi skips the blanks before the number. The result is -1 if
    // no such line can be read.
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Counts runs and lets the test wait for a number of them on a condition variable.
struct RunCounter {
  std::mutex mutex;
  std::condition_variable cv;
  int runs = 0;
  // Notifies under the lock: a test may destroy the counter as soon as its wait ends.
  void hit() {
    std::lock_guard lock(mutex);
    ++runs;
    cv.notify_all();
  }
  bool wait_for(int n) {
    std::unique_lock lock(mutex);
    // The predicate is tested under the lock before waiting, so hits that came earlier are not
    // missed. Ten seconds is a ceiling for slow machines; the result is false if it passes.
    return cv.wait_for(lock, 10s, [&] { return runs >= n; });
  }
};

TEST(BackgroundScheduler, RunsAShortIntervalJobAndLeavesNoThreadBehind) {
  const int threads_before = thread_count();
  // Declared before the scheduler, so it outlives the jobs that refer to it.
  RunCounter counter;
  {
    BackgroundScheduler scheduler("Africa/Lagos");
    scheduler.add_interval_job("fast", "Fast", 10ms, [&] { counter.hit(); });
    scheduler.start();
    EXPECT_TRUE(scheduler.running());
    EXPECT_THROW(scheduler.start(), Error);
    EXPECT_TRUE(counter.wait_for(3));
    scheduler.shutdown();
    EXPECT_FALSE(scheduler.running());
  }
  EXPECT_EQ(thread_count(), threads_before);
}

TEST(BackgroundScheduler, AThrowingJobDoesNotStopTheWorker) {
  // register_logger() throws if the name is taken, so an existing logger is dropped first. The
  // ring buffer keeps the expected error messages in memory.
  spdlog::drop("scheduler");
  spdlog::register_logger(
      std::make_shared<spdlog::logger>("scheduler", std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4)));
  RunCounter counter;
  BackgroundScheduler scheduler;
  scheduler.add_interval_job("boom", "Boom", 10ms, [&] {
    counter.hit();
    throw std::runtime_error("boom");
  });
  scheduler.start();
  EXPECT_TRUE(counter.wait_for(3));
  scheduler.shutdown();
  spdlog::drop("scheduler");
}

TEST(BackgroundScheduler, WakesForAJobAddedWhileWaitingAndForSelfReArming) {
  RunCounter counter;
  BackgroundScheduler scheduler;
  // The worker starts with no job at all, so the later add_date_job() has to wake it.
  scheduler.start();
  std::function<void()> tick = [&] {
    counter.hit();
    if (scheduler.running()) scheduler.add_date_job("sync_tick", "Sync Tick", scheduler.now() + 10ms, tick);
  };
  scheduler.add_date_job("sync_tick", "Sync Tick", scheduler.now(), tick);
  EXPECT_TRUE(counter.wait_for(3));
  scheduler.shutdown();
  // At most the job armed by the last run is left; nothing runs any more.
  EXPECT_LE(scheduler.jobs().size(), 1u);
}

TEST(BackgroundScheduler, ShutdownFromInsideAJobDoesNotDeadlock) {
  RunCounter counter;
  BackgroundScheduler scheduler;
  scheduler.add_date_job("stop", "Stop", scheduler.now(), [&] {
    // Called on the worker thread itself, where waiting for the worker to end would never finish.
    // The hit comes after it, so the wait below succeeds only once shutdown() has returned.
    scheduler.shutdown(true);
    counter.hit();
  });
  scheduler.start();
  EXPECT_TRUE(counter.wait_for(1));
  EXPECT_FALSE(scheduler.running());
}

// The owner of a scheduler may be torn down by one of its jobs (a sign-out stopping the sync); the
// worker then ends without touching the freed scheduler. The use after free shows in a build with
// -DKOV_SANITIZE=address,undefined.
TEST(BackgroundScheduler, AJobMayDestroyItsOwnScheduler) {
  for (bool interval : {true, false}) {
    SCOPED_TRACE(interval ? "interval job" : "date job");
    const int threads_before = thread_count();
    RunCounter counter;
    auto owner = std::make_unique<BackgroundScheduler>();
    JobFunction last = [&] {
      // The job destroys the scheduler that is running it and then still uses its captured
      // counter, so the running callable has to outlive the scheduler.
      owner.reset();
      counter.hit();
    };
    if (interval)
      owner->add_interval_job("last", "Last", 10ms, last);
    else
      owner->add_date_job("last", "Last", owner->now(), last);
    owner->start();
    EXPECT_TRUE(counter.wait_for(1));
    // The hit comes from inside the job, so the worker may still be on its way out. This polls for
    // up to 1000 * 10 ms before the count is compared.
    for (int i = 0; i < 1000 && thread_count() != threads_before; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(thread_count(), threads_before);
  }
}

TEST(BackgroundScheduler, RestartsAfterShutdownWithoutWaiting) {
  RunCounter counter;
  BackgroundScheduler scheduler;
  scheduler.add_interval_job("j", "J", 10ms, [&] { counter.hit(); });
  scheduler.start();
  EXPECT_TRUE(counter.wait_for(1));
  // shutdown(false) does not wait for the old worker, so start() must cope with one that may still
  // be ending. The count below goes on from the runs made before the restart.
  scheduler.shutdown(false);
  scheduler.start();
  EXPECT_TRUE(counter.wait_for(3));
}

}  // namespace
}  // namespace kov::scheduler
