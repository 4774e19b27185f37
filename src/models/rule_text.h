// Number and time texts shared by the stock, sale and finance rules: the forms their messages and note
// lines are read in, and the application logger they write to.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/orm/value.h"

namespace spdlog {
class logger;
}

namespace kov::models::rules {

// Two decimals with thousands separators, "-" before a negative ("1,234.50", "-5.00"), rounded half to
// even from the exact binary value.
std::string money(double amount);
// "₦" followed by money(amount).
std::string naira(double amount);
// Three decimals, as fixed-point quantities are kept ("3.000").
std::string fixed3(double quantity);
// Two decimals without separators ("1500.00").
std::string fixed2(double amount);
// The shortest text that reads back as the same double, whole values with ".0" ("5.0", "10.002").
std::string shortest(double value);
// Rounded to 2 decimals, half to even from the exact binary value (2.675 gives 2.67).
double round2(double value);
// A timestamp written with a strftime pattern, in UTC or in the computer's own time zone.
std::string utc_text(orm::Timestamp when, const char* pattern);
std::string local_text(orm::Timestamp when, const char* pattern);
// The application's logger.
std::shared_ptr<spdlog::logger> app_log();

}  // namespace kov::models::rules
