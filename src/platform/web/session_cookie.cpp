/*
 * Issues random session ids, signs them for the cookie, and recovers an id only if recomputing its
 * signature gives the same text.
 */
#include "platform/web/session_cookie.h"

#include <stdexcept>

#include "platform/crypto/crypto.h"

namespace kov::web {
namespace {

// A purpose prefix keeps these signatures apart from anything else signed with the same key.
std::string signature(std::string_view key, std::string_view id) {
  return crypto::base64url_encode(crypto::hmac_sha256(key, "kov.session:" + std::string(id)));
}

}  // namespace

std::string new_session_id() { return crypto::token_urlsafe(32); }

std::string sign_session_id(std::string_view secret_key, std::string_view id) {
  if (secret_key.empty())
    throw std::invalid_argument("SECRET_KEY is empty: refusing to sign a session cookie");
  return std::string(id) + "." + signature(secret_key, id);
}

std::optional<std::string> verify_session_cookie(std::string_view secret_key, std::string_view cookie) {
  if (secret_key.empty()) return std::nullopt;
  // Split at the last dot: base64url has none, so the signature is whatever follows it.
  auto dot = cookie.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || cookie.size() > 512) return std::nullopt;
  std::string_view id = cookie.substr(0, dot);
  // Compared in constant time, so the duration does not tell how much of a guessed signature was
  // right.
  if (!crypto::constant_time_equal(signature(secret_key, id), cookie.substr(dot + 1))) return std::nullopt;
  return std::string(id);
}

}  // namespace kov::web
