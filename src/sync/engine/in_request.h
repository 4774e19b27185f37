// The application's sync manager as start-up keeps it on the application, and one cycle of it run
// for the request being handled.
#pragma once

#include <chrono>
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

// How long a person waits for a cycle run on their behalf before the page answers: sign-in and
// sign-out (a cashier must never stand a minute at the till because the cloud is busy), and "Sync now".
// The settings SYNC_SIGN_IN_WAIT_SECONDS and SYNC_NOW_WAIT_SECONDS change them; what a cycle has not
// finished by then it finishes in the background.
inline constexpr std::chrono::seconds kSignInSyncWait{20};
inline constexpr std::chrono::seconds kSyncNowWait{30};
// The wait the setting `name` gives (whole or fractional seconds, above zero), else `fallback`.
std::chrono::milliseconds wait_setting(const web::Settings& settings, const char* name,
                                       std::chrono::seconds fallback);

// The manual, forced cycle of sign-in and sign-out: sync_in_request, waited for at most the sign-in's
// wait. True once the cycle completed; false when it did not run, failed, or still runs in the
// background; none without a sync manager.
std::optional<bool> sync_for_sign_in(web::App& app);

}  // namespace kov::sync::engine
