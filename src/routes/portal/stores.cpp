// The store pages of the portal: the owner's store list, creating a store with its settings and first
// branch, editing a store, and the active store's settings page.
#include "services/portal/stores.h"

#include <exception>
#include <string>

#include "decorators/signed_in_user.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "routes/auth/blueprint.h"
#include "routes/portal/parts.h"
#include "services/portal/local_stores.h"
#include "services/portal/owner_context.h"

namespace kov::routes::portal {
namespace {

namespace shops = services::portal;

// The returned function refers to req, so it must not be used after the request ends.
shops::FormField posted_fields(Request& req) {
  return [&req](const std::string& name) { return form_field(req, name); };
}

// Both values are null because there is no store to show yet. A failed creation gets this same
// form, without the values that were typed.
Response empty_store_form() {
  return web::render("portal/store_form.html", {{"store", nullptr}, {"settings", nullptr}});
}

// ---- Store list ---------------------------------------------------------------------------------

Response stores(Request& req, Context& ctx) {
  const Json owned = owned_stores(req, ctx);
  // Asking for the active store can also choose one: with none in the session, the first owned
  // store is put there. With no store at all the page gets null.
  const std::optional<std::string> active = active_store_uuid(req, ctx);
  return web::render("portal/stores.html",
                     {{"store_data", shops::store_summaries(ctx.supabase(req.app()), owned)},
                      {"active_uuid", active ? Json(*active) : Json(nullptr)}});
}

// ---- Store creation -----------------------------------------------------------------------------

const char* const SETTINGS_NOT_SAVED =
    "The store's settings could not be saved; set them on the Settings page.";

// Creation has two stages: the store is made through the cloud client, then the session and the
// signed-in user are moved to it. A refusal, or an exception caught at either stage, ends at the
// empty form; only full success reaches the event log and the dashboard.
Response create_store(Request& req, Context& ctx) {
  const auto field = [&req](const char* name) { return form_field(req, name).value_or(""); };
  shops::NewStore form{field("store_name"), field("business_address"), field("business_phone"),
                       field("branch_name"), field("branch_code")};
  // When both fields are posted store_name wins; business_name counts only if the other is missing
  // or empty.
  if (form.name.empty()) form.name = field("business_name");
  auto user = signed_in(req);
  // A user without a name goes by the username, and one with neither is passed on with empty text.
  const shops::StoreOwner owner{user->uuid, user->username.value_or(""),
                                user->name ? *user->name : user->username.value_or(""),
                                user->email.value_or(""), user->password_hash.value_or("BOOTSTRAP")};
  shops::CreateStoreOutcome outcome;
  try {
    // The new store's own key, so that the portal can work on it once it is the active store; the
    // rows after it are still written under the key of the store that was active.
    outcome =
        shops::create_store(ctx.supabase(req.app()), ctx.stamps(), owner, form,
                            [&](const std::string& store_uuid) { get_portal_key(req, ctx, store_uuid); });
  } catch (const std::exception& e) {
    app_log().error("create_store: {}", e.what());
    web::flash(req, "Error creating store. Please try again.", "danger");
    return empty_store_form();
  }
  // A failed owner registration does not undo the new store: it is logged and creation goes on.
  const std::optional<std::string> registration =
      outcome.created ? outcome.created->registration_error : std::nullopt;
  if (registration) app_log().warn("register_owner non-fatal: {}", *registration);
  // A settings error can come with a store that was made or with a refusal, so it is read from
  // whichever is set. This relies on refused being set whenever created is not.
  const std::optional<std::string> settings_error =
      outcome.created ? outcome.created->settings_error : outcome.refused->settings_error;
  if (settings_error) {
    app_log().warn("create_store settings: {}", *settings_error);
    web::flash(req, SETTINGS_NOT_SAVED, "warning");
  }
  // The refusal's message is for the user and its details go to the log alone, with a separate
  // entry when the store could not be taken back.
  if (outcome.refused) {
    const shops::StoreRefused& refused = *outcome.refused;
    if (refused.undo_error)
      app_log().error("create_store: the store without a branch stays: {}", *refused.undo_error);
    if (refused.failure_detail) app_log().error("create_store: {}", *refused.failure_detail);
    web::flash(req, refused.message, "danger");
    return empty_store_form();
  }
  const shops::StoreCreated& made = *outcome.created;
  try {
    // Only the session is switched here. This request keeps the store and key it began with; the
    // next one picks up the new store, with its key already in the session if the callback above
    // got one.
    req.session().set("active_store_uuid", made.store_uuid);
    shops::adopt_store(decorators::request_session(req), *user, made.store_uuid);
  } catch (const std::exception& e) {
    app_log().error("create_store: {}", e.what());
    web::flash(req, "Error creating store. Please try again.", "danger");
    return empty_store_form();
  }
  log_event(req, ctx, made.event, made.store_uuid);
  web::flash(req, made.message, "success");
  return to(req, "portal.dashboard");
}

Response new_store(Request& req, Context& ctx) {
  if (req.method() == "POST") return create_store(req, ctx);
  return empty_store_form();
}

// ---- Store editing ------------------------------------------------------------------------------

Response edit_store(Request& req, Context& ctx) {
  // The store and its settings are read on POST as well as GET, so an edit starts from the cloud's
  // rows and not from what the form last showed. An exception anywhere in the block leads back to
  // the store list.
  const std::string store_uuid = req.view_args().value("store_uuid", "");
  try {
    cloud_client::SupabaseClient& client = ctx.supabase(req.app());
    std::optional<Json> store = shops::owned_store(client, store_uuid, signed_in(req)->uuid);
    if (!store) {
      web::flash(req, "Store not found.", "danger");
      return to(req, "portal.stores");
    }
    // A store without a settings row is allowed: the page then gets null in its place.
    std::optional<Json> settings = shops::store_settings(client, store_uuid);
    if (req.method() != "POST")
      return web::render("portal/store_form.html",
                         {{"store", *store}, {"settings", settings ? *settings : Json(nullptr)}});

    const auto edited =
        shops::edit_store(client, *store, settings, form_field(req, "store_name").value_or(""),
                          form_field(req, "location").value_or(""), posted_fields(req));
    // A refusal stays on the form, where the user can try again, unlike a missing store or an
    // exception.
    if (!edited) {
      web::flash(req, edited.refusal().message, "danger");
      return web::render("portal/store_form.html",
                         {{"store", *store}, {"settings", settings ? *settings : Json(nullptr)}});
    }
    log_event(req, ctx, edited->change.event, store_uuid);
    // A colour or logo that was not accepted does not turn the edit into a failure, so one request
    // can show both this message and the success message.
    if (!edited->accepted) web::flash(req, shops::INVALID_COLOUR_OR_LOGO, "danger");
    web::flash(req, edited->change.message, "success");
    return to(req, "portal.stores");
  } catch (const std::exception& e) {
    app_log().error("edit_store: {}", e.what());
    web::flash(req, "Error updating store.", "danger");
    return to(req, "portal.stores");
  }
}

// ---- Settings of the active store ---------------------------------------------------------------

Response settings(Request& req, Context& ctx) {
  std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  cloud_client::SupabaseClient& client = ctx.supabase(req.app());
  const std::string uuid = text_field(*store, "uuid");
  // Only the owner at an enrolled till may wipe it; the cloud service has no till to deactivate.
  const bool till_can_deactivate = routes::auth::enrolled_till(req.app().settings()) &&
                                   models::state_named<models::Role>(role_of(req)) == models::Role::owner;
  Json cfg;
  try {
    // Having no settings row is not an error: an empty object takes its place, and a save below
    // starts from that. Only a CloudError leads to the offline page; other exceptions leave the
    // handler.
    cfg = shops::store_settings(client, uuid).value_or(Json::object());
  } catch (const cloud_client::CloudError& e) {
    // An offline till still shows what it prints with, and still reaches its deactivation form; nothing
    // is saved until the cloud gives the row to save onto.
    app_log().warn("settings: the store's settings could not be read: {}", e.what());
    const char* sentence = shops::settings_unavailable(e);
    if (req.method() == "POST") {
      web::flash(req, sentence, "warning");
      return to(req, "portal.settings");
    }
    const Json local = shops::local_settings(decorators::request_session(req), uuid).value_or(Json::object());
    return web::render("portal/settings.html", {{"store", *store},
                                                {"cfg", local},
                                                {"cloud_unavailable", sentence},
                                                {"till_can_deactivate", till_can_deactivate}});
  }
  if (req.method() != "POST")
    return web::render("portal/settings.html",
                       {{"store", *store}, {"cfg", cfg}, {"till_can_deactivate", till_can_deactivate}});

  try {
    // store_name is passed on as an optional, so a form without the field can be told from one
    // that posts it blank, while a missing location becomes empty text. cfg is the row read above,
    // onto which the form's values are saved.
    const shops::StoreEdited saved =
        shops::save_store_settings(client, ctx.stamps(), *store, cfg, form_field(req, "store_name"),
                                   form_field(req, "location").value_or(""), posted_fields(req));
    log_event(req, ctx, saved.change.event, uuid);
    if (!saved.accepted) web::flash(req, shops::INVALID_COLOUR_OR_LOGO, "danger");
    web::flash(req, saved.change.message, "success");
  } catch (const std::exception& e) {
    app_log().error("settings: {}", e.what());
    web::flash(req, "Error saving settings.", "danger");
  }
  // Redirecting after success and failure alike means that a reload reads the settings and does
  // not post them again.
  return to(req, "portal.settings");
}

}  // namespace

void add_store_routes(web::Blueprint& bp, const ContextPtr& ctx) {
  bp.route("/stores", {"GET"}, portal_login_required([ctx](Request& req) { return stores(req, *ctx); }),
           "stores");
  // Creating a store registers the signed-in user as its owner: owners only.
  bp.route("/stores/new", {"GET", "POST"},
           portal_login_required([ctx](Request& req) { return new_store(req, *ctx); }, true), "new_store");
  // The handler reads store_uuid by this name; under another name in the path it would look up an
  // empty uuid.
  bp.route("/stores/<store_uuid>/edit", {"GET", "POST"},
           portal_login_required([ctx](Request& req) { return edit_store(req, *ctx); }), "edit_store");
  // The store is read from the cloud among the signed-in owner's own; one it does not find is said.
  bp.names("edit_store", web::Place::path, "store_uuid", common::kinds::cloud_store);
  bp.route("/settings", {"GET", "POST"},
           portal_login_required([ctx](Request& req) { return settings(req, *ctx); }), "settings");
}

}  // namespace kov::routes::portal
