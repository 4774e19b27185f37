/*
 * These tests fix how date texts, UTC instants and zone clocks turn into one another. Texts are
 * parsed into a written clock plus an optional offset, from which the UTC instant follows;
 * instants are then written back as ISO text or shown in a named zone. Most expectations are built
 * by two small helpers, which keep a clock reading and an instant apart as different types. The
 * last group works on the `TZ` environment variable, which belongs to the whole process, so a
 * fixture restores it after each case.
 */
#include "platform/tz/tz.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace kov::tz {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// Builds a clock reading tied to no zone: the date becomes a count of days, and the time parts are
// added to it. The parts are not range-checked, so an hour of 24 would simply run into the next
// day.
LocalTime local(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, long us = 0) {
  return LocalTime{date::local_days{date::year{y} / mo / d}.time_since_epoch()} + std::chrono::hours(h) +
         std::chrono::minutes(mi) + seconds(s) + std::chrono::microseconds(us);
}

// Takes the same count as `local` and labels it as an instant, which amounts to reading the clock
// at offset zero.
Timestamp utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, long us = 0) {
  return Timestamp{local(y, mo, d, h, mi, s, us).time_since_epoch()};
}

TEST(TzParseIso, AcceptedForms) {
  const struct {
    const char* text;
    const char* instant;  // format_iso of the UTC instant
    // Tells a written zero offset from none. "Z" and "-00:00" count as an offset, while
    // "2024-03-05 14:07:00" has none, though both kinds give the same UTC instant here.
    bool has_offset;
    bool date_only;
  } cases[] = {
      {"2024-03-05T14:07:00Z", "2024-03-05T14:07:00+00:00", true, false},
      {"2024-03-05T14:07:00+00:00", "2024-03-05T14:07:00+00:00", true, false},
      {"2024-03-05T14:07:00-00:00", "2024-03-05T14:07:00+00:00", true, false},
      {"2024-03-05 14:07:00", "2024-03-05T14:07:00+00:00", false, false},
      {"2024-03-05T14:07", "2024-03-05T14:07:00+00:00", false, false},
      {"2024-03-05", "2024-03-05T00:00:00+00:00", false, true},
      {"2024-03-05T14:07:00.123456+01:00", "2024-03-05T13:07:00.123456+00:00", true, false},
      {"2024-03-05T14:07:00.5-05:30", "2024-03-05T19:37:00.500000+00:00", true, false},
      {"2024-03-05T14:07:00,25Z", "2024-03-05T14:07:00.250000+00:00", true, false},
      {"2024-03-05T14:07:00.123456789Z", "2024-03-05T14:07:00.123456+00:00", true, false},
      {"2024-03-05T14:07:00+0100", "2024-03-05T13:07:00+00:00", true, false},
      {"2024-03-05T14:07:00+01", "2024-03-05T13:07:00+00:00", true, false},
      {"2024-03-05T00:30:00+01:00", "2024-03-04T23:30:00+00:00", true, false},
      {"2024-05-01 10:20:30.123456", "2024-05-01T10:20:30.123456+00:00", false, false},
      // The database's stored form.
      {"2024-05-01 10:20:30.000000+00:00", "2024-05-01T10:20:30+00:00", true, false},
      // The cloud database's form, with a shorter fraction.
      {"2024-05-01T10:20:30.12+00:00", "2024-05-01T10:20:30.120000+00:00", true, false},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59+00:00", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<DateTime> dt = parse_iso_datetime(c.text);
    ASSERT_TRUE(dt);
    // The offset is subtracted to reach UTC: 14:07:00.5 at -05:30 becomes 19:37:00.5, and 00:30 at
    // +01:00 falls on the day before. A text without an offset is taken as UTC. Digits past the
    // sixth are cut, so .123456789 gives .123456.
    EXPECT_EQ(format_iso(dt->utc()), c.instant);
    EXPECT_EQ(dt->offset.has_value(), c.has_offset);
    EXPECT_EQ(dt->date_only, c.date_only);
    // The short form must give the same instant as the detailed one.
    EXPECT_EQ(parse_iso(c.text), dt->utc());
  }
}

// The parsed value holds the clock as written, 14:07, and not the UTC time 19:37. The offset is
// signed as a whole, so its minutes are negative too: -(18000 + 1800) = -19800 seconds.
TEST(TzParseIso, KeepsTheWrittenClockAndOffset) {
  std::optional<DateTime> dt = parse_iso_datetime("2024-03-05T14:07:00-05:30");
  ASSERT_TRUE(dt);
  EXPECT_EQ(dt->local, local(2024, 3, 5, 14, 7));
  EXPECT_EQ(dt->offset, seconds(-(5 * 3600 + 30 * 60)));
}

// The grammar is strict: fields have fixed widths, the date must exist in the calendar, and
// nothing may precede or follow the text. Hour 24, second 60, a tenth fraction digit, a space
// before the offset and a lower-case z are refused as well.
TEST(TzParseIso, RefusedForms) {
  for (const char* text : {"",
                           "yesterday",
                           "1717000000",
                           "2024-3-5 9:07:00",
                           "2024-03-05 9:07",
                           "24-03-05",
                           "2024/03/05",
                           "2023-02-29",
                           "2024-13-01",
                           "2024-04-31",
                           "0000-01-01",
                           "2024-03-05T24:00",
                           "2024-03-05T14:60",
                           "2024-03-05T14:07:60",
                           "2024-03-05T",
                           "2024-03-05T14",
                           "2024-03-05T14:07:00.",
                           "2024-03-05T14:07:00.1234567890Z",
                           " 2024-03-05",
                           "2024-03-05 ",
                           "2024-03-05T14:07:00Zjunk",
                           "2024-03-05T14:07:00+25:00",
                           "2024-03-05T14:07:00+01:0",
                           "2024-03-05T14:07:00 +01:00",
                           "2024-03-05X14:07",
                           "2024-03-05T14:07:00z"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_iso_datetime(text));
  }
}

// The fraction appears only when it is not zero, and then with six digits, so 60 microseconds give
// .000060. An offset shows seconds only when it has some: 815 = 13 * 60 + 35 gives +00:13:35. With
// no offset passed, none is written.
TEST(TzFormat, IsoForms) {
  EXPECT_EQ(format_iso(utc(2026, 12, 21, 6, 8, 23, 123456)), "2026-12-21T06:08:23.123456+00:00");
  EXPECT_EQ(format_iso(utc(2026, 12, 21, 6, 8, 23)), "2026-12-21T06:08:23+00:00");
  EXPECT_EQ(format_iso(utc(2026, 1, 2, 3, 4, 5, 60)), "2026-01-02T03:04:05.000060+00:00");
  EXPECT_EQ(format_iso(local(2024, 5, 1, 10, 20, 30), seconds(3600)), "2024-05-01T10:20:30+01:00");
  EXPECT_EQ(format_iso(local(2024, 5, 1, 10, 20, 30), seconds(-19800)), "2024-05-01T10:20:30-05:30");
  EXPECT_EQ(format_iso(local(1900, 1, 1), seconds(815)), "1900-01-01T00:00:00+00:13:35");
  EXPECT_EQ(format_iso(local(2024, 5, 1, 10, 20, 30, 7), std::nullopt), "2024-05-01T10:20:30.000007");
}

// Covers no fraction, the smallest one and the largest one, where a rounding error would carry
// into the next year.
TEST(TzFormat, WrittenFormsReadBack) {
  for (Timestamp t :
       {utc(2024, 5, 1, 10, 20, 30), utc(2024, 5, 1, 10, 20, 30, 1), utc(1999, 12, 31, 23, 59, 59, 999999)}) {
    EXPECT_EQ(parse_iso(format_iso(t)), t);
  }
}

// The reading is passed in, which makes the result exact. 123456789 nanoseconds hold 123456 whole
// microseconds; rounding to the nearest would give 123457 instead.
TEST(TzNow, TruncatesToMicroseconds) {
  const auto reading =
      std::chrono::system_clock::time_point{std::chrono::duration_cast<std::chrono::system_clock::duration>(
          utc(2026, 12, 21, 6, 8, 23).time_since_epoch() + std::chrono::nanoseconds(123456789))};
  EXPECT_EQ(format_iso(utc_now(reading)), "2026-12-21T06:08:23.123456+00:00");
}

TEST(TzZones, ValidNames) {
  EXPECT_TRUE(is_valid_zone("Africa/Lagos"));
  EXPECT_TRUE(is_valid_zone("Europe/London"));
  EXPECT_TRUE(is_valid_zone("UTC"));
  // Names must match exactly, including letter case. File paths and a bare region such as
  // "Africa/" are not zones, even where a file or folder of that name may exist.
  for (const char* bad :
       {"", "africa/lagos", "Mars/Olympus", "../../etc/passwd", "/etc/localtime", "Africa/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_valid_zone(bad));
  }
  // The conversions throw on an unknown zone and do not fall back to UTC, unlike `local_zone_name`
  // below.
  EXPECT_THROW(to_zone(utc(2024, 1, 1), "Mars/Olympus"), std::invalid_argument);
  EXPECT_THROW(from_zone(local(2024, 1, 1), "Mars/Olympus"), std::invalid_argument);
  EXPECT_THROW(format(utc(2024, 1, 1), "Mars/Olympus", "%Y"), std::invalid_argument);
}

// Each row checks the clock, the offset and the abbreviation together. The pairs one second apart
// around the London changes show that the new offset holds from 01:00:00 UTC itself: 00:59:59
// stays 00:59:59 in March, and the next second reads 02:00:00.
TEST(TzZones, ToZone) {
  const struct {
    Timestamp t;
    const char* zone;
    LocalTime local;
    int offset_hours;
    const char* abbrev;
  } cases[] = {
      {utc(2024, 3, 5, 14, 7), "Africa/Lagos", local(2024, 3, 5, 15, 7), 1, "WAT"},
      {utc(2024, 7, 5, 14, 7), "Africa/Lagos", local(2024, 7, 5, 15, 7), 1, "WAT"},
      {utc(2024, 12, 31, 23, 30), "Africa/Lagos", local(2025, 1, 1, 0, 30), 1, "WAT"},
      {utc(2024, 1, 15, 12), "Europe/London", local(2024, 1, 15, 12), 0, "GMT"},
      {utc(2024, 7, 15, 12), "Europe/London", local(2024, 7, 15, 13), 1, "BST"},
      // Clocks go forward at 01:00 UTC on 31 March 2024 and back at 01:00 UTC on 27 October.
      {utc(2024, 3, 31, 0, 59, 59), "Europe/London", local(2024, 3, 31, 0, 59, 59), 0, "GMT"},
      {utc(2024, 3, 31, 1), "Europe/London", local(2024, 3, 31, 2), 1, "BST"},
      {utc(2024, 10, 27, 0, 59, 59), "Europe/London", local(2024, 10, 27, 1, 59, 59), 1, "BST"},
      {utc(2024, 10, 27, 1), "Europe/London", local(2024, 10, 27, 1), 0, "GMT"},
      {utc(2024, 3, 5, 14, 7, 0, 250), "UTC", local(2024, 3, 5, 14, 7, 0, 250), 0, "UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zone << " " << format_iso(c.t));
    ZonedTime z = to_zone(c.t, c.zone);
    EXPECT_EQ(z.local, c.local);
    EXPECT_EQ(z.offset, std::chrono::hours(c.offset_hours));
    EXPECT_EQ(z.abbrev, c.abbrev);
  }
}

// The way back from a clock to an instant needs a rule where the clock repeats or skips. The
// repeated 01:30 takes the +1 offset and gives 00:30 UTC. The skipped 01:30 takes offset 0 and
// gives 01:30 UTC, which `to_zone` would show as 02:30, so such a reading does not survive a round
// trip.
TEST(TzZones, FromZone) {
  const struct {
    LocalTime local;
    const char* zone;
    Timestamp t;
  } cases[] = {
      {local(2024, 3, 5), "Africa/Lagos", utc(2024, 3, 4, 23)},
      {local(2024, 7, 1, 12), "Europe/London", utc(2024, 7, 1, 11)},
      {local(2024, 1, 1, 12), "Europe/London", utc(2024, 1, 1, 12)},
      // 01:30 happens twice on 27 October: the first time, in summer time.
      {local(2024, 10, 27, 1, 30), "Europe/London", utc(2024, 10, 27, 0, 30)},
      // 01:30 never happens on 31 March: read with the winter offset in force before the change.
      {local(2024, 3, 31, 1, 30), "Europe/London", utc(2024, 3, 31, 1, 30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.zone << " " << format_iso(c.local, std::nullopt));
    EXPECT_EQ(from_zone(c.local, c.zone), c.t);
  }
  // A fixed offset needs no zone name: midnight at +1 hour is 23:00 UTC the day before.
  EXPECT_EQ(from_offset(local(2024, 3, 5), std::chrono::hours(1)), utc(2024, 3, 4, 23));
}

// `%f` stands for microseconds padded to six digits, so 42 gives 000042. In "%%f" the doubled
// percent sign is an escape and the f is plain text; replacing `%f` without regard to the escape
// would break that row.
TEST(TzZones, FormatWithPattern) {
  const Timestamp t = utc(2024, 3, 5, 14, 7, 9, 42);
  const struct {
    const char* zone;
    const char* pattern;
    const char* text;
  } cases[] = {
      {"Africa/Lagos", "%Y-%m-%d %H:%M", "2024-03-05 15:07"},
      {"Africa/Lagos", "%Y%m%d_%H%M%S", "20240305_150709"},
      {"Africa/Lagos", "%H:%M:%S.%f", "15:07:09.000042"},
      {"Africa/Lagos", "%z %Z", "+0100 WAT"},
      {"Africa/Lagos", "100%% %%f", "100% %f"},
      {"Europe/London", "%d %b %Y %H:%M %Z", "05 Mar 2024 14:07 GMT"},
      {"UTC", "%Y-%m-%dT%H:%M:%S", "2024-03-05T14:07:09"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(format(t, c.zone, c.pattern), c.text);
  }
}

// The pattern must account for the entire text, so both leftover text and a missing time give no
// value. One-digit fields are accepted here, although `parse_iso_datetime` refuses the same
// "2024-3-5 9:07:00".
TEST(TzParseLocal, WholeTextAgainstAPattern) {
  EXPECT_EQ(parse_local("2024/03/05 14:07:00", "%Y/%m/%d %H:%M:%S"), local(2024, 3, 5, 14, 7));
  EXPECT_EQ(parse_local("2024-3-5 9:07:00", "%Y-%m-%d %H:%M:%S"), local(2024, 3, 5, 9, 7));
  EXPECT_EQ(parse_local("2024-03-05 14:07:00 extra", "%Y-%m-%d %H:%M:%S"), std::nullopt);
  EXPECT_EQ(parse_local("2024-03-05", "%Y-%m-%d %H:%M:%S"), std::nullopt);
  EXPECT_EQ(parse_local("yesterday", "%Y-%m-%d"), std::nullopt);
}

// Saves TZ and puts it back, so that each case sets the variable as it needs.
class TzLocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied because a later `setenv` may invalidate the pointer that `getenv`
    // returned.
    if (const char* v = std::getenv("TZ")) saved_ = v;
  }
  // Runs even when an assertion in the test has failed, so a changed zone does not reach later
  // tests.
  void TearDown() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }
  // Empty means that TZ was not set. That differs from a TZ set to an empty string, which must be
  // put back as such.
  std::optional<std::string> saved_;
};

// A leading colon is dropped, and a path into the zoneinfo folder is cut down to the zone name.
// What names no known zone gives UTC: an empty value, an unknown city, or a rule such as "WAT-1".
TEST_F(TzLocalZone, FollowsTheTzVariable) {
  const struct {
    const char* tz;
    const char* zone;
  } cases[] = {
      {"Europe/London", "Europe/London"},
      {":Africa/Lagos", "Africa/Lagos"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {"", "UTC"},
      {"Nowhere/City", "UTC"},
      {"WAT-1", "UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ::setenv("TZ", c.tz, 1);
    EXPECT_EQ(local_zone_name(), c.zone);
  }
}

// The answer depends on the machine, so only its validity can be checked.
TEST_F(TzLocalZone, WithoutTzUsesTheSystemZone) {
  ::unsetenv("TZ");
  const std::string zone = local_zone_name();
  EXPECT_TRUE(is_valid_zone(zone)) << zone;
}

}  // namespace
}  // namespace kov::tz
