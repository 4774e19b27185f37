#include "routes/owner/blueprint.h"

#include <memory>

#include "sync/engine/in_request.h"
#include "decorators/decorators.h"
#include "platform/web/app.h"
#include "platform/web/login.h"
#include "routes/owner/parts.h"

namespace kov::routes::owner {
namespace {

using web::Request;
using web::Response;

using Handler = Response (*)(const Options&, Request&);

web::Handler with(std::shared_ptr<const Options> options, Handler handler) {
  return [options = std::move(options), handler](Request& req) { return handler(*options, req); };
}
web::Handler owner_page(std::shared_ptr<const Options> options, Handler handler) {
  return web::login_required(decorators::owner_required(with(std::move(options), handler)));
}

std::shared_ptr<sync::engine::SyncManager> manager_of(web::App& app) {
  return app.extension<sync::engine::SyncManager>(sync::engine::SYNC_MANAGER_EXTENSION);
}

Options with_defaults(Options o) {
  if (!o.sync) o.sync = [](web::App&) { return std::optional<bool>(); };
  if (!o.local_ip) o.local_ip = [] { return network::get_local_ip(); };
  if (!o.cleanup_status) {
    o.cleanup_status = [](web::App& app) -> std::optional<Json> {
      auto manager = manager_of(app);
      if (!manager) return std::nullopt;
      return Json::parse(manager->get_cleanup_status().dump());
    };
  }
  if (!o.force_cleanup) {
    o.force_cleanup = [](web::App& app) -> std::optional<bool> {
      auto manager = manager_of(app);
      if (!manager) return std::nullopt;
      return manager->force_cleanup_now();
    };
  }
  return o;
}

}  // namespace

web::Blueprint bp(Options options) {
  auto o = std::make_shared<const Options>(with_defaults(std::move(options)));
  web::Blueprint b("owner", "/owner");
  b.route("/", {"GET"}, owner_page(o, dashboard), "dashboard");
  b.route("/remove_device/<device_uuid>", {"POST"}, owner_page(o, remove_device), "remove_device");
  b.route("/reject_user/<user_uuid>", {"POST"}, owner_page(o, reject_user), "reject_user");
  b.route("/add_user", {"POST"}, owner_page(o, add_user), "add_user");
  b.route("/change_user_role/<user_uuid>", {"POST"}, owner_page(o, change_user_role), "change_user_role");
  b.route("/reset_user_password/<user_uuid>", {"POST"}, owner_page(o, reset_user_password),
          "reset_user_password");
  b.route("/toggle_user_block/<user_uuid>", {"POST"}, owner_page(o, toggle_user_block), "toggle_user_block");
  b.route("/delete_user/<user_uuid>", {"POST"}, owner_page(o, delete_user), "delete_user");
  b.route("/update_store", {"POST"}, owner_page(o, update_store), "update_store");
  b.route("/logs", {"GET"}, owner_page(o, view_logs), "view_logs");
  b.route("/approve_user/<user_uuid>", {"POST"}, owner_page(o, approve_user), "approve_user");
  b.route("/trigger_sync", {"POST"}, owner_page(o, trigger_sync), "trigger_sync");
  // A second name of the same address: the rule above answers every request to it.
  b.route("/logs", {"GET"}, owner_page(o, view_logs), "view_all_logs");
  // The JSON endpoints answer a refusal themselves, without the sign-in redirect of the pages.
  b.route("/api/owner/products/deleted", {"GET"}, decorators::owner_required(with(o, get_deleted_products)),
          "get_deleted_products");
  b.route("/api/owner/products/<uuid>/restore", {"POST"},
          decorators::owner_required(with(o, restore_product)), "restore_product");
  b.route("/api/owner/products/<uuid>/hard-delete", {"DELETE"},
          decorators::owner_required(with(o, hard_delete_product)), "hard_delete_product");
  b.route("/cleanup-status", {"GET"}, owner_page(o, cleanup_status), "cleanup_status");
  b.route("/force-cleanup", {"POST"}, owner_page(o, force_cleanup), "force_cleanup");
  return b;
}

}  // namespace kov::routes::owner
