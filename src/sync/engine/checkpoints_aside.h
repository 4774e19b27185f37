// The log copier of a whole pull: while the pull fills tables from nothing, the log's frames are copied
// into the database file by a connection and a thread of their own, beside the writing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/orm/orm.h"

struct sqlite3;

namespace kov::sync::engine::pulling {

// Copying a frame and syncing costs about what writing it did, so the copy runs beside the writing
// instead of by the writer after its commits. The writer starts the log over only when it begins a
// transaction with every frame copied: once the log holds more than kLogBound frames, it waits for the
// copy to catch up before its next transaction (the frames of its last commit), so the log stays about
// as long as the writer's own checkpoints left it. Started on the first table filled from nothing;
// ended, and the connection's own checkpoints back, when the pull ends.
class CheckpointsAside {
 public:
  CheckpointsAside(orm::Connection& connection, std::int64_t autocheckpoint)
      : connection_(connection), autocheckpoint_(autocheckpoint) {}
  ~CheckpointsAside();
  CheckpointsAside(const CheckpointsAside&) = delete;
  CheckpointsAside& operator=(const CheckpointsAside&) = delete;

  void start();
  // Called by the writer before it begins a transaction.
  void before_transaction();

 private:
  // 128 MiB of the file's 1 KiB pages.
  static constexpr int kLogBound = 131072;

  void run(sqlite3* own);

  orm::Connection& connection_;
  const std::int64_t autocheckpoint_;
  std::mutex mutex_;  // guards what follows, shared with the thread
  std::condition_variable changed_;
  int log_ = 0, copied_ = 0;  // frames in the log and copied at the last checkpoint
  bool caught_up_wanted_ = false, stop_ = false;
  bool failed_ = false, own_checkpoints_back_ = false;
  std::thread thread_;
};

}  // namespace kov::sync::engine::pulling
