// The application's sync manager as start-up keeps it on the application, and one cycle of it run
// for the request being handled.
#pragma once

#include <optional>

#include "platform/web/app.h"
#include "sync/engine/manager.h"

namespace kov::sync::engine {

// Start-up keeps it on the application under this name.
inline constexpr const char* SYNC_MANAGER_EXTENSION = "sync_manager";

// One cycle of the application's manager for the request being handled on this thread (sign-in,
// sign-out, password reset, the initial sync): the cycle runs on the manager's own session, so the
// request's uncommitted work is neither committed nor rolled back by it, and afterwards the request's
// session reads what the cycle wrote. None when the application has no sync manager.
std::optional<bool> sync_in_request(web::App& app, bool manual = true, bool force_full = true);

}  // namespace kov::sync::engine
