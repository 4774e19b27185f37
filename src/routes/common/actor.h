// The actor of a request: its signed-in user, their store and branch (the till's when the user has
// none), this till and its store, as the services take them.
#pragma once

#include "platform/web/request.h"
#include "services/actor.h"

namespace kov::routes::common {

services::Actor actor_of(web::Request& req);

}  // namespace kov::routes::common
