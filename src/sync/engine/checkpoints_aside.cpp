// The log copier of a whole pull (checkpoints_aside.h): its thread, which checkpoints the log passively
// on a connection of its own, and the writer's wait for it before a transaction.
#include "sync/engine/checkpoints_aside.h"

#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <exception>
#include <string>

#include "config/logging_config.h"
#include "config/utils.h"

namespace kov::sync::engine::pulling {

CheckpointsAside::~CheckpointsAside() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  thread_.join();
  try {
    connection_.exec("PRAGMA wal_autocheckpoint=" + std::to_string(autocheckpoint_));
  } catch (const std::exception& e) {
    config::get_logger("sync")->warn("The pull's checkpoint interval was not put back: {}", e.what());
  }
}

void CheckpointsAside::start() {
  if (thread_.joinable() || failed_) return;
  const char* file = sqlite3_db_filename(connection_.raw(), "main");
  if (!file || !*file) return;
  try {
    connection_.exec("PRAGMA wal_autocheckpoint=0");
    // The connection is opened on the thread: deriving its key takes a while.
    thread_ = std::thread([this, file = std::string(file)] {
      try {
        orm::SqliteHandle own = config::create_encrypted_connection(file);
        run(own.get());
      } catch (const std::exception& e) {
        config::get_logger("sync")->warn("The pull checkpoints its log itself: {}", e.what());
        std::lock_guard lock(mutex_);
        failed_ = true;
        caught_up_wanted_ = false;
        changed_.notify_all();
      }
    });
  } catch (const std::exception& e) {
    failed_ = true;
    config::get_logger("sync")->warn("The pull checkpoints its log itself: {}", e.what());
  }
}

void CheckpointsAside::before_transaction() {
  if (!thread_.joinable()) return;
  std::unique_lock lock(mutex_);
  if (failed_) {
    // No copying beside: the writer's own checkpoints again.
    if (!own_checkpoints_back_) {
      own_checkpoints_back_ = true;
      lock.unlock();
      connection_.exec("PRAGMA wal_autocheckpoint=" + std::to_string(autocheckpoint_));
    }
    return;
  }
  if (log_ <= kLogBound) return;
  caught_up_wanted_ = true;
  changed_.notify_all();
  // A reader of an older state holds the copy back: the writer goes on after a while in any case.
  changed_.wait_for(lock, std::chrono::seconds(2), [this] { return !caught_up_wanted_; });
  caught_up_wanted_ = false;
}

void CheckpointsAside::run(sqlite3* own) {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_ || caught_up_wanted_; });
    if (stop_) break;
    lock.unlock();
    int log = -1, copied = -1;
    const int rc = sqlite3_wal_checkpoint_v2(own, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
    lock.lock();
    if (rc == SQLITE_OK) log_ = log;
    // Copied to the end, or held back (another checkpoint runs, or a reader of an older state makes
    // no progress possible): the writer goes on either way.
    if (caught_up_wanted_ && (rc != SQLITE_OK || log == copied || copied <= copied_)) {
      caught_up_wanted_ = false;
      changed_.notify_all();
    }
    if (rc == SQLITE_OK) copied_ = copied;
  }
  caught_up_wanted_ = false;
  changed_.notify_all();
}

}  // namespace kov::sync::engine::pulling
