/*
 * Turns loosely typed JSON from the cloud into text, optional columns and flags, and runs two
 * filtered look-ups through the client passed in. The text readers turn a number or boolean into
 * its JSON text instead of throwing. The look-ups ask for rows not marked deleted and treat an
 * answer that is not an array like an empty one.
 */
#include "services/auth/cloud_rows.h"

#include <cctype>

#include "config/logging_config.h"
#include "models/tenancy.h"

namespace kov::services::auth {

std::string json_text(const Json& object, const std::string& key, const std::string& fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// With key "k", {} gives the fallback, {"k":null} gives nullopt and {"k":5} gives "5". Keeping the
// first two apart lets the caller tell a cleared column from one the cloud did not send.
std::optional<std::string> member_or(const Json& object, const std::string& key,
                                     const std::optional<std::string>& fallback) {
  if (!object.is_object() || !object.contains(key)) return fallback;
  const Json& v = object.at(key);
  if (v.is_null()) return std::nullopt;
  return v.is_string() ? v.get<std::string>() : v.dump();
}

bool cloud_bool(const Json& value, bool fallback) {
  if (value.is_null()) return fallback;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    const auto* ws = " \t\r\n\f\v";
    const auto begin = text.find_first_not_of(ws);
    text = begin == std::string::npos ? "" : text.substr(begin, text.find_last_not_of(ws) - begin + 1);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // For example, " Yes " is trimmed and lowered to "yes" and gives true. Other text, the empty
    // string included, gives false; the fallback serves null only.
    return text == "1" || text == "true" || text == "yes" || text == "on";
  }
  if (value.is_number()) return value.get<double>() != 0;
  return !value.empty();
}

// Nothing is caught here, so an exception from the query reaches the caller instead of reading as
// "no owner"; reactivated_device_row does catch.
bool cloud_has_owner(cloud_client::SupabaseClient& client, const std::string& column, const std::string& value) {
  auto rows =
      client.table("user")
          .select("uuid")
          .filter({{column, value}, {"role", models::text_of(models::Role::owner)}, {"deleted", "false"}})
          .execute()
          .data;
  return rows.is_array() && !rows.empty();
}

Json reactivated_device_row(cloud_client::SupabaseClient& client, const std::string& device_uuid) {
  try {
    auto rows =
        client.table("device_registry")
            .select("uuid,store_uuid,branch_uuid,activation_status,is_active,revoked_at,revoked_reason")
            .filter({{"uuid", device_uuid}, {"deleted", "false"}})
            .execute()
            .data;
    if (!rows.is_array() || rows.empty() || !rows[0].is_object()) return nullptr;
    const Json& row = rows[0];
    const Json active = row.value("is_active", Json(nullptr));
    const bool is_active =
        (active.is_boolean() && active.get<bool>()) || active == "true" || active == "True";
    // Both conditions must hold: an active status with is_active false or null still answers null.
    if (models::state_in<models::Activation>(row, "activation_status") == models::Activation::active &&
        is_active)
      return row;
  } catch (const std::exception& e) {
    config::get_logger("app")->warn("_check_device_reactivation_status failed: {}", e.what());
  }
  return nullptr;
}

}  // namespace kov::services::auth
