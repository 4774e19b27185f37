// The device pages of the portal: the store's tills and pending enrolment codes, making a code, and
// revoking or reassigning a till.
#include <algorithm>
#include <exception>
#include <string>

#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "routes/auth/blueprint.h"
#include "routes/portal/parts.h"

namespace kov::routes::portal {
namespace {

// Newest first by `column`; rows without a value come first, as the cloud's descending order puts them.
void newest_first(Json& rows, const std::string& column) {
  std::vector<Json> list(rows.begin(), rows.end());
  std::stable_sort(list.begin(), list.end(), [&column](const Json& a, const Json& b) {
    const Json& x = a.contains(column) ? a[column] : Json(nullptr);
    const Json& y = b.contains(column) ? b[column] : Json(nullptr);
    if (x.is_null() || y.is_null()) return x.is_null() && !y.is_null();
    const auto tx = x.is_string() ? tz::parse_iso(x.get<std::string>()) : std::nullopt;
    const auto ty = y.is_string() ? tz::parse_iso(y.get<std::string>()) : std::nullopt;
    if (tx && ty) return *tx > *ty;
    return text_of(x) > text_of(y);
  });
  rows = Json(list);
}

Response devices(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  services::SupabaseClient& client = ctx.supabase(req.app());
  const std::string uuid = text_field(*store, "uuid");
  const std::string quoted = services::postgrest_quote(uuid);

  Json device_rows = Json::array();
  try {
    device_rows = services::portal::read_all_ordered(client, "device_registry",
                                                     "store_uuid.eq." + quoted + ",deleted.eq.false");
    newest_first(device_rows, "last_seen");
  } catch (const std::exception&) {
    device_rows = Json::array();
  }
  const Json branches =
      select_rows(client, "branch", "*", {{"store_uuid", uuid}, {"deleted", "false"}, {"is_active", "true"}});
  Json pending = Json::array();
  try {
    pending = services::portal::read_all_ordered(client, "device_activation",
                                                 "store_uuid.eq." + quoted +
                                                     ",is_used.eq.false,deleted.eq.false,expires_at.gt." +
                                                     services::postgrest_quote(now_iso(ctx)));
    newest_first(pending, "created_at");
  } catch (const std::exception&) {
    pending = Json::array();
  }

  Json by_uuid = Json::object();
  for (const Json& branch : branches) by_uuid[text_field(branch, "uuid")] = branch;
  const auto name_branch = [&by_uuid](Json& row) {
    const Json branch_uuid = row.value("branch_uuid", Json(nullptr));
    if (!branch_uuid.is_string()) return;
    if (auto it = by_uuid.find(branch_uuid.get<std::string>()); it != by_uuid.end()) {
      row["branch_name"] = it->value("name", Json(nullptr));
      row["branch_code"] = it->value("code", Json(nullptr));
    }
  };
  for (Json& device : device_rows) {
    device.erase("device_key");  // the till's credential never reaches a page
    name_branch(device);
  }
  Json codes = Json::array();
  for (Json& code : pending) {
    if (codes.size() == 10) break;
    name_branch(code);
    codes.push_back(code);
  }
  return web::render("portal/devices.html",
                     {{"store", *store},
                      {"devices", device_rows},
                      {"branches", branches},
                      {"pending_codes", codes},
                      {"last_activation_code", req.session().get("last_activation_code")},
                      {"last_activation_branch", req.session().get("last_activation_branch")},
                      {"last_activation_expires", req.session().get("last_activation_expires")}});
}

Response generate_code(Request& req, Context& ctx) {
  const std::optional<Json> store = get_active_store(req, ctx);
  if (!store) return to(req, "portal.stores");
  const std::string branch_uuid = strip(form_field(req, "branch_uuid").value_or(""));
  const std::optional<int> lifetime = code_lifetime(form_field(req, "expires_mins"));
  if (!lifetime) {
    web::flash(req, "Invalid lifetime.", "danger");
    return to(req, "portal.devices");
  }
  const std::string label = strip(form_field(req, "device_label").value_or(""));
  const std::string store_uuid = text_field(*store, "uuid");
  services::SupabaseClient& client = ctx.supabase(req.app());
  const std::optional<Json> branch = branch_uuid.empty() ? std::nullopt
                                                         : first_row(client, "branch",
                                                                     {{"uuid", branch_uuid},
                                                                      {"store_uuid", store_uuid},
                                                                      {"deleted", "false"},
                                                                      {"is_active", "true"}});
  if (!branch) {
    web::flash(req, "Please select a valid active branch.", "danger");
    return to(req, "portal.devices");
  }

  const std::string code = generate_activation_code(ctx.random());
  const std::string prefix = code.substr(0, 4);
  const tz::Timestamp base = ctx.now();
  const std::string expires_at = tz::format_iso(base + std::chrono::minutes(*lifetime));
  const std::string created_at = now_iso(ctx);
  try {
    Json row = {{"uuid", new_uuid(ctx)},
                {"store_uuid", store_uuid},
                {"branch_uuid", branch_uuid},
                {"activation_code_hash", auth::hash_code(code)},
                {"activation_code_prefix", prefix},
                {"expires_at", expires_at},
                {"is_used", false},
                {"created_by_user_uuid", signed_in(req)->uuid},
                {"deleted", false},
                {"created_at", created_at},
                {"last_updated", created_at}};
    if (!label.empty()) row["device_label"] = label;
    upsert_row(client, "device_activation", row);
    log_event(
        req, ctx,
        "Activation code " + prefix + "-XXXX-XXXX generated for branch '" + text_field(*branch, "name") + "'",
        store_uuid);
    req.session().set("last_activation_code", code);
    req.session().set("last_activation_branch", branch->value("name", Json(nullptr)));
    req.session().set("last_activation_expires", *lifetime);
    web::flash(req, code, "activation_raw");
  } catch (const std::exception& e) {
    app_log().error("generate_code: {}", e.what());
    web::flash(req, "Error generating code.", "danger");
  }
  return to(req, "portal.devices");
}

// The cloud service holds a token of each till that registered with it: its row is marked with the
// owner's decision, so that a revoked till's token is refused at its next request whatever the registry
// says by then, and a till put back to work gets its token back. The registry row is the decision
// itself and is written first; a failed mark leaves it in force (the service checks the registry too),
// so it is logged, not shown as a failed revocation.
void mark_device_token(Context& ctx, Request& req, const Json& device, bool revoked) {
  try {
    ctx.supabase(req.app()).rpc("set_device_token_revoked",
                                {{"p_device_id", text_field(device, "uuid")}, {"p_revoked", revoked}});
  } catch (const std::exception& e) {
    app_log().warn("{}: the till's service token was not marked: {}",
                   revoked ? "revoke_device" : "reassign_device", e.what());
  }
}

Response revoke_device(Request& req, Context& ctx) {
  StoreRow found =
      find_store_row(req, ctx, "device_registry", "device_uuid", "Device not found.", "portal.devices");
  if (found.answer) return std::move(*found.answer);
  const std::optional<std::string> posted = form_field(req, "reason");
  const std::string reason = posted ? strip(*posted) : std::string("Revoked by owner");
  try {
    Json& row = *found.row;
    row["activation_status"] = "revoked";
    row["is_active"] = false;
    row["revoked_at"] = now_iso(ctx);
    row["revoked_reason"] = reason;
    upsert_row(ctx.supabase(req.app()), "device_registry", row);
    mark_device_token(ctx, req, row, true);
    const std::string name = text_field(row, "device_name");
    log_event(req, ctx, "Device '" + name + "' revoked: " + reason, text_field(*found.store, "uuid"));
    web::flash(req, "Device \"" + name + "\" revoked.", "warning");
  } catch (const std::exception& e) {
    app_log().error("revoke_device: {}", e.what());
    web::flash(req, "Error revoking device.", "danger");
  }
  return to(req, "portal.devices");
}

Response reassign_device(Request& req, Context& ctx) {
  StoreRow found =
      find_store_row(req, ctx, "device_registry", "device_uuid", "Device not found.", "portal.devices");
  if (found.answer) return std::move(*found.answer);
  const std::string branch_uuid = strip(form_field(req, "branch_uuid").value_or(""));
  const std::optional<Json> branch =
      store_branch(ctx.supabase(req.app()), text_field(*found.store, "uuid"), branch_uuid);
  if (!branch) {
    web::flash(req, "Invalid branch.", "danger");
    return to(req, "portal.devices");
  }
  try {
    Json& row = *found.row;
    row["branch_uuid"] = branch_uuid;
    row["activation_status"] = "active";
    row["is_active"] = true;
    row["revoked_at"] = nullptr;
    row["revoked_reason"] = nullptr;
    upsert_row(ctx.supabase(req.app()), "device_registry", row);
    mark_device_token(ctx, req, row, false);
    const std::string branch_name = text_field(*branch, "name");
    log_event(req, ctx, "Device '" + text_field(row, "device_name") + "' → branch '" + branch_name + "'",
              text_field(*found.store, "uuid"));
    web::flash(req, "Device reassigned to " + branch_name + ".", "success");
  } catch (const std::exception& e) {
    app_log().error("reassign_device: {}", e.what());
    web::flash(req, "Error reassigning device.", "danger");
  }
  return to(req, "portal.devices");
}

}  // namespace

void add_device_routes(web::Blueprint& bp, const ContextPtr& ctx) {
  bp.route("/devices", {"GET"}, portal_login_required([ctx](Request& req) { return devices(req, *ctx); }),
           "devices");
  bp.route("/devices/generate_code", {"POST"},
           portal_login_required([ctx](Request& req) { return generate_code(req, *ctx); }),
           "generate_activation_code");
  bp.route("/devices/<device_uuid>/revoke", {"POST"},
           portal_login_required([ctx](Request& req) { return revoke_device(req, *ctx); }), "revoke_device");
  bp.route("/devices/<device_uuid>/reassign", {"POST"},
           portal_login_required([ctx](Request& req) { return reassign_device(req, *ctx); }),
           "reassign_device");
}

}  // namespace kov::routes::portal
