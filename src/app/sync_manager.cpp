/*
 * Takes over the client and the optional identifiers at construction, and answers the manager's
 * two calls by logging them: start_scheduler also records the interval, and sync reports false.
 */
#include "app/sync_manager.h"

#include <utility>

#include "config/logging_config.h"

namespace kov::app {

SyncManager::SyncManager(web::App& app, std::shared_ptr<services::SupabaseClient> client,
                         std::optional<std::string> store_uuid, std::optional<std::string> device_uuid,
                         std::optional<std::string> branch_uuid)
    : app_(app),
      client_(std::move(client)),
      store_uuid_(std::move(store_uuid)),
      device_uuid_(std::move(device_uuid)),
      branch_uuid_(std::move(branch_uuid)) {}

void SyncManager::start_scheduler(int interval_seconds) {
  // Only the value is kept: no timer or thread starts here.
  interval_ = interval_seconds;
  config::get_logger("sync")->info("Sync scheduler armed: first tick in {}s (no sync engine in this build)",
                                   interval_seconds);
}

bool SyncManager::sync(bool manual, bool force_full) {
  config::get_logger("sync")->info("Sync requested (manual={}, force_full={}): no sync engine in this build",
                                   manual, force_full);
  // False whatever the arguments, which serve the log line alone.
  return false;
}

}  // namespace kov::app
