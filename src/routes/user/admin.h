// What the `owner` and `user` blueprints share about accounts: lengths as a person counts them, the
// store condition of a look-up, the guarded write block of an action and the activity notice.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "config/logging_config.h"
#include "decorators/signed_in_user.h"
#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "platform/web/flash.h"
#include "platform/web/request.h"
#include "services/users/form_text.h"
#include "sync/sync_utils.h"

namespace kov::routes::user_admin {

using services::users::char_count;

inline orm::Session& db(web::Request& req) { return decorators::request_session(req); }

// The signed-in user; the routes that call this sit behind login_required or a role decorator.
inline std::shared_ptr<models::User> me(web::Request& req) {
  auto user = decorators::current_user_record(req);
  if (!user) throw std::logic_error("no signed-in user behind an access decorator");
  return user;
}

inline orm::Value store_value(const std::optional<std::string>& store) {
  return store ? orm::Value(*store) : orm::Value();
}

// Rows of the signed-in user's store: a user without a store sees only rows without one.
inline std::string same_store(const char* param) { return std::string("store_uuid IS :") + param; }

// Each line of a refusal's message (one per broken rule) as its own flash.
inline void flash_lines(web::Request& req, std::string_view message, const char* category) {
  while (true) {
    const auto end = message.find('\n');
    web::flash(req, std::string(message.substr(0, end)), category);
    if (end == std::string_view::npos) break;
    message.remove_prefix(end + 1);
  }
}

inline void mark_activity() noexcept { sync::_mark_activity(); }

// Runs `body`; a failure inside rolls the request back, logs `log_text` and the failure's text at error
// level and flashes `flash_text` ('danger'). The caller's redirect follows either way.
template <class Body>
bool guarded(web::Request& req, const char* log_text, const char* flash_text, Body&& body) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    try {
      db(req).rollback();
    } catch (...) {
      // The error flash is shown whatever the rollback does.
    }
    config::get_logger("app")->error("{}{}", log_text, e.what());
    web::flash(req, flash_text, "danger");
    return false;
  }
}

}  // namespace kov::routes::user_admin
