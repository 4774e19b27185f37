/*
 * Two POST endpoints let a till obtain a device token and then ask the cloud to mail a
 * password-reset link. Registration trades the store, device id and device key for a new token,
 * and the cloud call receives only its hash. The reset endpoint takes that token as the bearer
 * credential, resolves it to a device row and leaves the decision to relay. Both handlers read the
 * same constant ServiceOptions, which service_bp hands them.
 */
#include "cloud_service/service_routes.h"

#include "cloud_service/device_identity.h"
#include "cloud_service/password_reset.h"
#include "config/logging_config.h"
#include "platform/json/input.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "routes/auth/blueprint.h"

namespace kov::cloud_service {
namespace {

using web::Json;
using web::Request;
using web::Response;
using Options = std::shared_ptr<const ServiceOptions>;

constexpr std::size_t LABEL_LIMIT = 120;

// The result holds plain pointers to the app's settings and the transport, so it must not outlive
// the request or the options. A null transport is passed on as null.
AdminAccess access_of(Request& req, const Options& options) {
  return AdminAccess{&req.app().settings(), options->transport.get()};
}

Response error(int status, const std::string& message) { return web::jsonify({{"error", message}}, status); }

// The request body as a JSON object; nullopt for anything else (no body, broken JSON, an array, a
// body nested too deeply to be handled safely ...).
std::optional<Json> body_object(Request& req) {
  kov::json::input::Parsed parsed = kov::json::input::parse(req.body());
  if (!parsed.ok() || !parsed.value.is_object()) return std::nullopt;
  return std::move(parsed.value);
}

// A missing member, a value that is not a string and a text of blanks all give "", so callers need
// only one test for empty.
std::string text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? std::string(text::trim(it->get<std::string>())) : "";
}

// The bearer token of the Authorization header; empty when there is none.
std::string bearer_token(Request& req) {
  const std::string header = req.header("Authorization");
  constexpr std::string_view scheme = "Bearer ";
  // The scheme matches in any letter case, but its one space is required: "bearer abc" gives
  // "abc", while "Bearer" alone is too short and gives "".
  if (header.size() < scheme.size() ||
      !text::iequals(std::string_view(header).substr(0, scheme.size()), scheme))
    return "";
  return header.substr(scheme.size());
}

Response device_register(Request& req, const Options& options) {
  const auto body = body_object(req);
  if (!body) return error(400, "The request body must be a JSON object.");
  const std::string store = text_member(*body, "store_uuid");
  const std::string device = text_member(*body, "device_id");
  const std::string key = text_member(*body, "device_key");
  std::string label = text_member(*body, "label");
  if (!is_uuid(Json(store)) || device.empty() || key.empty())
    return error(400, "store_uuid, device_id and device_key are required.");
  // An overlong label is shortened rather than refused, as the label is not one of the required
  // members.
  if (label.size() > LABEL_LIMIT) label = label.substr(0, LABEL_LIMIT);

  // The plain token exists only in this call and in the successful answer below; the cloud gets
  // hash_device_token's result, against which a later request can be matched.
  const std::string token = generate_device_token();
  Json answer;
  try {
    answer = call_service_rpc(access_of(req, options), "register_device_token",
                              {{"p_store_uuid", store},
                               {"p_device_id", device},
                               {"p_device_key", key},
                               {"p_token_hash", hash_device_token(token)},
                               {"p_label", label}});
  } catch (const std::exception& e) {
    config::get_logger("app")->error("device register failed: {}", e.what());
    return error(503, "registration_unavailable");
  }
  // A reply that comes as a list of rows is reduced to its first row. An empty list becomes an
  // empty object, which the next check refuses as "unknown_device".
  if (answer.is_array()) answer = answer.empty() ? Json::object() : answer[0];
  // Only the JSON boolean true counts as registered: a missing member, null, 1 or the text "true"
  // all lead to the refusal.
  if (!answer.is_object() || answer.value("registered", Json()) != true) {
    const Json reason = answer.is_object() ? answer.value("reason", Json()) : Json();
    const std::string why = reason.is_string() ? reason.get<std::string>() : "unknown_device";
    config::get_logger("app")->warn("device register refused [{}] store={} device={}", why, store, device);
    return error(403, why);
  }
  config::get_logger("app")->info("device token issued store={} device={}", store, device);
  return web::jsonify({{"device_token", token}});
}

Response password_reset_send(Request& req, const Options& options) {
  const AdminAccess access = access_of(req, options);
  const std::string token = bearer_token(req);
  const auto [device, reason] = resolve_device_token(access, token);
  if (!device) {
    if (reason == "device_lookup_failed") {
      // A failed lookup says nothing about the token, so it is answered with 503 in the relay's
      // own sent/reason shape; other reasons give a 401 error.
      RelayAnswer refused{false, reason, 503};
      return Response(refused.status, refused.body(), "application/json");
    }
    return error(401, reason);
  }
  const auto payload = body_object(req);
  if (!payload) return error(400, "The request body must be a JSON object.");
  // relay knows nothing of web requests, so the callback brings in the current one; its result
  // tells relay whether the mail went out.
  const RelayAnswer answer =
      relay(access, *device, *payload,
            [&req](const std::string& to, const std::string& name, const std::string& url) {
              return routes::auth::send_reset_email(req, to, name, url);
            });
  return Response(answer.status, answer.body(), "application/json");
}

}  // namespace

// The options move into one shared constant object that both route handlers capture, so it and its
// transport live as long as either handler does.
web::Blueprint service_bp(ServiceOptions options) {
  auto o = std::make_shared<const ServiceOptions>(std::move(options));
  web::Blueprint bp("service", "");
  bp.route(
      "/api/device/register", {"POST"}, [o](Request& req) { return device_register(req, o); },
      "device_register");
  bp.route(
      "/api/password_reset/send", {"POST"}, [o](Request& req) { return password_reset_send(req, o); },
      "password_reset_send");
  return bp;
}

}  // namespace kov::cloud_service
