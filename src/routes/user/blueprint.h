// The `user` blueprint: every signed-in user's profile (password and e-mail) and preferences, the user
// management pages of owners and admins, and the authenticator set-up that password recovery uses.
#pragma once

#include <functional>
#include <optional>

#include "platform/orm/value.h"
#include "platform/web/blueprint.h"

namespace kov::routes::user {

struct Options {
  // One manual, forced cycle in the request's thread and its result; none without a sync manager.
  // Default: none.
  std::function<std::optional<bool>(web::App&)> sync;
  // "Now" of authenticator codes. Default: the real clock.
  std::function<orm::Timestamp()> now;
};

// The blueprint `user`, prefix /user, with its whole route table.
web::Blueprint bp(Options options = {});

// The issuer an authenticator app shows beside the account.
inline constexpr const char* TOTP_ISSUER = "Kovrinda";

}  // namespace kov::routes::user
