// The staff pages of the portal: the active store's users with filters, adding, approving, blocking,
// deleting and re-roling a user, and setting a new password.
#include <exception>
#include <string>
#include <vector>

#include "decorators/decorators.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "routes/portal/parts.h"
#include "services/portal/staff.h"

namespace kov::routes::portal {
namespace {

namespace staff = services::portal;

// Pairs the signed-in account's uuid with its role for the staff service. The result of signed_in
// is dereferenced without a test, so this may run only behind portal_login_required, which
// add_user_routes puts around each handler.
staff::StaffActor actor_of(Request& req) { return {signed_in(req)->uuid, role_of(req)}; }

// A refused action's flash: a self-target is a warning; a user not found says nothing unless the
// action names it.
void flash_refusal(Request& req, const services::Refusal& refusal) {
  // Returning here leaves the user with the plain redirect to the staff list and no flash at all.
  if (refusal.message.empty()) return;
  web::flash(req, refusal.message, refusal.kind == services::RefusalKind::conflict ? "warning" : "danger");
}

// Reads the list for the active store and hands the three filters back to the template next to the
// rows, so the page can show which selection produced them.
Response users(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  // A filter missing from the query becomes an empty string, and it reaches the service in that
  // form, just like one sent empty.
  const std::string branch_filter = req.args().get("branch", "");
  const std::string role_filter = req.args().get("role", "");
  const std::string status_filter = req.args().get("status", "");
  const staff::StaffList list = staff::staff_list(ctx.supabase(req.app()), text_field(*store, "uuid"),
                                                  branch_filter, role_filter, status_filter);
  return web::render("portal/users.html", {{"store", *store},
                                           {"staff", list.staff},
                                           {"branches", list.branches},
                                           {"pending_count", list.pending_count},
                                           {"branch_filter", branch_filter},
                                           {"role_filter", role_filter},
                                           {"status_filter", status_filter}});
}

// Does not go through on_user, because there is no user in the URL yet and the service can answer
// with several messages at once. Bad input comes back as a list of errors, a failed call as an
// exception; either way the browser is sent back to the staff list.
Response add_user(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  // The braces fill NewStaff by position, so this order must follow the order of its fields.
  // Absent texts become empty strings for the service to judge, while an absent role becomes
  // cashier.
  staff::NewStaff form{form_field(req, "name").value_or(""), form_field(req, "username").value_or(""),
                       form_field(req, "password").value_or(""),
                       form_field(req, "role").value_or(models::text_of(models::Role::cashier)),
                       form_field(req, "branch_uuid").value_or("")};
  // The setting is a Json value that need not be a string; anything but a string is passed on as
  // nullopt rather than converted, since get<std::string>() would throw on it.
  const Json device = req.app().settings().get("DEVICE_UUID");
  const std::string store_uuid = text_field(*store, "uuid");
  cloud_client::SupabaseClient& client = ctx.supabase(req.app());
  try {
    const staff::AddedStaff added = staff::add_staff(
        client, ctx.stamps(), store_uuid,
        device.is_string() ? std::optional<std::string>(device.get<std::string>()) : std::nullopt, form);
    // No change means that no account was added: each error gets its own flash, so two errors show
    // two messages, and the early return keeps an event from being logged.
    if (!added.change) {
      for (const std::string& message : added.errors) web::flash(req, message, "danger");
      return to(req, "portal.users");
    }
    log_event(req, ctx, added.change->event, store_uuid);
    web::flash(req, added.change->message, "success");
  } catch (const std::exception& e) {
    // The exception's text goes to the log only; the user sees a general message.
    app_log().error("add_user: {}", e.what());
    web::flash(req, "Error creating user.", "danger");
  }
  return to(req, "portal.users");
}

// Runs one action on the URL's user of the active store and answers with its flash and the staff list.
template <class Action>
Response on_user(Request& req, Context& ctx, Action action) {
  // The store comes from the active store and not from the URL, and it is handed to the action
  // together with the user's uuid, so each service call names both.
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  const std::string store_uuid = text_field(*store, "uuid");
  const std::string user_uuid = req.view_args().value("user_uuid", "");
  try {
    // The action's result is not used: it sets its own flash for success or refusal, and the
    // redirect below is the same for both. Only an exception is answered here.
    action(ctx.supabase(req.app()), store_uuid, user_uuid);
  } catch (const std::exception&) {
    web::flash(req, "Error.", "danger");
  }
  return to(req, "portal.users");
}

// The lambda captures req and ctx by reference, which holds because on_user calls it before
// returning.
Response block_user(Request& req, Context& ctx) {
  return on_user(req, ctx,
                 [&](cloud_client::SupabaseClient& client, const std::string& store, const std::string& user) {
                   const auto done = staff::block_staff(client, actor_of(req), store, user);
                   // A refusal ends the action before the event is logged, so refused attempts
                   // leave no event from here. Both flash_refusal and the lambda return void,
                   // which lets one statement do both.
                   if (!done) return flash_refusal(req, done.refusal());
                   log_event(req, ctx, done->change.event, store);
                   // The category follows the state the service reports: blocked_now true gives
                   // info, false gives success.
                   web::flash(req, done->change.message, done->blocked_now ? "info" : "success");
                 });
}

// The result has the same shape as that of block_user, with blocked_now choosing between info and
// success, so a deletion can also be reported as a block.
Response delete_user(Request& req, Context& ctx) {
  return on_user(req, ctx,
                 [&](cloud_client::SupabaseClient& client, const std::string& store, const std::string& user) {
                   const auto done = staff::delete_staff(client, actor_of(req), store, user);
                   if (!done) return flash_refusal(req, done.refusal());
                   web::flash(req, done->change.message, done->blocked_now ? "info" : "success");
                   log_event(req, ctx, done->change.event, store);
                 });
}

// An absent role is passed as an empty string and not as cashier, unlike in approve_user, so a
// form without the field does not ask for a cashier role by default.
Response change_role(Request& req, Context& ctx) {
  return on_user(req, ctx,
                 [&](cloud_client::SupabaseClient& client, const std::string& store, const std::string& user) {
                   const auto done = staff::change_staff_role(client, actor_of(req), store, user,
                                                              form_field(req, "role").value_or(""));
                   if (!done) return flash_refusal(req, done.refusal());
                   log_event(req, ctx, done->event, store);
                   web::flash(req, done->message, "success");
                 });
}

// Approval settles role and branch together, with the same defaults as add_user: cashier for an
// absent role and an empty text for an absent branch.
Response approve_user(Request& req, Context& ctx) {
  return on_user(
      req, ctx, [&](cloud_client::SupabaseClient& client, const std::string& store, const std::string& user) {
        const auto done =
            staff::approve_staff(client, actor_of(req), store, user,
                                 form_field(req, "role").value_or(models::text_of(models::Role::cashier)),
                                 form_field(req, "branch_uuid").value_or(""));
        if (!done) return flash_refusal(req, done.refusal());
        log_event(req, ctx, done->event, store);
        web::flash(req, done->message, "success");
      });
}

Response reset_user_password(Request& req, Context& ctx) {
  return on_user(
      req, ctx, [&](cloud_client::SupabaseClient& client, const std::string& store, const std::string& user) {
        // The permission depends on the target's row, but only the uuid is known here, so the rule
        // is passed to the service as a callback that takes the row. This is the one action that
        // passes no actor.
        const auto may_reset = [&req](const Json& row) {
          return decorators::can_reset_password(signed_in(req).get(), row);
        };
        const auto done = staff::reset_staff_password(client, store, user, may_reset,
                                                      form_field(req, "new_password").value_or(""),
                                                      form_field(req, "confirm_password").value_or(""));
        if (!done) return flash_refusal(req, done.refusal());
        log_event(req, ctx, done->event, store);
        web::flash(req, done->message, "success");
      });
}

}  // namespace

void add_user_routes(web::Blueprint& bp, const ContextPtr& ctx) {
  // The outer lambda may hold references because it is used only during registration. The inner
  // one copies ctx and the handler pointer, as it runs for later requests, after this function has
  // returned.
  const auto route = [&bp, &ctx](const std::string& rule, const std::string& method,
                                 Response (*handler)(Request&, Context&), const std::string& name) {
    bp.route(rule, {method},
             portal_login_required([ctx, handler](Request& req) { return handler(req, *ctx); }), name);
  };
  // The cloud's rows are read with the store's own key and a key that is no uuid names none: each
  // action answers an account or branch it does not find itself.
  const auto names = [&bp](const char* name, web::Place place, const char* field, const char* kind) {
    bp.names(name, place, field, kind);
  };
  route("/users", "GET", users, "users");
  names("users", web::Place::query, "branch", common::kinds::cloud_branch);
  // This path has two segments and the actions on a user have three, so the word add is never
  // taken for a user_uuid.
  route("/users/add", "POST", add_user, "add_user");
  names("add_user", web::Place::form, "branch_uuid", common::kinds::cloud_branch);
  // The placeholder's name must stay user_uuid: on_user looks it up in view_args under that key
  // and would otherwise get an empty string.
  route("/users/<user_uuid>/approve", "POST", approve_user, "approve_user");
  names("approve_user", web::Place::path, "user_uuid", common::kinds::cloud_user);
  names("approve_user", web::Place::form, "branch_uuid", common::kinds::cloud_branch);
  route("/users/<user_uuid>/block", "POST", block_user, "block_user");
  names("block_user", web::Place::path, "user_uuid", common::kinds::cloud_user);
  route("/users/<user_uuid>/role", "POST", change_role, "change_role");
  names("change_role", web::Place::path, "user_uuid", common::kinds::cloud_user);
  route("/users/<user_uuid>/reset_password", "POST", reset_user_password, "reset_user_password");
  names("reset_user_password", web::Place::path, "user_uuid", common::kinds::cloud_user);
  route("/users/<user_uuid>/delete", "POST", delete_user, "delete_user");
  names("delete_user", web::Place::path, "user_uuid", common::kinds::cloud_user);
}

}  // namespace kov::routes::portal
