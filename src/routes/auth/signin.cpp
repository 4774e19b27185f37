// The landing page of a till without a store, sign-in and sign-out.
#include "services/auth/signin.h"

#include "decorators/signed_in_user.h"
#include "models/sync_record.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/login.h"
#include "routes/auth/parts.h"
#include "sync/engine/natural_keys.h"

namespace kov::routes::auth::parts {

using models::record_json;

// In device mode there is no landing page, so the request goes straight to sign-in. Elsewhere,
// only signed-in owners and admins are sent on to the portal; a signed-in user of another role
// sees this page like a visitor. The template gets `revoked` as null when the query does not carry
// it.
Response landing(Request& req) {
  if (device_mode(req.app().settings())) return redirect_to(req, "auth.login");
  if (auto user = signed_in(req)) {
    if (user->has_role(models::Role::owner) || user->has_role(models::Role::admin))
      return redirect_to(req, "portal.index");
  }
  const auto revoked = req.args().get("revoked");
  return web::render("auth/landing.html", {{"revoked", revoked ? Json(*revoked) : Json(nullptr)}});
}

// Handles both showing the form and submitting it. Someone already signed in is sent away first,
// then any method but POST gets the form. After a successful sign-in the two modes part: a device
// syncs and opens the till page, while elsewhere only owners and admins keep their session.
Response login(Request& req, const Options& options) {
  const web::Settings& settings = req.app().settings();
  const bool device = device_mode(settings);
  if (auto current = signed_in(req)) {
    if (device) return redirect_to(req, "index");
    const auto role = role_of(*current);
    // Other roles must not be sent to the portal; the landing page renders for them instead of
    // redirecting, so there is no loop.
    return redirect_to(
        req, role == models::Role::owner || role == models::Role::admin ? "portal.index" : "auth.landing");
  }
  const auto store_uuid = setting_text(settings, "STORE_UUID");
  orm::Session& session = db_session(req);
  Json store = nullptr;
  if (device) {
    if (auto record = services::auth::find_store(session, *store_uuid)) store = record_json(*record);
  }
  // A refused sign-in shows the form again without the `revoked` key, while a plain visit has it,
  // null or not.
  const auto page = [&](bool with_revoked) {
    Json values = {{"store", store}, {"device_mode", device}};
    if (with_revoked) {
      const auto revoked = req.args().get("revoked");
      values["revoked"] = revoked ? Json(*revoked) : Json(nullptr);
    }
    return web::render("auth/login.html", values);
  };
  if (req.method() != "POST") return page(true);

  services::auth::Credentials credentials;
  // Only the username is trimmed; spaces in a password may be part of it.
  credentials.username = text::trimmed(req.form().get("username", ""));
  credentials.password = req.form().get("password", "");
  if (device) {
    credentials.store_uuid = store_uuid;
    credentials.branch_uuid = setting_text(settings, "BRANCH_UUID");
    credentials.device_uuid = setting_text(settings, "DEVICE_UUID");
  }
  // Passed to sign_in as the password test. It holds the request by reference, so it must not
  // outlive this call.
  const auto check = [&req](std::shared_ptr<models::User> local, const services::auth::Credentials& c) {
    return password_ok_with_cloud_refresh(req, std::move(local), c.username, c.password, c.store_uuid);
  };
  // Read before the sign-in stamps it: an account joined with the store's since it was last used here.
  const bool merged = sync::engine::natural_keys::account_merged_since_sign_in(session, credentials.username);
  auto checked = services::auth::sign_in(session, credentials, check);
  if (!checked) {
    const bool waiting = checked.refusal().kind == services::RefusalKind::conflict;
    web::flash(req, checked.refusal().message, waiting ? "warning" : "danger");
    if (merged) web::flash(req, sync::engine::natural_keys::kAccountMergedSignInMessage, "info");
    return page(false);
  }
  auto user = checked.value();
  // Cleared before anything is stored for the new user, so nothing of the earlier session carries
  // over; clearing any later would also drop the flag set next.
  req.session().clear();
  req.session().set("clear_browser_cache", true);
  web::login_user(req, std::make_shared<decorators::SignedInUser>(user));
  if (merged) web::flash(req, sync::engine::natural_keys::kAccountMergedMessage, "info");
  const std::string& username = credentials.username;
  write_log(req, "'" + username + "' logged in");

  // An unset flag counts as false. On a device this user goes to the profile at once, without the
  // sync and shift prompt below; elsewhere the role check still follows.
  if (user->force_password_change.value_or(false)) {
    web::flash(req,
               "Your password was recently reset by an admin. We recommend changing it to something private.",
               "warning");
    if (device) return redirect_to(req, "user.profile");
  }
  if (device) {
    run_sync(req, options, true);
    req.session().set("login_shift_prompt", true);
    return redirect_to(req, "pos.pos_page");
  }
  const auto role = role_of(*user);
  if (role == models::Role::owner || role == models::Role::admin) return redirect_to(req, "portal.index");
  // The password was right but the role has no use for this site, so the login made above is
  // undone before the reason is shown.
  web::logout_user(req);
  if (is_cloud_service(settings)) {
    web::flash(req, "Access to the web portal is restricted to store owners and administrators.", "warning");
  } else {
    web::flash(req,
               "This device is not activated for POS operations. Ask your store owner to generate an "
               "activation code.",
               "warning");
  }
  // Device mode has already returned, so both values are fixed here.
  return web::render("auth/login.html", {{"store", nullptr}, {"device_mode", false}});
}

Response logout(Request& req, const Options& options) {
  auto user = signed_in(req);
  // Only the exact text "1" skips the open-shift question: force=1 logs out, force=true still
  // asks.
  if (user && req.args().get("force", "") != "1") {
    if (auto shift = services::auth::open_shift(db_session(req), user->uuid))
      return web::render("auth/logout_confirm.html", {{"shift", record_json(*shift)}});
  }
  // Read before the logout, for the log line. With nobody signed in it is empty, and the remaining
  // steps still run.
  const std::string username = user ? user->username.value_or("") : "";
  web::logout_user(req);
  req.session().clear();
  write_log(req, "'" + username + "' logged out");
  run_sync(req, options, true);
  web::flash(req, "Logged out.", "success");
  return redirect_to(req, device_mode(req.app().settings()) ? "auth.login" : "auth.landing");
}

}  // namespace kov::routes::auth::parts
