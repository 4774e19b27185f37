// The single background loop on a manual scheduler: one job armed again at the end of every run,
// whatever the run did, the pause measured from the end of a run, the development reloader's parent
// left without a loop, and the manager's own loop.
#include <gtest/gtest.h>

#include "sync_manager/support.h"

namespace kov::sync::engine::testing {
namespace {

using std::chrono::seconds;

// Nothing here waits or uses a second thread: time passes when a test advances the manual
// scheduler, and a due job runs inside run_due(). Since each run arms its successor, the tests
// read the loop's health from the one job left after a run and from its due time. The last test
// drives the manager's own loop in the same steps and follows its runs into the cycle rows and the
// status.
class Loop : public ::testing::Test {
 protected:
  Loop() {
    log = std::make_shared<spdlog::logger>("loop-test", sink);
    log->set_level(spdlog::level::trace);
  }
  LoopOptions options() {
    LoopOptions o;
    o.settings = &settings;
    o.machine = &machine;
    o.logger = log;
    // The loop takes ownership of the scheduler and the fixture keeps a plain pointer to it, so
    // `manual` may be used only while the started scheduler lives. Each start makes a new one and
    // points `manual` at it.
    o.make_scheduler = [this] {
      auto s = std::make_unique<scheduler::ManualScheduler>("UTC", start);
      manual = s.get();
      return s;
    };
    return o;
  }
  std::vector<std::string> texts(spdlog::level::level_enum level) {
    std::vector<std::string> out;
    for (const auto& line : sink->lines())
      if (line.level == level) out.push_back(line.text);
    return out;
  }
  scheduler::TimePoint next_run() {
    auto jobs = manual->jobs();
    EXPECT_EQ(jobs.size(), 1u);
    // A missing job has already failed the check above; the zero time then makes the caller's
    // comparison fail too, where reading jobs[0] would be undefined.
    return jobs.empty() ? scheduler::TimePoint{} : jobs[0].next_run;
  }

  const scheduler::TimePoint start = scheduler::TimePoint(std::chrono::hours(24 * 365 * 56));
  web::Settings settings;
  sys::TestMachineFacts machine;
  std::shared_ptr<kov::testing::CaptureSink> sink = std::make_shared<kov::testing::CaptureSink>();
  std::shared_ptr<spdlog::logger> log;
  scheduler::ManualScheduler* manual = nullptr;
};

TEST_F(Loop, OneJobDueAnIntervalAfterStartThenAnIntervalAfterEachRunEnded) {
  int runs = 0;
  auto sched = start_scheduler(
      [&] {
        ++runs;
        // Moves the clock in the middle of the run. Started at 20 s, the run ends at 70 s, so the
        // next is due at 90 s; counted from the start of the run it would be 40 s.
        manual->advance(seconds(50));  // a tick that takes 50 seconds
      },
      20, options());
  ASSERT_NE(sched, nullptr);
  EXPECT_TRUE(sched->running());
  auto jobs = manual->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, "sync_tick");
  EXPECT_EQ(jobs[0].name, "Sync Tick");
  EXPECT_EQ(jobs[0].interval, std::nullopt) << "a one-shot job";
  EXPECT_EQ(jobs[0].next_run, start + seconds(20));

  manual->advance(seconds(19));
  EXPECT_EQ(manual->run_due(), 0u);
  manual->advance(seconds(1));
  EXPECT_EQ(manual->run_due(), 1u);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(next_run(), start + seconds(20 + 50 + 20)) << "the pause runs from the end of the run";

  // A run that comes late (the machine slept) still runs, once, and the chain goes on from its end.
  manual->advance(seconds(50 + 20 + 3600));
  // The clock stands at 3740 s and the job was due at 90 s. The many intervals missed in between
  // give one run, which ends at 3790 s and arms the next for 3810 s.
  EXPECT_EQ(manual->run_due(), 1u);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(next_run(), manual->now() + seconds(20));
}

TEST_F(Loop, ARunThatFailsIsLoggedAndTheNextRunIsArmedAllTheSame) {
  int runs = 0;
  auto sched = start_scheduler(
      [&] {
        ++runs;
        if (runs == 1) throw std::runtime_error("database is locked");
        // An int is no std::exception, so a handler for that type alone would let it through and
        // the next run would never be armed.
        if (runs == 2) throw 42;
      },
      20, options());
  for (int i = 0; i < 3; ++i) {
    manual->advance(seconds(20));
    EXPECT_EQ(manual->run_due(), 1u);
    EXPECT_EQ(next_run(), manual->now() + seconds(20));
  }
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(texts(spdlog::level::err), (std::vector<std::string>{"sync_tick failed: database is locked",
                                                                 "sync_tick failed: unknown error"}));
}

TEST_F(Loop, APauseUnderASecondIsRefused) {
  EXPECT_THROW(start_scheduler([] {}, 0, options()), std::invalid_argument);
}

TEST_F(Loop, TheChainEndsOnceTheSchedulerNoLongerRuns) {
  std::shared_ptr<scheduler::Scheduler> sched;
  // The shutdown comes from inside the run, before the loop gets to arm the next one. It has to
  // look whether the scheduler still runs at that point, not only when the run begins.
  sched = start_scheduler([&] { manual->shutdown(false); }, 20, options());
  manual->advance(seconds(20));
  EXPECT_EQ(manual->run_due(), 1u);
  EXPECT_TRUE(manual->jobs().empty());
}

// With the reloader two processes load the application, and only the child has WERKZEUG_RUN_MAIN
// set to "true". A loop in the parent as well would sync the same till twice.
TEST_F(Loop, ADevelopmentReloadersMonitoringParentStartsNoLoop) {
  struct Case {
    const char* label;
    bool debug;
    const char* run_main;  // null: unset
    bool started;
  } cases[] = {
      {"debug, variable unset", true, nullptr, false},
      {"debug, variable not true", true, "false", false},
      {"debug, reloader's child", true, "true", true},
      {"no debug: the variable is not read", false, nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    settings.set("DEBUG", c.debug);
    machine.environment.erase("WERKZEUG_RUN_MAIN");
    if (c.run_main) machine.environment["WERKZEUG_RUN_MAIN"] = c.run_main;
    // The sink collects over all cases, so each case compares the count before and after its own
    // start.
    const std::size_t infos = texts(spdlog::level::info).size();
    auto sched = start_scheduler([] {}, 20, options());
    EXPECT_EQ(sched != nullptr, c.started);
    const auto after = texts(spdlog::level::info);
    EXPECT_EQ(after.size() - infos, c.started ? 0u : 1u);
    if (!c.started) {
      EXPECT_EQ(after.back(), "Sync scheduler not started in reloader monitor process (expected).");
    }
  }
}

TEST_F(ManagerTest, TheManagersLoopRunsScheduledCyclesAndShowsInTheStatus) {
  EXPECT_EQ(manager().get_status()["scheduler_running"], false);
  auto sched = manager().start_scheduler(5);
  ASSERT_NE(sched, nullptr);
  ASSERT_NE(loop, nullptr);
  EXPECT_EQ(manager().scheduler_interval(), 5);
  auto status = manager().get_status();
  EXPECT_EQ(status["scheduler_running"], true);
  EXPECT_EQ(status["scheduled_jobs"], nlohmann::json::array({"sync_tick"}));
  EXPECT_EQ(status["sync_intervals"], (nlohmann::json{{"tick_seconds", 5}}));

  loop->advance(seconds(5));
  EXPECT_EQ(loop->run_due(), 1u);
  // With the marker in place the second run owes no full re-pull, hence "scheduled" after the
  // "reconcile" of the first.
  add_marker();
  loop->advance(seconds(5));
  EXPECT_EQ(loop->run_due(), 1u);
  ASSERT_EQ(ticks.size(), 2u);
  const auto rows = cycle_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]->sync_type, "reconcile");
  EXPECT_EQ(rows[1]->sync_type, "scheduled");

  // A tick whose cycle fails is armed again like any other.
  tick = [](orm::Session&, const TenantIds&, bool) -> TickResult { throw std::runtime_error("cloud down"); };
  loop->advance(seconds(5));
  EXPECT_EQ(loop->run_due(), 1u);
  EXPECT_EQ(loop->jobs().size(), 1u);
  EXPECT_EQ(manager().state().last_attempt_status, models::AttemptStatus::failed);
}

}  // namespace
}  // namespace kov::sync::engine::testing
