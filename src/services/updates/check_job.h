// The update state that every page receives as `update_state`: the result of the last scheduled
// release check, held in memory, and the scheduler job that refreshes it every six hours.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/scheduler/scheduler.h"
#include "services/updates/checker.h"

namespace kov::services::updates {

inline constexpr std::string_view UPDATE_CHECK_JOB_ID = "check_for_updates";
inline constexpr std::string_view UPDATE_CHECK_JOB_NAME = "Check For Updates";
inline constexpr std::chrono::hours UPDATE_CHECK_INTERVAL{6};

// Replaces the update state with checker.check_for_update(app_version) (the process's checker when
// none is given). Any error of the check is swallowed without a log line: the state keeps its value.
void run_update_check(std::string_view app_version);
void run_update_check(std::string_view app_version, UpdateChecker& checker);

// The current state itself, not a copy: each check replaces it with a new, complete state, so a
// reader holds either the old one or the new one. Default: no update, no release known.
std::shared_ptr<const UpdateState> get_update_state();
// Back to the default state, as at process start (for tests).
void reset_update_state();

// Adds (or replaces) the job UPDATE_CHECK_JOB_ID, named UPDATE_CHECK_JOB_NAME, that runs
// run_update_check(app_version()) every UPDATE_CHECK_INTERVAL, the first run one interval from now.
// app_version is read at each run. Throws what the scheduler throws.
void add_update_check_job(scheduler::Scheduler& scheduler, std::function<std::string()> app_version);

}  // namespace kov::services::updates
