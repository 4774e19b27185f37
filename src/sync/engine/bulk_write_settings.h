// The sync connection's page cache and checkpoint interval while a pull writes, put back after: a
// first pull writes hundreds of thousands of rows, and SQLite's defaults would read and copy them again.
#pragma once

#include <cstdint>

#include "platform/orm/orm.h"

namespace kov::sync::engine::pulling {

// 32 MiB of log between the pull connection's own checkpoints (BulkWriteSettings).
inline constexpr std::int64_t kPullCheckpointPages = 32000;

// A first pull's indexes (keyed on random uuids) touch pages all over the file: with SQLite's 2 MB
// cache most of them are read and decrypted again on each touch (256 MiB keeps most of them for a store
// of some half a million rows; the cache fills only as far as the pull needs it, and shrinks back when
// it is put back), and a checkpoint after every 200 written pages copies and syncs the file after
// nearly every commit (kPullCheckpointPages of log between checkpoints, 32 MiB with the file's 1 KiB
// pages, lets a page written by several transactions be copied once; more measured no faster). Both
// settings belong to this connection alone; the till's request connections keep theirs.
class BulkWriteSettings {
 public:
  explicit BulkWriteSettings(orm::Session& session);
  ~BulkWriteSettings();
  BulkWriteSettings(const BulkWriteSettings&) = delete;
  BulkWriteSettings& operator=(const BulkWriteSettings&) = delete;

 private:
  orm::Connection& conn_;
  std::int64_t cache_ = -2000, checkpoint_ = 1000;
  bool set_ = false;
};

}  // namespace kov::sync::engine::pulling
