// The browser's half of the session: a random id and its HMAC-SHA256 signature under SECRET_KEY,
// so a cookie the server did not issue (or issued under another key) names no session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kov::web {

inline constexpr std::string_view kSessionCookieName = "session";

// 32 random bytes, base64url.
std::string new_session_id();
// id + "." + signature. Throws std::invalid_argument for an empty key.
std::string sign_session_id(std::string_view secret_key, std::string_view id);
// The id when the signature is right under this key; nullopt otherwise (also for an empty key).
std::optional<std::string> verify_session_cookie(std::string_view secret_key, std::string_view cookie);

}  // namespace kov::web
