// The session's sync flag held for a scope (set on entry, put back as it was on exit), and the other
// small pieces the pull and the push share.
#pragma once

#include <algorithm>
#include <any>
#include <cctype>
#include <array>
#include <map>
#include <string>

#include "models/base.h"
#include "platform/orm/orm.h"

namespace kov::sync::engine {

// Also keeps the on-update columns (`updated_at`): the pull writes the cloud's copy and the push only
// its bookkeeping, and neither is a change of this till that would move them.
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
  static constexpr std::array<const char*, 2> kKeys = {models::kIsSyncOperation,
                                                       orm::Session::kKeepOnUpdateColumns};
  std::map<std::string, std::any>& info_;
  std::array<std::any, 2> previous_;
};

// True when the local database has a table of that name (a till older than the data model may lack
// one, and a synchronised table it lacks is skipped).
inline bool has_table(orm::Session& session, const std::string& table_name) {
  return !session
              .execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = :name",
                       {{"name", table_name}})
              .empty();
}

}  // namespace kov::sync::engine
