#include "routes/owner/blueprint.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "app/sync_manager.h"
#include "decorators/decorators.h"
#include "models/catalogue.h"
#include "models/logs.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "platform/web/login.h"
#include "routes/owner/parts.h"
#include "routes/user/admin.h"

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

bool is_colour(std::string_view text) {
  if ((text.size() != 4 && text.size() != 7) || text[0] != '#') return false;
  return std::all_of(text.begin() + 1, text.end(),
                     [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool is_logo_data(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kinds = {"png", "jpeg", "gif", "webp"};
  constexpr std::string_view head = "data:image/", marker = ";base64,";
  if (text.substr(0, head.size()) != head) return false;
  text.remove_prefix(head.size());
  const auto semicolon = text.find(';');
  if (semicolon == std::string_view::npos ||
      std::find(kinds.begin(), kinds.end(), text.substr(0, semicolon)) == kinds.end())
    return false;
  text.remove_prefix(semicolon);
  if (text.substr(0, marker.size()) != marker) return false;
  text.remove_prefix(marker.size());
  if (text.empty() || text.size() % 4 != 0) return false;
  const auto padding = text.find('=');
  if (padding != std::string_view::npos &&
      (padding < text.size() - 2 || text.substr(padding).find_first_not_of('=') != std::string_view::npos))
    return false;
  return std::all_of(
      text.begin(), text.begin() + (padding == std::string_view::npos ? text.size() : padding),
      [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/'; });
}

namespace {

// ---- Shared pieces -----------------------------------------------------------------------------------

const std::array<std::string, 3>& owner_roles() {
  static const std::array<std::string, 3> roles = {"user", "manager", "admin"};
  return roles;
}
bool is_owner_role(const std::string& role) {
  return std::find(owner_roles().begin(), owner_roles().end(), role) != owner_roles().end();
}

std::string quoted(const std::optional<std::string>& text) { return "\"" + text.value_or("") + "\""; }
std::string view_arg(Request& req, const char* name) { return req.view_args().value(name, ""); }
Response to(Request& req, const char* endpoint) { return web::redirect(req.app().url_for(endpoint)); }

// The owner's event line: stored as given (its time is the row's own), committed, then the notice. A
// failure reaches the calling action, whose own change is already committed.
void log_event(Request& req, const std::string& message) {
  auto line = std::make_shared<models::Log>();
  line->message = message;
  db(req).add(line);
  db(req).commit();
  mark_activity();
}

// The action's own write: added, committed and noticed; then its event line.
template <class Record>
void save_and_log(Request& req, const std::shared_ptr<Record>& record, const std::string& event) {
  db(req).add(record);
  db(req).commit();
  mark_activity();
  log_event(req, event);
}

std::string owner_says(Request& req) { return "Owner '" + me(req)->username.value_or("") + "'"; }

// The user of that uuid in the owner's store, soft-deleted or not; none for a user of another store.
std::shared_ptr<models::User> store_user(Request& req) {
  const std::string uuid = view_arg(req, "user_uuid");
  return db(req)
      .query<models::User>()
      .filter_by("uuid", orm::Value(uuid))
      .where(same_store("owner_store"), {{"owner_store", store_value(me(req)->store_uuid)}})
      .first();
}

bool is_me(Request& req, const models::User& user) { return user.uuid == me(req)->uuid; }

// ---- Pending users -------------------------------------------------------------------------------

Response approve_user(const Options&, Request& req) {
  auto user = store_user(req);
  if (!user) {
    web::flash(req, "User not found.", "danger");
    return to(req, "user.manage_users");
  }
  // Approving oneself could only demote the owner out of their own pages.
  if (is_me(req, *user)) {
    web::flash(req, "Cannot approve this user.", "warning");
    return to(req, "user.manage_users");
  }
  const std::string role = req.form().get("role", "user");
  if (!is_owner_role(role)) {
    web::flash(req, "Invalid role selected.", "danger");
    return to(req, "user.manage_users");
  }
  guarded(req, "Error approving user: ", "An error occurred while approving the user.", [&] {
    user->active = true;
    user->role = role;
    if (user->name.value_or("").empty())
      user->name = !user->username.value_or("").empty() ? *user->username : "User_" + user->uuid.substr(0, 8);
    save_and_log(
        req, user,
        owner_says(req) + " approved user '" + user->username.value_or("") + "' with role '" + role + "'");
    web::flash(req, "User " + quoted(user->name) + " approved as " + role + ".", "success");
  });
  return to(req, "user.manage_users");
}

Response reject_user(const Options&, Request& req) {
  auto user = store_user(req);
  if (!user) {
    web::flash(req, "User not found.", "danger");
    return to(req, "user.manage_users");
  }
  if (is_me(req, *user)) {
    web::flash(req, "Cannot reject this user.", "warning");
    return to(req, "user.manage_users");
  }
  guarded(req, "Error rejecting user: ", "An error occurred while rejecting the user.", [&] {
    const std::string username = user->username.value_or("");
    user->deleted = true;
    user->active = false;
    save_and_log(req, user, owner_says(req) + " rejected user '" + username + "'");
    web::flash(req, "User \"" + username + "\" rejected and removed.", "info");
  });
  return to(req, "user.manage_users");
}

// ---- Account actions -----------------------------------------------------------------------------

Response add_user(const Options&, Request& req) {
  const std::string name(text::trim(req.form().get("name", "")));
  const std::string username(text::trim(req.form().get("username", "")));
  const std::string password = req.form().get("password", "");
  const std::string role = req.form().get("role", "user");
  std::vector<std::string> errors;
  if (name.empty()) errors.emplace_back("Full name is required");
  if (char_count(username) < 3) errors.emplace_back("Username must be at least 3 characters");
  if (char_count(password) < 8) errors.emplace_back("Password must be at least 8 characters");
  if (!is_owner_role(role)) errors.emplace_back("Invalid role selected");
  if (models::active_query<models::User>(db(req)).filter_by("username", orm::Value(username)).first())
    errors.emplace_back("Username already exists");
  if (!errors.empty()) {
    for (const auto& e : errors) web::flash(req, e, "danger");
    return to(req, "owner.dashboard");
  }
  guarded(req, "Error creating user: ", "An error occurred while creating the user.", [&] {
    auto user = std::make_shared<models::User>();
    user->name = name;
    user->username = username;
    user->role = role;
    user->store_uuid = me(req)->store_uuid;
    const std::string device = req.app().settings().get_string("DEVICE_UUID", "");
    if (!device.empty()) user->device_uuid = device;
    user->active = true;
    user->set_password(password);
    save_and_log(req, user, owner_says(req) + " added user '" + username + "' with role '" + role + "'");
    web::flash(req, "User \"" + name + "\" created successfully as " + role + ".", "success");
  });
  return to(req, "owner.dashboard");
}

Response change_user_role(const Options&, Request& req) {
  auto user = store_user(req);
  if (!user || is_me(req, *user)) {
    web::flash(req, "Cannot change this user role.", "warning");
    return to(req, "user.manage_users");
  }
  const std::string role = req.form().get("role", "user");
  if (!is_owner_role(role)) {
    web::flash(req, "Invalid role selected.", "danger");
    return to(req, "user.manage_users");
  }
  guarded(req, "Error changing user role: ", "An error occurred while changing the role.", [&] {
    const std::string before = user->role.value_or("");
    user->role = role;
    save_and_log(req, user,
                 owner_says(req) + " changed '" + user->username.value_or("") + "' role from '" + before +
                     "' to '" + role + "'");
    web::flash(req, "User " + quoted(user->name) + " role changed to " + role + ".", "success");
  });
  return to(req, "user.manage_users");
}

Response reset_user_password(const Options&, Request& req) {
  auto user = store_user(req);
  if (!user || !decorators::can_reset_password(me(req).get(), user.get())) {
    constexpr const char* refusal = "You do not have permission to reset this password.";
    if (req.is_json()) return web::jsonify(Json{{"error", refusal}}, 403);
    web::flash(req, refusal, "danger");
    return to(req, "user.manage_users");
  }
  const std::string password = req.form().get("new_password", "");
  if (char_count(password) < 8 || password != req.form().get("confirm_password", "")) {
    web::flash(req, "Password must be at least 8 characters and match.", "danger");
    return to(req, "user.manage_users");
  }
  guarded(req, "Error resetting password: ", "An error occurred while resetting the password.", [&] {
    user->set_password(password);
    user->force_password_change = true;
    save_and_log(req, user,
                 owner_says(req) + " reset password for user '" + user->username.value_or("") + "'");
    web::flash(req, "Password reset for " + quoted(user->name) + ".", "success");
  });
  return to(req, "user.manage_users");
}

Response toggle_user_block(const Options&, Request& req) {
  db(req).begin_write();  // flipped from the value read
  auto user = store_user(req);
  if (!user || is_me(req, *user)) {
    web::flash(req, "Cannot block this user.", "warning");
    return to(req, "user.manage_users");
  }
  guarded(req, "Error toggling user block: ", "An error occurred while updating user status.", [&] {
    user->blocked = !user->blocked;
    const std::string action = user->blocked ? "blocked" : "unblocked";
    save_and_log(req, user, owner_says(req) + " " + action + " user '" + user->username.value_or("") + "'");
    web::flash(req, "User " + quoted(user->name) + " has been " + action + ".",
               user->blocked ? "info" : "success");
  });
  return to(req, "user.manage_users");
}

Response delete_user(const Options&, Request& req) {
  // A sale by the user committed after the look-up below would be left naming a deleted seller.
  db(req).begin_write();
  auto user = store_user(req);
  if (!user || is_me(req, *user)) {
    web::flash(req, "Cannot delete this user.", "warning");
    return to(req, "user.manage_users");
  }
  // Any sale row counts, deleted or of another store: the sales history must keep naming its seller.
  const bool has_sales =
      !db(req).execute("SELECT 1 FROM sale WHERE user_uuid = :u LIMIT 1", {{"u", user->uuid}}).empty();
  if (has_sales) {
    user->blocked = true;
    save_and_log(
        req, user,
        owner_says(req) + " blocked user '" + user->username.value_or("") + "' - has existing sales");
    web::flash(req, "User has sales records and has been blocked instead.", "info");
    return to(req, "user.manage_users");
  }
  guarded(req, "Error deleting user: ", "An error occurred while deleting the user.", [&] {
    const std::string username = user->username.value_or("");
    user->deleted = true;
    save_and_log(req, user, owner_says(req) + " deleted user '" + username + "'");
    web::flash(req, "User deleted successfully.", "success");
  });
  return to(req, "user.manage_users");
}

// ---- Store, devices, sync ------------------------------------------------------------------------

// The one settings row (the store's, else the first live one); none on a till without a store that
// has no row yet.
std::shared_ptr<models::Settings> settings_row(Request& req) {
  if (!req.app().settings().get_string("STORE_UUID", "").empty())
    return models::Settings::get_settings(db(req));
  return models::active_query<models::Settings>(db(req)).order_by("created_at, rowid").first();
}

Response update_store(const Options&, Request& req) {
  auto store = models::active_query<models::Store>(db(req))
                   .filter_by("uuid", orm::Value(me(req)->store_uuid.value_or("")))
                   .first();
  if (!store) {
    web::flash(req, "Store not found.", "danger");
    return to(req, "owner.dashboard");
  }
  const web::MultiDict& form = req.form();
  const std::string posted_name = form.get("store_name", "");
  const std::string name(text::trim(posted_name));
  if (name.empty()) {
    web::flash(req, "Store name is required.", "danger");
    return to(req, "owner.dashboard");
  }
  guarded(req, "Error updating store: ", "An error occurred while updating store information.", [&] {
    auto settings = settings_row(req);
    store->name = name;
    store->location = std::string(text::trim(form.get("store_location", "")));
    db(req).add(store);
    bool refused = false;
    if (settings) {
      const auto take = [&](std::optional<std::string>& field, const std::string& value,
                            bool (*valid)(std::string_view)) {
        if (value.empty()) return;  // an empty field keeps what is stored
        if (valid && !valid(value)) {
          refused = true;
          return;
        }
        field = value;
      };
      take(settings->business_name, posted_name, nullptr);
      take(settings->business_address, form.get("business_address", ""), nullptr);
      take(settings->business_phone, form.get("business_phone", ""), nullptr);
      take(settings->receipt_footer, form.get("receipt_footer", ""), nullptr);
      take(settings->nav_bar_color, form.get("navbar_color", ""), is_colour);
      take(settings->primary_color, form.get("primary_color", ""), is_colour);
      take(settings->secondary_color, form.get("secondary_color", ""), is_colour);
      take(settings->tertiary_color, form.get("tertiary_color", ""), is_colour);
      take(settings->logo_data, form.get("logo_data", ""), is_logo_data);
      db(req).add(settings);
    }
    db(req).commit();
    mark_activity();
    log_event(req, owner_says(req) + " updated store information and branding settings");
    if (refused) web::flash(req, "Invalid colour or logo.", "danger");
    web::flash(req, "Store information and branding updated successfully.", "success");
  });
  return to(req, "owner.dashboard");
}

Response remove_device(const Options&, Request& req) {
  auto device = db(req)
                    .query<models::DeviceRegistry>()
                    .filter_by("uuid", orm::Value(view_arg(req, "device_uuid")))
                    .where(same_store("owner_store"), {{"owner_store", store_value(me(req)->store_uuid)}})
                    .first();
  if (!device) {
    web::flash(req, "Device not found.", "danger");
    return to(req, "owner.dashboard");
  }
  if (device->uuid == req.app().settings().get_string("DEVICE_UUID", "")) {
    web::flash(req, "Cannot remove the current device.", "warning");
    return to(req, "owner.dashboard");
  }
  guarded(req, "Error removing device: ", "An error occurred while removing the device.", [&] {
    const std::string name = device->device_name.value_or("");
    device->store_uuid = std::nullopt;
    device->deleted = true;
    save_and_log(req, device, owner_says(req) + " removed device '" + name + "' from store");
    web::flash(req, "Device \"" + name + "\" removed from store.", "success");
  });
  return to(req, "owner.dashboard");
}

Response trigger_sync(const Options& options, Request& req) {
  try {
    const std::optional<bool> ran = options.sync(req.app());
    if (!ran) {
      web::flash(req, "Sync manager not available.", "warning");
    } else {
      config::get_logger("app")->info("{} triggered manual sync", owner_says(req));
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

constexpr std::int64_t kLogsPerPage = 50;

std::int64_t page_number(const std::string& text) {
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin() + (text[0] == '-' ? 1 : 0), text.end(),
                   [](char c) { return c >= '0' && c <= '9'; }) ||
      text == "-")
    return 1;
  return std::max<std::int64_t>(1, std::stoll(text));
}

Response view_logs(const Options&, Request& req) {
  const std::int64_t page = page_number(req.args().get("page", ""));
  const std::string search = req.args().get("search", "");
  auto query = models::active_query<models::Log>(db(req));
  // LIKE keeps its wildcards: a "%" or "_" typed in the search matches as one.
  if (!search.empty()) query.where("message LIKE :pattern", {{"pattern", "%" + search + "%"}});
  const std::int64_t total = query.count();
  query.order_by("timestamp DESC").limit(kLogsPerPage).offset((page - 1) * kLogsPerPage);
  Json items = Json::array();
  for (const auto& line : query.all()) items.push_back(Json::parse(line->to_dict().dump()));
  const std::int64_t pages = (total + kLogsPerPage - 1) / kLogsPerPage;
  Json logs = {{"items", std::move(items)},
               {"page", page},
               {"per_page", kLogsPerPage},
               {"total", total},
               {"pages", pages},
               {"has_prev", page > 1},
               {"prev_num", page > 1 ? Json(page - 1) : Json(nullptr)},
               {"has_next", page < pages},
               {"next_num", page < pages ? Json(page + 1) : Json(nullptr)}};
  return web::render("user/logs.html", {{"logs", std::move(logs)}, {"search", search}});
}

// ---- Product recovery ----------------------------------------------------------------------------

// Products of this till's store (STORE_UUID, else the owner's), and local rows without a store.
orm::Query<models::Product>& in_store(Request& req, orm::Query<models::Product>& query) {
  const std::string till = req.app().settings().get_string("STORE_UUID", "");
  const std::optional<std::string> mine = me(req)->store_uuid;
  return query.where("(store_uuid IS NULL OR (store_uuid = :till_store AND store_uuid IS :owner_store))",
                     {{"till_store", till.empty() ? store_value(mine) : orm::Value(till)},
                      {"owner_store", store_value(mine)}});
}

Response get_deleted_products(const Options&, Request& req) {
  auto query = models::deleted_query<models::Product>(db(req));
  Json out = Json::array();
  for (const auto& product : in_store(req, query).all())
    out.push_back(Json::parse(product->to_dict(db(req)).dump()));
  return web::jsonify(out);
}

Response restore_product(const Options&, Request& req) {
  auto query = models::deleted_query<models::Product>(db(req));
  auto product = in_store(req, query.filter_by("uuid", orm::Value(view_arg(req, "uuid")))).first();
  if (!product) return web::jsonify(Json{{"error", "Deleted product not found"}}, 404);
  product->deleted = false;
  db(req).add(product);
  db(req).commit();
  mark_activity();
  return web::jsonify(Json{{"message", "Product restored successfully"}});
}

// The error's first line without the statement the data layer appends in brackets.
std::string one_line(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  const auto bracket = line.rfind(" [");
  if (!line.empty() && line.back() == ']' && bracket != std::string::npos) line.erase(bracket);
  return line;
}

// Whether removing the row could let the next pull bring the product back as it was. It may go when the
// cloud never saw it (never accepted by a push, and nothing but its creation waits in the outbox), or
// when all the cloud holds is its tombstone (deleted, and the deletion accepted: stamped and nothing
// left in the outbox). A soft delete clears `last_synced`, so a pending deletion counts as seen.
bool cloud_may_bring_back(Request& req, const models::Product& product) {
  const orm::Rows queued =
      db(req).execute("SELECT operation FROM operation_log WHERE table_name = 'product' AND record_uuid = :u",
                      {{"u", product.uuid}});
  const bool beyond_creation = std::any_of(queued.begin(), queued.end(), [](const orm::Row& row) {
    return row[0].is_null() || row[0].as_text() != "INSERT";
  });
  const bool never_seen = !product.last_synced && !beyond_creation;
  const bool tombstone_only = product.deleted.value_or(false) && product.last_synced && queued.empty();
  return !never_seen && !tombstone_only;
}

Response hard_delete_product(const Options&, Request& req) {
  // A push that stamps the product, or a change queued for it, must not come between the check that
  // the cloud cannot bring it back and the removal.
  db(req).begin_write();
  auto query = models::all_query<models::Product>(db(req));
  auto product = in_store(req, query.filter_by("uuid", orm::Value(view_arg(req, "uuid")))).first();
  if (!product) return web::jsonify(Json{{"error", "Product not found"}}, 404);
  if (cloud_may_bring_back(req, *product))
    return web::jsonify(
        Json{{"error", "Delete the product and let the till sync before removing it permanently."}}, 409);
  const std::string uuid = product->uuid;
  try {
    // One statement on the table, around the session's hooks: no tombstone is kept or queued. A
    // change of a never-synchronised product still waiting in the outbox goes with it, or the push
    // would look for a row that is gone.
    db(req).query<models::Product>().filter_by("uuid", orm::Value(uuid)).delete_all();
    db(req).execute("DELETE FROM operation_log WHERE table_name = 'product' AND record_uuid = :u",
                    {{"u", uuid}});
    db(req).commit();
  } catch (const std::exception& e) {
    try {
      db(req).rollback();
    } catch (...) {
    }
    config::get_logger("app")->error("Error deleting product {} for good: {}", uuid, e.what());
    return web::jsonify(Json{{"error", one_line(e.what())}}, 500);
  }
  return web::jsonify(Json{{"message", "Product permanently deleted"}});
}

}  // namespace
}  // namespace kov::routes::owner
