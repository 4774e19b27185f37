// The request guard: the decision table over a request's endpoint, mode and sign-in state, and the hook
// that gathers those from the request, runs the recovery and revocation steps and answers.
#include "app/guard.h"

#include <cctype>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "app/factory.h"
#include "app/root.h"
#include "config/logging_config.h"
#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "platform/text/text.h"
#include "platform/web/login.h"
#include "platform/web/request.h"
#include "platform/web/routing.h"
#include "routes/auth/blueprint.h"

namespace kov::app {
namespace {

using web::Json;

constexpr std::string_view kBearer = "Bearer ";

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool contains(std::string_view text, std::string_view part) { return text.find(part) != text.npos; }

GuardDecision pass() { return {}; }

GuardDecision redirect_to(std::string endpoint, Json query = Json::object(), bool sign_out = false) {
  GuardDecision d;
  d.kind = GuardDecision::Kind::kRedirect;
  d.endpoint = std::move(endpoint);
  d.query = std::move(query);
  d.sign_out = sign_out;
  return d;
}

GuardDecision refuse(std::string error) {
  GuardDecision d;
  d.kind = GuardDecision::Kind::kRefuse;
  d.error = std::move(error);
  return d;
}

// A setting that switches something on: true, a non-zero number, or a word such as "true" or "1".
bool setting_is_true(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) {
    const std::string word = text::lower(value.get<std::string>());
    return word == "1" || word == "true" || word == "yes" || word == "on";
  }
  return false;
}

std::shared_ptr<models::DeviceRegistry> find_device_by(orm::Database& db, std::string_view column,
                                                       const std::string& value) {
  orm::Session session = db.session();
  return session.query<models::DeviceRegistry>().filter_by(column, orm::Value(value)).first();
}

// On a till without STORE_UUID, puts the tenant settings back from the till's own device record when
// that record is active, undeleted and names a store. Never fails the request.
void recover_tenant_settings(web::App& app, const PermanentIdentifier& permanent_identifier) {
  try {
    const auto db = app.extension<orm::Database>(DB_EXTENSION);
    if (!db) return;
    const auto device = find_device_by(*db, "stable_identifier", permanent_identifier());
    if (!device || !device->store_uuid || device->store_uuid->empty() || !device->is_live_and_active())
      return;
    const auto optional_json = [](const std::optional<std::string>& v) {
      return v ? Json(*v) : Json(nullptr);
    };
    app.settings().update({{"STORE_UUID", *device->store_uuid},
                           {"DEVICE_UUID", device->uuid},
                           {"BRANCH_UUID", optional_json(device->branch_uuid)},
                           {"DEVICE_KEY", optional_json(device->device_key)}});
    config::get_logger("app")->info("Recovered activation status from DeviceRegistry: store={}",
                                    *device->store_uuid);
  } catch (...) {
    // The step is best effort: the request goes on in whatever mode the settings now give.
  }
}

bool own_device_revoked(web::App& app) {
  try {
    const std::string device_uuid = app.settings().get_string("DEVICE_UUID");
    if (device_uuid.empty()) return false;
    const auto db = app.extension<orm::Database>(DB_EXTENSION);
    if (!db) return false;
    const auto device = find_device_by(*db, "uuid", device_uuid);
    if (!device) return false;
    return device->is_revoked();
  } catch (...) {
    return false;
  }
}

bool device_key_valid(web::App& app, const std::string& key) {
  const auto db = app.extension<orm::Database>(DB_EXTENSION);
  if (!db || key.empty()) return false;
  const auto device = find_device_by(*db, "device_key", key);
  return device && device->is_live_and_active();
}

std::string user_role(const web::UserMixin& user) {
  const Json json = user.to_template_json();
  if (auto it = json.find("role"); it != json.end() && it->is_string()) return it->get<std::string>();
  return "";
}

// The URL of a redirect target, or nothing when no route has that endpoint.
std::optional<std::string> target_url(web::App& app, const GuardDecision& decision) {
  try {
    return app.url_for(decision.endpoint, decision.query);
  } catch (const web::BuildError&) {
    return std::nullopt;
  }
}

std::optional<web::Response> apply(web::Request& req, const GuardDecision& decision) {
  std::optional<std::string> url;
  if (decision.kind == GuardDecision::Kind::kRedirect) {
    url = target_url(req.app(), decision);
    if (!url) {
      // A build without the sign-in or portal pages has nowhere to send the visitor; sending it to a
      // missing page would loop through the guard, so the request goes on. A revoked till still loses
      // its credentials below.
      static std::once_flag logged;
      std::call_once(logged, [&] {
        config::get_logger("app")->warn("Request guard: no route for {}; requests it would send there pass",
                                        decision.endpoint);
      });
      if (!decision.drop_tenant_settings) return std::nullopt;
    }
  }
  if (decision.drop_tenant_settings) {
    try {
      web::logout_user(req);
    } catch (...) {
      // A failed sign-out must not keep a revoked till's credentials in place.
    }
    // One step, so that no other request sees a till that is revoked by halves.
    req.app().settings().erase_many({"DEVICE_KEY", "STORE_UUID", "BRANCH_UUID"});
  } else if (decision.sign_out) {
    web::logout_user(req);
  }
  switch (decision.kind) {
    case GuardDecision::Kind::kPass:
      return std::nullopt;
    case GuardDecision::Kind::kRedirect:
      if (!url) return std::nullopt;
      return web::redirect(*url);
    case GuardDecision::Kind::kRefuse:
      return web::jsonify(Json{{"error", decision.error}}, 401);
  }
  return std::nullopt;
}

}  // namespace

const std::set<std::string>& bearer_endpoints() {
  static const std::set<std::string> endpoints = {"sync.trigger_sync", "sync.sync_status"};
  return endpoints;
}

const std::set<std::string>& first_pull_endpoints() {
  static const std::set<std::string> endpoints = {"auth.initial_sync", "auth.api_initial_sync",
                                                   "auth.api_initial_sync_progress"};
  return endpoints;
}

GuardDecision decide_guard(const GuardRequest& request, const std::set<std::string>& always_public,
                           const GuardProbes& probes) {
  const std::string& endpoint = request.endpoint;
  if (always_public.count(endpoint) || starts_with(endpoint, "static")) return pass();
  // An address under the portal that names no page is answered "not found" as it is, signed in or
  // not: sending an owner on to the portal's start page would hide a mistyped or stale link.
  if (endpoint.empty() && (request.path == "/portal" || starts_with(request.path, "/portal/"))) return pass();

  if (starts_with(endpoint, "portal.")) {
    if (probes.signed_in()) return pass();
    return redirect_to("auth.login", Json{{"next", request.url}});
  }

  if (!request.device_mode) {
    if (!probes.signed_in()) {
      // A till whose store went because its owner revoked it says so, whichever part of the till
      // dropped the store first (the guard, or the sync on the cloud's refusal).
      if (probes.device_revoked && probes.device_revoked()) return redirect_to("auth.landing", Json{{"revoked", 1}});
      return redirect_to("auth.landing");
    }
    const auto role = models::state_named<models::Role>(probes.role());
    if (role == models::Role::owner || role == models::Role::admin) return redirect_to("portal.index");
    return redirect_to("auth.landing", Json::object(), true);
  }

  const bool bearer = starts_with(request.authorization, kBearer);
  if (probes.device_revoked()) {
    GuardDecision d = contains(request.accept, "application/json") || bearer
                          ? refuse(DEVICE_REVOKED_ERROR)
                          : redirect_to("auth.landing", Json{{"revoked", 1}});
    d.sign_out = true;
    d.drop_tenant_settings = true;
    return d;
  }

  if (probes.signed_in()) return pass();
  // A till enrolled by someone not signed in (every till after a store's first) fills itself on the
  // loading page like the first one, instead of opening its sign-in page empty.
  if (first_pull_endpoints().count(endpoint) && probes.first_pull_pending && probes.first_pull_pending())
    return pass();
  // A device key signs in only the sync endpoints made for it; elsewhere the request counts as signed out.
  if (bearer && bearer_endpoints().count(endpoint)) {
    if (probes.device_key_valid(request.authorization.substr(kBearer.size()))) return pass();
    return refuse(INVALID_DEVICE_KEY_ERROR);
  }
  if (contains(request.accept, "application/json") || request.content_is_json)
    return refuse(AUTHENTICATION_REQUIRED_ERROR);
  return redirect_to("auth.login");
}

// The hook works on the application of the request it is given.
web::BeforeRequestHook make_guard(web::App& /*app*/, const std::set<std::string>& always_public,
                                  PermanentIdentifier permanent_identifier) {
  return [always_public, permanent_identifier = std::move(permanent_identifier)](
             web::Request& req) -> std::optional<web::Response> {
    web::App& app = req.app();
    const std::string& endpoint = req.endpoint();
    if (!is_device_mode(app.settings()) && !setting_is_true(app.settings().get("IS_RENDER")) &&
        endpoint != "static") {
      recover_tenant_settings(app, permanent_identifier);
    }

    GuardRequest request;
    request.endpoint = endpoint;
    request.device_mode = is_device_mode(app.settings());
    request.accept = req.header("Accept");
    request.authorization = req.header("Authorization");
    request.content_is_json = req.is_json();
    request.url = req.url();
    request.path = req.path();

    GuardProbes probes;
    probes.signed_in = [&req] {
      const auto user = web::current_user(req);
      return user && user->is_authenticated();
    };
    probes.role = [&req] {
      const auto user = web::current_user(req);
      return user ? user_role(*user) : std::string();
    };
    probes.device_revoked = [&app] { return own_device_revoked(app); };
    probes.device_key_valid = [&app](const std::string& key) { return device_key_valid(app, key); };
    probes.first_pull_pending = [&req, &app] {
      return routes::auth::first_pull_pending(req.session(), app.settings().get_string("STORE_UUID"));
    };
    return apply(req, decide_guard(request, always_public, probes));
  };
}

}  // namespace kov::app
