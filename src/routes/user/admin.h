// What the account pages (the `owner`, `user` and `auth` blueprints) share: the request's session, the
// signed-in user behind an access decorator, and the flash of a refusal that lists several rules.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "decorators/signed_in_user.h"
#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "platform/web/flash.h"
#include "platform/web/request.h"

namespace kov::routes::user::admin {

inline orm::Session& db(web::Request& req) { return decorators::request_session(req); }

// The signed-in user; the routes that call this sit behind login_required or a role decorator.
inline std::shared_ptr<models::User> me(web::Request& req) {
  auto user = decorators::current_user_record(req);
  if (!user) throw std::logic_error("no signed-in user behind an access decorator");
  return user;
}

// Each line of a refusal's message (one per broken rule) as its own flash.
inline void flash_lines(web::Request& req, std::string_view message, const char* category) {
  while (true) {
    const auto end = message.find('\n');
    web::flash(req, std::string(message.substr(0, end)), category);
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
}

}  // namespace kov::routes::user::admin
