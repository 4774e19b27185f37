// The application's sync manager, as start-up creates it and keeps it under SYNC_MANAGER_EXTENSION;
// the manager itself is the sync engine's (sync/engine/manager.h).
#pragma once

#include <optional>

#include "platform/web/app.h"
#include "sync/engine/manager.h"

namespace kov::app {

// Start-up keeps it on the application under this name.
inline constexpr const char* SYNC_MANAGER_EXTENSION = "sync_manager";

using SyncManager = sync::engine::SyncManager;

// One cycle of the application's manager for the request being handled on this thread (sign-in,
// sign-out, password reset, the initial sync): the cycle runs on the manager's own session, so the
// request's uncommitted work is neither committed nor rolled back by it, and afterwards the request's
// session reads what the cycle wrote. None when the application has no sync manager.
std::optional<bool> sync_in_request(web::App& app, bool manual = true, bool force_full = true);

}  // namespace kov::app
