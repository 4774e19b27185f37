/*
 * Issues device tokens and resolves a presented token to its till. resolve_device_token trims and
 * hashes the token, looks the hash up in `devices`, and for a row not revoked there asks
 * `device_registry` as well. Both tables must agree before a row is returned, and a failed request
 * or unreadable answer refuses the token too.
 */
#include "cloud_service/device_identity.h"

#include <regex>

#include "config/logging_config.h"
#include "models/tenancy.h"
#include "platform/crypto/crypto.h"
#include "platform/text/text.h"

namespace kov::cloud_service {
namespace {

const std::regex& uuid_re() {
  static const std::regex re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return re;
}

std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

// The portal revokes a till in the registry, not in `devices`: a token of a till that is revoked,
// suspended, pending or deleted there must stop working too.
bool registry_allows(const AdminAccess& access, const Json& row) {
  // The entry must match both the till and its store, so a registry row of the same till under
  // another store does not count.
  const auto entries =
      read_service_rows(access, "device_registry",
                        {{"select", std::string("activation_status,is_active,revoked_at,deleted")},
                         {"uuid", "eq." + text_of(row.value("device_id", Json()))},
                         {"store_uuid", "eq." + text_of(row.value("store_uuid", Json()))},
                         {"limit", 1LL}});
  if (entries.empty() || !entries.front().is_object()) return false;
  const Json& entry = entries.front();
  // The four conditions treat absence differently: a missing is_active refuses the till, while a
  // missing revoked_at or deleted reads as null and does not.
  return models::state_in<models::Activation>(entry, "activation_status") == models::Activation::active &&
         entry.value("is_active", Json()) == true && entry.value("revoked_at", Json()).is_null() &&
         !truthy(entry.value("deleted", Json()));
}

}  // namespace

std::string generate_device_token() {
  // 48 bytes are 16 groups of three, and each group gives four characters: 64 in all, with no
  // padding needed.
  return crypto::base64url_encode(crypto::random_bytes(DEVICE_TOKEN_BYTES));
}

std::string hash_device_token(const std::string& token) { return crypto::sha256_hex(token); }

bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return false;
}

Resolution resolve_device_token(const AdminAccess& access, const std::string& device_token) {
  // hash_device_token does not trim, so it has to happen here: one stray space would give a
  // different hash and an unknown device.
  const std::string token = std::string(text::trim(device_token));
  if (token.empty()) return {std::nullopt, "missing_device_token"};
  std::vector<Json> rows;
  bool allowed = false;
  try {
    rows = read_service_rows(access, "devices",
                             {{"select", std::string("device_id,store_uuid,revoked")},
                              {"token_hash", "eq." + hash_device_token(token)},
                              {"limit", 1LL}});
    // The registry is asked only for a row not revoked in `devices`. Staying inside the try makes
    // a failed registry read "device_lookup_failed" and not "revoked_device".
    if (!rows.empty() && rows.front().is_object() && !truthy(rows.front().value("revoked", Json())))
      allowed = registry_allows(access, rows.front());
  } catch (const std::exception& e) {
    config::get_logger("app")->warn("device identity: token lookup failed: {}", e.what());
    return {std::nullopt, "device_lookup_failed"};
  }
  if (rows.empty() || !rows.front().is_object()) return {std::nullopt, "unknown_device"};
  // `allowed` is still false both when `devices` marks the row revoked and when the registry
  // refuses it, so the two share one reason.
  if (!allowed) return {std::nullopt, "revoked_device"};
  Json row = Json::object();
  // Copies just these fields, so the caller's row keeps this shape even if the answer held more.
  for (const char* field : {"device_id", "store_uuid", "revoked"})
    if (rows.front().contains(field)) row[field] = rows.front()[field];
  return {row, ""};
}

bool is_uuid(const Json& value) {
  if (!value.is_string()) return false;
  return std::regex_match(std::string(text::trim(value.get<std::string>())), uuid_re());
}

}  // namespace kov::cloud_service
