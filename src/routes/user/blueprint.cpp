#include "routes/user/blueprint.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/logging_config.h"
#include "decorators/decorators.h"
#include "models/logs.h"
#include "models/sync_record.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/password.h"
#include "platform/qr/qr.h"
#include "platform/text/text.h"
#include "platform/totp/totp.h"
#include "platform/tz/tz.h"
#include "platform/web/app.h"
#include "platform/web/http_error.h"
#include "platform/web/login.h"
#include "routes/user/admin.h"
#include "services/totp_attempts.h"

namespace kov::routes::user {
namespace {

using web::Json;
using web::Request;
using web::Response;
using namespace user_admin;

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

// ---- Event lines ---------------------------------------------------------------------------------

// The event line of the account pages: the text, " at " and the local time. It commits the request's
// session (and so whatever the caller has pending) and never fails its caller.
void log_event(Request& req, const std::string& message) {
  try {
    const std::string zone = req.app().settings().get_string("APP_TIMEZONE", "UTC");
    const std::string when = tz::format(tz::utc_now(), zone.empty() ? "UTC" : zone, "%Y-%m-%d %H:%M:%S");
    auto line = std::make_shared<models::Log>();
    line->message = message + " at " + when;
    db(req).add(line);
    db(req).commit();
    mark_activity();
  } catch (const std::exception& e) {
    std::printf("Logging error: %s\n", e.what());
    std::fflush(stdout);
  }
}

// The profile's own time text: UTC, microseconds only when there are any.
std::string utc_text() {
  const tz::Timestamp now = tz::utc_now();
  const bool whole = now.time_since_epoch() % std::chrono::seconds(1) == std::chrono::microseconds(0);
  return tz::format(now, "UTC", whole ? "%Y-%m-%d %H:%M:%S" : "%Y-%m-%d %H:%M:%S.%f");
}

// ---- Profile and preferences -------------------------------------------------------------------------

Response profile(const Options&, Request& req) {
  const auto user = me(req);
  return web::render("user/profile.html",
                     {{"totp_enabled", user->totp_enabled.value_or(false)},
                      {"can_use_totp", user->role == "owner" || user->role == "admin"},
                      {"force_password_change", user->force_password_change.value_or(false)}});
}

Response update_profile(const Options&, Request& req) {
  const web::MultiDict& form = req.form();
  auto user = me(req);
  const bool password_asked = form.contains("update_password");
  const bool email_asked = form.contains("update_email");
  const std::string new_password = form.get("new_password", "");
  const std::string email(text::trim(form.get("email", "")));
  if (password_asked) {
    if (!user->check_password(form.get("current_password", ""))) {
      web::flash(req, "Current password is incorrect.", "danger");
      return to(req, "user.profile");
    }
    if (new_password != form.get("confirm_password", "")) {
      web::flash(req, "New passwords do not match.", "danger");
      return to(req, "user.profile");
    }
    if (char_count(new_password) < 8) {
      web::flash(req, "Password must be at least 8 characters long.", "danger");
      return to(req, "user.profile");
    }
  }
  // E-mail addresses are unique over every account: a clash is refused before anything is written,
  // rather than by the database after the password has changed.
  if (email_asked && !email.empty() &&
      !db(req)
           .execute("SELECT 1 FROM user WHERE lower(email) = lower(:email) AND uuid != :me LIMIT 1",
                    {{"email", email}, {"me", user->uuid}})
           .empty()) {
    web::flash(req, "This email address is already used by another account.", "danger");
    return to(req, "user.profile");
  }
  std::vector<std::pair<std::string, std::string>> notices;
  if (password_asked) {
    user->password_hash = crypto::generate_password_hash(new_password, crypto::kScryptMethod);
    user->force_password_change = false;
    auto line = std::make_shared<models::Log>();
    line->message = "User '" + user->username.value_or("") + "' changed password at " + utc_text();
    db(req).add(line);
    notices.emplace_back("Password updated successfully.", "success");
  }
  if (email_asked) {
    if (email.empty()) {
      notices.emplace_back("Email cannot be empty.", "danger");
    } else {
      user->email = email;
      auto line = std::make_shared<models::Log>();
      line->message =
          "User '" + user->username.value_or("") + "' updated email to '" + email + "' at " + utc_text();
      db(req).add(line);
      notices.emplace_back("Email updated successfully.", "success");
    }
  }
  if (!notices.empty()) {
    db(req).add(user);
    db(req).commit();
    mark_activity();
  }
  for (const auto& [message, category] : notices) web::flash(req, message, category);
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

// The roles the signed-in user may give on the creation page.
std::vector<std::string> creation_roles(const models::User& actor) {
  std::vector<std::string> roles = {"user"};
  if (actor.can_create_admins()) roles.emplace_back("admin");
  if (actor.role == "owner") roles.emplace_back("owner");
  return roles;
}

// On the edit page an admin may keep an admin an admin but not make one (that is the owner's
// approval), and every account may keep the role it has, one the pages do not give included.
std::vector<std::string> edit_roles(const models::User& actor, const models::User& target) {
  std::vector<std::string> roles = creation_roles(actor);
  if (actor.role != "owner" && target.role != "admin")
    roles.erase(std::remove(roles.begin(), roles.end(), "admin"), roles.end());
  const std::string current = target.role.value_or("");
  if (!current.empty() && std::find(roles.begin(), roles.end(), current) == roles.end())
    roles.push_back(current);
  return roles;
}

bool contains(const std::vector<std::string>& roles, const std::string& role) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

Json account_json(const models::User& user) {
  Json out = decorators::user_template_json(user);
  out["deleted"] = user.deleted.value_or(false);
  out["created_at"] =
      user.created_at ? Json(models::iso_timestamp(orm::format_timestamp(*user.created_at))) : Json();
  out["totp_enabled"] = user.totp_enabled.value_or(false);
  return out;
}

// Accounts of the signed-in user's store, and local accounts without one.
std::string in_my_store() { return "(store_uuid IS NULL OR store_uuid = :my_store)"; }

Response manage_users(const Options& options, Request& req) {
  if (!may_manage_users(req)) return to(req, "pos.pos_page");
  // Accounts registered on other tills reach this one before the list is read.
  options.sync(req.app());
  Json users = Json::array();
  for (const auto& u : db(req)
                           .query<models::User>()
                           .where(in_my_store(), {{"my_store", store_value(me(req)->store_uuid)}})
                           .order_by("created_at DESC, rowid DESC")
                           .all())
    users.push_back(account_json(*u));
  return web::render("user/manage_users.html",
                     {{"users", std::move(users)}, {"active_page", "user.manage_users"}});
}

// A username held by a live account other than `except`.
bool username_taken(Request& req, const std::string& username, const std::string& except = "") {
  return models::active_query<models::User>(db(req))
             .filter_by("username", orm::Value(username))
             .where("uuid != :except", {{"except", except}})
             .first() != nullptr;
}

void flash_all(Request& req, const std::vector<std::string>& errors) {
  for (const auto& e : errors) web::flash(req, e, "danger");
}

Response create_user(const Options&, Request& req) {
  if (!may_manage_users(req)) return to(req, "pos.pos_page");
  const auto actor = me(req);
  const std::vector<std::string> roles = creation_roles(*actor);
  const auto form_page = [&](Json typed) {
    return web::render("user/add_user.html", {{"allowed_roles", roles}, {"form", std::move(typed)}});
  };
  if (req.method() == "GET") return form_page(Json::object());
  const web::MultiDict& form = req.form();
  const std::string name(text::trim(form.get("name", "")));
  const std::string username(text::trim(form.get("username", "")));
  const std::string password = form.get("password", "");
  const std::string role = form.get("role", "user");
  const Json typed = {{"name", name}, {"username", username}, {"role", role}};
  std::vector<std::string> errors;
  if (name.empty()) errors.emplace_back("Full name is required");
  if (username.empty()) errors.emplace_back("Username is required");
  if (char_count(username) < 3) errors.emplace_back("Username must be at least 3 characters long");
  if (password.empty()) errors.emplace_back("Password is required");
  if (char_count(password) < 8) errors.emplace_back("Password must be at least 8 characters long");
  if (username_taken(req, username)) errors.emplace_back("Username already exists");
  if (!contains(roles, role)) errors.emplace_back("Invalid role selected");
  if (role == "owner" && actor->role != "owner")
    errors.emplace_back("Only the owner can create other owner accounts");
  if (!errors.empty()) {
    flash_all(req, errors);
    return form_page(typed);
  }
  const bool created =
      guarded(req, "Error creating user: ", "An error occurred while creating the user.", [&] {
        auto user = std::make_shared<models::User>();
        user->name = name;
        user->username = username;
        user->role = role;
        // The account belongs to this till's store; an admin's new account waits for the owner's approval.
        const web::Settings& settings = req.app().settings();
        const std::string store = settings.get_string("STORE_UUID", "");
        user->store_uuid = store.empty() ? actor->store_uuid : std::optional<std::string>(store);
        for (const auto& [column, value] :
             {std::pair{&user->branch_uuid, settings.get_string("BRANCH_UUID", "")},
              {&user->device_uuid, settings.get_string("DEVICE_UUID", "")}})
          if (!value.empty()) *column = value;
        user->active = actor->role == "owner";
        user->set_password(password);
        db(req).add(user);
        db(req).commit();
        mark_activity();
        log_event(req, "User '" + actor->username.value_or("") + "' created new " + role + " account '" +
                           username + "'");
        web::flash(req, "User \"" + name + "\" created successfully.", "success");
      });
  if (!created) return form_page(typed);
  return to(req, "user.manage_users");
}

std::shared_ptr<models::User> live_store_user(Request& req, const std::string& uuid) {
  return models::active_query<models::User>(db(req))
      .filter_by("uuid", orm::Value(uuid))
      .where(in_my_store(), {{"my_store", store_value(me(req)->store_uuid)}})
      .first();
}

Response edit_user(const Options&, Request& req) {
  if (!may_manage_users(req)) return to(req, "pos.pos_page");
  const auto actor = me(req);
  const std::string uuid = req.view_args().value("user_uuid", "");
  if (req.method() == "POST") {
    // The roles checked below (the account's and the signed-in user's own, which another owner may
    // have changed meanwhile) are read in the transaction that saves the account.
    db(req).begin_write();
    db(req).refresh(*actor);
  }
  auto user = live_store_user(req, uuid);
  if (!user) web::abort(404);
  if (user->role == "owner" && actor->role != "owner") {
    web::flash(req, "You cannot edit owner accounts.", "danger");
    return to(req, "user.manage_users");
  }
  if (user->uuid == actor->uuid) {
    web::flash(req, "Use the profile page to edit your own account.", "info");
    return to(req, "user.profile");
  }
  const std::vector<std::string> roles = edit_roles(*actor, *user);
  const auto form_page = [&](const models::User& shown) {
    return web::render("user/edit_user.html", {{"user", account_json(shown)}, {"allowed_roles", roles}});
  };
  if (req.method() == "GET") return form_page(*user);
  const web::MultiDict& form = req.form();
  const std::string name(text::trim(form.get("name", "")));
  const std::string username(text::trim(form.get("username", "")));
  const std::string role = form.get("role", user->role.value_or(""));
  const bool blocked = form.get("blocked", "") == "on";
  const bool reset = form.get("reset_password", "") == "on";
  const std::string new_password = form.get("new_password", "");
  std::vector<std::string> errors;
  if (name.empty()) errors.emplace_back("Full name is required");
  if (username.empty()) errors.emplace_back("Username is required");
  if (char_count(username) < 3) errors.emplace_back("Username must be at least 3 characters long");
  if (username_taken(req, username, user->uuid)) errors.emplace_back("Username already exists");
  if (!contains(roles, role)) errors.emplace_back("Invalid role selected");
  if (reset && new_password.empty()) {
    errors.emplace_back("New password is required when resetting password");
  } else if (reset && char_count(new_password) < 8) {
    errors.emplace_back("Password must be at least 8 characters long");
  }
  if (!errors.empty()) {
    flash_all(req, errors);
    return form_page(*user);
  }
  std::optional<Response> refused;
  const bool saved = guarded(req, "Error updating user: ", "An error occurred while updating the user.", [&] {
    user->name = name;
    user->username = username;
    user->role = role;
    user->blocked = blocked;
    db(req).add(user);
    if (reset) {
      if (!decorators::can_reset_password(actor.get(), user.get())) {
        db(req).rollback();
        db(req).refresh(*user);
        web::flash(req, "You do not have permission to reset this user's password.", "danger");
        refused = form_page(*user);
        return;
      }
      user->set_password(new_password);
      log_event(req, "User '" + actor->username.value_or("") + "' reset password for '" + username + "'");
    }
    db(req).commit();
    mark_activity();
    log_event(req, "User '" + actor->username.value_or("") + "' updated account '" + username +
                       "' (role: " + role + ", blocked: " + (blocked ? "True" : "False") + ")");
    web::flash(req, "User \"" + name + "\" updated successfully.", "success");
  });
  if (refused) return std::move(*refused);
  if (!saved) {
    try {
      db(req).refresh(*user);  // the page shows the account as stored
    } catch (const std::exception&) {
    }
    return form_page(*user);
  }
  return to(req, "user.manage_users");
}

// ---- Authenticator ---------------------------------------------------------------------------------

bool may_use_totp(const models::User& user) { return user.role == "owner" || user.role == "admin"; }

constexpr const char* kUnlocked = "2fa_unlocked";

Response setup_2fa(const Options&, Request& req) {
  auto user = me(req);
  if (!may_use_totp(*user)) {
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
  if (user->totp_secret.value_or("").empty()) {
    user->totp_secret = totp::random_base32_secret(32);
    db(req).add(user);
    db(req).commit();
  }
  const std::string account = !user->email.value_or("").empty() ? *user->email : user->username.value_or("");
  const std::string address = totp::provisioning_uri(*user->totp_secret, account, TOTP_ISSUER);
  qr::Options drawing;
  drawing.level = qr::Level::M;
  drawing.box_size = 10;
  drawing.border = 4;
  return web::render("user/2fa_setup.html", {{"qr_b64", crypto::base64_encode(qr::png(address, drawing))},
                                             {"secret", *user->totp_secret}});
}

Response verify_2fa(const Options& options, Request& req) {
  namespace attempts = services::totp_attempts;
  auto user = me(req);
  if (!may_use_totp(*user)) {
    web::flash(req, "Permission denied.", "danger");
    return to(req, "user.profile");
  }
  const std::string code = req.form().get("code", "");
  if (code.empty() || user->totp_secret.value_or("").empty()) {
    web::flash(req, "Invalid request.", "danger");
    return to(req, "user.profile");
  }
  // The same count as the password recovery's: both guess the same secret.
  const orm::Timestamp now = options.now();
  const attempts::State state = attempts::check(db(req), user->uuid, now);
  if (state.locked) {
    config::get_logger("app")->warn(
        "Authenticator verification refused for user {}: locked for {} more minutes",
        user->username.value_or(""), state.minutes_left);
    web::flash(req, attempts::locked_message(state), "danger");
    return to(req, "user.profile");
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (!totp::verify(*user->totp_secret, code, seconds, 0)) {
    const attempts::State after = attempts::count_wrong(db(req), user->uuid, now);
    config::get_logger("app")->warn(
        "Authenticator verification refused for user {}: wrong code ({})", user->username.value_or(""),
        after.locked ? "now locked for " + std::to_string(attempts::LOCK.count()) + " minutes"
                     : std::to_string(after.tries_left) + " tries left");
    if (after.locked) {
      web::flash(req, attempts::locked_message(after), "danger");
      return to(req, "user.profile");
    }
    web::flash(req, "Invalid code. Please try again.", "danger");
    return to(req, "user.setup_2fa");
  }
  attempts::forget(db(req), user->uuid);
  user->totp_enabled = true;
  db(req).add(user);
  db(req).commit();
  web::flash(req, "2FA enabled successfully.", "success");
  return to(req, "user.profile");
}

Response disable_2fa(const Options&, Request& req) {
  auto user = me(req);
  if (!may_use_totp(*user)) {
    web::flash(req, "Permission denied.", "danger");
    return to(req, "user.profile");
  }
  if (!user->check_password(req.form().get("password", ""))) {
    web::flash(req, "Incorrect password.", "danger");
    return to(req, "user.profile");
  }
  user->totp_enabled = false;
  user->totp_secret = std::nullopt;
  db(req).add(user);
  db(req).commit();
  web::flash(req, "2FA disabled.", "success");
  return to(req, "user.profile");
}

}  // namespace
}  // namespace kov::routes::user
