// Device tokens: the bearer credential by which a till proves itself to the cloud service. The service
// keeps only a token's SHA-256 on the till's row of the cloud table `devices` and resolves a presented
// token back to that row, refusing a device that is revoked there or no longer active in the registry.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "cloud_service/cloud_admin.h"

namespace kov::cloud_service {

inline constexpr std::size_t DEVICE_TOKEN_BYTES = 48;  // 64 URL-safe Base64 characters

// 48 secure random bytes in URL-safe Base64 without padding.
std::string generate_device_token();
// SHA-256 hex of the token exactly as given (no trimming).
std::string hash_device_token(const std::string& token);

// (device row with device_id, store_uuid and revoked, "") or (none, reason); reasons:
// "missing_device_token", "unknown_device", "revoked_device", "device_lookup_failed". Never throws.
using Resolution = std::pair<std::optional<Json>, std::string>;
Resolution resolve_device_token(const AdminAccess& access, const std::string& device_token);

// A text that, trimmed, is a uuid in the 8-4-4-4-12 hexadecimal form (either case).
bool is_uuid(const Json& value);

// Truth as a JSON value reads in a condition: true, a non-zero number, a non-empty text or container.
bool truthy(const Json& value);

}  // namespace kov::cloud_service
