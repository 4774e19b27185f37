#include "routes/auth/blueprint.h"

#include <locale.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <clocale>
#include <cwchar>
#include <cwctype>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include "config/logging_config.h"
#include "decorators/signed_in_user.h"
#include "models/catalogue.h"
#include "models/logs.h"
#include "models/registry.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/password.h"
#include "platform/mail/sender.h"
#include "platform/orm/schema.h"
#include "platform/totp/totp.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "platform/web/login.h"
#include "platform/web/response.h"
#include "services/auth/totp_attempts.h"
#include "sync/engine/pull_progress.h"
#include "sync/engine/remap.h"
#include "utils/portal_client.h"

namespace kov::routes::auth {
namespace {

using web::Request;
using web::Response;
using Options = std::shared_ptr<const AuthOptions>;

std::shared_ptr<spdlog::logger> app_log() { return config::get_logger("app"); }

std::string trim(std::string_view text) {
  const auto* ws = " \t\r\n\f\v";
  const auto begin = text.find_first_not_of(ws);
  if (begin == std::string_view::npos) return "";
  const auto end = text.find_last_not_of(ws);
  return std::string(text.substr(begin, end - begin + 1));
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::optional<std::string> setting_text(const web::Settings& settings, const std::string& name) {
  const Json value = settings.get(name);
  if (value.is_string() && !value.get<std::string>().empty()) return value.get<std::string>();
  return std::nullopt;
}

std::string json_text(const Json& object, const std::string& key, const std::string& fallback = "") {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// The member as the record column takes it: absent from the object is `fallback`, null stays null.
std::optional<std::string> member_or(const Json& object, const std::string& key,
                                     const std::optional<std::string>& fallback) {
  if (!object.is_object() || !object.contains(key)) return fallback;
  const Json& v = object.at(key);
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : v.dump();
}

bool is_cloud_service(const web::Settings& settings) {
  const Json flag = settings.get("IS_RENDER");
  return (flag.is_boolean() && flag.get<bool>()) || lower(settings.get_string("APP_ENV")) == "render";
}

// A redirect to an endpoint; an endpoint whose blueprint has no pages yet falls back to the root page.
Response redirect_to(Request& req, const std::string& endpoint, const Json& values = Json::object()) {
  try {
    return web::redirect(req.app().url_for(endpoint, values));
  } catch (const web::BuildError&) {
    return web::redirect("/");
  }
}

std::string url_or_root(Request& req, const std::string& endpoint) {
  try {
    return req.app().url_for(endpoint);
  } catch (const web::BuildError&) {
    return "/";
  }
}

using models::record_json;

// Characters, not bytes: a password of eight two-byte letters is eight characters long.
std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

orm::Session& db_session(Request& req) { return decorators::request_session(req); }

std::shared_ptr<models::User> signed_in(Request& req) { return decorators::current_user_record(req); }

std::string role_of(const models::User& user) { return lower(trim(user.role.value_or(""))); }

// ---- _log, _sync, _supabase -----------------------------------------------------------------------

void fk_safe_commit(orm::Session& session);

void write_log(Request& req, const std::string& msg) {
  orm::Session& session = db_session(req);
  try {
    auto user = signed_in(req);
    auto row = std::make_shared<models::Log>();
    row->message = msg;
    row->store_uuid = user ? user->store_uuid : std::nullopt;
    session.add(row);
    fk_safe_commit(session);
  } catch (const std::exception& e) {
    app_log()->error("_log: {}", e.what());
    try {
      session.rollback();
    } catch (...) {
    }
  }
}

std::optional<bool> run_sync(Request& req, const Options& options) {
  try {
    if (options->sync) return options->sync(req.app());
  } catch (...) {
    // A failed synchronisation never fails the page that asked for it.
  }
  return std::nullopt;
}

std::shared_ptr<services::SupabaseClient> supabase(Request& req, const Options& options) {
  try {
    return options->supabase(req.app());
  } catch (...) {
    return nullptr;
  }
}

std::shared_ptr<services::SupabaseClient> default_supabase(web::App& app) {
  services::SupabaseClientOptions o;
  o.settings = &app.settings();
  auto client = std::make_shared<services::SupabaseClient>(std::nullopt, std::nullopt, std::move(o));
  return client->validate_connection() ? client : nullptr;
}

std::string system_host_name() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

void fk_safe_commit(orm::Session& session) {
  ForeignKeysOff off(session);
  session.commit();
}

std::shared_ptr<models::Store> find_store(orm::Session& s, const std::string& uuid) {
  return s.query<models::Store>().filter_by("uuid", orm::Value(uuid)).first();
}

std::shared_ptr<models::DeviceRegistry> find_device(orm::Session& s, const web::Settings& settings) {
  auto device_uuid = setting_text(settings, "DEVICE_UUID");
  if (!device_uuid) return nullptr;
  return s.query<models::DeviceRegistry>().filter_by("uuid", orm::Value(*device_uuid)).first();
}

Json form_values(Request& req, std::initializer_list<const char*> leave_out) {
  Json out = Json::object();
  for (const auto& [name, value] : req.form().items()) {
    if (std::find_if(leave_out.begin(), leave_out.end(), [&](const char* n) { return name == n; }) !=
        leave_out.end())
      continue;
    if (!out.contains(name)) out[name] = value;
  }
  return out;
}

// ---- Landing ------------------------------------------------------------------------------------

Response landing(Request& req) {
  if (device_mode(req.app().settings())) return redirect_to(req, "auth.login");
  if (auto user = signed_in(req)) {
    const std::string role = user->role.value_or("");
    if (role == "owner" || role == "admin") return redirect_to(req, "portal.index");
  }
  const auto revoked = req.args().get("revoked");
  return web::render("auth/landing.html", {{"revoked", revoked ? Json(*revoked) : Json(nullptr)}});
}

// ---- Sign-in and sign-out -----------------------------------------------------------------------

Response login(Request& req, const Options& options) {
  const web::Settings& settings = req.app().settings();
  const bool device = device_mode(settings);
  if (auto current = signed_in(req)) {
    if (device) return redirect_to(req, "index");
    const std::string role = role_of(*current);
    return redirect_to(req, role == "owner" || role == "admin" ? "portal.index" : "auth.landing");
  }
  const auto store_uuid = setting_text(settings, "STORE_UUID");
  orm::Session& session = db_session(req);
  Json store = nullptr;
  if (device) {
    if (auto record = find_store(session, *store_uuid)) store = record_json(*record);
  }
  const auto page = [&](bool with_revoked) {
    Json values = {{"store", store}, {"device_mode", device}};
    if (with_revoked) {
      const auto revoked = req.args().get("revoked");
      values["revoked"] = revoked ? Json(*revoked) : Json(nullptr);
    }
    return web::render("auth/login.html", values);
  };
  if (req.method() != "POST") return page(true);

  const std::string username = trim(req.form().get("username", ""));
  const std::string password = req.form().get("password", "");
  if (username.empty() || password.empty()) {
    web::flash(req, "Please enter both username and password.", "danger");
    return page(false);
  }
  auto query = session.query<models::User>().filter_by("username", orm::Value(username));
  if (device) query.filter_by("store_uuid", orm::Value(*store_uuid));
  auto [user, ok] = password_ok_with_cloud_refresh(req, query.first(), username, password,
                                                   device ? store_uuid : std::nullopt);
  if (!user || !ok) {
    web::flash(req, "Invalid username or password.", "danger");
    return page(false);
  }
  if (user->blocked || user->deleted.value_or(false)) {
    web::flash(req, "This account has been deactivated.", "danger");
    return page(false);
  }
  if (!user->active) {
    web::flash(req, "Your account is awaiting approval from the store owner.", "warning");
    return page(false);
  }
  if (device) {
    const auto branch = setting_text(settings, "BRANCH_UUID");
    if (branch && user->branch_uuid != branch) user->branch_uuid = branch;
    const auto device_uuid = setting_text(settings, "DEVICE_UUID");
    if (device_uuid && user->device_uuid != device_uuid) user->device_uuid = device_uuid;
  }
  req.session().clear();
  req.session().set("clear_browser_cache", true);
  web::login_user(req, std::make_shared<decorators::SignedInUser>(user));
  user->update_last_login(session);
  session.commit();
  write_log(req, "'" + username + "' logged in");

  if (user->force_password_change.value_or(false)) {
    web::flash(req,
               "Your password was recently reset by an admin. We recommend changing it to something private.",
               "warning");
    if (device) return redirect_to(req, "user.profile");
  }
  if (device) {
    run_sync(req, options);
    req.session().set("login_shift_prompt", true);
    return redirect_to(req, "pos.pos_page");
  }
  const std::string role = role_of(*user);
  if (role == "owner" || role == "admin") return redirect_to(req, "portal.index");
  web::logout_user(req);
  if (is_cloud_service(settings)) {
    web::flash(req, "Access to the web portal is restricted to store owners and administrators.", "warning");
  } else {
    web::flash(req,
               "This device is not activated for POS operations. Ask your store owner to generate an "
               "activation code.",
               "warning");
  }
  return web::render("auth/login.html", {{"store", nullptr}, {"device_mode", false}});
}

Response logout(Request& req, const Options& options) {
  auto user = signed_in(req);
  if (user && req.args().get("force", "") != "1") {
    auto shift = db_session(req)
                     .query<models::POSShift>()
                     .filter_by("user_uuid", orm::Value(user->uuid))
                     .filter_by("status", orm::Value("Open"))
                     .first();
    if (shift) return web::render("auth/logout_confirm.html", {{"shift", record_json(*shift)}});
  }
  const std::string username = user ? user->username.value_or("") : "";
  web::logout_user(req);
  req.session().clear();
  write_log(req, "'" + username + "' logged out");
  run_sync(req, options);
  web::flash(req, "Logged out.", "success");
  return redirect_to(req, device_mode(req.app().settings()) ? "auth.login" : "auth.landing");
}

// ---- Enrolment ------------------------------------------------------------------------------------

struct Enrolment {
  std::string store_uuid, branch_uuid, device_key;
  Json store_data, branch_data;
};

Json object_member(const Json& payload, const char* key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_object() ? *it : Json::object();
}

bool has_device_key(const Json& payload) {
  auto it = payload.find("device_key");
  if (it == payload.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get<std::string>().empty();
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  return !it->empty();
}

// The store and branch of an answer, created locally when the till lacks them.
void record_store_and_branch(orm::Session& session, const Json& payload, const Enrolment& e, bool full) {
  if (!find_store(session, e.store_uuid)) {
    Json fields = {
        {"uuid", member_or(e.store_data, "uuid", e.store_uuid).value_or("")},
        {"name", member_or(e.store_data, "name", member_or(payload, "store_name", "")).value_or("")},
        {"store_uuid", member_or(e.store_data, "store_uuid", e.store_uuid).value_or("")}};
    if (full) {
      auto location = member_or(e.store_data, "location", std::nullopt);
      fields["location"] = location ? Json(*location) : Json(nullptr);
    }
    session.add(models::Store::create(fields));
    session.flush();
  }
  if (!session.query<models::Branch>().filter_by("uuid", orm::Value(e.branch_uuid)).first()) {
    auto branch = std::make_shared<models::Branch>();
    branch->uuid = member_or(e.branch_data, "uuid", e.branch_uuid).value_or("");
    branch->store_uuid = e.store_uuid;
    branch->name = member_or(e.branch_data, "name", member_or(payload, "branch_name", "")).value_or("");
    branch->code = member_or(e.branch_data, "code", "MAIN");
    if (full) {
      branch->is_default =
          e.branch_data.contains("is_default") ? cloud_bool(e.branch_data["is_default"]) : false;
      branch->is_active =
          e.branch_data.contains("is_active") ? cloud_bool(e.branch_data["is_active"], true) : true;
    }
    session.add(branch);
    session.flush();
  }
}

Enrolment read_enrolment(const Json& payload) {
  Enrolment e;
  // A missing identifier is an error of the exchange (its catch-all answers it).
  e.store_uuid = payload.at("store_uuid").get<std::string>();
  e.branch_uuid = payload.at("branch_uuid").get<std::string>();
  e.device_key = json_text(payload, "device_key");
  e.store_data = object_member(payload, "store_data");
  e.branch_data = object_member(payload, "branch_data");
  return e;
}

std::string refusal_message(const std::string& error) {
  if (contains(error, "INVALID_CODE")) return "Invalid, expired, or already-used activation code.";
  if (contains(error, "STORE_NOT_FOUND") || contains(error, "BRANCH_NOT_FOUND"))
    return "Store or branch not found. Contact your store owner.";
  const std::string low = lower(error);
  if (contains(low, "not found") || contains(error, "404"))
    return "Activation service unavailable. Check your internet and try again.";
  if (contains(low, "timeout") || contains(low, "connection"))
    return "Connection timeout. Check your internet and try again.";
  return "Activation failed: " + error.substr(0, 100);
}

Response process_activation(Request& req, const Options& options, const std::string& raw_code,
                            std::shared_ptr<models::DeviceRegistry> device) {
  const auto form_again = [] { return web::render("auth/activate.html"); };
  // The code is spent by the cloud call, so everything local that can refuse comes first.
  if (!device) {
    app_log()->error(
        "Critical: Device record missing during activation. App startup should have created it.");
    web::flash(req, "Device initialization failed. Please restart the application.", "danger");
    return form_again();
  }
  auto client = supabase(req, options);
  if (!client) {
    web::flash(req, "Internet connection is required to activate this device.", "danger");
    return form_again();
  }
  orm::Session& session = db_session(req);
  web::Settings& settings = req.app().settings();
  try {
    const std::string code_hash = hash_code(raw_code);
    const std::string device_uuid = device->uuid;
    Json answer;
    try {
      answer =
          client->rpc("activate_pos_device",
                      {{"p_code_hash", code_hash},
                       {"p_device_uuid", device_uuid},
                       {"p_device_name", device->device_name ? Json(*device->device_name) : Json(nullptr)}});
    } catch (const std::exception& e) {
      app_log()->error("activate_pos_device RPC failed: code_hash={}..., device_uuid={}, error={}",
                       code_hash.substr(0, 16), device_uuid, e.what());
      web::flash(req, refusal_message(e.what()), "danger");
      return form_again();
    }
    const Json payload = activation_rpc_payload(answer);
    if (!has_device_key(payload)) {
      Json shown = payload;
      app_log()->error("activate_pos_device response missing device_key: {}", shown.dump());
      web::flash(req, "Activation response missing device key. Please try again.", "danger");
      return form_again();
    }
    const Enrolment e = read_enrolment(payload);
    record_store_and_branch(session, payload, e, true);
    if (settings.get_string("DEVICE_UUID") != device_uuid) {
      settings.set("DEVICE_UUID", device_uuid);
      app_log()->info("Using existing device for activation: {}", device_uuid);
    }
    device->store_uuid = e.store_uuid;
    device->branch_uuid = e.branch_uuid;
    device->activation_status = "active";
    device->is_active = true;
    device->device_key = e.device_key;
    device->last_sync_at = models::utcnow();
    device->revoked_at = std::nullopt;
    device->revoked_reason = std::nullopt;
    device->device_name = json_text(e.branch_data, "name") + " \u2014 " + json_text(e.store_data, "name");
    session.commit();
    settings.update(
        {{"STORE_UUID", e.store_uuid}, {"BRANCH_UUID", e.branch_uuid}, {"DEVICE_KEY", e.device_key}});
    if (!session.query<models::Settings>().first()) {
      try {
        auto row = std::make_shared<models::Settings>();
        row->store_uuid = e.store_uuid;
        row->device_uuid = device_uuid;
        row->branch_uuid = e.branch_uuid;
        session.add(row);
        session.commit();
        app_log()->info("Settings created for activated device");
      } catch (const std::exception& err) {
        app_log()->error("Failed to create settings after activation: {}", err.what());
        session.rollback();
      }
    }
    req.session().set(FIRST_PULL_SESSION_KEY, e.store_uuid);
    web::flash(req,
               "Device activated for " + json_text(payload, "branch_name") + " \u2014 " +
                   json_text(payload, "store_name") + ". Pulling store data\u2026",
               "success");
    return redirect_to(req, "auth.initial_sync", {{"store_uuid", e.store_uuid}});
  } catch (const std::exception& e) {
    session.rollback();
    app_log()->error("Activation error: {}", e.what());
    web::flash(req, "An error occurred during activation. Please try again.", "danger");
    return form_again();
  }
}

Json check_device_reactivation_status(Request& req, const Options& options, const std::string& device_uuid) {
  try {
    auto client = supabase(req, options);
    if (!client) return nullptr;
    auto rows =
        client->table("device_registry")
            .select("uuid,store_uuid,branch_uuid,activation_status,is_active,revoked_at,revoked_reason")
            .filter({{"uuid", device_uuid}, {"deleted", "false"}})
            .execute()
            .data;
    if (!rows.is_array() || rows.empty() || !rows[0].is_object()) return nullptr;
    const Json& row = rows[0];
    const Json active = row.value("is_active", Json(nullptr));
    const bool is_active =
        (active.is_boolean() && active.get<bool>()) || active == "true" || active == "True";
    if (json_text(row, "activation_status") == "active" && is_active) return row;
  } catch (const std::exception& e) {
    app_log()->warn("_check_device_reactivation_status failed: {}", e.what());
  }
  return nullptr;
}

Response activate(Request& req, const Options& options) {
  web::Settings& settings = req.app().settings();
  orm::Session& session = db_session(req);
  auto device = find_device(session, settings);
  const auto revoked = req.args().get("revoked");
  const bool re_enrol = revoked && !revoked->empty();
  if (device && device->store_uuid && !device->store_uuid->empty() && !re_enrol) {
    const std::string status = device->activation_status.value_or("");
    if (status == "revoked" || status == "suspended") {
      Json row = check_device_reactivation_status(req, options, settings.get_string("DEVICE_UUID"));
      if (row.is_object()) {
        const std::string store = json_text(row, "store_uuid"), branch = json_text(row, "branch_uuid");
        // A branch the owner moved the till to arrives with the next pull.
        ForeignKeysOff off(session);
        device->activation_status = "active";
        device->is_active = true;
        device->revoked_at = std::nullopt;
        device->revoked_reason = std::nullopt;
        // The record is what start-up reads: it follows the cloud, or a restart would return the till
        // to the branch it was moved away from.
        if (!store.empty()) device->store_uuid = store;
        if (!branch.empty()) device->branch_uuid = branch;
        session.commit();
        settings.set("STORE_UUID", store.empty() ? Json(device->store_uuid.value_or("")) : Json(store));
        settings.set("BRANCH_UUID", branch.empty() ? Json(device->branch_uuid.value_or("")) : Json(branch));
        web::flash(req, "Device reactivated! Loading your store data\u2026", "success");
      }
    }
    return redirect_to(req, "auth.login");
  }
  const Json revoked_value = revoked ? Json(*revoked) : Json(nullptr);
  if (req.method() == "POST") {
    const std::string code = trim(req.form().get("activation_code", ""));
    if (code.empty()) {
      web::flash(req, "Please enter your activation code.", "danger");
      return web::render("auth/activate.html", {{"revoked", revoked_value}});
    }
    return process_activation(req, options, code, device);
  }
  return web::render("auth/activate.html", {{"revoked", revoked_value}});
}

Response json_error(const std::string& error, int status) {
  return web::jsonify({{"success", false}, {"error", error}}, status);
}

Response api_activate(Request& req, const Options& options) {
  if (!req.is_json()) web::abort(415, "The request must be sent as JSON.");
  Json body = req.json();
  if (body.is_null() || body == false || body == 0 || (body.is_string() && body.get<std::string>().empty()) ||
      ((body.is_object() || body.is_array()) && body.empty()))
    body = Json::object();
  if (!body.is_object()) web::abort(400, "The request body must be a JSON object.");
  const std::string code = trim(json_text(body, "activation_code"));
  if (code.empty()) return json_error("activation_code required", 400);

  web::Settings& settings = req.app().settings();
  orm::Session& session = db_session(req);
  auto device = find_device(session, settings);
  if (device_mode(settings) && device) {
    const std::string status = device->activation_status.value_or("");
    if (status != "revoked" && status != "suspended") return json_error("Device already activated", 409);
  }
  if (!device) {
    app_log()->error("api_activate: no device record for this till");
    return json_error("Device initialization failed", 500);
  }
  auto client = supabase(req, options);
  if (!client) return json_error("No internet", 503);
  try {
    const std::string code_hash = hash_code(code);
    Json answer;
    try {
      answer =
          client->rpc("activate_pos_device",
                      {{"p_code_hash", code_hash},
                       {"p_device_uuid", device->uuid},
                       {"p_device_name", device->device_name ? Json(*device->device_name) : Json(nullptr)}});
    } catch (const std::exception& e) {
      const std::string error = e.what();
      app_log()->error("api activate_pos_device RPC failed: code_hash={}..., device_uuid={}, error={}",
                       code_hash.substr(0, 16), device->uuid, error);
      if (contains(error, "INVALID_CODE")) return json_error("Invalid or expired code", 401);
      if (contains(error, "STORE_NOT_FOUND") || contains(error, "BRANCH_NOT_FOUND"))
        return json_error("Store/branch not found", 404);
      const std::string low = lower(error);
      if (contains(low, "not found") || contains(error, "404")) return json_error("RPC unavailable", 503);
      if (contains(low, "timeout") || contains(low, "connection")) return json_error("Connection error", 503);
      return json_error("Activation error: " + error.substr(0, 50), 500);
    }
    const Json payload = activation_rpc_payload(answer);
    if (!has_device_key(payload)) {
      app_log()->error("api activate_pos_device response missing device_key: {}", payload.dump());
      return json_error("Missing device key in response", 500);
    }
    const Enrolment e = read_enrolment(payload);
    record_store_and_branch(session, payload, e, false);
    device->store_uuid = e.store_uuid;
    device->branch_uuid = e.branch_uuid;
    device->activation_status = "active";
    device->is_active = true;
    device->device_key = e.device_key;
    device->device_name = json_text(payload, "branch_name") + " \u2014 " + json_text(payload, "store_name");
    session.commit();
    settings.update(
        {{"STORE_UUID", e.store_uuid}, {"BRANCH_UUID", e.branch_uuid}, {"DEVICE_KEY", e.device_key}});
    // The client that enrolled the till may call the initial-sync endpoint next, signed in or not.
    req.session().set(FIRST_PULL_SESSION_KEY, e.store_uuid);
    return web::jsonify({{"success", true},
                         {"store_uuid", e.store_uuid},
                         {"branch_uuid", e.branch_uuid},
                         {"device_key", e.device_key},
                         {"store_name", json_text(payload, "store_name")},
                         {"branch_name", json_text(payload, "branch_name")}});
  } catch (const std::exception& e) {
    session.rollback();
    app_log()->error("api_activate: {}", e.what());
    return json_error("Internal error", 500);
  }
}

// ---- Initial sync and deactivation -------------------------------------------------------------------

Response initial_sync(Request& req) {
  const std::string store_uuid = req.args().get("store_uuid", "");
  if (store_uuid.empty()) return redirect_to(req, "auth.activate");
  auto store = find_store(db_session(req), store_uuid);
  return web::render("auth/initial_sync.html",
                     {{"store", store ? record_json(*store) : Json(nullptr)}, {"store_uuid", store_uuid}});
}

Response api_initial_sync(Request& req, const Options& options) {
  Json body = req.json();
  if (body.is_null() || body == false || (body.is_object() && body.empty())) body = Json::object();
  const std::string store_uuid = body.is_object() ? json_text(body, "store_uuid") : "";
  if (store_uuid.empty()) return json_error("store_uuid required", 400);
  const std::string login_url = url_or_root(req, "auth.login");
  try {
    const std::optional<bool> synced = run_sync(req, options);
    // Once a pull has run, the loading page is the signed-in users' again.
    if (synced.value_or(false)) req.session().erase(FIRST_PULL_SESSION_KEY);
    orm::Session& session = db_session(req);
    const orm::Params params = {{"store", orm::Value(store_uuid)}};
    const std::string live = "store_uuid = :store AND deleted IS NOT 1";
    const auto products = session.query<models::Product>().where(live, params).count();
    const auto users = session.query<models::User>().where(live, params).count();
    return web::jsonify({{"success", true},
                         {"synced", synced.value_or(false)},
                         {"stats", {{"products", products}, {"users", users}}},
                         {"total_records", products + users},
                         {"redirect", login_url}});
  } catch (const std::exception& e) {
    app_log()->error("api_initial_sync: {}", e.what());
    return web::jsonify({{"success", false}, {"error", e.what()}, {"redirect", login_url}}, 500);
  }
}

// How far the pull that api_initial_sync runs has come, polled by the loading page while it waits for
// that request: tables read of the tables to read and rows so far. Only the asked store's figures.
Response api_initial_sync_progress(Request& req) {
  const std::string store_uuid = req.args().get("store_uuid", "");
  if (store_uuid.empty()) return json_error("store_uuid required", 400);
  return web::jsonify(sync::engine::pull_progress().to_json(store_uuid));
}

Response deactivate_device(Request& req, const Options& options) {
  auto user = signed_in(req);
  if (!user || user->role.value_or("") != "owner") {
    web::flash(req, "Only store owners can deactivate this device.", "danger");
    return redirect_to(req, "portal.settings");
  }
  const auto password = req.form().get("password");
  if (!password || !user->check_password(*password)) {
    web::flash(req, "Incorrect password. Deactivation cancelled.", "danger");
    return redirect_to(req, "portal.settings");
  }
  if (upper(trim(req.form().get("confirm_text", ""))) != "DEACTIVATE") {
    web::flash(req, "Please type \"DEACTIVATE\" to confirm.", "warning");
    return redirect_to(req, "portal.settings");
  }
  orm::Session& session = db_session(req);
  try {
    session.rollback();
    const std::vector<const orm::Table*> tables = options->tables ? options->tables() : models::all_tables();
    {
      ForeignKeysOff off(session);
      // Wiping the tables would lose every change the cloud has not received yet. The count and the
      // wipe are one write transaction, so a sale committed by another worker in between is counted.
      session.begin_write();
      const auto pending =
          session.query<models::OperationLog>().filter_by("status", orm::Value("PENDING")).count();
      if (pending > 0) {
        session.rollback();
        web::flash(req,
                   "Deactivation cancelled: " + std::to_string(pending) +
                       " changes have not been synchronised yet. Sync first.",
                   "danger");
        return redirect_to(req, "portal.settings");
      }
      web::logout_user(req);
      for (const orm::Table* table : tables)
        session.execute("DROP TABLE IF EXISTS \"" + table->name() + "\"");
      session.commit();
    }
    orm::create_all(session, tables);
    session.commit();
    web::Settings& settings = req.app().settings();
    settings.update({{"STORE_UUID", nullptr},
                     {"DEVICE_UUID", nullptr},
                     {"BRANCH_UUID", nullptr},
                     {"DEVICE_KEY", nullptr},
                     {"DEVICE_TOKEN", nullptr}});
    if (options->state_file) {
      std::error_code ec;
      std::filesystem::remove(options->state_file(req.app()), ec);
    }
    web::flash(req, "Device deactivated and local data wiped. You can now re-activate.", "success");
    return redirect_to(req, "auth.landing");
  } catch (const std::exception& e) {
    app_log()->error("Deactivation failed: {}", e.what());
    web::flash(req, std::string("An error occurred during deactivation: ") + e.what(), "danger");
    return redirect_to(req, "portal.settings");
  }
}

// ---- Registration -------------------------------------------------------------------------------

bool cloud_has_owner(services::SupabaseClient& client, const std::string& column, const std::string& value) {
  auto rows = client.table("user")
                  .select("uuid")
                  .filter({{column, value}, {"role", "owner"}, {"deleted", "false"}})
                  .execute()
                  .data;
  return rows.is_array() && !rows.empty();
}

Response register_owner(Request& req, const Options& options) {
  if (device_mode(req.app().settings())) {
    web::flash(req, "Account creation is managed via the Owner Portal.", "info");
    return redirect_to(req, "auth.login");
  }
  if (signed_in(req)) return redirect_to(req, "portal.index");
  if (req.method() != "POST") return web::render("auth/register.html", {{"form", Json::object()}});

  const auto& form = req.form();
  const std::string name = trim(form.get("name", "")), username = trim(form.get("username", ""));
  const std::string email = trim(form.get("email", "")), password = form.get("password", "");
  const std::string confirm = form.get("confirm_password", ""),
                    business = trim(form.get("business_name", ""));
  std::string branch_name = form.get("branch_name", "");
  if (branch_name.empty()) branch_name = "Main Branch";
  branch_name = trim(branch_name);
  std::string branch_code = form.get("branch_code", "");
  if (branch_code.empty()) branch_code = "MAIN";
  branch_code = upper(trim(branch_code)).substr(0, 6);

  // Passwords are never written back into the page.
  const Json posted = form_values(req, {"password", "confirm_password"});
  orm::Session& session = db_session(req);
  std::vector<std::string> errors;
  if (name.empty()) errors.push_back("Full name is required");
  if (username.size() < 3) errors.push_back("Username must be 3+ characters");
  if (!email.empty() && !is_email(email)) errors.push_back("Invalid email format");
  if (utf8_length(password) < 8) errors.push_back("Password must be 8+ characters");
  if (password != confirm) errors.push_back("Passwords do not match");
  if (business.empty()) errors.push_back("Business name is required");
  if (branch_name.empty()) errors.push_back("First branch name is required");
  if (branch_code.size() < 2) errors.push_back("Branch code must be 2-6 characters");
  if (session.query<models::User>().filter_by("username", orm::Value(username)).first())
    errors.push_back("Username already taken");
  if (!errors.empty()) {
    for (const auto& message : errors) web::flash(req, message, "danger");
    return web::render("auth/register.html", {{"form", posted}});
  }

  if (auto client = supabase(req, options)) {
    try {
      if (cloud_has_owner(*client, "username", username)) {
        web::flash(
            req,
            "This username is already registered to an owner. If this is you, please log in and create a "
            "new store from the Owner Portal.",
            "warning");
        return redirect_to(req, "auth.login");
      }
      if (!email.empty() && cloud_has_owner(*client, "email", email)) {
        web::flash(
            req,
            "This email is already registered to an owner. If this is you, please log in and create a new "
            "store from the Owner Portal.",
            "warning");
        return redirect_to(req, "auth.login");
      }
    } catch (const std::exception& e) {
      app_log()->warn("Registration pre-check failed: {}", e.what());
    }
  }

  try {
    const std::string user_uuid = models::new_uuid(), store_uuid = models::new_uuid(),
                      branch_uuid = models::new_uuid();
    auto user = std::make_shared<models::User>();
    user->uuid = user_uuid;
    user->name = name;
    user->username = username;
    user->email = email.empty() ? std::nullopt : std::optional<std::string>(email);
    user->role = "owner";
    user->active = true;
    user->blocked = false;
    user->store_uuid = store_uuid;
    user->branch_uuid = branch_uuid;
    user->set_password(password);
    session.add(user);
    session.add(models::Store::create(
        {{"uuid", store_uuid}, {"store_uuid", store_uuid}, {"name", business}, {"owner_id", user_uuid}}));
    auto branch = std::make_shared<models::Branch>();
    branch->uuid = branch_uuid;
    branch->store_uuid = store_uuid;
    branch->name = branch_name;
    branch->code = branch_code;
    branch->is_default = true;
    branch->is_active = true;
    session.add(branch);

    bool online = false;
    if (auto client = supabase(req, options)) {
      try {
        const Json answer = client->rpc("onboard_new_owner", {{"p_user_uuid", user_uuid},
                                                              {"p_store_uuid", store_uuid},
                                                              {"p_branch_uuid", branch_uuid},
                                                              {"p_username", username},
                                                              {"p_name", name},
                                                              {"p_email", email},
                                                              {"p_password_hash", *user->password_hash},
                                                              {"p_store_name", business},
                                                              {"p_branch_name", branch_name},
                                                              {"p_branch_code", branch_code}});
        const Json payload = activation_rpc_payload(answer);
        const std::string key = json_text(payload, "portal_key");
        if (!key.empty()) req.session().set("portal_keys", Json{{store_uuid, key}});
        app_log()->info("onboard_new_owner RPC OK: {}", username);
        online = true;
      } catch (const std::exception& e) {
        const std::string error = upper(e.what());
        if (contains(error, "USERNAME_TAKEN") || contains(error, "EMAIL_TAKEN") ||
            contains(error, "DUPLICATE")) {
          session.rollback();
          web::flash(req, "Username, email, or store details already exist. Please review and try again.",
                     "danger");
          return web::render("auth/register.html", {{"form", posted}});
        }
        app_log()->error("onboard_new_owner RPC (non-fatal): {}", e.what());
      }
    }
    // On the cloud service the local rows are only a cache: an owner the cloud does not hold could not
    // sign in there, so nothing is kept.
    if (!online && is_cloud_service(req.app().settings())) {
      session.rollback();
      web::flash(req, "Registration failed. Please try again.", "danger");
      return web::render("auth/register.html", {{"form", posted}});
    }
    session.commit();
    req.session().set("active_store_uuid", store_uuid);
    web::login_user(req, std::make_shared<decorators::SignedInUser>(user));
    web::flash(req, "Welcome, " + name + "! " + business + " is ready.", "success");
    if (!online) {
      web::flash(
          req,
          "Your store could not be registered online yet; the owner portal will not show it until it is.",
          "warning");
    }
    return redirect_to(req, "portal.dashboard");
  } catch (const std::exception& e) {
    session.rollback();
    app_log()->error("register: {}", e.what());
    web::flash(req, "Registration failed. Please try again.", "danger");
    return web::render("auth/register.html", {{"form", Json::object()}});
  }
}

// ---- Password recovery ---------------------------------------------------------------------------

constexpr const char* GENERIC = "If that account exists, a reset link has been sent.";
constexpr const char* MANAGER_FALLBACK = "Another signed-in manager can set your password under Users.";
constexpr const char* MANAGER_FALLBACK_MID = "another signed-in manager can set your password under Users.";
const std::set<std::string>& relay_decisions() {
  static const std::set<std::string> reasons = {"device_limit", "address_limit", "daily_limit",
                                                "no_such_owner"};
  return reasons;
}

orm::Timestamp now_of(const Options& options) { return options->now ? options->now() : models::utcnow(); }

utils::portal_client::PortalEnv portal_env(Request& req, const Options& options) {
  utils::portal_client::PortalEnv env;
  if (options->state_file) env.state_path = options->state_file(req.app());
  env.transport = options->portal_transport;
  return env;
}

std::string reset_url_for(Request& req, const Options& options, const std::string& token) {
  const std::string path = "/auth/reset_password/" + crypto::percent_encode(token);
  // The cloud service's own public address: a link built from the request's Host header could be
  // pointed at another host by whoever asks for the reset.
  if (is_cloud_service(req.app().settings()))
    return utils::portal_client::render_base_url(req.app().settings()) + path;
  std::string port = network::server_port(req).value_or("");
  if (port.empty()) port = "8080";
  return "http://" + options->local_ip() + ":" + port + path;
}

const char* mail_failure_kind(const std::exception& e) {
  if (const auto* m = dynamic_cast<const mail::MailError*>(&e)) return m->kind_name();
  return "Error";
}

bool send_reset_email(Request& req, const std::string& to, const std::optional<std::string>& name,
                      const std::string& url) {
  try {
    const bool shop_network_only = !is_cloud_service(req.app().settings());
    const std::string shown = name && !name->empty() ? *name : "there";
    web::Response html =
        req.app().render(req, "emails/password_reset.html",
                         {{"name", shown}, {"reset_url", url}, {"shop_network_only", shop_network_only}});
    if (html.status != 200) throw std::runtime_error("the mail template could not be rendered");
    std::string text = "Hi " + shown + ",\n\nYou requested a password reset for your Kovrinda account.\n" +
                       "Click the link below to set a new password (valid for 1 hour):\n\n" + url + "\n\n";
    if (shop_network_only) {
      text +=
          "This link opens only from a device connected inside your shop. Open it there later, or ask a "
          "manager at the till to reset it for you.\n\n";
    }
    text += "If you did not request this, you can safely ignore this email.\n\n\u2014 Kovrinda Team";
    auto sender = req.app().extension<mail::Sender>("mail");
    if (!sender) throw std::runtime_error("no mail sender");
    mail::Message message;
    message.subject = "Kovrinda \u2014 Password Reset Request";
    message.recipients = {to};
    message.html_body = html.body;
    message.text_body = text;
    sender->send(message);
    app_log()->info("Password reset email sent to {}", to);
    return true;
  } catch (const std::exception& e) {
    app_log()->error(
        "_send_reset_email FAILED for {}: {}: {}\nHint: MAIL_USERNAME, MAIL_PASSWORD and MAIL_DEFAULT_SENDER "
        "are "
        "read from the environment or from the secrets file outside the app tree, never from config/secrets, "
        "whose "
        "constants compile into the desktop executable. On Render they are env values issued for this "
        "portal; on a "
        "till they belong in the per-user app_secrets. Also check MAIL_SERVER={}, MAIL_PORT=587, "
        "MAIL_USE_TLS=True.",
        to, mail_failure_kind(e), e.what(), DEFAULT_MAIL_HOST);
    return false;
  }
}

std::pair<bool, std::string> dispatch_reset_mail(Request& req, const Options& options,
                                                 const models::User& user, const std::string& url) {
  web::Settings& settings = req.app().settings();
  const std::string to = user.email.value_or("");
  if (is_cloud_service(settings)) return {send_reset_email(req, to, user.name, url), ""};
  auto [sent, reason] = utils::portal_client::request_password_reset(settings, portal_env(req, options), to,
                                                                     user.name.value_or(""), url);
  if (sent || relay_decisions().count(reason)) return {sent, reason};
  if (settings.get_string("MAIL_USERNAME").empty() || settings.get_string("MAIL_PASSWORD").empty())
    return {sent, reason};
  app_log()->warn("reset relay said {}; trying this install's own mail settings", reason);
  return {send_reset_email(req, to, user.name, url), reason};
}

std::string issue_reset_token(orm::Session& session, models::User& user, orm::Timestamp expires) {
  const std::string token = crypto::token_urlsafe(32);
  user.reset_token = crypto::sha256_hex(token);
  user.reset_token_expires = expires;
  session.commit();
  return token;
}

Response forgot_password(Request& req, const Options& options) {
  const auto page = [] { return web::render("auth/forgot_password.html"); };
  if (req.method() != "POST") return page();
  const std::string address = trim(req.form().get("email", ""));
  if (address.empty() || !is_email(address)) {
    web::flash(req, GENERIC, "info");
    return page();
  }
  try {
    orm::Session& session = db_session(req);
    auto query =
        session.query<models::User>().filter_by("email", orm::Value(address)).where("deleted IS NOT 1");
    if (auto store = setting_text(req.app().settings(), "STORE_UUID"))
      query.filter_by("store_uuid", orm::Value(*store));
    auto user = query.first();
    const std::string role = user ? user->role.value_or("") : "";
    if (user && !user->blocked && (role == "owner" || role == "admin")) {
      const std::string token = issue_reset_token(session, *user, now_of(options) + std::chrono::hours(1));
      const auto [sent, reason] =
          dispatch_reset_mail(req, options, *user, reset_url_for(req, options, token));
      if (!sent && reason != "no_such_owner") {
        app_log()->error("forgot_password: no reset mail for {} ({})", address, reason);
        web::flash(req, reset_help_text(reason), "danger");
        return page();
      }
      if (reason == "no_such_owner")
        app_log()->warn("forgot_password: {} is a manager here but not on the server", address);
    }
  } catch (const std::exception& e) {
    app_log()->error("forgot_password: {}", e.what());
  }
  web::flash(req, GENERIC, "info");
  return page();
}

Response reset_password(Request& req, const Options& options) {
  const std::string token = req.view_args().value("token", "");
  orm::Session& session = db_session(req);
  // A reset link works once: a second use of the same link waits for the first and finds it spent.
  if (req.method() == "POST") session.begin_write();
  auto user =
      session.query<models::User>().filter_by("reset_token", orm::Value(crypto::sha256_hex(token))).first();
  if (!user) {
    web::flash(req, "Invalid reset link.", "danger");
    return redirect_to(req, "auth.forgot_password");
  }
  if (!user->reset_token_expires || *user->reset_token_expires < now_of(options)) {
    user->reset_token = std::nullopt;
    user->reset_token_expires = std::nullopt;
    session.commit();
    web::flash(req, "Reset link expired.", "danger");
    return redirect_to(req, "auth.forgot_password");
  }
  const auto page = [&] {
    return web::render("auth/reset_password.html",
                       {{"token", token}, {"email", user->email ? Json(*user->email) : Json(nullptr)}});
  };
  if (req.method() != "POST") return page();
  const std::string password = req.form().get("password", ""),
                    confirm = req.form().get("confirm_password", "");
  if (utf8_length(password) < 8) {
    web::flash(req, "Password must be \u2265 8 characters.", "danger");
    return page();
  }
  if (password != confirm) {
    web::flash(req, "Passwords do not match.", "danger");
    return page();
  }
  try {
    user->set_password(password);
    user->reset_token = std::nullopt;
    user->reset_token_expires = std::nullopt;
    session.commit();
  } catch (const std::exception& e) {
    session.rollback();
    web::flash(req, "An error occurred.", "danger");
    return page();
  }
  run_sync(req, options);
  web::flash(req, "Password reset! Please log in.", "success");
  return redirect_to(req, "auth.login");
}

Response recover_totp(Request& req, const Options& options) {
  namespace attempts = services::totp_attempts;
  const std::string typed = trim(req.form().get("username", "")),
                    code = trim(req.form().get("totp_code", ""));
  const auto refuse = [&](const std::string& message) {
    web::flash(req, message, "danger");
    return redirect_to(req, "auth.forgot_password");
  };
  if (typed.empty() || code.empty()) return refuse("Username and Authenticator code are required.");
  orm::Session& session = db_session(req);
  auto user = session.query<models::User>()
                  .where("username = :typed OR email = :typed", {{"typed", orm::Value(typed)}})
                  .first();
  // A blocked or deleted account could not sign in with the new password either.
  if (!user || user->blocked || user->deleted.value_or(false))
    return refuse("Invalid username or TOTP code.");
  if (!user->totp_enabled.value_or(false) || !user->totp_secret || user->totp_secret->empty())
    return refuse("2FA recovery is not enabled for this account.");
  // The endpoint is open to anyone on the shop's network: without a limit the code of the current
  // 30 seconds falls to a few minutes of guessing. A locked user is refused whatever the code.
  const orm::Timestamp now = now_of(options);
  const attempts::State state = attempts::check(session, user->uuid, now);
  if (state.locked) {
    app_log()->warn("Authenticator recovery refused for user {}: locked for {} more minutes",
                    user->username.value_or(""), state.minutes_left);
    return refuse(attempts::locked_message(state));
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (!totp::verify(*user->totp_secret, code, seconds, 0)) {
    const attempts::State after = attempts::count_wrong(session, user->uuid, now);
    app_log()->warn("Authenticator recovery refused for user {}: wrong code ({})",
                    user->username.value_or(""),
                    after.locked ? "now locked for " + std::to_string(attempts::LOCK.count()) + " minutes"
                                 : std::to_string(after.tries_left) + " tries left");
    if (after.locked) return refuse(attempts::locked_message(after));
    return refuse("Invalid Authenticator code.");
  }
  attempts::forget(session, user->uuid);
  const std::string token = issue_reset_token(session, *user, now + std::chrono::minutes(15));
  web::flash(req, "Authenticator code verified. Please set a new password.", "success");
  return web::redirect("/auth/reset_password/" + crypto::percent_encode(token));
}

Response api_test_email(Request& req, const Options&) {
  auto user = signed_in(req);
  if (!user || user->role.value_or("") != "owner")
    return web::jsonify({{"success", false}, {"detail", "Owner only."}}, 403);
  Json body = req.json_silent().value_or(Json::object());
  if (body.is_null() || body == false || body == 0 ||
      ((body.is_object() || body.is_array() || body.is_string()) && body.empty()))
    body = Json::object();
  std::string to = trim(json_text(body, "email"));
  if (to.empty()) to = user->email.value_or("");
  if (to.empty() || !is_email(to)) {
    return web::jsonify(
        {{"success", false},
         {"detail", "No valid email address on this account. Update your email in Profile first."}},
        400);
  }
  try {
    auto sender = req.app().extension<mail::Sender>("mail");
    if (!sender) throw std::runtime_error("no mail sender");
    mail::Message message;
    message.subject = "Kovrinda \u2014 Test Email (SMTP Check)";
    message.recipients = {to};
    message.html_body =
        "<p>Hi there,</p><p>This is a <strong>test email</strong> from your Kovrinda system.<br>If you "
        "received this, "
        "your email delivery is working correctly \u2705</p><p style='color:#6b7280;font-size:13px;'>Sent "
        "from "
        "Kovrinda SMTP diagnostics.</p>";
    message.text_body = "This is a test email from Kovrinda. If you received this, SMTP is working.";
    sender->send(message);
    app_log()->info("Test email sent successfully to {} by {}", to, user->username.value_or(""));
    return web::jsonify({{"success", true}, {"detail", "Test email sent to " + to + ". Check your inbox."}});
  } catch (const std::exception& e) {
    app_log()->error("Test email FAILED for {}: {}: {}", to, mail_failure_kind(e), e.what());
    return web::jsonify(
        {{"success", false},
         {"detail",
          std::string("SMTP error: ") + mail_failure_kind(e) + ": " + std::string(e.what()).substr(0, 200) +
              ". Check MAIL_USERNAME, MAIL_PASSWORD (Gmail App Password), MAIL_SERVER=" + DEFAULT_MAIL_HOST +
              ", MAIL_PORT=587, MAIL_USE_TLS=True."}},
        500);
  }
}

}  // namespace

bool send_reset_email(web::Request& req, const std::string& to, const std::string& name,
                      const std::string& url) {
  return send_reset_email(req, to, std::optional<std::string>(name), url);
}

// ---- Public helpers -------------------------------------------------------------------------------

std::string reset_help_text(const std::string& reason) {
  const auto sentence = [](const char* lead, bool mid) {
    return std::string(lead) + (mid ? MANAGER_FALLBACK_MID : MANAGER_FALLBACK);
  };
  if (reason.rfind("not_registered", 0) == 0 || reason.rfind("re_register", 0) == 0)
    return sentence("This till is not registered with the server yet, so it cannot request a reset email. ",
                    false);
  static const std::map<std::string, std::string> help = {
      {"unreachable", sentence("We could not reach the server to send a reset email. ", false)},
      {"not_configured",
       sentence("This till has no server address to ask, so it cannot send a reset email. ", false)},
      {"mail_unconfigured",
       sentence("The server is not set up to send email right now. Try again later, or ", true)},
      {"counters_unavailable",
       sentence("The server could not check whether it may send another reset email. Try "
                "again in a few minutes, or ",
                true)},
      {"send_failed",
       sentence("The server could not hand the reset email to its mail provider. Try again in a few "
                "minutes, or ",
                true)},
      {"bad_reset_url",
       sentence("This till is not reachable from your shop network, so a reset link would lead "
                "nowhere. ",
                false)},
      {"device_limit",
       sentence("This till has asked for too many reset emails recently. Try again in an hour, or ", true)},
      {"address_limit",
       sentence("Too many reset requests for this address recently. Try again in an hour, or ", true)},
      {"daily_limit",
       sentence("The server has sent its limit of reset emails today. Try again later, or ", true)},
  };
  if (auto it = help.find(reason); it != help.end()) return it->second;
  return sentence("We could not send a reset email just now. Try again in a few minutes, or ", true);
}

bool first_pull_pending(const web::Session& session, const std::string& store_uuid) {
  const Json marked = session.get(FIRST_PULL_SESSION_KEY);
  return !store_uuid.empty() && marked.is_string() && marked.get<std::string>() == store_uuid;
}

bool is_email(std::string_view text) {
  static const std::regex pattern(EMAIL_PATTERN);
  std::string subject(text);
  if (!subject.empty() && subject.back() == '\n') subject.pop_back();
  return std::regex_match(subject, pattern);
}

bool device_mode(const web::Settings& settings) { return setting_text(settings, "STORE_UUID").has_value(); }

bool cloud_bool(const Json& value, bool fallback) {
  if (value.is_null()) return fallback;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    const std::string text = lower(trim(value.get<std::string>()));
    return text == "1" || text == "true" || text == "yes" || text == "on";
  }
  if (value.is_number()) return value.get<double>() != 0;
  return !value.empty();
}

std::string normalised_code(std::string_view raw) {
  // Codes are typed on any keyboard: letters and digits of every script count, upper-cased with the C
  // library's Unicode tables, and every separator is dropped. Bytes that are not UTF-8 count as
  // themselves when they are ASCII letters or digits.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const locale_t previous = utf8 ? uselocale(utf8) : static_cast<locale_t>(0);
  std::string normal;
  std::mbstate_t state{};
  std::size_t at = 0;
  while (at < raw.size()) {
    wchar_t wc = 0;
    const std::size_t used =
        utf8 ? std::mbrtowc(&wc, raw.data() + at, raw.size() - at, &state) : static_cast<std::size_t>(-1);
    if (used == static_cast<std::size_t>(-1) || used == static_cast<std::size_t>(-2) || used == 0) {
      const unsigned char c = static_cast<unsigned char>(raw[at]);
      if (c < 0x80 && std::isalnum(c)) normal += static_cast<char>(std::toupper(c));
      ++at;
      state = {};
      continue;
    }
    if (std::iswalnum(static_cast<wint_t>(wc))) {
      char out[MB_LEN_MAX] = {};
      std::mbstate_t out_state{};
      const std::size_t n =
          std::wcrtomb(out, static_cast<wchar_t>(std::towupper(static_cast<wint_t>(wc))), &out_state);
      if (n != static_cast<std::size_t>(-1)) normal.append(out, n);
    }
    at += used;
  }
  if (utf8) uselocale(previous);
  return normal;
}

std::string hash_code(std::string_view raw) { return crypto::sha256_hex(normalised_code(raw)); }

Json activation_rpc_payload(const Json& result) {
  if (result.is_array()) return !result.empty() && result[0].is_object() ? result[0] : Json::object();
  if (!result.is_object()) return Json::object();
  auto data = result.find("data");
  if (data != result.end() && data->is_array())
    return !data->empty() && (*data)[0].is_object() ? (*data)[0] : Json::object();
  if (data != result.end() && data->is_object()) return *data;
  return result;
}

ForeignKeysOff::ForeignKeysOff(orm::Session& session) : session_(session) {
  session_.end_read_transaction();
  session_.connection().exec("PRAGMA foreign_keys=OFF");
}

ForeignKeysOff::~ForeignKeysOff() {
  try {
    session_.connection().exec("PRAGMA foreign_keys=ON");
  } catch (...) {
  }
}

std::pair<Json, bool> cloud_user_row_for_login(web::Request& req, const std::string& username,
                                               const std::optional<std::string>& store_uuid,
                                               const std::optional<std::string>& password) {
  const Options* options = req.g().get_if<Options>("auth_options");
  try {
    auto client = options ? supabase(req, *options) : nullptr;
    if (!client) return {nullptr, false};
    if (password) {
      if (auto row = client->verify_login_user(username, *password, store_uuid)) return {*row, true};
    }
    auto row = client->fetch_login_user(username, store_uuid);
    if (row && row->is_object() && !row->empty()) return {*row, false};
    return {nullptr, false};
  } catch (const std::exception& e) {
    try {
      db_session(req).rollback();
    } catch (...) {
    }
    app_log()->warn("_cloud_user_row_for_login: {}", e.what());
    return {nullptr, false};
  }
}

std::shared_ptr<models::User> upsert_user_from_cloud(web::Request& req, const Json& data,
                                                     const std::optional<std::string>& store_uuid,
                                                     bool allow_missing_password,
                                                     const std::optional<std::string>& password) {
  if (!data.is_object() || data.empty()) return nullptr;
  const std::string uuid = json_text(data, "uuid"), username = json_text(data, "username");
  if (uuid.empty() || username.empty()) return nullptr;
  const std::string hash = json_text(data, "password_hash");
  orm::Session& session = db_session(req);
  ForeignKeysOff off(session);
  auto user = session.query<models::User>().filter_by("uuid", orm::Value(uuid)).first();
  if (!user) {
    // Only a user of the same store may be matched by name: another store's user of that name is
    // another person.
    std::optional<std::string> store = json_text(data, "store_uuid");
    if (store->empty()) store = store_uuid;
    auto query = session.query<models::User>().filter_by("username", orm::Value(username));
    if (store && !store->empty())
      query.filter_by("store_uuid", orm::Value(*store));
    else
      query.where("store_uuid IS NULL");
    user = query.first();
  }
  if (!user && hash.empty() && !allow_missing_password) return nullptr;
  if (!user) {
    user = std::make_shared<models::User>();
    user->uuid = uuid;
    user->username = username;
    session.add(user);
  } else {
    // The till's own user takes the cloud's uuid: the records naming the old one follow it in the same
    // commit and are queued for the push after the user.
    if (user->uuid != uuid) sync::engine::remap_user_references(session, user->uuid, uuid);
    user->uuid = uuid;
    user->username = username;
  }
  if (data.contains("name")) user->name = member_or(data, "name", std::nullopt);
  if (data.contains("email")) user->email = member_or(data, "email", std::nullopt);
  if (!hash.empty()) {
    user->password_hash = hash;
  } else if (allow_missing_password && password && !password->empty()) {
    user->password_hash = crypto::generate_password_hash(*password);
  }
  const std::string row_role = lower(json_text(data, "role")), local_role = lower(user->role.value_or(""));
  user->role = !row_role.empty() ? row_role : !local_role.empty() ? local_role : "cashier";
  user->active = cloud_bool(data.value("active", Json(nullptr)), user->active);
  user->blocked = cloud_bool(data.value("blocked", Json(nullptr)), user->blocked);
  user->deleted = cloud_bool(data.value("deleted", Json(nullptr)), user->deleted.value_or(false));
  if (const std::string s = json_text(data, "store_uuid"); !s.empty())
    user->store_uuid = s;
  else if (store_uuid && !store_uuid->empty())
    user->store_uuid = store_uuid;
  if (const std::string b = json_text(data, "branch_uuid"); !b.empty()) user->branch_uuid = b;
  if (auto d = setting_text(req.app().settings(), "DEVICE_UUID"))
    user->device_uuid = d;
  else if (const std::string rd = json_text(data, "device_uuid"); !rd.empty())
    user->device_uuid = rd;
  session.commit();
  return user;
}

std::pair<std::shared_ptr<models::User>, bool> password_ok_with_cloud_refresh(
    web::Request& req, std::shared_ptr<models::User> user, const std::string& username,
    const std::string& password, const std::optional<std::string>& store_uuid) {
  if (user && user->check_password(password)) return {user, true};
  auto [row, verified] = cloud_user_row_for_login(req, username, store_uuid, password);
  if (verified && row.is_object() && !row.empty())
    return {upsert_user_from_cloud(req, row, store_uuid, true, password), true};
  const std::string hash = json_text(row, "password_hash");
  if (!hash.empty() && crypto::check_password_hash(hash, password))
    return {upsert_user_from_cloud(req, row, store_uuid, false), true};
  return {user, false};
}

web::Blueprint bp(AuthOptions given) {
  if (!given.supabase) given.supabase = default_supabase;
  if (!given.host_name) given.host_name = system_host_name;
  if (!given.local_ip) given.local_ip = [] { return network::get_local_ip(); };
  const Options options = std::make_shared<const AuthOptions>(std::move(given));
  web::Blueprint b("auth", "/auth");
  // The helpers shared with other modules (the cloud look-up) find the options through the request.
  b.before_request([options](Request& req) -> std::optional<Response> {
    req.g().set("auth_options", options);
    return std::nullopt;
  });
  const auto with = [options](Response (*handler)(Request&, const Options&)) {
    return [options, handler](Request& req) { return handler(req, options); };
  };
  b.route("/landing", {"GET"}, landing, "landing");
  b.route("/", {"GET"}, landing, "landing");
  b.route("/register", {"GET", "POST"}, with(register_owner), "register");
  b.route("/login", {"GET", "POST"}, with(login), "login");
  b.route("/logout", {"GET"}, web::login_required(with(logout)), "logout");
  b.route("/activate", {"GET", "POST"}, with(activate), "activate");
  b.route("/api/activate", {"POST"}, with(api_activate), "api_activate");
  b.route("/initial_sync", {"GET"}, initial_sync, "initial_sync");
  b.route("/api/initial_sync", {"POST"}, with(api_initial_sync), "api_initial_sync");
  b.route("/api/initial_sync/progress", {"GET"}, api_initial_sync_progress, "api_initial_sync_progress");
  b.route("/forgot_password", {"GET", "POST"}, with(forgot_password), "forgot_password");
  b.route("/reset_password/<token>", {"GET", "POST"}, with(reset_password), "reset_password");
  b.route("/deactivate", {"POST"}, web::login_required(with(deactivate_device)), "deactivate_device");
  b.route("/api/test_email", {"POST"}, web::login_required(with(api_test_email)), "api_test_email");
  b.route("/recover_totp", {"POST"}, with(recover_totp), "recover_totp");
  return b;
}

}  // namespace kov::routes::auth
