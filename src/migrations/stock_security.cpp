#include "migrations/stock_security.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "platform/crypto/crypto.h"
#include "platform/web/settings.h"

namespace kov::migrations {
namespace {

std::string text_of(const nlohmann::json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) {
    char buf[64];
    double x = std::round(v.get<double>() * 1000.0) / 1000.0;
    if (x == 0.0) x = 0.0;  // no "-0.000"
    std::snprintf(buf, sizeof buf, "%.3f", x);
    return buf;
  }
  return v.dump();
}

}  // namespace

std::string generate_movement_signature(const nlohmann::json& payload, std::string_view key) {
  if (key.empty()) throw std::invalid_argument("no key to sign stock movements with");
  std::string message;
  for (const char* field :
       {"uuid", "product_uuid", "quantity", "movement_type", "previous_stock", "current_stock"}) {
    const std::string part = text_of(payload.value(field, nlohmann::json()));
    // Length-prefixed, so that no two payloads give the same text.
    message += std::to_string(part.size()) + ":" + part + ";";
  }
  return crypto::hmac_sha256_hex(key, message);
}

std::string movement_signature_key(const web::Settings& settings) {
  const std::string own = settings.get_string("STOCK_SIGNATURE_KEY");
  return own.empty() ? settings.get_string("SECRET_KEY") : own;
}

}  // namespace kov::migrations
