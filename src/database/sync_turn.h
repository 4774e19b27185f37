// The sync engine's writes: the session's sync flag held for a scope, and the write turn that holds it
// throughout (from the lock to the commit or the rollback).
#pragma once

#include <any>
#include <array>
#include <cstddef>
#include <map>
#include <string>

#include "database/turn.h"
#include "platform/orm/session.h"

namespace kov::database {

// `session.info()` flag of the sync engine's own writes: stamping and outbox listeners stay silent.
inline constexpr const char* kIsSyncOperation = "is_sync_operation";

// The session's sync flag held for a scope: set on entry, put back as it was on exit. Also keeps the
// on-update columns (`updated_at`): the pull writes the cloud's copy and the push only its bookkeeping,
// and neither is a change of this till that would move them.
class SyncFlag {
 public:
  explicit SyncFlag(orm::Session& session) : info_(session.info()) {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (auto it = info_.find(kKeys[i]); it != info_.end()) previous_[i] = it->second;
      info_[kKeys[i]] = true;
    }
  }
  ~SyncFlag() {
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (previous_[i].has_value()) {
        info_[kKeys[i]] = previous_[i];
      } else {
        info_.erase(kKeys[i]);
      }
    }
  }
  SyncFlag(const SyncFlag&) = delete;
  SyncFlag& operator=(const SyncFlag&) = delete;

 private:
  static constexpr std::array<const char*, 2> kKeys = {kIsSyncOperation, orm::Session::kKeepOnUpdateColumns};
  std::map<std::string, std::any>& info_;
  std::array<std::any, 2> previous_;
};

// A write turn of the sync engine: the flag is set before the lock is taken and put back only after
// the turn has ended, so that its flush, its commit's listeners and a rollback all run as the engine's.
class SyncTurn : private SyncFlag, public WriteTurn {
 public:
  explicit SyncTurn(orm::Session& session, std::initializer_list<orm::Record*> held = {})
      : SyncFlag(session), WriteTurn(session, held) {}
};

}  // namespace kov::database
