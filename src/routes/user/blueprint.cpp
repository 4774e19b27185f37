/*
 * Builds the blueprint by turning plain handler functions into web handlers. bp first fills in
 * missing options, then freezes them in one shared object, and page binds each handler to that
 * object behind login_required. Role checks are not made here; the handlers that need one make it
 * themselves.
 */
#include "routes/user/blueprint.h"

#include <memory>

#include "platform/web/app.h"
#include "platform/web/login.h"
#include "routes/common/named_records.h"
#include "routes/user/parts.h"
#include "platform/web/http_error.h"

namespace kov::routes::user {
namespace {

using web::Request;
using web::Response;

using Handler = Response (*)(const Options&, Request&);

// The lambda holds its own share of the options, so they outlive bp for as long as a route uses
// them.
web::Handler page(std::shared_ptr<const Options> options, Handler handler) {
  return web::login_required(
      [options = std::move(options), handler](Request& req) { return handler(*options, req); });
}

}  // namespace

web::Blueprint bp(Options options) {
  // Defaults must be set before the move into the const object: handlers call sync and now without
  // testing them, and calling an empty std::function throws.
  if (!options.sync) options.sync = [](web::App&) { return std::optional<bool>(); };
  if (!options.now) options.now = [] { return orm::utc_now(); };
  auto o = std::make_shared<const Options>(std::move(options));
  web::Blueprint b("user", "/user");
  b.route("/profile", {"GET"}, page(o, profile), "profile");
  b.route("/profile/update", {"POST"}, page(o, update_profile), "update_profile");
  b.route("/preferences", {"GET"}, page(o, preferences), "preferences");
  b.route("/preferences/update", {"POST"}, page(o, update_preferences), "update_preferences");
  b.route("/manage", {"GET"}, page(o, manage_users), "manage_users");
  b.route("/create", {"GET", "POST"}, page(o, create_user), "create_user");
  b.route("/edit/<string:user_uuid>", {"GET", "POST"}, page(o, edit_user), "edit_user");
  b.names("edit_user", web::Place::path, "user_uuid", common::kinds::user,
          [](Request&) -> Response { web::abort(404, USER_NOT_FOUND); });
  b.route("/profile/2fa/setup", {"GET", "POST"}, page(o, setup_2fa), "setup_2fa");
  b.route("/profile/2fa/verify", {"POST"}, page(o, verify_2fa), "verify_2fa");
  b.route("/profile/2fa/disable", {"POST"}, page(o, disable_2fa), "disable_2fa");
  return b;
}

}  // namespace kov::routes::user
