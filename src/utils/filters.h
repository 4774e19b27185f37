// The filters that pages apply to show times and amounts (`timestamp_to_local`, `currency`), their
// registration in the template engine's filter table, and the zone helper `ensure_utc`.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/template/template.h"
#include "platform/tz/tz.h"

namespace kov::utils {

// What timestamp_to_local shows for no time at all: an em dash.
inline constexpr std::string_view NO_TIMESTAMP = "\xE2\x80\x94";

// A time as "YYYY-MM-DD HH:MM" for a page. A text is read as ISO 8601 ("Z" meaning UTC; a date alone
// is midnight), else as "YYYY-M-D H:M:S" or "YYYY/M/D H:M:S". A time with a zone is shown on the
// computer's own clock (the operating system's zone, not APP_TIMEZONE); a time without zone is shown
// as it is. Null or blank text gives NO_TIMESTAMP; anything it cannot read (numbers included) comes
// back as its own text, a text exactly as given. Never throws.
std::string timestamp_to_local(const nlohmann::json& value);
// The same for a timestamp value. A value marked date_only is a date, not a time: its own text.
std::string timestamp_to_local(const tz::DateTime& value);

// An amount with thousands separators and two decimals ("1,234,567.89", "-0.00"), rounded half to
// even from the number's exact binary value. Null, texts (even numeric ones) and every other value
// that is not a JSON number or boolean give "0.00"; true counts as 1.
std::string format_currency(const nlohmann::json& value);
std::string format_currency(double value);

// A time without zone gets the UTC zone, its fields unchanged; a time with a zone (whatever its
// offset), a date and an absent value come back unchanged.
std::optional<tz::DateTime> ensure_utc(std::optional<tz::DateTime> value);

// Writes `timestamp_to_local` and then `currency` into the engine's filter table, replacing entries of
// the same names. A later registration under one of these names (the finance pages' own `currency`)
// replaces these in turn.
void register_template_filters(tmpl::Environment& environment);
// The same through the insertion function of any filter table, such as an application's
// add_template_filter, whose environment is not reachable from outside.
using AddFilter = std::function<void(std::string name, tmpl::Filter filter)>;
void register_template_filters(const AddFilter& add);

}  // namespace kov::utils
