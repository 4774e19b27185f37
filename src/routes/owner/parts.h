// The owner blueprint's pieces that live in their own source files: the owner's home page.
#pragma once

#include "platform/web/request.h"
#include "platform/web/response.h"
#include "routes/owner/blueprint.h"

namespace kov::routes::owner {

// GET /owner/: the store, its devices and users, the pending accounts, the newest event lines and the
// owner's forms, after one manual sync.
web::Response dashboard(const Options& options, web::Request& req);

}  // namespace kov::routes::owner
