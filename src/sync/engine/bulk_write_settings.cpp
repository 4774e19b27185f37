// The pull connection's settings for writing in bulk (bulk_write_settings.h): set when a pull begins,
// and the connection's own put back when it ends; a failure of either is logged, never raised.
#include "sync/engine/bulk_write_settings.h"

#include <exception>
#include <string>

#include "config/logging_config.h"

namespace kov::sync::engine::pulling {

BulkWriteSettings::BulkWriteSettings(orm::Session& session) : conn_(session.connection()) {
  try {
    cache_ = conn_.query("PRAGMA cache_size").at(0).at(0).as_integer();
    checkpoint_ = conn_.query("PRAGMA wal_autocheckpoint").at(0).at(0).as_integer();
    conn_.exec("PRAGMA cache_size=-262144");  // 256 MiB
    conn_.exec("PRAGMA wal_autocheckpoint=" + std::to_string(kPullCheckpointPages));
    set_ = true;
  } catch (const std::exception& e) {
    config::get_logger("sync")->warn("The pull keeps the connection's cache settings: {}", e.what());
  }
}

BulkWriteSettings::~BulkWriteSettings() {
  if (!set_) return;
  try {
    conn_.exec("PRAGMA cache_size=" + std::to_string(cache_));
    conn_.exec("PRAGMA wal_autocheckpoint=" + std::to_string(checkpoint_));
  } catch (const std::exception& e) {
    config::get_logger("sync")->warn("The connection's cache settings were not put back: {}", e.what());
  }
}

}  // namespace kov::sync::engine::pulling
