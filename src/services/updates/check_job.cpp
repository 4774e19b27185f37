/*
 * Keeps the result of the last successful release check behind one process-wide pointer. The
 * scheduled job reads the app version, takes the process's checker and runs the check; readers get
 * the pointer under the same mutex and keep their state even after a later check replaces it.
 */
#include "services/updates/check_job.h"

#include <mutex>
#include <utility>

namespace kov::services::updates {

namespace {

std::mutex state_mutex;  // guards only the pointer swap and read, never a check

// Hands out a reference to the shared pointer itself, so callers take state_mutex first.
std::shared_ptr<const UpdateState>& current_state() {
  static std::shared_ptr<const UpdateState> state = std::make_shared<const UpdateState>();
  return state;
}

}  // namespace

void run_update_check(std::string_view app_version, UpdateChecker& checker) {
  try {
    // The check may wait on the network, so it finishes before the lock is taken.
    auto next = std::make_shared<const UpdateState>(checker.check_for_update(app_version));
    std::lock_guard lock(state_mutex);
    current_state() = std::move(next);
  } catch (...) {
    // A failed check leaves the last known state; pages must not learn of feed trouble.
  }
}

void run_update_check(std::string_view app_version) {
  // This copy keeps the checker alive through the check even if configure_update_checker replaces
  // it meanwhile.
  std::shared_ptr<UpdateChecker> checker;
  try {
    checker = update_checker();
  } catch (...) {
    return;
  }
  run_update_check(app_version, *checker);
}

std::shared_ptr<const UpdateState> get_update_state() {
  std::lock_guard lock(state_mutex);
  return current_state();
}

void reset_update_state() {
  auto fresh = std::make_shared<const UpdateState>();
  std::lock_guard lock(state_mutex);
  current_state() = std::move(fresh);
}

void add_update_check_job(scheduler::Scheduler& scheduler, std::function<std::string()> app_version) {
  scheduler.add_interval_job(std::string(UPDATE_CHECK_JOB_ID), std::string(UPDATE_CHECK_JOB_NAME),
                             UPDATE_CHECK_INTERVAL, [app_version = std::move(app_version)] {
                               std::string version;
                               try {
                                 version = app_version();
                               } catch (...) {
                                 // Skips this run only; the next interval asks for the version
                                 // again.
                                 return;
                               }
                               run_update_check(version);
                             });
}

}  // namespace kov::services::updates
