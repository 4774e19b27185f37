// The request guard: the before-request hook after the same-origin check (same_origin.h), which lets a
// request go on or answers it at once (a redirect or a JSON refusal), and restores a till's tenant
// settings from its device record.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/web/app.h"
#include "platform/web/hooks.h"

namespace kov::app {

inline constexpr const char* DEVICE_REVOKED_ERROR = "Device revoked or suspended";
inline constexpr const char* INVALID_DEVICE_KEY_ERROR = "Invalid or inactive device key";
inline constexpr const char* AUTHENTICATION_REQUIRED_ERROR = "Authentication required";

// The only endpoints a request signed in by a device key alone (a bearer header) reaches.
const std::set<std::string>& bearer_endpoints();
// The loading page after an enrolment and its endpoint, open to the browser that enrolled the till.
const std::set<std::string>& first_pull_endpoints();

// What the guard knows of a request before it decides. The probes are asked only when the decision
// needs them, so that a public or static request loads no user and reads no device record.
struct GuardRequest {
  std::string endpoint;  // empty when no route matched
  bool device_mode = false;
  std::string accept;         // the Accept header as sent, empty when absent
  std::string authorization;  // the Authorization header as sent, empty when absent
  bool content_is_json = false;
  std::string url;   // the full URL: scheme, host, path and query
  std::string path;  // the decoded path alone
};

struct GuardProbes {
  std::function<bool()> signed_in;
  std::function<std::string()> role;  // asked only for a signed-in user
  // Whether the till's own device record is revoked or suspended; false when it cannot be told.
  std::function<bool()> device_revoked;
  // Whether the key belongs to an active, undeleted device record with the status "active".
  std::function<bool(const std::string& device_key)> device_key_valid;
  // Whether this browser enrolled the till into its present store and the first pull has not run yet:
  // such a visitor, not signed in, still sees the loading page. Absent counts as false.
  std::function<bool()> first_pull_pending;
};

struct GuardDecision {
  enum class Kind { kPass, kRedirect, kRefuse };
  Kind kind = Kind::kPass;
  std::string endpoint;                   // kRedirect: where to
  web::Json query = web::Json::object();  // kRedirect: the query parameters
  std::string error;                      // kRefuse: the `error` of the 401 answer
  bool sign_out = false;
  // The device is revoked: sign-out errors are ignored and DEVICE_KEY, STORE_UUID and BRANCH_UUID go.
  bool drop_tenant_settings = false;

  bool operator==(const GuardDecision&) const = default;
};

// The whole decision of the guard, after the recovery step.
GuardDecision decide_guard(const GuardRequest& request, const std::set<std::string>& always_public,
                           const GuardProbes& probes);

// Where the guard finds the till's permanent device identifier (the first element of the identity).
using PermanentIdentifier = std::function<std::string()>;

// The guard hook over the application's settings, its database (the DB_EXTENSION extension; without
// one no device record is found) and the current user. always_public is copied.
web::BeforeRequestHook make_guard(web::App& app, const std::set<std::string>& always_public,
                                  PermanentIdentifier permanent_identifier);

}  // namespace kov::app
