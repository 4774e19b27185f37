// Secure random bytes behind an interface, so that keys, tokens and codes drawn from them can be
// predicted in tests.
#pragma once

#include <cstddef>
#include <string>

namespace kov::sys {

class Random {
 public:
  virtual ~Random() = default;
  // n bytes; the real source is the operating system's secure generator and throws if it fails.
  virtual std::string bytes(std::size_t n) = 0;
};

// The operating system's secure generator, shared by the whole process.
Random& system_random();

}  // namespace kov::sys
