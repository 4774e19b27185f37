// Time zones and the system's timestamp texts: instants are UTC microseconds, converted to a
// zone's clock only at the edges (pages, logs, file names), on the system's tz database.
#pragma once

#include <date/tz.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kov::tz {

// An instant, in UTC, with the microsecond precision of stored times.
using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;
// A clock reading in no particular zone (the fields as a person reads them).
using LocalTime = date::local_time<std::chrono::microseconds>;

// `now` truncated to microseconds. The caller passes its clock's reading so that tests can fix it.
Timestamp utc_now(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A date-time read from text: its clock reading and, when the text carried one, its UTC offset.
struct DateTime {
  LocalTime local;
  std::optional<std::chrono::seconds> offset;  // none for a text without offset ("naive")
  bool date_only = false;                      // the text was a date alone (read as midnight)

  // The instant. A naive value is taken as UTC, the way stored times come back.
  Timestamp utc() const;
};

// ISO 8601 as the system writes and receives it, the whole text and nothing else:
//   YYYY-MM-DD                                  (midnight, naive)
//   YYYY-MM-DD[T| ]HH:MM[:SS[(.|,)fraction]]    (fraction of 1 to 9 digits, kept to microseconds)
//   followed optionally by Z, +HH:MM, +HHMM, +HH or +HH:MM:SS (also with '-').
// Fields must have their full width and be in range. No surrounding blanks are accepted.
std::optional<DateTime> parse_iso_datetime(std::string_view text);
// The instant of parse_iso_datetime, a naive text taken as UTC.
std::optional<Timestamp> parse_iso(std::string_view text);

// Reads the whole of text with a date::parse pattern ("%Y/%m/%d %H:%M:%S") to whole seconds;
// nullopt when the text does not match or has anything left over. date::parse widths are maximums:
// %m takes "3" as well as "03", and %Y takes "24" as the year 24.
std::optional<LocalTime> parse_local(std::string_view text, const std::string& pattern);

// "2026-12-21T06:08:23.123456+00:00"; the fraction is left out when it is zero.
std::string format_iso(Timestamp t);
// The same form for any clock reading: with the offset as +HH:MM (+HH:MM:SS when it has seconds),
// or without one when offset is empty.
std::string format_iso(LocalTime local, std::optional<std::chrono::seconds> offset);

// Whether name is a zone of the tz database ("Africa/Lagos", "UTC"); letter case counts.
bool is_valid_zone(std::string_view name);

struct ZonedTime {
  LocalTime local;              // the zone's clock at the instant
  std::chrono::seconds offset;  // local minus UTC
  std::string abbrev;           // "WAT", "BST"
};

// The instant on a zone's clock. Throws std::invalid_argument for an unknown zone.
ZonedTime to_zone(Timestamp t, std::string_view zone);
// The instant that a zone's clock reading names. A reading that occurs twice (clocks going back)
// gives the first one; one that is skipped (clocks going forward) is read with the offset in force
// before the change. Throws std::invalid_argument for an unknown zone.
Timestamp from_zone(LocalTime local, std::string_view zone);
// The instant that a clock reading at a fixed offset names.
Timestamp from_offset(LocalTime local, std::chrono::seconds offset);

// strftime-style text of the instant on a zone's clock (date::format conversions: %Y %m %d %H %M
// %z %Z ...); %S gives whole seconds and %f the six microsecond digits, as in Python.
// Throws std::invalid_argument for an unknown zone.
std::string format(Timestamp t, std::string_view zone, std::string_view pattern);

// The computer's zone: TZ when it names a zone (":Zone", "Zone" or a path under zoneinfo/; an
// empty TZ means UTC), else /etc/localtime, else "UTC". A TZ holding a POSIX rule string
// ("WAT-1"), an unknown name or another file is not interpreted and gives "UTC". Read afresh on
// every call, so a changed TZ takes effect at once.
std::string local_zone_name();

}  // namespace kov::tz
