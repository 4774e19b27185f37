// The application's sync manager as start-up creates it: it keeps the application, the cloud client
// and the till's identifiers. This stand-in runs no sync cycle; the sync engine replaces it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/web/app.h"
#include "services/supabase_client.h"

namespace kov::app {

// Start-up keeps it on the application under this name.
inline constexpr const char* SYNC_MANAGER_EXTENSION = "sync_manager";

class SyncManager {
 public:
  // Any identifier may be absent (a till that is not enrolled, or whose device bootstrap failed).
  // Starts nothing and sends no request.
  SyncManager(web::App& app, std::shared_ptr<services::SupabaseClient> client,
              std::optional<std::string> store_uuid, std::optional<std::string> device_uuid,
              std::optional<std::string> branch_uuid = std::nullopt);

  // Arms the background loop whose first tick comes interval_seconds from now. This stand-in has no
  // loop: it remembers the interval and says so in the log.
  void start_scheduler(int interval_seconds = 20);

  // One cycle in the calling thread (manual: recorded as manual; force_full: pull every table from its
  // beginning). This stand-in has no sync engine: it runs nothing and answers false.
  bool sync(bool manual = false, bool force_full = false);

  web::App& app() const { return app_; }
  const std::shared_ptr<services::SupabaseClient>& client() const { return client_; }
  const std::optional<std::string>& store_uuid() const { return store_uuid_; }
  const std::optional<std::string>& device_uuid() const { return device_uuid_; }
  const std::optional<std::string>& branch_uuid() const { return branch_uuid_; }
  // The interval of the last start_scheduler call; absent before the first.
  std::optional<int> scheduler_interval() const { return interval_; }

 private:
  web::App& app_;
  std::shared_ptr<services::SupabaseClient> client_;
  std::optional<std::string> store_uuid_;
  std::optional<std::string> device_uuid_;
  std::optional<std::string> branch_uuid_;
  std::optional<int> interval_;
};

}  // namespace kov::app
