// The device pages of the portal: the store's tills and pending enrolment codes, making a code, and
// revoking or reassigning a till.
#include "services/portal/devices.h"

#include <exception>
#include <string>

#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "routes/auth/blueprint.h"
#include "routes/portal/parts.h"

namespace kov::routes::portal {
namespace {

namespace tills = services::portal;

// The last_activation values are those generate_code left in the session. They outlive its
// redirect, so reloading the page shows the latest code again until another replaces it.
Response devices(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  const tills::DeviceList list =
      tills::device_list(ctx.supabase(req.app()), text_field(*store, "uuid"), now_iso(ctx));
  return web::render("portal/devices.html",
                     {{"store", *store},
                      {"devices", list.devices},
                      {"branches", list.branches},
                      {"pending_codes", list.pending_codes},
                      {"last_activation_code", req.session().get("last_activation_code")},
                      {"last_activation_branch", req.session().get("last_activation_branch")},
                      {"last_activation_expires", req.session().get("last_activation_expires")}});
}

// The input is gathered here and judged by issue_code, which issues a code or refuses with a
// message for the page. Success, refusal and a caught exception all end in a redirect, so
// reloading the result does not post the form again.
Response generate_code(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  tills::NewCodeInput input;
  input.store_uuid = text_field(*store, "uuid");
  input.branch_uuid = text::trimmed(form_field(req, "branch_uuid").value_or(""));
  // Blank text gives 60 minutes, 5 is raised to 15 and 2000 lowered to 1440, while text such as
  // 30m gives no value and is passed on that way.
  input.lifetime_minutes = code_lifetime(form_field(req, "expires_mins"));
  input.label = text::trimmed(form_field(req, "device_label").value_or(""));
  input.created_by = signed_in(req)->uuid;
  // Each call draws a new code and pairs it with its hash. Twelve random bytes make three groups
  // of four characters, so with its two dashes a code is 14 characters long.
  const auto draw = [&ctx] {
    const std::string code = generate_activation_code(ctx.random());
    return tills::EnrolmentCode{code, auth::hash_code(code)};
  };
  cloud_client::SupabaseClient& client = ctx.supabase(req.app());
  // Optional only so that it can be filled inside the try. Past the catch it holds a value, and
  // the test there asks whether the outcome is a refusal.
  std::optional<services::Outcome<tills::IssuedCode>> issued;
  try {
    issued = tills::issue_code(client, ctx.stamps(), input, draw);
  } catch (const std::exception& e) {
    app_log().error("generate_code: {}", e.what());
    web::flash(req, "Error generating code.", "danger");
    return to(req, "portal.devices");
  }
  if (!*issued) {
    web::flash(req, issued->refusal().message, "danger");
    return to(req, "portal.devices");
  }
  const tills::IssuedCode& code = issued->value();
  log_event(req, ctx, code.change.event, input.store_uuid);
  req.session().set("last_activation_code", code.change.message);
  req.session().set("last_activation_branch", code.branch_name);
  // The lifetime is read without a test, so this relies on issue_code not issuing a code for input
  // that has none.
  req.session().set("last_activation_expires", *input.lifetime_minutes);
  web::flash(req, code.change.message, "activation_raw");
  return to(req, "portal.devices");
}

// The registry row is the decision itself; a till's token that could not be marked is logged, not
// shown as a failed revocation (the cloud checks the registry too).
void log_unmarked_token(const char* action, const tills::TillChange& done) {
  if (done.token_error)
    app_log().warn("{}: the till's service token was not marked: {}", action, *done.token_error);
}

// The change comes first and the event and message follow, so a failure in revoke_till leaves
// neither an event nor a success message.
Response revoke_device(Request& req, Context& ctx) {
  StoreRow found =
      find_store_row(req, ctx, "device_registry", "device_uuid", "Device not found.", "portal.devices");
  // Past this line both found.store and found.row hold values, and the code below dereferences
  // them untested.
  if (found.answer) return std::move(*found.answer);
  // Only a form without the field gets the default reason; a field posted blank is kept as an
  // empty reason.
  const std::optional<std::string> posted = form_field(req, "reason");
  const std::string reason = posted ? text::trimmed(*posted) : std::string("Revoked by owner");
  try {
    const tills::TillChange done =
        tills::revoke_till(ctx.supabase(req.app()), ctx.stamps(), *found.row, reason);
    log_unmarked_token("revoke_device", done);
    log_event(req, ctx, done.change.event, text_field(*found.store, "uuid"));
    web::flash(req, done.change.message, "warning");
  } catch (const std::exception& e) {
    app_log().error("revoke_device: {}", e.what());
    web::flash(req, "Error revoking device.", "danger");
  }
  return to(req, "portal.devices");
}

Response reassign_device(Request& req, Context& ctx) {
  StoreRow found =
      find_store_row(req, ctx, "device_registry", "device_uuid", "Device not found.", "portal.devices");
  if (found.answer) return std::move(*found.answer);
  const std::string branch_uuid = text::trimmed(form_field(req, "branch_uuid").value_or(""));
  try {
    // A refusal brings its own message for the user, while an exception is logged in detail and
    // shown only as a general sentence.
    const auto done = tills::reassign_till(ctx.supabase(req.app()), text_field(*found.store, "uuid"),
                                           *found.row, branch_uuid);
    if (!done) {
      web::flash(req, done.refusal().message, "danger");
      return to(req, "portal.devices");
    }
    log_unmarked_token("reassign_device", done.value());
    log_event(req, ctx, done->change.event, text_field(*found.store, "uuid"));
    web::flash(req, done->change.message, "success");
  } catch (const std::exception& e) {
    app_log().error("reassign_device: {}", e.what());
    web::flash(req, "Error reassigning device.", "danger");
  }
  return to(req, "portal.devices");
}

}  // namespace

// Each handler holds its own copy of the shared pointer, so the Context lives as long as the
// handlers do. The endpoint names given here are the ones bp.names() takes, and redirects use them
// with the portal prefix.
void add_device_routes(web::Blueprint& bp, const ContextPtr& ctx) {
  bp.route("/devices", {"GET"}, portal_login_required([ctx](Request& req) { return devices(req, *ctx); }),
           "devices");
  bp.route("/devices/generate_code", {"POST"},
           portal_login_required([ctx](Request& req) { return generate_code(req, *ctx); }),
           "generate_activation_code");
  // Each of these reads the row it names from the cloud with the store's key, and answers one it does
  // not find (or a key that is no uuid) itself.
  bp.names("generate_activation_code", web::Place::form, "branch_uuid", common::kinds::cloud_branch);
  // The name device_uuid in the path must match the path_key the handler gives find_store_row;
  // otherwise the device would be looked up by empty text.
  bp.route("/devices/<device_uuid>/revoke", {"POST"},
           portal_login_required([ctx](Request& req) { return revoke_device(req, *ctx); }), "revoke_device");
  bp.names("revoke_device", web::Place::path, "device_uuid", common::kinds::cloud_device);
  bp.route("/devices/<device_uuid>/reassign", {"POST"},
           portal_login_required([ctx](Request& req) { return reassign_device(req, *ctx); }),
           "reassign_device");
  bp.names("reassign_device", web::Place::path, "device_uuid", common::kinds::cloud_device);
  bp.names("reassign_device", web::Place::form, "branch_uuid", common::kinds::cloud_branch);
}

}  // namespace kov::routes::portal
