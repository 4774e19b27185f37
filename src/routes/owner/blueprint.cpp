#include "routes/owner/blueprint.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "app/sync_manager.h"
#include "decorators/decorators.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/login.h"
#include "routes/common/refusal.h"
#include "routes/owner/parts.h"
#include "routes/user/admin.h"
#include "services/owner/accounts.h"
#include "services/owner/owner_log.h"
#include "services/owner/store.h"

namespace kov::routes::owner {
namespace {

using web::Request;
using web::Response;
using namespace user_admin;

using Handler = Response (*)(const Options&, Request&);

web::Handler with(std::shared_ptr<const Options> options, Handler handler) {
  return [options = std::move(options), handler](Request& req) { return handler(*options, req); };
}
web::Handler owner_page(std::shared_ptr<const Options> options, Handler handler) {
  return web::login_required(decorators::owner_required(with(std::move(options), handler)));
}

Response remove_device(const Options&, Request& req);
Response reject_user(const Options&, Request& req);
Response add_user(const Options&, Request& req);
Response change_user_role(const Options&, Request& req);
Response reset_user_password(const Options&, Request& req);
Response toggle_user_block(const Options&, Request& req);
Response delete_user(const Options&, Request& req);
Response update_store(const Options&, Request& req);
Response view_logs(const Options&, Request& req);
Response approve_user(const Options&, Request& req);
Response trigger_sync(const Options&, Request& req);
Response get_deleted_products(const Options&, Request& req);
Response restore_product(const Options&, Request& req);
Response hard_delete_product(const Options&, Request& req);
Response cleanup_status(const Options&, Request& req);
Response force_cleanup(const Options&, Request& req);

std::shared_ptr<app::SyncManager> manager_of(web::App& app) {
  return app.extension<app::SyncManager>(app::SYNC_MANAGER_EXTENSION);
}

Options with_defaults(Options o) {
  if (!o.sync) o.sync = [](web::App&) { return std::optional<bool>(); };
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

namespace {

// ---- Shared pieces -----------------------------------------------------------------------------------

namespace accounts = services::owner;

std::string quoted(const std::optional<std::string>& text) {
  std::string out(1, '"');
  out += text.value_or("");
  out += '"';
  return out;
}
std::string view_arg(Request& req, const char* name) { return req.view_args().value(name, ""); }
Response to(Request& req, const char* endpoint) { return web::redirect(req.app().url_for(endpoint)); }

// A refusal of the state of the record (oneself, the current device) warns; the others are errors.
const char* category(const services::Refusal& refusal) {
  return refusal.kind == services::RefusalKind::conflict ? "warning" : "danger";
}

// Flashes the refusal (each of its lines) and answers the redirect to `endpoint`.
Response refused(Request& req, const services::Refusal& refusal, const char* endpoint) {
  std::string_view rest = refusal.message;
  while (true) {
    const auto end = rest.find('\n');
    web::flash(req, std::string(rest.substr(0, end)), category(refusal));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return to(req, endpoint);
}

// ---- Pending users -------------------------------------------------------------------------------

Response approve_user(const Options&, Request& req) {
  const std::string role = req.form().get("role", "user");
  auto done = accounts::approve_user(db(req), *me(req), view_arg(req, "user_uuid"), role);
  if (!done) return refused(req, done.refusal(), "user.manage_users");
  web::flash(req, "User " + quoted(done.value()->name) + " approved as " + role + ".", "success");
  return to(req, "user.manage_users");
}

Response reject_user(const Options&, Request& req) {
  auto done = accounts::reject_user(db(req), *me(req), view_arg(req, "user_uuid"));
  if (!done) return refused(req, done.refusal(), "user.manage_users");
  web::flash(req, "User \"" + done.value()->username.value_or("") + "\" rejected and removed.", "info");
  return to(req, "user.manage_users");
}

// ---- Account actions -----------------------------------------------------------------------------

Response add_user(const Options&, Request& req) {
  accounts::NewAccount input;
  input.name = std::string(text::trim(req.form().get("name", "")));
  input.username = std::string(text::trim(req.form().get("username", "")));
  input.password = req.form().get("password", "");
  input.role = req.form().get("role", "user");
  input.device_uuid = req.app().settings().get_string("DEVICE_UUID", "");
  auto done = accounts::add_user(db(req), *me(req), input);
  if (!done) return refused(req, done.refusal(), "owner.dashboard");
  web::flash(req, "User \"" + input.name + "\" created successfully as " + input.role + ".", "success");
  return to(req, "owner.dashboard");
}

Response change_user_role(const Options&, Request& req) {
  const std::string role = req.form().get("role", "user");
  auto done = accounts::change_user_role(db(req), *me(req), view_arg(req, "user_uuid"), role);
  if (!done) return refused(req, done.refusal(), "user.manage_users");
  web::flash(req, "User " + quoted(done.value()->name) + " role changed to " + role + ".", "success");
  return to(req, "user.manage_users");
}

Response reset_user_password(const Options&, Request& req) {
  auto done = accounts::reset_user_password(db(req), *me(req), view_arg(req, "user_uuid"),
                                            req.form().get("new_password", ""),
                                            req.form().get("confirm_password", ""));
  if (!done) {
    if (done.refusal().kind == services::RefusalKind::forbidden && req.is_json())
      return web::jsonify(Json{{"error", done.refusal().message}}, 403);
    return refused(req, done.refusal(), "user.manage_users");
  }
  web::flash(req, "Password reset for " + quoted(done.value()->name) + ".", "success");
  return to(req, "user.manage_users");
}

Response toggle_user_block(const Options&, Request& req) {
  auto done = accounts::toggle_user_block(db(req), *me(req), view_arg(req, "user_uuid"));
  if (!done) return refused(req, done.refusal(), "user.manage_users");
  const auto& user = *done.value();
  web::flash(req, "User " + quoted(user.name) + " has been " + (user.blocked ? "blocked" : "unblocked") + ".",
             user.blocked ? "info" : "success");
  return to(req, "user.manage_users");
}

Response delete_user(const Options&, Request& req) {
  auto done = accounts::delete_user(db(req), *me(req), view_arg(req, "user_uuid"));
  if (!done) return refused(req, done.refusal(), "user.manage_users");
  if (done->blocked_instead)
    web::flash(req, "User has sales records and has been blocked instead.", "info");
  else
    web::flash(req, "User deleted successfully.", "success");
  return to(req, "user.manage_users");
}

// ---- Store, devices, sync ------------------------------------------------------------------------

Response update_store(const Options&, Request& req) {
  const web::MultiDict& form = req.form();
  accounts::StoreForm input;
  input.store_name = form.get("store_name", "");
  input.store_location = form.get("store_location", "");
  input.business_address = form.get("business_address", "");
  input.business_phone = form.get("business_phone", "");
  input.receipt_footer = form.get("receipt_footer", "");
  input.navbar_color = form.get("navbar_color", "");
  input.primary_color = form.get("primary_color", "");
  input.secondary_color = form.get("secondary_color", "");
  input.tertiary_color = form.get("tertiary_color", "");
  input.logo_data = form.get("logo_data", "");
  const bool has_store = !req.app().settings().get_string("STORE_UUID", "").empty();
  auto done = accounts::update_store(db(req), *me(req), input, has_store);
  if (!done) return refused(req, done.refusal(), "owner.dashboard");
  if (done->refused_branding) web::flash(req, "Invalid colour or logo.", "danger");
  web::flash(req, "Store information and branding updated successfully.", "success");
  return to(req, "owner.dashboard");
}

Response remove_device(const Options&, Request& req) {
  auto done = accounts::remove_device(db(req), *me(req), view_arg(req, "device_uuid"),
                                      req.app().settings().get_string("DEVICE_UUID", ""));
  if (!done) return refused(req, done.refusal(), "owner.dashboard");
  web::flash(req, "Device \"" + done.value()->device_name.value_or("") + "\" removed from store.", "success");
  return to(req, "owner.dashboard");
}

Response trigger_sync(const Options& options, Request& req) {
  try {
    const std::optional<bool> ran = options.sync(req.app());
    if (!ran) {
      web::flash(req, "Sync manager not available.", "warning");
    } else {
      config::get_logger("app")->info("{} triggered manual sync", accounts::owner_says(*me(req)));
      // A cycle that did not run (another one holds the manager, the clock gate, a failure) is not
      // reported as started.
      if (*ran) {
        web::flash(req, "Sync initiated. Refreshing store data...", "info");
      } else {
        web::flash(req, "Sync did not run (busy, clock check or failure).", "warning");
      }
    }
  } catch (const std::exception& e) {
    config::get_logger("app")->error("Manual sync trigger failed: {}", e.what());
    web::flash(req, "Failed to trigger sync. Please try again.", "danger");
  }
  return to(req, "owner.dashboard");
}

Response cleanup_status(const Options& options, Request& req) {
  const std::optional<Json> status = options.cleanup_status(req.app());
  if (!status) return web::jsonify(Json{{"error", "Sync Manager missing"}}, 500);
  return web::jsonify(*status);
}

Response force_cleanup(const Options& options, Request& req) {
  if (options.force_cleanup(req.app()).value_or(false)) {
    web::flash(req, "Cleanup task scheduled", "success");
  } else {
    web::flash(req, "Failed to schedule cleanup", "error");
  }
  return to(req, "owner.dashboard");
}

// ---- Activity log ------------------------------------------------------------------------------------

std::int64_t page_number(const std::string& text) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin() + (text[0] == '-' ? 1 : 0), text.end(),
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      text == "-")
    return 1;
  return std::max<std::int64_t>(1, std::stoll(text));
}

Response view_logs(const Options&, Request& req) {
  constexpr std::int64_t per_page = accounts::kLogsPerPage;
  const std::int64_t page = page_number(req.args().get("page", ""));
  const std::string search = req.args().get("search", "");
  const accounts::LogPage lines = accounts::log_page(db(req), search, page);
  Json items = Json::array();
  for (const auto& line : lines.items) items.push_back(Json::parse(line->to_dict().dump()));
  const std::int64_t total = lines.total, pages = (total + per_page - 1) / per_page;
  Json logs = {{"items", std::move(items)},
               {"page", page},
               {"per_page", per_page},
               {"total", total},
               {"pages", pages},
               {"has_prev", page > 1},
               {"prev_num", page > 1 ? Json(page - 1) : Json(nullptr)},
               {"has_next", page < pages},
               {"next_num", page < pages ? Json(page + 1) : Json(nullptr)}};
  return web::render("user/logs.html", {{"logs", std::move(logs)}, {"search", search}});
}

// ---- Product recovery ----------------------------------------------------------------------------

accounts::ProductScope product_scope(Request& req) {
  return {req.app().settings().get_string("STORE_UUID", ""), me(req)->store_uuid};
}

Response get_deleted_products(const Options&, Request& req) {
  Json out = Json::array();
  for (const auto& product : accounts::deleted_products(db(req), product_scope(req)))
    out.push_back(Json::parse(product->to_dict(db(req)).dump()));
  return web::jsonify(out);
}

Response restore_product(const Options&, Request& req) {
  auto done = accounts::restore_product(db(req), product_scope(req), view_arg(req, "uuid"));
  if (!done) return web::jsonify(Json{{"error", done.refusal().message}}, http_status(done.refusal().kind));
  return web::jsonify(Json{{"message", "Product restored successfully"}});
}

Response hard_delete_product(const Options&, Request& req) {
  auto done = accounts::hard_delete_product(db(req), product_scope(req), view_arg(req, "uuid"));
  if (!done) return web::jsonify(Json{{"error", done.refusal().message}}, http_status(done.refusal().kind));
  return web::jsonify(Json{{"message", "Product permanently deleted"}});
}

}  // namespace
}  // namespace kov::routes::owner
