#include "routes/owner/blueprint.h"

#include <memory>

#include "sync/engine/in_request.h"
#include "decorators/decorators.h"
#include "platform/web/app.h"
#include "platform/web/login.h"
#include "routes/common/named_records.h"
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
  using web::Place;
  namespace kinds = common::kinds;
  // An account the store does not have is answered as each action answers it for a uuid of nobody: on
  // the accounts page, the pending ones as not found, the others as an account the owner may not touch
  // (as the owner's own is).
  const auto account = [&b](const char* function, const char* message, const char* category) {
    b.names(function, Place::path, "user_uuid", kinds::user,
            common::flash_answer(message, "user.manage_users", {}, category));
  };
  b.route("/", {"GET"}, owner_page(o, dashboard), "dashboard");
  b.route("/remove_device/<device_uuid>", {"POST"}, owner_page(o, remove_device), "remove_device");
  b.names("remove_device", Place::path, "device_uuid", kinds::device,
          common::flash_answer("Device not found.", "owner.dashboard"));
  b.route("/reject_user/<user_uuid>", {"POST"}, owner_page(o, reject_user), "reject_user");
  account("reject_user", "User not found.", "danger");
  b.route("/add_user", {"POST"}, owner_page(o, add_user), "add_user");
  b.route("/change_user_role/<user_uuid>", {"POST"}, owner_page(o, change_user_role), "change_user_role");
  account("change_user_role", "Cannot change this user role.", "warning");
  b.route("/reset_user_password/<user_uuid>", {"POST"}, owner_page(o, reset_user_password),
          "reset_user_password");
  b.names("reset_user_password", Place::path, "user_uuid", kinds::user, [](Request& req) {
    static const std::string refused = "You do not have permission to reset this password.";
    if (req.is_json()) return web::jsonify(web::Json{{"error", refused}}, 403);
    return common::flash_answer(refused, "user.manage_users")(req);
  });
  b.route("/toggle_user_block/<user_uuid>", {"POST"}, owner_page(o, toggle_user_block), "toggle_user_block");
  account("toggle_user_block", "Cannot block this user.", "warning");
  b.route("/delete_user/<user_uuid>", {"POST"}, owner_page(o, delete_user), "delete_user");
  account("delete_user", "Cannot delete this user.", "warning");
  b.route("/update_store", {"POST"}, owner_page(o, update_store), "update_store");
  b.route("/logs", {"GET"}, owner_page(o, view_logs), "view_logs");
  b.route("/approve_user/<user_uuid>", {"POST"}, owner_page(o, approve_user), "approve_user");
  account("approve_user", "User not found.", "danger");
  b.route("/trigger_sync", {"POST"}, owner_page(o, trigger_sync), "trigger_sync");
  // A second name of the same address: the rule above answers every request to it.
  b.route("/logs", {"GET"}, owner_page(o, view_logs), "view_all_logs");
  // The JSON endpoints answer a refusal themselves, without the sign-in redirect of the pages.
  b.route("/api/owner/products/deleted", {"GET"}, decorators::owner_required(with(o, get_deleted_products)),
          "get_deleted_products");
  b.answers_json("get_deleted_products");
  b.route("/api/owner/products/<uuid>/restore", {"POST"},
          decorators::owner_required(with(o, restore_product)), "restore_product");
  b.names("restore_product", Place::path, "uuid", kinds::product,
          common::json_answer(404, {{"error", "Deleted product not found"}}));
  b.answers_json("restore_product");
  b.route("/api/owner/products/<uuid>/hard-delete", {"DELETE"},
          decorators::owner_required(with(o, hard_delete_product)), "hard_delete_product");
  b.names("hard_delete_product", Place::path, "uuid", kinds::product,
          common::json_answer(404, {{"error", "Product not found"}}));
  b.answers_json("hard_delete_product");
  b.route("/cleanup-status", {"GET"}, owner_page(o, cleanup_status), "cleanup_status");
  b.answers_json("cleanup_status");
  b.route("/force-cleanup", {"POST"}, owner_page(o, force_cleanup), "force_cleanup");
  return b;
}

}  // namespace kov::routes::owner
