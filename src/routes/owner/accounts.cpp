// The owner's actions on the store's accounts: pending users approved or rejected, accounts added,
// their roles, passwords and blocks, and deletion.
#include "services/owner/accounts.h"

#include "config/logging_config.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "routes/common/refusal.h"
#include "routes/owner/parts.h"
#include "routes/user/admin.h"

namespace kov::routes::owner {

std::string quoted(const std::optional<std::string>& text) {
  std::string out(1, '"');
  out += text.value_or("");
  out += '"';
  return out;
}
std::string view_arg(Request& req, const char* name) { return req.view_args().value(name, ""); }
Response to(Request& req, const char* endpoint) { return web::redirect(req.app().url_for(endpoint)); }

namespace {

// A refusal of the state of the record (oneself, the current device) warns; the others are errors.
const char* category(const services::Refusal& refusal) {
  return refusal.kind == services::RefusalKind::conflict ? "warning" : "danger";
}

}  // namespace

Response refused(Request& req, const services::Refusal& refusal, const char* endpoint) {
  flash_lines(req, refusal.message, category(refusal));
  return to(req, endpoint);
}

// ---- Pending users -------------------------------------------------------------------------------

Response approve_user(const Options&, Request& req) {
  const std::string role = req.form().get("role", "user");
  auto done = accounts::approve_user(db(req), *me(req), view_arg(req, "user_uuid"), role);
  if (!done) return refused(req, done.refusal(), "user.manage_users");
  web::flash(req, "User " + quoted(done.value()->name) + " approved as " + role + ".", "success");
  return to(req, "user.manage_users");
}

Response reject_user(const Options&, Request& req) {
  auto done = accounts::reject_user(db(req), *me(req), view_arg(req, "user_uuid"));
  if (!done) return refused(req, done.refusal(), "user.manage_users");
  web::flash(req, "User \"" + done.value()->username.value_or("") + "\" rejected and removed.", "info");
  return to(req, "user.manage_users");
}

// ---- Account actions -----------------------------------------------------------------------------

Response add_user(const Options&, Request& req) {
  accounts::NewAccount input;
  input.name = std::string(text::trim(req.form().get("name", "")));
  input.username = std::string(text::trim(req.form().get("username", "")));
  input.password = req.form().get("password", "");
  input.role = req.form().get("role", models::text_of(models::Role::user));
  input.device_uuid = req.app().settings().get_string("DEVICE_UUID", "");
  auto done = accounts::add_user(db(req), *me(req), input);
  if (!done) return refused(req, done.refusal(), "owner.dashboard");
  web::flash(req, "User \"" + input.name + "\" created successfully as " + input.role + ".", "success");
  return to(req, "owner.dashboard");
}

Response change_user_role(const Options&, Request& req) {
  const std::string role = req.form().get("role", "user");
  auto done = accounts::change_user_role(db(req), *me(req), view_arg(req, "user_uuid"), role);
  if (!done) return refused(req, done.refusal(), "user.manage_users");
  web::flash(req, "User " + quoted(done.value()->name) + " role changed to " + role + ".", "success");
  return to(req, "user.manage_users");
}

Response reset_user_password(const Options&, Request& req) {
  auto done = accounts::reset_user_password(db(req), *me(req), view_arg(req, "user_uuid"),
                                            req.form().get("new_password", ""),
                                            req.form().get("confirm_password", ""));
  if (!done) {
    if (done.refusal().kind == services::RefusalKind::forbidden && req.is_json())
      return web::jsonify(Json{{"error", done.refusal().message}}, 403);
    return refused(req, done.refusal(), "user.manage_users");
  }
  web::flash(req, "Password reset for " + quoted(done.value()->name) + ".", "success");
  return to(req, "user.manage_users");
}

Response toggle_user_block(const Options&, Request& req) {
  auto done = accounts::toggle_user_block(db(req), *me(req), view_arg(req, "user_uuid"));
  if (!done) return refused(req, done.refusal(), "user.manage_users");
  const auto& user = *done.value();
  web::flash(req, "User " + quoted(user.name) + " has been " + (user.blocked ? "blocked" : "unblocked") + ".",
             user.blocked ? "info" : "success");
  return to(req, "user.manage_users");
}

Response delete_user(const Options&, Request& req) {
  auto done = accounts::delete_user(db(req), *me(req), view_arg(req, "user_uuid"));
  if (!done) return refused(req, done.refusal(), "user.manage_users");
  if (done->blocked_instead)
    web::flash(req, "User has sales records and has been blocked instead.", "info");
  else
    web::flash(req, "User deleted successfully.", "success");
  return to(req, "user.manage_users");
}

}  // namespace kov::routes::owner
