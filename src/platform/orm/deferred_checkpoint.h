// Holds a connection's automatic WAL checkpoint back while a writer has its turn, and runs it once the
// turn is passed on: copying the log into the database (and syncing it to disk) then overlaps the next
// writer's work instead of delaying it. The connection's own setting is put back whatever happens,
// before the connection is used again.
#pragma once

#include <sqlcipher/sqlite3.h>

#include "platform/orm/connection.h"

namespace kov::orm {

class DeferredCheckpoint {
 public:
  explicit DeferredCheckpoint(Connection& connection) : db_(connection.raw()) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "PRAGMA wal_autocheckpoint", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      pages_ = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    if (pages_ > 0) sqlite3_wal_hook(db_, &DeferredCheckpoint::count, this);
  }
  ~DeferredCheckpoint() { restore(); }
  DeferredCheckpoint(const DeferredCheckpoint&) = delete;
  DeferredCheckpoint& operator=(const DeferredCheckpoint&) = delete;

  // Puts the automatic checkpoint back, and runs the one it held back, if the log has grown to its size.
  void run() {
    restore();
    if (log_pages_ >= pages_) sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }

 private:
  static int count(void* self, sqlite3*, const char*, int log_pages) {
    static_cast<DeferredCheckpoint*>(self)->log_pages_ = log_pages;
    return SQLITE_OK;
  }
  void restore() {
    if (pages_ <= 0 || restored_) return;
    sqlite3_wal_autocheckpoint(db_, pages_);  // also takes this object's hook off the connection
    restored_ = true;
  }

  sqlite3* db_;
  int pages_ = 0;
  int log_pages_ = 0;
  bool restored_ = false;
};

}  // namespace kov::orm
