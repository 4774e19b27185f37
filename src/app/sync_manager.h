// The application's sync manager, as start-up creates it and keeps it under SYNC_MANAGER_EXTENSION;
// the manager itself is the sync engine's (sync/engine/manager.h).
#pragma once

#include "sync/engine/manager.h"

namespace kov::app {

// Start-up keeps it on the application under this name.
inline constexpr const char* SYNC_MANAGER_EXTENSION = "sync_manager";

using SyncManager = sync::engine::SyncManager;

}  // namespace kov::app
