// The branch pages of the portal: the active store's branches with their tills and sales, creating a
// branch, renaming it and switching it on or off.
#include <exception>
#include <string>

#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "routes/portal/parts.h"

namespace kov::routes::portal {
namespace {

Response branches(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  services::SupabaseClient& client = ctx.supabase(req.app());
  const std::string uuid = text_field(*store, "uuid");
  Json enriched = Json::array();
  for (const Json& branch :
       select_rows(client, "branch", "*", {{"store_uuid", uuid}, {"deleted", "false"}})) {
    const std::string branch_uuid = text_field(branch, "uuid");
    const Json devices =
        select_rows(client, "device_registry", "uuid,activation_status",
                    {{"branch_uuid", branch_uuid}, {"deleted", "false"}, {"is_active", "true"}});
    long long tills = 0;
    for (const Json& d : devices) tills += d.value("activation_status", Json("")) == "portal" ? 0 : 1;
    const Json sales =
        select_rows(client, "sale", "uuid", {{"branch_uuid", branch_uuid}, {"deleted", "false"}});
    enriched.push_back({{"branch", branch}, {"devices", tills}, {"sales", sales.size()}});
  }
  return web::render("portal/branches.html", {{"store", *store}, {"enriched", enriched}});
}

Response new_branch(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  const std::string store_uuid = text_field(*store, "uuid");
  const std::string name = strip(form_field(req, "name").value_or(""));
  const std::string code = branch_code(form_field(req, "code").value_or(""), name);
  const std::string address = strip(form_field(req, "address").value_or(""));
  if (name.empty() || code.empty()) {
    web::flash(req, "Branch name is required.", "danger");
    return to(req, "portal.branches");
  }
  services::SupabaseClient& client = ctx.supabase(req.app());
  if (!select_rows(client, "branch", "uuid",
                   {{"store_uuid", store_uuid}, {"code", code}, {"deleted", "false"}})
           .empty()) {
    web::flash(req, "Code \"" + code + "\" already used in this store.", "danger");
    return to(req, "portal.branches");
  }
  try {
    const std::string now = now_iso(ctx);
    upsert_row(client, "branch",
               {{"uuid", new_uuid(ctx)},
                {"store_uuid", store_uuid},
                {"device_uuid", nullptr},
                {"name", name},
                {"code", code},
                {"address", address.empty() ? Json(nullptr) : Json(address)},
                {"is_default", false},
                {"is_active", false},
                {"deleted", false},
                {"created_at", now},
                {"last_updated", now}});
    log_event(req, ctx, "Branch '" + name + "' (" + code + ") created", store_uuid);
    web::flash(req, "Branch \"" + name + "\" created.", "success");
  } catch (const std::exception& e) {
    app_log().error("new_branch: {}", e.what());
    web::flash(req, "Error creating branch.", "danger");
  }
  return to(req, "portal.branches");
}

Response edit_branch(Request& req, Context& ctx) {
  StoreRow found = find_store_row(req, ctx, "branch", "branch_uuid", "Branch not found.", "portal.branches");
  if (found.answer) return std::move(*found.answer);
  const std::string name = strip(form_field(req, "name").value_or(""));
  if (name.empty()) {
    web::flash(req, "Branch name is required.", "danger");
    return to(req, "portal.branches");
  }
  try {
    Json& row = *found.row;
    const std::string address = strip(form_field(req, "address").value_or(""));
    row["name"] = name;
    row["address"] = address.empty() ? Json(nullptr) : Json(address);
    upsert_row(ctx.supabase(req.app()), "branch", row);
    log_event(req, ctx, "Branch '" + name + "' updated", text_field(*found.store, "uuid"));
    web::flash(req, "Branch updated.", "success");
  } catch (const std::exception& e) {
    app_log().error("edit_branch: {}", e.what());
    web::flash(req, "Error.", "danger");
  }
  return to(req, "portal.branches");
}

Response toggle_branch(Request& req, Context& ctx) {
  StoreRow found = find_store_row(req, ctx, "branch", "branch_uuid", "Branch not found.", "portal.branches");
  if (found.answer) return std::move(*found.answer);
  Json& row = *found.row;
  if (flag_true(row.value("is_default", Json(false)))) {
    web::flash(req, "Cannot deactivate the default branch.", "warning");
    return to(req, "portal.branches");
  }
  try {
    const bool now_active = !flag_true(row.value("is_active", Json(nullptr)));
    row["is_active"] = now_active;
    upsert_row(ctx.supabase(req.app()), "branch", row);
    const std::string word = now_active ? "activated" : "deactivated";
    log_event(req, ctx, "Branch '" + text_field(row, "name") + "' " + word, text_field(*found.store, "uuid"));
    web::flash(req, "Branch " + word + ".", "success");
  } catch (const std::exception& e) {
    app_log().error("toggle_branch: {}", e.what());
    web::flash(req, "Error toggling branch.", "danger");
  }
  return to(req, "portal.branches");
}

}  // namespace

void add_branch_routes(web::Blueprint& bp, const ContextPtr& ctx) {
  bp.route("/branches", {"GET"}, portal_login_required([ctx](Request& req) { return branches(req, *ctx); }),
           "branches");
  bp.route("/branches/new", {"POST"},
           portal_login_required([ctx](Request& req) { return new_branch(req, *ctx); }), "new_branch");
  bp.route("/branches/<branch_uuid>/edit", {"POST"},
           portal_login_required([ctx](Request& req) { return edit_branch(req, *ctx); }), "edit_branch");
  bp.route("/branches/<branch_uuid>/toggle", {"POST"},
           portal_login_required([ctx](Request& req) { return toggle_branch(req, *ctx); }), "toggle_branch");
}

}  // namespace kov::routes::portal
