// The owner dashboard (GET /owner/, `owner.dashboard`): a full sync first, then the sales of a window
// of days against the window before, the store's devices and users, stock, best sellers, the newest
// events and a day-by-day series. The `owner` blueprint wraps it in its sign-in and owner checks.
#pragma once

#include "platform/web/request.h"
#include "platform/web/response.h"

namespace kov::routes::owner {

// Renders "user/owner_dashboard.html" for the signed-in owner.
web::Response dashboard(web::Request& req);

}  // namespace kov::routes::owner
