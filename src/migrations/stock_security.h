// Signatures of stock movements: an HMAC-SHA256 over a movement's identity and its snapshot, so that a
// movement changed outside the till's own code no longer matches its stored signature.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kov::web {
class Settings;
}

namespace kov::migrations {

// The signature (64 hexadecimal digits) of one movement's payload: uuid, product_uuid, quantity,
// movement_type, previous_stock and current_stock; numbers count to three decimals, as stock does.
// Equal payloads give equal signatures. Throws std::invalid_argument for an empty key.
std::string generate_movement_signature(const nlohmann::json& payload, std::string_view key);

// The signing key: the setting STOCK_SIGNATURE_KEY, else SECRET_KEY; empty when neither is set.
std::string movement_signature_key(const web::Settings& settings);

}  // namespace kov::migrations
