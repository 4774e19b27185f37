// An owner's registration on a till without a store.
#include "services/auth/registration.h"

#include <algorithm>

#include "cloud_client/refusals.h"
#include "decorators/signed_in_user.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/login.h"
#include "routes/auth/parts.h"
#include "routes/user/admin.h"

namespace kov::routes::auth::parts {
namespace {

// Collects the posted fields so that a refused form can be shown again as it was filled in. Names
// in leave_out are dropped.
Json form_values(Request& req, std::initializer_list<const char*> leave_out) {
  Json out = Json::object();
  for (const auto& [name, value] : req.form().items()) {
    if (std::find_if(leave_out.begin(), leave_out.end(), [&](const char* n) { return name == n; }) !=
        leave_out.end())
      continue;
    // The first value of a repeated field wins: branch_name=A followed by branch_name=B gives A.
    if (!out.contains(name)) out[name] = value;
  }
  return out;
}

// Reads the fields without judging them; registration_errors does that afterwards. Names,
// addresses and codes are trimmed, while both passwords stay exactly as typed.
services::auth::Registration registration_form(Request& req) {
  const auto& form = req.form();
  services::auth::Registration r;
  r.name = text::trimmed(form.get("name", ""));
  r.username = text::trimmed(form.get("username", ""));
  r.email = text::trimmed(form.get("email", ""));
  r.password = form.get("password", "");
  r.confirm_password = form.get("confirm_password", "");
  r.business_name = text::trimmed(form.get("business_name", ""));
  r.branch_name = form.get("branch_name", "");
  if (r.branch_name.empty()) r.branch_name = "Main Branch";
  r.branch_name = text::trimmed(r.branch_name);
  r.branch_code = form.get("branch_code", "");
  if (r.branch_code.empty()) r.branch_code = "MAIN";
  // Trimming comes before the cut so that leading spaces do not use up the six places: " downtown
  // " becomes "DOWNTO".
  r.branch_code = text::upper(text::trimmed(r.branch_code)).substr(0, 6);
  return r;
}

// The cloud's onboarding of the new owner, store and branch: online, refused as a duplicate, or (any
// other failure) offline for now.
services::auth::Onboarding onboard_in_cloud(cloud_client::SupabaseClient& client,
                                            const services::auth::Registration& r,
                                            const services::auth::NewOwner& rows) {
  services::auth::Onboarding out;
  try {
    const Json answer = client.rpc("onboard_new_owner", {{"p_user_uuid", rows.user_uuid},
                                                         {"p_store_uuid", rows.store_uuid},
                                                         {"p_branch_uuid", rows.branch_uuid},
                                                         {"p_username", r.username},
                                                         {"p_name", r.name},
                                                         {"p_email", r.email},
                                                         {"p_password_hash", rows.password_hash},
                                                         {"p_store_name", r.business_name},
                                                         {"p_branch_name", r.branch_name},
                                                         {"p_branch_code", r.branch_code}});
    // The answer may be a row, a list of rows or either of these under "data";
    // activation_rpc_payload reduces them to one object, so [{"portal_key": "k"}] and {"data":
    // {"portal_key": "k"}} both yield "k".
    const Json payload = activation_rpc_payload(answer);
    out.portal_key = json_text(payload, "portal_key");
    app_log()->info("onboard_new_owner RPC OK: {}", r.username);
    // Set last, so an exception while calling or reading the answer leaves the result not marked
    // as online.
    out.online = true;
  } catch (const std::exception& e) {
    // Only a duplicate refuses the registration. Other failures are logged and returned without a
    // refusal, which lets the owner be set up on the till while the cloud is out of reach.
    if (cloud_client::onboarding_failure(e) == cloud_client::OnboardingFailure::kDuplicate) {
      out.refused = true;
      return out;
    }
    app_log()->error("onboard_new_owner RPC (non-fatal): {}", e.what());
  }
  return out;
}

}  // namespace

// A till that already has a store and a visitor who is already signed in are turned away before
// the form is considered. A POST is then checked locally, checked against the cloud and finally
// handed to the service, which calls back for the cloud onboarding.
Response register_owner(Request& req, const Options& options) {
  if (device_mode(req.app().settings())) {
    web::flash(req, "Account creation is managed via the Owner Portal.", "info");
    return redirect_to(req, "auth.login");
  }
  if (signed_in(req)) return redirect_to(req, "portal.index");
  if (req.method() != "POST") return web::render("auth/register.html", {{"form", Json::object()}});

  const services::auth::Registration r = registration_form(req);
  // Passwords are never written back into the page.
  const Json posted = form_values(req, {"password", "confirm_password"});
  orm::Session& session = db_session(req);
  // The local checks come first, so a faulty form costs no call to the cloud. All messages are
  // shown at once.
  if (const auto errors = services::auth::registration_errors(session, r); !errors.empty()) {
    for (const auto& message : errors) web::flash(req, message, "danger");
    return web::render("auth/register.html", {{"form", posted}});
  }

  // An early check that can point an existing owner to the login page. It is skipped without a
  // client, and a failure only logs a warning; a duplicate missed here can still be refused by the
  // onboarding call.
  if (auto client = supabase(req, options)) {
    try {
      if (services::auth::cloud_has_owner(*client, "username", r.username)) {
        web::flash(
            req,
            "This username is already registered to an owner. If this is you, please log in and create a "
            "new store from the Owner Portal.",
            "warning");
        return redirect_to(req, "auth.login");
      }
      // The address may be empty, and an empty one is not looked up.
      if (!r.email.empty() && services::auth::cloud_has_owner(*client, "email", r.email)) {
        web::flash(
            req,
            "This email is already registered to an owner. If this is you, please log in and create a new "
            "store from the Owner Portal.",
            "warning");
        return redirect_to(req, "auth.login");
      }
    } catch (const std::exception& e) {
      app_log()->warn("Registration pre-check failed: {}", e.what());
    }
  }

  try {
    // The service calls this with the new rows' identifiers and the password hash. Without a cloud
    // client it returns a blank result, and registration goes on without the cloud.
    const auto onboard = [&](const services::auth::Registration& form, const services::auth::NewOwner& rows) {
      auto client = supabase(req, options);
      return client ? onboard_in_cloud(*client, form, rows) : services::auth::Onboarding{};
    };
    auto done = services::auth::register_owner(session, r, onboard, is_cloud_service(req.app().settings()));
    if (!done) {
      user::admin::flash_lines(req, done.refusal().message, "danger");
      return web::render("auth/register.html", {{"form", posted}});
    }
    const auto& registered = done.value();
    // The session maps the store's uuid to its portal key, and only when the cloud returned one;
    // an offline registration leaves "portal_keys" untouched.
    if (!registered.onboarding.portal_key.empty())
      req.session().set("portal_keys", Json{{registered.store_uuid, registered.onboarding.portal_key}});
    req.session().set("active_store_uuid", registered.store_uuid);
    web::login_user(req, std::make_shared<decorators::SignedInUser>(registered.owner));
    web::flash(req, "Welcome, " + r.name + "! " + r.business_name + " is ready.", "success");
    // Being offline does not undo anything: the owner is already signed in and goes on to the
    // dashboard, with this warning added to the welcome.
    if (!registered.onboarding.online) {
      web::flash(
          req,
          "Your store could not be registered online yet; the owner portal will not show it until it is.",
          "warning");
    }
    return redirect_to(req, "portal.dashboard");
  } catch (const std::exception& e) {
    // Details go to the log only. Unlike the refusals above, this path returns an empty form.
    app_log()->error("register: {}", e.what());
    web::flash(req, "Registration failed. Please try again.", "danger");
    return web::render("auth/register.html", {{"form", Json::object()}});
  }
}

}  // namespace kov::routes::auth::parts
