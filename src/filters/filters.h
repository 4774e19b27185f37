// The filters that pages apply to show times and amounts (`timestamp_to_local`, `currency`), their
// registration in the template engine's filter table, and the zone helper `ensure_utc`.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/template/template.h"
#include "platform/tz/tz.h"

namespace kov::filters {

// What timestamp_to_local shows for no time at all: an em dash.
inline constexpr std::string_view NO_TIMESTAMP = "\xE2\x80\x94";

// Every time a person reads is shown on the shop's clock: UTC moved by APP_TIMEZONE_OFFSET (seconds),
// never on the computer's own zone, which a till set up in another country may carry. A number or a
// numeric text is taken; anything else, and no setting, is one hour.
std::chrono::seconds shop_offset(const nlohmann::json& app_timezone_offset);

// How a stored time stamp reads. Most are instants (UTC, with their zone). A few columns keep the shop's
// wall-clock reading instead, written with a "+00:00" that does not mean UTC (a sale's date, a product's
// last restock and last sale): those are shown with their fields as written.
enum class StoredClock { kInstant, kShopWallClock };

// A time as people read it on the shop's clock, "27 Dec 2026 07:48" ("5 Mar 2024 09:07": the day without
// a leading zero); a date alone is "27 Dec 2026". A text is read as ISO 8601 ("Z" meaning UTC), else as
// "YYYY-M-D H:M:S" or "YYYY/M/D H:M:S". An instant with a zone is moved to UTC plus `offset`; a time
// without zone is already a wall-clock reading and is shown as it is. Null or blank text gives
// NO_TIMESTAMP; anything it cannot read (numbers included) comes back as its own text, a text exactly
// as given. Never throws.
std::string timestamp_to_local(const nlohmann::json& value, std::chrono::seconds offset,
                               StoredClock clock = StoredClock::kInstant);
// The same for a timestamp value. A value marked date_only is a date.
std::string timestamp_to_local(const tz::DateTime& value, std::chrono::seconds offset,
                               StoredClock clock = StoredClock::kInstant);
// The same for an instant.
std::string timestamp_to_local(tz::Timestamp utc, std::chrono::seconds offset);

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
// replaces these in turn. `offset` is asked at every use, so a changed setting shows at once; in a
// template, `value | timestamp_to_local` shows an instant and `value | timestamp_to_local('wall_clock')`
// a wall-clock column.
using ShopOffset = std::function<std::chrono::seconds()>;
void register_template_filters(tmpl::Environment& environment, ShopOffset offset);
// The same through the insertion function of any filter table, such as an application's
// add_template_filter, whose environment is not reachable from outside.
using AddFilter = std::function<void(std::string name, tmpl::Filter filter)>;
void register_template_filters(const AddFilter& add, ShopOffset offset);

}  // namespace kov::filters
