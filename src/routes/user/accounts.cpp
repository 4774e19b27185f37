// The user management pages of owners and admins: the store's accounts, creating one and editing
// another's.
#include "decorators/decorators.h"
#include "models/sync_record.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "routes/user/admin.h"
#include "routes/user/parts.h"

namespace kov::routes::user {

// ---- User management -----------------------------------------------------------------------------

namespace {

// A refusal also queues the message, so the caller only has to redirect. The handlers here call it
// before they read a form or an account, because the route wrapper asks for no more than a
// signed-in user.
bool may_manage_users(Request& req) {
  if (me(req)->can_manage_users()) return true;
  web::flash(req, "You do not have permission to manage users.", "danger");
  return false;
}

// The list and the edit page share this shape. Unset flags become false and an unset creation time
// becomes null, so templates find these keys on partly filled records too.
Json account_json(const models::User& user) {
  Json out = decorators::user_template_json(user);
  out["deleted"] = user.deleted.value_or(false);
  out["created_at"] =
      user.created_at ? Json(models::iso_timestamp(orm::format_timestamp(*user.created_at))) : Json();
  out["totp_enabled"] = user.totp_enabled.value_or(false);
  return out;
}

}  // namespace

Response manage_users(const Options& options, Request& req) {
  if (!may_manage_users(req)) return to(req, "pos.pos_page");
  // Accounts registered on other tills reach this one before the list is read.
  options.sync(req.app());
  // The result of the sync is dropped: the list is shown as well after a cycle that reports false
  // or none.
  Json accounts = Json::array();
  for (const auto& u : users::store_accounts(db(req), *me(req))) accounts.push_back(account_json(*u));
  return web::render("user/manage_users.html",
                     {{"users", std::move(accounts)}, {"active_page", "user.manage_users"}});
}

Response create_user(const Options&, Request& req) {
  if (!may_manage_users(req)) return to(req, "pos.pos_page");
  const auto actor = me(req);
  const std::vector<std::string> roles = users::creation_roles(*actor);
  const auto form_page = [&](Json typed) {
    return web::render("user/add_user.html", {{"allowed_roles", roles}, {"form", std::move(typed)}});
  };
  if (req.method() == "GET") return form_page(Json::object());
  const web::MultiDict& form = req.form();
  users::NewAccount input;
  input.name = std::string(text::trim(form.get("name", "")));
  input.username = std::string(text::trim(form.get("username", "")));
  input.password = form.get("password", "");
  input.role = form.get("role", models::text_of(models::Role::user));
  // The password is left out, so a refused form comes back with name, username and role filled in
  // and the password has to be typed again.
  const Json typed = {{"name", input.name}, {"username", input.username}, {"role", input.role}};
  auto done = users::create_user(db(req), *actor, input, till_of(req));
  if (!done) {
    flash_lines(req, done.refusal().message, "danger");
    return form_page(typed);
  }
  web::flash(req, "User \"" + input.name + "\" created successfully.", "success");
  return to(req, "user.manage_users");
}

namespace {

// The edit page's answer to an account it may not edit.
Response not_editable(Request& req, const services::Refusal& refusal) {
  // abort does not return, so the branches below see only the other kinds of refusal.
  if (refusal.kind == services::RefusalKind::not_found) web::abort(404, refusal.message);
  if (refusal.kind == services::RefusalKind::conflict) {
    web::flash(req, refusal.message, "info");
    return to(req, "user.profile");
  }
  web::flash(req, refusal.message, "danger");
  return to(req, "user.manage_users");
}

}  // namespace

Response edit_user(const Options&, Request& req) {
  if (!may_manage_users(req)) return to(req, "pos.pos_page");
  const auto actor = me(req);
  const std::string uuid = req.view_args().value("user_uuid", "");
  // Shows what the target holds and not the typed values, so a refused edit cannot be mistaken for
  // a saved one.
  const auto form_page = [&](const users::EditTarget& target) {
    return web::render("user/edit_user.html",
                       {{"user", account_json(*target.account)}, {"allowed_roles", target.roles}});
  };
  if (req.method() == "GET") {
    auto target = users::edit_target(db(req), *actor, uuid);
    if (!target) return not_editable(req, target.refusal());
    return form_page(target.value());
  }
  const web::MultiDict& form = req.form();
  users::AccountEdit input;
  input.name = std::string(text::trim(form.get("name", "")));
  input.username = std::string(text::trim(form.get("username", "")));
  // A browser leaves an unticked box out of the form, so a missing field means false. A post
  // without "blocked" therefore asks for an account that is not blocked, not for the flag to stay
  // as it is.
  input.blocked = form.get("blocked", "") == "on";
  input.reset_password = form.get("reset_password", "") == "on";
  input.new_password = form.get("new_password", "");
  // No default here, unlike in create_user: a post without a role must not turn into a request for
  // the plain user role.
  input.role = form.get("role");
  auto done = users::edit_user(db(req), *actor, uuid, input, till_of(req));
  if (!done) {
    const auto kind = done.refusal().kind;
    // Only invalid and failed refusals show the form again; for the other kinds there is no
    // account this actor may edit, so not_editable picks the answer.
    if (kind != services::RefusalKind::invalid && kind != services::RefusalKind::failed)
      return not_editable(req, done.refusal());
    flash_lines(req, done.refusal().message, "danger");
    // The page shows the account as stored.
    auto target = users::edit_target(db(req), *actor, uuid);
    // This is a second look-up, and the account may have changed since the edit was tried, so its
    // refusal is handled as well.
    if (!target) return not_editable(req, target.refusal());
    return form_page(target.value());
  }
  web::flash(req, "User \"" + input.name + "\" updated successfully.", "success");
  return to(req, "user.manage_users");
}

}  // namespace kov::routes::user
