// The shipped secrets module: named constants built into the executable. Anything here can be read
// back out of the program file, so it holds only values that may ship (cloud address, publishable key).
#pragma once

#include <functional>
#include <map>
#include <string>

namespace kov::config {

// Named text values of one secrets source (the shipped module or one private secrets file).
using Secrets = std::map<std::string, std::string, std::less<>>;

// The shipped module's values, or null in a build configured without it (-DKOV_SHIPPED_SECRETS=OFF,
// the cloud host's build, which takes every value from its mounted private secrets file instead).
const Secrets* shipped_secrets();

}  // namespace kov::config
