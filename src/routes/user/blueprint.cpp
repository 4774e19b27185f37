#include "routes/user/blueprint.h"

#include <memory>
#include <string>
#include <vector>

#include "config/logging_config.h"
#include "decorators/decorators.h"
#include "models/sync_record.h"
#include "platform/crypto/crypto.h"
#include "platform/qr/qr.h"
#include "platform/text/text.h"
#include "platform/totp/totp.h"
#include "platform/web/app.h"
#include "platform/web/http_error.h"
#include "platform/web/login.h"
#include "routes/user/admin.h"
#include "services/users/accounts.h"
#include "services/users/profile.h"

namespace kov::routes::user {
namespace {

using web::Json;
using web::Request;
using web::Response;
using namespace user_admin;
namespace users = services::users;

using Handler = Response (*)(const Options&, Request&);

web::Handler page(std::shared_ptr<const Options> options, Handler handler) {
  return web::login_required(
      [options = std::move(options), handler](Request& req) { return handler(*options, req); });
}

Response profile(const Options&, Request& req);
Response update_profile(const Options&, Request& req);
Response preferences(const Options&, Request& req);
Response update_preferences(const Options&, Request& req);
Response manage_users(const Options&, Request& req);
Response create_user(const Options&, Request& req);
Response edit_user(const Options&, Request& req);
Response setup_2fa(const Options&, Request& req);
Response verify_2fa(const Options&, Request& req);
Response disable_2fa(const Options&, Request& req);

}  // namespace

web::Blueprint bp(Options options) {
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
  b.route("/profile/2fa/setup", {"GET", "POST"}, page(o, setup_2fa), "setup_2fa");
  b.route("/profile/2fa/verify", {"POST"}, page(o, verify_2fa), "verify_2fa");
  b.route("/profile/2fa/disable", {"POST"}, page(o, disable_2fa), "disable_2fa");
  return b;
}

namespace {

Response to(Request& req, const char* endpoint) { return web::redirect(req.app().url_for(endpoint)); }

// Each line of a refusal (one per broken rule) as its own flash.
void flash_lines(Request& req, const services::Refusal& refusal, const char* category = "danger") {
  std::string_view rest = refusal.message;
  while (true) {
    const auto end = rest.find('\n');
    web::flash(req, std::string(rest.substr(0, end)), category);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
}

std::optional<std::string> setting(Request& req, const char* name) {
  const std::string value = req.app().settings().get_string(name, "");
  return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

users::Till till_of(Request& req) {
  users::Till till{setting(req, "STORE_UUID"), setting(req, "BRANCH_UUID"), setting(req, "DEVICE_UUID")};
  till.time_zone = req.app().settings().get_string("APP_TIMEZONE", "UTC");
  return till;
}

// ---- Profile and preferences -------------------------------------------------------------------------

Response profile(const Options&, Request& req) {
  const auto user = me(req);
  return web::render("user/profile.html",
                     {{"totp_enabled", user->totp_enabled.value_or(false)},
                      {"can_use_totp", users::may_use_totp(*user)},
                      {"force_password_change", user->force_password_change.value_or(false)}});
}

Response update_profile(const Options&, Request& req) {
  const web::MultiDict& form = req.form();
  users::ProfileEdit edit;
  edit.update_password = form.contains("update_password");
  edit.current_password = form.get("current_password", "");
  edit.new_password = form.get("new_password", "");
  edit.confirm_password = form.get("confirm_password", "");
  edit.update_email = form.contains("update_email");
  edit.email = std::string(text::trim(form.get("email", "")));
  auto done = users::update_profile(db(req), me(req), edit);
  if (!done) {
    web::flash(req, done.refusal().message, "danger");
    return to(req, "user.profile");
  }
  if (done->password_changed) web::flash(req, "Password updated successfully.", "success");
  if (done->email == users::ProfileChange::Email::empty) web::flash(req, "Email cannot be empty.", "danger");
  if (done->email == users::ProfileChange::Email::updated)
    web::flash(req, "Email updated successfully.", "success");
  return to(req, "user.profile");
}

Response preferences(const Options&, Request&) { return web::render("user/preferences.html"); }

// Nothing is stored yet, so nothing is claimed.
Response update_preferences(const Options&, Request& req) {
  web::flash(req, "Preferences are not saved in this version.", "info");
  return to(req, "user.preferences");
}

// ---- User management -----------------------------------------------------------------------------

bool may_manage_users(Request& req) {
  if (me(req)->can_manage_users()) return true;
  web::flash(req, "You do not have permission to manage users.", "danger");
  return false;
}

Json account_json(const models::User& user) {
  Json out = decorators::user_template_json(user);
  out["deleted"] = user.deleted.value_or(false);
  out["created_at"] =
      user.created_at ? Json(models::iso_timestamp(orm::format_timestamp(*user.created_at))) : Json();
  out["totp_enabled"] = user.totp_enabled.value_or(false);
  return out;
}

Response manage_users(const Options& options, Request& req) {
  if (!may_manage_users(req)) return to(req, "pos.pos_page");
  // Accounts registered on other tills reach this one before the list is read.
  options.sync(req.app());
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
  input.role = form.get("role", "user");
  const Json typed = {{"name", input.name}, {"username", input.username}, {"role", input.role}};
  auto done = users::create_user(db(req), *actor, input, till_of(req));
  if (!done) {
    flash_lines(req, done.refusal());
    return form_page(typed);
  }
  web::flash(req, "User \"" + input.name + "\" created successfully.", "success");
  return to(req, "user.manage_users");
}

// The edit page's answer to an account it may not edit.
Response not_editable(Request& req, const services::Refusal& refusal) {
  if (refusal.kind == services::RefusalKind::not_found) web::abort(404);
  if (refusal.kind == services::RefusalKind::conflict) {
    web::flash(req, refusal.message, "info");
    return to(req, "user.profile");
  }
  web::flash(req, refusal.message, "danger");
  return to(req, "user.manage_users");
}

Response edit_user(const Options&, Request& req) {
  if (!may_manage_users(req)) return to(req, "pos.pos_page");
  const auto actor = me(req);
  const std::string uuid = req.view_args().value("user_uuid", "");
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
  input.blocked = form.get("blocked", "") == "on";
  input.reset_password = form.get("reset_password", "") == "on";
  input.new_password = form.get("new_password", "");
  input.role = form.get("role");
  auto done = users::edit_user(db(req), *actor, uuid, input, till_of(req));
  if (!done) {
    const auto kind = done.refusal().kind;
    if (kind != services::RefusalKind::invalid && kind != services::RefusalKind::failed)
      return not_editable(req, done.refusal());
    flash_lines(req, done.refusal());
    // The page shows the account as stored.
    auto target = users::edit_target(db(req), *actor, uuid);
    if (!target) return not_editable(req, target.refusal());
    return form_page(target.value());
  }
  web::flash(req, "User \"" + input.name + "\" updated successfully.", "success");
  return to(req, "user.manage_users");
}

// ---- Authenticator ---------------------------------------------------------------------------------

constexpr const char* kUnlocked = "2fa_unlocked";

Response setup_2fa(const Options&, Request& req) {
  auto user = me(req);
  if (!users::may_use_totp(*user)) {
    web::flash(req, "2FA setup is restricted to Owners and Admins.", "danger");
    return to(req, "user.profile");
  }
  if (req.method() == "POST") {
    if (!user->check_password(req.form().get("password", ""))) {
      web::flash(req, "Incorrect password.", "danger");
      return to(req, "user.profile");
    }
    req.session().set(kUnlocked, true);
    return to(req, "user.setup_2fa");
  }
  // One confirmation opens the page once.
  const std::optional<Json> unlocked = req.session().pop(kUnlocked);
  if (!unlocked || !unlocked->is_boolean() || !unlocked->get<bool>()) {
    web::flash(req, "Please confirm your password to setup 2FA.", "warning");
    return to(req, "user.profile");
  }
  const std::string secret = users::totp_secret(db(req), user);
  const std::string account = !user->email.value_or("").empty() ? *user->email : user->username.value_or("");
  const std::string address = totp::provisioning_uri(secret, account, TOTP_ISSUER);
  qr::Options drawing;
  drawing.level = qr::Level::M;
  drawing.box_size = 10;
  drawing.border = 4;
  return web::render("user/2fa_setup.html",
                     {{"qr_b64", crypto::base64_encode(qr::png(address, drawing))}, {"secret", secret}});
}

Response verify_2fa(const Options& options, Request& req) {
  auto done = users::enable_totp(db(req), me(req), req.form().get("code", ""), options.now());
  if (done) {
    web::flash(req, "2FA enabled successfully.", "success");
    return to(req, "user.profile");
  }
  web::flash(req, done.refusal().message, "danger");
  // A wrong code may be typed again; every other refusal goes back to the profile.
  const bool wrong_code = done.refusal().message == "Invalid code. Please try again.";
  return to(req, wrong_code ? "user.setup_2fa" : "user.profile");
}

Response disable_2fa(const Options&, Request& req) {
  auto done = users::disable_totp(db(req), me(req), req.form().get("password", ""));
  if (!done) {
    web::flash(req, done.refusal().message, "danger");
    return to(req, "user.profile");
  }
  web::flash(req, "2FA disabled.", "success");
  return to(req, "user.profile");
}

}  // namespace
}  // namespace kov::routes::user
