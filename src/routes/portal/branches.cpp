// The branch pages of the portal: the active store's branches with their tills and sales, creating a
// branch, renaming it and switching it on or off.
#include "services/portal/branches.h"

#include <exception>
#include <string>

#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "routes/portal/parts.h"

namespace kov::routes::portal {
namespace {

Response branches(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  const Json enriched =
      services::portal::branch_summaries(ctx.supabase(req.app()), text_field(*store, "uuid"));
  return web::render("portal/branches.html", {{"store", *store}, {"enriched", enriched}});
}

Response new_branch(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  const std::string store_uuid = text_field(*store, "uuid");
  const std::string name = form_field(req, "name").value_or("");
  try {
    const auto made = services::portal::create_branch(
        ctx.supabase(req.app()), ctx.stamps(), store_uuid, name,
        branch_code(form_field(req, "code").value_or(""), text::trimmed(name)),
        form_field(req, "address").value_or(""));
    if (!made) {
      web::flash(req, made.refusal().message, "danger");
      return to(req, "portal.branches");
    }
    log_event(req, ctx, made->event, store_uuid);
    web::flash(req, made->message, "success");
  } catch (const std::exception& e) {
    app_log().error("new_branch: {}", e.what());
    web::flash(req, "Error creating branch.", "danger");
  }
  return to(req, "portal.branches");
}

Response edit_branch(Request& req, Context& ctx) {
  StoreRow found = find_store_row(req, ctx, "branch", "branch_uuid", "Branch not found.", "portal.branches");
  if (found.answer) return std::move(*found.answer);
  try {
    const auto edited = services::portal::edit_branch(ctx.supabase(req.app()), *found.row,
                                                      form_field(req, "name").value_or(""),
                                                      form_field(req, "address").value_or(""));
    if (!edited) {
      web::flash(req, edited.refusal().message, "danger");
      return to(req, "portal.branches");
    }
    log_event(req, ctx, edited->event, text_field(*found.store, "uuid"));
    web::flash(req, edited->message, "success");
  } catch (const std::exception& e) {
    app_log().error("edit_branch: {}", e.what());
    web::flash(req, "Error.", "danger");
  }
  return to(req, "portal.branches");
}

Response toggle_branch(Request& req, Context& ctx) {
  StoreRow found = find_store_row(req, ctx, "branch", "branch_uuid", "Branch not found.", "portal.branches");
  if (found.answer) return std::move(*found.answer);
  try {
    const auto toggled = services::portal::toggle_branch(ctx.supabase(req.app()), *found.row);
    if (!toggled) {
      web::flash(req, toggled.refusal().message, "warning");
      return to(req, "portal.branches");
    }
    log_event(req, ctx, toggled->event, text_field(*found.store, "uuid"));
    web::flash(req, toggled->message, "success");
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
  bp.names("edit_branch", web::Place::path, "branch_uuid", common::kinds::cloud_branch);
  bp.route("/branches/<branch_uuid>/toggle", {"POST"},
           portal_login_required([ctx](Request& req) { return toggle_branch(req, *ctx); }), "toggle_branch");
  bp.names("toggle_branch", web::Place::path, "branch_uuid", common::kinds::cloud_branch);
}

}  // namespace kov::routes::portal
