/*
 * Builds uuids from sixteen bytes of `random`, which must be set beforehand.
 */
#include "services/portal/stamps.h"

#include "platform/crypto/crypto.h"

namespace kov::services::portal {

std::string Stamps::new_uuid() const {
  std::string b = random->bytes(16);
  // The high half becomes the version: 0xab turns into 0x4b.
  b[6] = static_cast<char>((b[6] & 0x0f) | 0x40);
  // The top two bits become 10: 0xff turns into 0xbf.
  b[8] = static_cast<char>((b[8] & 0x3f) | 0x80);
  const std::string hex = crypto::hex_encode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

}  // namespace kov::services::portal
