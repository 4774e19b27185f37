// The store pages of the portal: the owner's store list, creating a store with its settings and first
// branch, editing a store, and the active store's settings page.
#include <array>
#include <exception>
#include <regex>
#include <string>

#include "decorators/signed_in_user.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "routes/portal/parts.h"

namespace kov::routes::portal {
namespace {

// The settings fields both pages write, in order; the logo is handled apart from them.
constexpr std::array<const char*, 6> SETTINGS_FIELDS = {"business_name",    "business_phone",
                                                        "business_address", "receipt_header",
                                                        "receipt_footer",   "nav_bar_color"};

Json null_if_empty(const std::string& text) { return text.empty() ? Json(nullptr) : Json(text); }

bool contains_text(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string upper_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The settings page's colour and logo are shown to every till's pages: only a colour or an image is
// kept, never markup or a script address.
bool acceptable_colour(const std::string& value) {
  static const std::regex colour("^#([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$");
  return value.empty() || std::regex_match(value, colour);
}
bool acceptable_logo(const std::string& value) {
  static const std::regex logo("^data:image/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/=\\s]+$");
  return std::regex_match(value, logo);
}

// Writes the posted settings fields onto the row. `only_known`: a field whose column the row lacks is
// not written. Answers false when a colour or logo was refused (the stored value stays).
bool apply_settings_form(Request& req, Json& row, bool only_known) {
  bool accepted = true;
  for (const char* field : SETTINGS_FIELDS) {
    const std::optional<std::string> posted = form_field(req, field);
    if (!posted || (only_known && !row.contains(field))) continue;
    const std::string value = strip(*posted);
    if (std::string(field) == "nav_bar_color" && !acceptable_colour(value)) {
      accepted = false;
      continue;
    }
    row[field] = null_if_empty(value);
  }
  const std::string logo = form_field(req, "logo_data").value_or("");
  if (!logo.empty() && (!only_known || row.contains("logo_data"))) {
    if (acceptable_logo(logo)) {
      row["logo_data"] = logo;
    } else {
      accepted = false;
    }
  }
  return accepted;
}

Response empty_store_form() {
  return web::render("portal/store_form.html", {{"store", nullptr}, {"settings", nullptr}});
}

// ---- Store list ---------------------------------------------------------------------------------

Response stores(Request& req, Context& ctx) {
  const Json owned = owned_stores(req, ctx);
  const std::optional<std::string> active = active_store_uuid(req, ctx);
  services::SupabaseClient& client = ctx.supabase(req.app());
  Json store_data = Json::array();
  for (const Json& store : owned) {
    long long branches = 0, devices = 0;
    try {
      const std::string uuid = text_field(store, "uuid");
      const Json branch_rows =
          select_rows(client, "branch", "uuid", {{"store_uuid", uuid}, {"deleted", "false"}});
      const Json device_rows =
          select_rows(client, "device_registry", "uuid,activation_status",
                      {{"store_uuid", uuid}, {"deleted", "false"}, {"is_active", "true"}});
      branches = static_cast<long long>(branch_rows.size());
      for (const Json& d : device_rows) devices += d.value("activation_status", Json("")) == "portal" ? 0 : 1;
    } catch (const std::exception&) {
      branches = devices = 0;
    }
    store_data.push_back({{"store", store}, {"branches", branches}, {"devices", devices}});
  }
  return web::render("portal/stores.html",
                     {{"store_data", store_data}, {"active_uuid", active ? Json(*active) : Json(nullptr)}});
}

// ---- Store creation -----------------------------------------------------------------------------

Response create_store(Request& req, Context& ctx) {
  const auto field = [&req](const char* name) { return form_field(req, name).value_or(""); };
  std::string name = field("store_name");
  if (name.empty()) name = field("business_name");
  name = strip(name);
  const Json location = null_if_empty(strip(field("business_address")));
  const Json phone = null_if_empty(strip(field("business_phone")));
  std::string branch_name = field("branch_name");
  branch_name = strip(branch_name.empty() ? "Main Branch" : branch_name);
  std::string code = field("branch_code");
  code = upper_ascii(strip(code.empty() ? "MAIN" : code)).substr(0, 6);
  if (name.empty()) {
    web::flash(req, "Business name is required.", "danger");
    return empty_store_form();
  }

  auto user = signed_in(req);
  std::string step = "store";
  std::string store_uuid;
  try {
    services::SupabaseClient& client = ctx.supabase(req.app());
    try {
      client.rpc("register_owner", {{"p_user_uuid", user->uuid},
                                    {"p_username", user->username.value_or("")},
                                    {"p_name", user->name ? *user->name : user->username.value_or("")},
                                    {"p_email", user->email.value_or("")},
                                    {"p_password_hash", user->password_hash.value_or("BOOTSTRAP")}});
    } catch (const std::exception& e) {
      if (!contains_text(upper_ascii(e.what()), "USERNAME_TAKEN"))
        app_log().warn("register_owner non-fatal: {}", e.what());
    }

    store_uuid = new_uuid(ctx);
    upsert_row(client, "store",
               {{"uuid", store_uuid}, {"name", name}, {"location", location}, {"owner_id", user->uuid}});
    // The new store's own key, so that the portal can work on it once it is the active store; the
    // rows below are still written under the key of the store that was active.
    get_portal_key(req, ctx, store_uuid);

    try {
      upsert_row(client, "settings",
                 {{"store_uuid", store_uuid},
                  {"business_name", name},
                  {"business_address", location},
                  {"business_phone", phone},
                  {"setup_completed", true}});
    } catch (const std::exception& e) {
      app_log().warn("create_store settings: {}", e.what());
      web::flash(req, "The store's settings could not be saved; set them on the Settings page.", "warning");
    }

    step = "branch";
    upsert_row(client, "branch",
               {{"uuid", new_uuid(ctx)},
                {"store_uuid", store_uuid},
                {"name", branch_name},
                {"code", code},
                {"address", location},
                {"is_default", true},
                {"is_active", true}});
    step = "link";

    req.session().set("active_store_uuid", store_uuid);
    if (!user->store_uuid || user->store_uuid->empty()) {
      user->store_uuid = store_uuid;
      decorators::request_session(req).commit();
    }
    log_event(req, ctx, "Store '" + name + "' + branch '" + branch_name + "' created", store_uuid);
    web::flash(req, "Store \"" + name + "\" created with branch \"" + branch_name + "\".", "success");
    return to(req, "portal.dashboard");
  } catch (const std::exception& e) {
    const std::string text = e.what();
    if (step == "branch") {
      // A store without its first branch cannot enrol a till: it is taken back (marked deleted, as
      // every removal in the cloud is).
      try {
        upsert_row(ctx.supabase(req.app()), "store", {{"uuid", store_uuid}, {"deleted", true}});
      } catch (const std::exception& undo) {
        app_log().error("create_store: the store without a branch stays: {}", undo.what());
      }
    }
    if (contains_text(text, "DUPLICATE") || contains_text(text, "duplicate key")) {
      web::flash(req,
                 step == "branch" ? "A branch with this code already exists."
                                  : "A store with this name already exists.",
                 "danger");
    } else if (contains_text(text, "OWNER_NOT_FOUND")) {
      web::flash(req, "Owner account not found. Please log in again.", "danger");
    } else {
      app_log().error("create_store: {}", text);
      web::flash(req, "Error creating store. Please try again.", "danger");
    }
    return empty_store_form();
  }
}

Response new_store(Request& req, Context& ctx) {
  if (req.method() == "POST") return create_store(req, ctx);
  return empty_store_form();
}

// ---- Store editing ------------------------------------------------------------------------------

Response edit_store(Request& req, Context& ctx) {
  const std::string store_uuid = req.view_args().value("store_uuid", "");
  try {
    services::SupabaseClient& client = ctx.supabase(req.app());
    std::optional<Json> store = first_row(
        client, "store", {{"uuid", store_uuid}, {"owner_id", signed_in(req)->uuid}, {"deleted", "false"}});
    if (!store) {
      web::flash(req, "Store not found.", "danger");
      return to(req, "portal.stores");
    }
    std::optional<Json> settings = first_row(client, "settings", {{"store_uuid", store_uuid}});
    const auto form = [&] {
      return web::render("portal/store_form.html",
                         {{"store", *store}, {"settings", settings ? *settings : Json(nullptr)}});
    };
    if (req.method() != "POST") return form();

    const std::string name = strip(form_field(req, "store_name").value_or(""));
    if (name.empty()) {
      web::flash(req, "Store name is required.", "danger");
      return form();
    }
    (*store)["name"] = name;
    (*store)["location"] = null_if_empty(strip(form_field(req, "location").value_or("")));
    upsert_row(client, "store", *store);
    bool accepted = true;
    if (settings) {
      accepted = apply_settings_form(req, *settings, true);
      upsert_row(client, "settings", *settings);
    }
    log_event(req, ctx, "Store '" + name + "' updated", store_uuid);
    if (!accepted) web::flash(req, "Invalid colour or logo.", "danger");
    web::flash(req, "Store updated.", "success");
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
  services::SupabaseClient& client = ctx.supabase(req.app());
  const std::string uuid = text_field(*store, "uuid");
  Json cfg = first_row(client, "settings", {{"store_uuid", uuid}}).value_or(Json::object());
  if (req.method() != "POST") return web::render("portal/settings.html", {{"store", *store}, {"cfg", cfg}});

  try {
    const std::optional<std::string> posted_name = form_field(req, "store_name");
    const std::string name = strip(posted_name ? *posted_name
                                               : (store->contains("name") && (*store)["name"].is_string()
                                                      ? (*store)["name"].get<std::string>()
                                                      : std::string()));
    const Json location = null_if_empty(strip(form_field(req, "location").value_or("")));
    upsert_row(client, "store", {{"uuid", uuid}, {"name", name}, {"location", location}});
    // A store made through a till's registration may have no settings row yet: the page makes it, so
    // that what the owner typed is checked and kept like for any other store, never dropped unsaid.
    if (cfg.empty()) cfg = {{"uuid", new_uuid(ctx)}, {"store_uuid", uuid}};
    const bool accepted = apply_settings_form(req, cfg, false);
    upsert_row(client, "settings", cfg);
    log_event(req, ctx, "Store settings updated", uuid);
    if (!accepted) web::flash(req, "Invalid colour or logo.", "danger");
    web::flash(req, "Settings saved.", "success");
  } catch (const std::exception& e) {
    app_log().error("settings: {}", e.what());
    web::flash(req, "Error saving settings.", "danger");
  }
  return to(req, "portal.settings");
}

}  // namespace

void add_store_routes(web::Blueprint& bp, const ContextPtr& ctx) {
  bp.route("/stores", {"GET"}, portal_login_required([ctx](Request& req) { return stores(req, *ctx); }),
           "stores");
  // Creating a store registers the signed-in user as its owner: owners only.
  bp.route("/stores/new", {"GET", "POST"},
           portal_login_required([ctx](Request& req) { return new_store(req, *ctx); }, true), "new_store");
  bp.route("/stores/<store_uuid>/edit", {"GET", "POST"},
           portal_login_required([ctx](Request& req) { return edit_store(req, *ctx); }), "edit_store");
  bp.route("/settings", {"GET", "POST"},
           portal_login_required([ctx](Request& req) { return settings(req, *ctx); }), "settings");
}

}  // namespace kov::routes::portal
