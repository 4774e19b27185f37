// The cloud service's reset-mail relay: it mails a till's password-reset link on the till's behalf, only
// to an owner or admin of the till's own store, only for a link to a till's own reset page on a host of
// the shop's network, and within limits per device, per address and per day counted in the cloud.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "cloud_service/cloud_admin.h"

namespace kov::cloud_service {

inline constexpr int DEVICE_PER_HOUR = 5;
inline constexpr int ADDRESS_PER_HOUR = 3;
inline constexpr int TOTAL_PER_DAY = 200;
inline constexpr std::size_t MAX_EMAIL_LENGTH = 254;
inline constexpr std::size_t MAX_NAME_LENGTH = 120;
inline constexpr std::size_t MAX_URL_LENGTH = 300;

// ---- Link, host and address checks (none throws) -------------------------------------------------

// An http(s) link to /auth/reset_password/<20 to 64 of A-Z a-z 0-9 _ -> on a shop-network host, with no
// user information, query or fragment, at most MAX_URL_LENGTH characters, and a port of 1 to 65535 if any.
bool reset_link_is_a_till_reset_page(const std::string& url);
// "localhost", a name ending in ".local", or a private, loopback or link-local IP address. The host is
// expected lower-cased already.
bool host_is_on_the_shop_network(const std::string& host);
// The till's own address pattern, matched against the whole text.
bool looks_like_an_address(const std::string& address);

// ---- Send limits ---------------------------------------------------------------------------------

// SHA-256 hex of the address trimmed and lower-cased: the counters know an address only by it.
std::string email_hash(const std::string& email);
// Counts one ask with the cloud's counters: (true, "") or (false, one of "device_limit",
// "address_limit", "daily_limit", "limits_unconfigured", "counters_unavailable"). Never throws.
std::pair<bool, std::string> reserve(const AdminAccess& access, const std::string& store_uuid,
                                     const std::string& device_id, const std::string& email);

// ---- The relay -----------------------------------------------------------------------------------

// Hands one reset mail to the mail transport: (to, name, link) -> whether it went out.
using SendResetMail = std::function<bool(const std::string&, const std::string&, const std::string&)>;

struct RelayAnswer {
  bool sent = false;
  std::string reason;  // empty when sent
  int status = 200;
  // {"sent": ..., "reason": ...}, those two keys in that order.
  std::string body() const;
  bool operator==(const RelayAnswer&) const = default;
};

// The decision behind POST /api/password_reset/send for a resolved device row and the till's request
// object. Every refusal is an answer, never an exception.
RelayAnswer relay(const AdminAccess& access, const Json& device, const Json& payload,
                  const SendResetMail& send);

}  // namespace kov::cloud_service
