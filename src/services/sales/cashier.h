// The signed-in user an operation of the till acts for, as the data model holds them.
#pragma once

#include <memory>

#include "models/tenancy.h"
#include "platform/orm/session.h"
#include "services/actor.h"

namespace kov::services::sales {

// The actor's user record; nullptr when nobody is signed in or the user is gone.
inline std::shared_ptr<models::User> cashier_of(orm::Session& session, const Actor& actor) {
  return actor.user_uuid ? session.get<models::User>(orm::Value(*actor.user_uuid)) : nullptr;
}

}  // namespace kov::services::sales
