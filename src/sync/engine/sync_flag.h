// The session's sync flag held for a scope: set on entry, put back as it was on exit.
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

}  // namespace kov::sync::engine
