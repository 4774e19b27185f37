// The staff pages of the portal: the active store's users with filters, adding, approving, blocking,
// deleting and re-roling a user, and setting a new password.
#include <algorithm>
#include <exception>
#include <set>
#include <string>

#include "decorators/decorators.h"
#include "platform/crypto/password.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "routes/portal/parts.h"

namespace kov::routes::portal {
namespace {

constexpr const char* OWNER_ROWS_MESSAGE = "Only an owner can change an owner account.";

const std::set<std::string>& staff_roles() {
  static const std::set<std::string> roles = {"cashier", "manager", "admin"};
  return roles;
}

bool flag_false(const Json& value) {
  if (value.is_boolean()) return !value.get<bool>();
  return value.is_string() && (value == "false" || value == "False");
}

bool is_pending(const Json& row) {
  return flag_false(row.value("active", Json(nullptr))) && flag_false(row.value("blocked", Json(nullptr)));
}
bool is_active(const Json& row) {
  return flag_true(row.value("active", Json(nullptr))) && flag_false(row.value("blocked", Json(nullptr)));
}
bool is_blocked(const Json& row) { return flag_true(row.value("blocked", Json(nullptr))); }

std::string sort_name(const Json& row) {
  const Json name = row.value("name", Json(nullptr));
  return name.is_null() ? std::string() : text_of(name);
}

Response users(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  const std::string branch_filter = req.args().get("branch", "");
  const std::string role_filter = req.args().get("role", "");
  const std::string status_filter = req.args().get("status", "");
  services::SupabaseClient& client = ctx.supabase(req.app());
  const std::string uuid = text_field(*store, "uuid");
  const Conditions of_store = {{"store_uuid", uuid}, {"deleted", "false"}};

  std::vector<Json> staff;
  long long pending_count = 0;
  for (const Json& row : select_rows(client, "user", "*", of_store)) {
    if (row.value("role", Json(nullptr)) == "owner") continue;
    if (is_pending(row)) ++pending_count;
    if (!branch_filter.empty() && row.value("branch_uuid", Json(nullptr)) != branch_filter) continue;
    if (!role_filter.empty() && row.value("role", Json(nullptr)) != role_filter) continue;
    if ((status_filter == "pending" && !is_pending(row)) || (status_filter == "active" && !is_active(row)) ||
        (status_filter == "blocked" && !is_blocked(row)))
      continue;
    staff.push_back(row);
  }
  std::stable_sort(staff.begin(), staff.end(),
                   [](const Json& a, const Json& b) { return sort_name(a) < sort_name(b); });

  const Json branches = select_rows(client, "branch", "*", of_store);
  const Json devices = select_rows(client, "device_registry", "uuid,device_name", of_store);
  Json branch_names = Json::object(), device_names = Json::object();
  for (const Json& b : branches) branch_names[text_field(b, "uuid")] = b.value("name", Json(nullptr));
  for (const Json& d : devices) device_names[text_field(d, "uuid")] = d.value("device_name", Json(nullptr));
  const auto lookup = [](const Json& names, const Json& key) {
    if (!key.is_string()) return Json(nullptr);
    auto it = names.find(key.get<std::string>());
    return it == names.end() ? Json(nullptr) : *it;
  };
  Json staff_json = Json::array();
  for (Json& row : staff) {
    row["branch_name"] = lookup(branch_names, row.value("branch_uuid", Json(nullptr)));
    row["device_name"] = lookup(device_names, row.value("device_uuid", Json(nullptr)));
    row.erase("password_hash");  // pages never carry a hash or a reset secret
    row.erase("reset_token");
    row.erase("totp_secret");
    staff_json.push_back(std::move(row));
  }
  return web::render("portal/users.html", {{"store", *store},
                                           {"staff", staff_json},
                                           {"branches", branches},
                                           {"pending_count", pending_count},
                                           {"branch_filter", branch_filter},
                                           {"role_filter", role_filter},
                                           {"status_filter", status_filter}});
}

Response add_user(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  const std::string store_uuid = text_field(*store, "uuid");
  const std::string name = strip(form_field(req, "name").value_or(""));
  const std::string username = strip(form_field(req, "username").value_or(""));
  const std::string password = form_field(req, "password").value_or("");
  const std::string role = form_field(req, "role").value_or("cashier");
  const std::string branch_uuid = strip(form_field(req, "branch_uuid").value_or(""));
  services::SupabaseClient& client = ctx.supabase(req.app());

  std::vector<std::string> errors;
  if (name.empty()) errors.emplace_back("Full name required");
  if (utf8_length(username) < 3) errors.emplace_back("Username ≥ 3 chars");
  if (utf8_length(password) < 8) errors.emplace_back("Password ≥ 8 chars");
  if (!staff_roles().count(role)) errors.emplace_back("Invalid role");
  if (!select_rows(client, "user", "uuid", {{"username", username}}).empty())
    errors.emplace_back("Username already exists");
  if (!branch_uuid.empty() && !store_branch(client, store_uuid, branch_uuid))
    errors.emplace_back("Please select a valid branch.");
  if (!errors.empty()) {
    for (const std::string& message : errors) web::flash(req, message, "danger");
    return to(req, "portal.users");
  }
  try {
    const std::string now = now_iso(ctx);
    const Json device = req.app().settings().get("DEVICE_UUID");
    Json row = {{"uuid", new_uuid(ctx)},
                {"name", name},
                {"username", username},
                {"role", role},
                {"active", true},
                {"blocked", false},
                {"store_uuid", store_uuid},
                {"device_uuid", device.is_string() ? device : Json(nullptr)},
                {"password_hash", crypto::generate_password_hash(password)},
                {"deleted", false},
                {"created_at", now},
                {"last_updated", now}};
    if (!branch_uuid.empty()) row["branch_uuid"] = branch_uuid;
    upsert_row(client, "user", row);
    log_event(req, ctx, "Staff '" + username + "' (" + role + ") added by owner", store_uuid);
    web::flash(req, "\"" + name + "\" created as " + role + ".", "success");
  } catch (const std::exception& e) {
    app_log().error("add_user: {}", e.what());
    web::flash(req, "Error creating user.", "danger");
  }
  return to(req, "portal.users");
}

// An owner's account is changed only by an owner, and never when it is the store's last owner: a store
// must keep someone who can manage it.
bool owner_row_refused(Request& req, Context& ctx, const StoreRow& t) {
  if (t.row->value("role", Json(nullptr)) != "owner") return false;
  bool refused = role_of(req) != "owner";
  if (!refused) {
    const Json owners =
        select_rows(ctx.supabase(req.app()), "user", "uuid",
                    {{"store_uuid", text_field(*t.store, "uuid")}, {"role", "owner"}, {"deleted", "false"}});
    refused = owners.size() <= 1;
  }
  if (refused) web::flash(req, OWNER_ROWS_MESSAGE, "danger");
  return refused;
}

bool is_self(Request& req) { return req.view_args().value("user_uuid", "") == signed_in(req)->uuid; }

Response block_user(Request& req, Context& ctx) {
  if (is_self(req)) {
    web::flash(req, "Cannot block yourself.", "warning");
    return to(req, "portal.users");
  }
  StoreRow t = find_store_row(req, ctx, "user", "user_uuid", nullptr, "portal.users");
  if (t.answer) return std::move(*t.answer);
  if (owner_row_refused(req, ctx, t)) return to(req, "portal.users");
  try {
    const bool now_blocked = !flag_true(t.row->value("blocked", Json(nullptr)));
    upsert_row(ctx.supabase(req.app()), "user",
               {{"uuid", text_field(*t.row, "uuid")}, {"blocked", now_blocked}});
    const std::string word = now_blocked ? "blocked" : "unblocked";
    log_event(req, ctx, "'" + text_field(*t.row, "username") + "' " + word, text_field(*t.store, "uuid"));
    web::flash(req, "\"" + text_field(*t.row, "name") + "\" " + word + ".", now_blocked ? "info" : "success");
  } catch (const std::exception&) {
    web::flash(req, "Error.", "danger");
  }
  return to(req, "portal.users");
}

Response delete_user(Request& req, Context& ctx) {
  if (is_self(req)) {
    web::flash(req, "Cannot delete yourself.", "warning");
    return to(req, "portal.users");
  }
  StoreRow t = find_store_row(req, ctx, "user", "user_uuid", nullptr, "portal.users");
  if (t.answer) return std::move(*t.answer);
  if (owner_row_refused(req, ctx, t)) return to(req, "portal.users");
  try {
    services::SupabaseClient& client = ctx.supabase(req.app());
    const std::string uuid = text_field(*t.row, "uuid");
    const std::string username = text_field(*t.row, "username");
    if (!select_rows(client, "sale", "uuid", {{"user_uuid", uuid}}).empty()) {
      upsert_row(client, "user", {{"uuid", uuid}, {"blocked", true}});
      web::flash(req, "User has sales — blocked instead of deleted.", "info");
      log_event(req, ctx, "'" + username + "' blocked", text_field(*t.store, "uuid"));
    } else {
      upsert_row(client, "user", {{"uuid", uuid}, {"deleted", true}});
      web::flash(req, "User deleted.", "success");
      log_event(req, ctx, "'" + username + "' deleted", text_field(*t.store, "uuid"));
    }
  } catch (const std::exception&) {
    web::flash(req, "Error.", "danger");
  }
  return to(req, "portal.users");
}

Response change_role(Request& req, Context& ctx) {
  StoreRow t = find_store_row(req, ctx, "user", "user_uuid", nullptr, "portal.users");
  if (t.answer) return std::move(*t.answer);
  const std::string role = form_field(req, "role").value_or("");
  if (!staff_roles().count(role)) {
    web::flash(req, "Invalid role.", "danger");
    return to(req, "portal.users");
  }
  if (owner_row_refused(req, ctx, t)) return to(req, "portal.users");
  try {
    const std::string old_role = text_field(*t.row, "role");
    upsert_row(ctx.supabase(req.app()), "user", {{"uuid", text_field(*t.row, "uuid")}, {"role", role}});
    log_event(req, ctx, "'" + text_field(*t.row, "username") + "' role: " + old_role + " → " + role,
              text_field(*t.store, "uuid"));
    web::flash(req, "Role updated to " + role + ".", "success");
  } catch (const std::exception&) {
    web::flash(req, "Error.", "danger");
  }
  return to(req, "portal.users");
}

Response approve_user(Request& req, Context& ctx) {
  StoreRow t = find_store_row(req, ctx, "user", "user_uuid", "User not found.", "portal.users");
  if (t.answer) return std::move(*t.answer);
  const std::string role = form_field(req, "role").value_or("cashier");
  const std::string branch_uuid = strip(form_field(req, "branch_uuid").value_or(""));
  if (!staff_roles().count(role)) {
    web::flash(req, "Invalid role.", "danger");
    return to(req, "portal.users");
  }
  if (owner_row_refused(req, ctx, t)) return to(req, "portal.users");
  services::SupabaseClient& client = ctx.supabase(req.app());
  if (!branch_uuid.empty() && !store_branch(client, text_field(*t.store, "uuid"), branch_uuid)) {
    web::flash(req, "Please select a valid branch.", "danger");
    return to(req, "portal.users");
  }
  try {
    Json& row = *t.row;
    row["active"] = true;
    row["role"] = role;
    if (!branch_uuid.empty()) row["branch_uuid"] = branch_uuid;
    upsert_row(client, "user", row);
    log_event(req, ctx, "'" + text_field(row, "username") + "' approved as " + role,
              text_field(*t.store, "uuid"));
    web::flash(req, "\"" + text_field(row, "name") + "\" approved as " + role + ".", "success");
  } catch (const std::exception&) {
    web::flash(req, "Error.", "danger");
  }
  return to(req, "portal.users");
}

Response reset_user_password(Request& req, Context& ctx) {
  StoreRow t = find_store_row(req, ctx, "user", "user_uuid", nullptr, "portal.users");
  if (t.answer) return std::move(*t.answer);
  if (!decorators::can_reset_password(signed_in(req).get(), *t.row)) {
    web::flash(req, "Permission denied: You cannot reset this user's password.", "danger");
    return to(req, "portal.users");
  }
  const std::string password = form_field(req, "new_password").value_or("");
  const std::string confirm = form_field(req, "confirm_password").value_or("");
  if (utf8_length(password) < 8 || password != confirm) {
    web::flash(req, "Password ≥ 8 chars and must match.", "danger");
    return to(req, "portal.users");
  }
  try {
    upsert_row(ctx.supabase(req.app()), "user",
               {{"uuid", text_field(*t.row, "uuid")},
                {"password_hash", crypto::generate_password_hash(password)},
                {"force_password_change", true}});
    log_event(req, ctx, "Password reset for '" + text_field(*t.row, "username") + "'",
              text_field(*t.store, "uuid"));
    web::flash(req, "Password reset for \"" + text_field(*t.row, "name") + "\".", "success");
  } catch (const std::exception&) {
    web::flash(req, "Error.", "danger");
  }
  return to(req, "portal.users");
}

}  // namespace

void add_user_routes(web::Blueprint& bp, const ContextPtr& ctx) {
  const auto route = [&bp, &ctx](const std::string& rule, const std::string& method,
                                 Response (*handler)(Request&, Context&), const std::string& name) {
    bp.route(rule, {method},
             portal_login_required([ctx, handler](Request& req) { return handler(req, *ctx); }), name);
  };
  route("/users", "GET", users, "users");
  route("/users/add", "POST", add_user, "add_user");
  route("/users/<user_uuid>/approve", "POST", approve_user, "approve_user");
  route("/users/<user_uuid>/block", "POST", block_user, "block_user");
  route("/users/<user_uuid>/role", "POST", change_role, "change_role");
  route("/users/<user_uuid>/reset_password", "POST", reset_user_password, "reset_user_password");
  route("/users/<user_uuid>/delete", "POST", delete_user, "delete_user");
}

}  // namespace kov::routes::portal
