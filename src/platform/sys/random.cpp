#include "platform/sys/random.h"

#include "platform/crypto/crypto.h"

namespace kov::sys {

namespace {

class SecureRandom final : public Random {
 public:
  std::string bytes(std::size_t n) override { return crypto::random_bytes(n); }
};

}  // namespace

Random& system_random() {
  static SecureRandom random;
  return random;
}

}  // namespace kov::sys
