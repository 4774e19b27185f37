// The session's sync flag held for a scope (set on entry, put back as it was on exit), and the other
// small pieces the pull and the push share.
#pragma once

#include <any>
#include <map>
#include <string>

#include "models/base.h"
#include "platform/orm/orm.h"

namespace kov::sync::engine {

class SyncFlag {
 public:
  explicit SyncFlag(orm::Session& session) : info_(session.info()) {
    if (auto it = info_.find(models::kIsSyncOperation); it != info_.end()) previous_ = it->second;
    info_[models::kIsSyncOperation] = true;
  }
  ~SyncFlag() {
    if (previous_.has_value()) {
      info_[models::kIsSyncOperation] = previous_;
    } else {
      info_.erase(models::kIsSyncOperation);
    }
  }
  SyncFlag(const SyncFlag&) = delete;
  SyncFlag& operator=(const SyncFlag&) = delete;

 private:
  std::map<std::string, std::any>& info_;
  std::any previous_;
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
