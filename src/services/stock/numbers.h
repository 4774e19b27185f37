// Numbers as the stock pages round and write them in their messages and figures.
#pragma once

#include <string>

namespace kov::services::stock {

// Rounded to `decimals` decimals from the exact binary value, a tie going to the even digit (0.125 to
// two decimals gives 0.12).
double round_to(double value, int decimals);
// General format: at most six significant digits, no trailing zeros; with_sign puts "+" before 0 and
// above.
std::string general(double value, bool with_sign = false);

}  // namespace kov::services::stock
