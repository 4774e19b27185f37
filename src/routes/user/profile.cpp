// Every signed-in user's own pages: the profile (password and e-mail), the preferences, and the
// authenticator that password recovery uses.
#include "services/users/profile.h"

#include "decorators/decorators.h"
#include "platform/crypto/crypto.h"
#include "platform/qr/qr.h"
#include "platform/text/text.h"
#include "platform/totp/totp.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "routes/user/admin.h"
#include "routes/user/parts.h"

namespace kov::routes::user {

Response to(Request& req, const char* endpoint) { return web::redirect(req.app().url_for(endpoint)); }

namespace {

// A missing setting and a blank one both read as "" here and both become nullopt, so till_of does
// not pass on an empty uuid.
std::optional<std::string> setting(Request& req, const char* name) {
  const std::string value = req.app().settings().get_string(name, "");
  return value.empty() ? std::nullopt : std::optional<std::string>(value);
}

}  // namespace

users::Till till_of(Request& req) {
  // The order store, branch, device matters: all three have the same type, so a swap would still
  // compile and misplace the accounts.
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

// Password and e-mail are separate parts of one post, each switched on by the presence of its
// field, whatever the value. A refusal gives one message and ends the request; otherwise the two
// results are reported independently, so a changed password and an empty e-mail give two flashes.
Response update_profile(const Options&, Request& req) {
  const web::MultiDict& form = req.form();
  users::ProfileEdit edit;
  edit.update_password = form.contains("update_password");
  // Passwords are passed on exactly as typed, since a space at either end is part of them; only
  // the e-mail is trimmed.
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

// ---- Authenticator ---------------------------------------------------------------------------------

namespace {
// Session key that carries the password check of setup_2fa from its POST to the GET that follows.
constexpr const char* kUnlocked = "2fa_unlocked";
}  // namespace

// Works in two requests. The POST checks the password, sets the session flag and redirects to the
// same page; the GET takes the flag and draws the code. The role check comes first in both, so a
// flag set earlier does not help a user who has since lost the right.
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
  // The flag is already removed from the session at this point, so reloading the page ends here
  // and the password must be confirmed again. The type is tested before get<bool>, which throws on
  // a value that is not a boolean.
  if (!unlocked || !unlocked->is_boolean() || !unlocked->get<bool>()) {
    web::flash(req, "Please confirm your password to setup 2FA.", "warning");
    return to(req, "user.profile");
  }
  const std::string secret = users::totp_secret(db(req), user);
  // The label shown in the authenticator app: an unset or empty e-mail falls back to the username,
  // and an unset username to empty text.
  const std::string account = !user->email.value_or("").empty() ? *user->email : user->username.value_or("");
  const std::string address = totp::provisioning_uri(secret, account, TOTP_ISSUER);
  qr::Options drawing;
  drawing.level = qr::Level::M;
  drawing.box_size = 10;
  drawing.border = 4;
  // The image travels inside the page as base64, so no separate address has to serve a picture
  // that contains the secret.
  return web::render("user/2fa_setup.html",
                     {{"qr_b64", crypto::base64_encode(qr::png(address, drawing))}, {"secret", secret}});
}

// The time comes from the options, so codes can be checked against a fixed clock; bp makes sure
// that now is callable.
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

}  // namespace kov::routes::user
