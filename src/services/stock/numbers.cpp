/*
 * Rounds and writes doubles by way of the C library's decimal formatting.
 */
#include "services/stock/numbers.h"

#include <cstdio>
#include <cstdlib>

namespace kov::services::stock {

double round_to(double value, int decimals) {
  // The largest double has 309 digits before the point, so dozens of decimals still fit.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  return std::strtod(buf, nullptr);
}

std::string general(double value, bool with_sign) {
  if (value == 0) value = 0.0;  // no "-0"
  char buf[64];
  std::snprintf(buf, sizeof buf, with_sign ? "%+g" : "%g", value);
  return buf;
}

}  // namespace kov::services::stock
