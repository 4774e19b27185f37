// How the catalogue reads and writes the numbers and dates of its forms and files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/orm/orm.h"
#include "platform/text/text.h"

namespace kov::services::catalogue {

using text::parse_decimal;
// An optional sign and decimal digits, white space around it ignored.
std::optional<long long> parse_whole(std::string_view text);
// "%Y-%m-%d" with a four-digit year and one- or two-digit month and day naming a real day.
std::optional<orm::Date> parse_ymd(std::string_view text);

// The shortest text that reads back as the same number, with ".0" on whole numbers and an exponent
// below 1e-4 and from 1e16 on (1500.0, 0.1, 1e+16, 1e-05).
std::string shortest_number(double value);
// Three decimals, as stock quantities are written in files and lists ("5.000").
std::string three_decimals(double value);

}  // namespace kov::services::catalogue
