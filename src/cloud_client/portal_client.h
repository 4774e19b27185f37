// The till's client of the cloud service: a device token obtained with the till's device key and kept
// in a state file beside the database, and the password-reset relay that mails reset links for a till.
// Every operation answers (ok, reason) and never lets a network failure or a damaged file escape.
#pragma once

#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "platform/http/client.h"
#include "platform/web/settings.h"

namespace kov::cloud_client {

using Json = nlohmann::json;
using Result = std::pair<bool, std::string>;

inline constexpr const char* STATE_FILENAME = "device_state.json";

// Where the client keeps its state and how it reaches the cloud service.
struct PortalEnv {
  std::filesystem::path state_path;         // the state file (beside the database)
  std::shared_ptr<http::Sender> transport;  // null: one plain client, 3 s to connect, 15 s of silence
  std::shared_ptr<spdlog::logger> logger;   // null: the "app" logger
};

// RENDER_PORTAL_URL without its trailing "/"; empty when unset.
std::string render_base_url(const web::Settings& settings);

// One JSON POST, one attempt, no retry. Throws http::Error when no answer arrives.
http::Response post(const PortalEnv& env, const std::string& url, const Json& payload,
                    const http::Headers& headers = {});

// Asks the cloud service for a device token with STORE_UUID, DEVICE_UUID and DEVICE_KEY and stores it in
// DEVICE_TOKEN and the state file. Reasons: "not_configured", "unreachable", "http_<status>",
// "bad_response"; ok with "saved_in_memory_only" when the file could not be written.
Result register_device(web::Settings& settings, const PortalEnv& env);

// DEVICE_TOKEN, else the state file's token, else empty.
std::string device_token(const web::Settings& settings, const PortalEnv& env);

// The state file's object; empty when missing, unreadable or not an object.
Json load_state(const PortalEnv& env);
// Replaces the state file in one atomic step (a temporary file of its own, mode 0600, then a rename,
// under a process-wide lock); false on any failure.
bool write_state(const PortalEnv& env, const Json& state);

// Asks the relay to mail one reset link: (true, "") once the relay says it sent it, else (false, why).
Result request_password_reset(web::Settings& settings, const PortalEnv& env, const std::string& email,
                              const std::string& name, const std::string& reset_url);

}  // namespace kov::cloud_client
