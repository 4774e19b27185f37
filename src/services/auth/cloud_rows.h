// Reading what the cloud answers (its rows' members and flags, whatever their JSON type) and the
// cloud look-ups of the sign-in pages.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cloud_client/supabase_client.h"

namespace kov::services::auth {

using Json = nlohmann::json;

// A member as text: a string as itself, another value as its JSON; `fallback` when absent or null.
std::string json_text(const Json& object, const std::string& key, const std::string& fallback = "");
// The member as a record column takes it: absent from the object is `fallback`, null stays null.
std::optional<std::string> member_or(const Json& object, const std::string& key,
                                     const std::optional<std::string>& fallback);
// A flag of a cloud row, whatever its JSON type.
bool cloud_bool(const Json& value, bool fallback = false);

// Whether the cloud holds a live owner whose `column` ("username", "email") is `value`.
bool cloud_has_owner(cloud_client::SupabaseClient& client, const std::string& column, const std::string& value);
// The cloud's row of this device when the cloud holds it active again; null otherwise (a failure is
// logged and answers null).
Json reactivated_device_row(cloud_client::SupabaseClient& client, const std::string& device_uuid);

}  // namespace kov::services::auth
