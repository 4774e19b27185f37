/*
 * Checks the text that pages show for times and amounts, and the offset used for the times. A time
 * with an offset is moved to the shop's clock, while one without is shown as written. Tables of
 * JSON values cover the readable and unreadable inputs, and typed values built by at() must give
 * the same text as their JSON form. Some tests change the computer's own zone to prove that it has
 * no influence. The last ones render templates, where the filters are found by name and the shop's
 * offset is asked for through a callback.
 */
#include "filters/filters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

#include "support/computer_zone.h"

namespace kov::filters {
namespace {

using nlohmann::json;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// The em dash as UTF-8 bytes, so the comparison does not depend on how the compiler reads the
// source's encoding.
const std::string kDash = "\xE2\x80\x94";

using LocalZone = kov::testing::ComputerZone;

// The fields are wall-clock time at the given offset and are not shifted by it: 10:00 with one
// hour stays 10:00+01:00. Without an offset the value has no zone. The date is not checked, so
// callers must pass a real day.
tz::DateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::optional<seconds> offset) {
  const date::year_month_day ymd{date::year{y}, date::month{mo}, date::day{d}};
  return tz::DateTime{
      tz::LocalTime{date::local_days{ymd}.time_since_epoch()} + hours(h) + minutes(mi) + seconds(s), offset,
      false};
}

// The name becomes part of the test's name, so it must be unique in the table and made of letters
// and digits.
struct TimestampCase {
  const char* name;
  json value;
  std::string expected;
};

class TimestampToLocal : public ::testing::TestWithParam<TimestampCase> {};

constexpr seconds kLagos = hours(1);  // the shop's offset of these cases: UTC plus one hour

// On a computer whose own zone is not the shop's: the computer's zone must not matter.
TEST_P(TimestampToLocal, ShowsTheTimeOnTheShopsClockToTheMinute) {
  // New York is behind UTC and the shop ahead of it, so a mix-up would show: 14:07 UTC on 5 March
  // is 15:07 at the shop but 09:07 in New York.
  LocalZone new_york("America/New_York");
  EXPECT_EQ(timestamp_to_local(GetParam().value, kLagos), GetParam().expected);
}

// Conversion goes through UTC: 23:30 at -02:00 is 01:30 UTC the next day, so 02:30 at the shop.
// The out-of-range case falls before year 1 in UTC and comes back as given, although the shop's
// clock would be in year 1 again. Seconds are cut off, not rounded. The slash form needs its
// seconds, while the ISO form does without. Unreadable text keeps even its blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, TimestampToLocal,
    ::testing::Values(
        TimestampCase{"Null", nullptr, kDash}, TimestampCase{"EmptyText", "", kDash},
        TimestampCase{"Blanks", " \t \n", kDash},
        TimestampCase{"UtcWithZAndBlanks", "  2024-03-05T14:07:00Z ", "5 Mar 2024 15:07"},
        TimestampCase{"UtcOffset", "2024-03-05T14:07:00+00:00", "5 Mar 2024 15:07"},
        TimestampCase{"StoredStampWithMicroseconds", "2026-12-27T06:48:34.936554+00:00", "27 Dec 2026 07:48"},
        TimestampCase{"OffsetCrossesMidnight", "2024-03-05T23:30:00-02:00", "6 Mar 2024 02:30"},
        TimestampCase{"FractionAndHalfHourOffset", "2024-03-05 14:07:00.123456+05:30", "5 Mar 2024 09:37"},
        TimestampCase{"ShopClockCrossesTheYear", "2026-12-31T23:30:00Z", "1 Jan 2027 00:30"},
        TimestampCase{"NaiveNotConvertedSecondsDropped", "2024-03-05T14:07:59", "5 Mar 2024 14:07"},
        TimestampCase{"NaiveWithoutSeconds", "2024-03-05 14:07", "5 Mar 2024 14:07"},
        TimestampCase{"DateAloneIsADay", "2024-03-05", "5 Mar 2024"},
        TimestampCase{"SlashPattern", "2024/03/05 14:07:00", "5 Mar 2024 14:07"},
        TimestampCase{"ShortFieldsPattern", "2024-3-5 9:07:00", "5 Mar 2024 09:07"},
        TimestampCase{"ShortFieldsSlashPattern", "2024/3/5 9:07:05", "5 Mar 2024 09:07"},
        TimestampCase{"UnreadableTextAsGiven", " yesterday ", " yesterday "},
        TimestampCase{"NoSuchDay", "2024-02-30 10:00:00", "2024-02-30 10:00:00"},
        TimestampCase{"TwoDigitYear", "24-03-05 10:00:00", "24-03-05 10:00:00"},
        TimestampCase{"PatternNeedsSeconds", "2024/03/05 14:07", "2024/03/05 14:07"},
        TimestampCase{"OutOfRangeAfterConversion", "0001-01-01T00:30:00+01:00", "0001-01-01T00:30:00+01:00"},
        TimestampCase{"EpochSecondsAreNotATime", 1709647620, "1709647620"},
        TimestampCase{"Float", 1.5, "1.5"}, TimestampCase{"Boolean", true, "True"}),
    [](const auto& info) { return std::string(info.param.name); });

// One instant takes three routes, as JSON text, as a value with offset zero and as a timestamp,
// and must read the same for every offset. Text marked as the shop's wall clock must ignore the
// offset. Minus fifteen hours takes 14:07 back over midnight to 23:07 the day before.
TEST(TimestampToLocalValue, TheShopsOffsetMovesInstantsOnly) {
  const struct {
    seconds offset;
    const char* instant;
  } cases[] = {{seconds(0), "5 Mar 2024 14:07"},
               {hours(1), "5 Mar 2024 15:07"},
               {hours(-5), "5 Mar 2024 09:07"},
               {hours(5) + minutes(30), "5 Mar 2024 19:37"},
               {hours(-15), "4 Mar 2024 23:07"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset.count());
    EXPECT_EQ(timestamp_to_local(json("2024-03-05T14:07:00+00:00"), c.offset), c.instant);
    // A sale's date is the shop's wall clock already, written with a "+00:00" that is not UTC.
    EXPECT_EQ(timestamp_to_local(json("2024-03-05T14:07:00+00:00"), c.offset, StoredClock::kShopWallClock),
              "5 Mar 2024 14:07");
    EXPECT_EQ(timestamp_to_local(at(2024, 3, 5, 14, 7, 0, seconds(0)), c.offset), c.instant);
    EXPECT_EQ(timestamp_to_local(tz::Timestamp(at(2024, 3, 5, 14, 7, 0, seconds(0)).utc()), c.offset),
              c.instant);
  }
}

TEST(TimestampToLocalValue, NoComputerZoneChangesWhatIsShown) {
  // The zones lie on both sides of UTC, one of them with a half-hour offset. The value with an
  // offset always moves by the shop's one hour, and the value without one never moves.
  for (const char* zone : {"UTC", "Africa/Lagos", "America/New_York", "Asia/Kolkata"}) {
    LocalZone local(zone);
    EXPECT_EQ(timestamp_to_local(at(2024, 7, 1, 12, 0, 0, seconds(0)), kLagos), "1 Jul 2024 13:00") << zone;
    EXPECT_EQ(timestamp_to_local(at(2024, 3, 5, 14, 7, 59, std::nullopt), kLagos), "5 Mar 2024 14:07")
        << zone;
  }
}

TEST(TimestampToLocalValue, DateValueIsShownAsADay) {
  tz::DateTime day = at(2024, 3, 5, 0, 0, 0, std::nullopt);
  // This flag, not the midnight time, makes the value a day: no clock time is shown and the offset
  // is not applied.
  day.date_only = true;
  EXPECT_EQ(timestamp_to_local(day, kLagos), "5 Mar 2024");
}

// Numbers, whole-valued floats and numeric texts with blanks around them are read as seconds;
// 19800.0 gives 330 minutes. Booleans, lists, words, NaN and values far out of range give one
// hour. Zero is a valid setting and must not be taken for a missing one.
TEST(ShopOffset, ReadsTheSettingInSecondsAndFallsBackToOneHour) {
  const struct {
    json setting;
    seconds expected;
  } cases[] = {{nullptr, hours(1)},
               {7200, hours(2)},
               {"3600", hours(1)},
               {" -18000 ", hours(-5)},
               {19800.0, minutes(330)},
               {"an hour", hours(1)},
               {true, hours(1)},
               {1e9, hours(1)},
               {json::array({0}), hours(1)},
               {std::numeric_limits<double>::quiet_NaN(), hours(1)},
               {0, seconds(0)}};
  // NaN is dumped as null, so a failure message saying null can belong to either of two rows.
  for (const auto& c : cases) EXPECT_EQ(shop_offset(c.setting), c.expected) << c.setting.dump();
}

struct CurrencyCase {
  const char* name;
  json value;
  std::string expected;
};

class FormatCurrency : public ::testing::TestWithParam<CurrencyCase> {};

TEST_P(FormatCurrency, WritesTwoDecimalsWithThousandsSeparators) {
  EXPECT_EQ(format_currency(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatCurrency,
    ::testing::Values(
        CurrencyCase{"Millions", 1234567.891, "1,234,567.89"}, CurrencyCase{"Negative", -1234.5, "-1,234.50"},
        CurrencyCase{"Integer", 12, "12.00"}, CurrencyCase{"Zero", 0, "0.00"},
        CurrencyCase{"ThreeDigits", 999, "999.00"}, CurrencyCase{"FourDigits", 1000, "1,000.00"},
        CurrencyCase{"NegativeMillion", -1000000, "-1,000,000.00"},
        CurrencyCase{"TieRoundsToEvenDown", 0.125, "0.12"}, CurrencyCase{"TieRoundsToEvenUp", 0.375, "0.38"},
        // 2.675 is held as 2.67499999...: rounding follows the exact binary value, not the decimal text.
        CurrencyCase{"BinaryValueNotDecimalText", 2.675, "2.67"},
        CurrencyCase{"RoundsUpIntoANewGroup", 999.995, "1,000.00"},
        CurrencyCase{"NegativeZero", -0.001, "-0.00"},
        CurrencyCase{"LargestUnsigned", std::numeric_limits<std::uint64_t>::max(),
                     "18,446,744,073,709,551,616.00"},
        CurrencyCase{"True", true, "1.00"}, CurrencyCase{"False", false, "0.00"},
        CurrencyCase{"Null", nullptr, "0.00"}, CurrencyCase{"NumericText", "12.50", "0.00"},
        CurrencyCase{"List", json::array({1}), "0.00"}, CurrencyCase{"Object", json::object(), "0.00"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnsureUtc, GivesAZonelessTimeTheUtcZone) {
  const auto result = ensure_utc(at(2024, 3, 5, 10, 0, 0, std::nullopt));
  ASSERT_TRUE(result);
  EXPECT_EQ(tz::format_iso(result->local, result->offset), "2024-03-05T10:00:00+00:00");
}

// The zoned value must keep its +01:00 and not be turned into 09:00 UTC. A date gets no offset,
// because it is not a moment in time.
TEST(EnsureUtc, LeavesZonedTimesDatesAndAbsentValuesAlone) {
  const tz::DateTime lagos = at(2024, 3, 5, 10, 0, 0, hours(1));
  const auto zoned = ensure_utc(lagos);
  ASSERT_TRUE(zoned);
  EXPECT_EQ(tz::format_iso(zoned->local, zoned->offset), "2024-03-05T10:00:00+01:00");

  tz::DateTime day = at(2024, 3, 5, 0, 0, 0, std::nullopt);
  day.date_only = true;
  const auto date_value = ensure_utc(day);
  ASSERT_TRUE(date_value);
  EXPECT_FALSE(date_value->offset);

  EXPECT_FALSE(ensure_utc(std::nullopt));
}

TEST(RegisterTemplateFilters, PagesApplyBothFiltersByNameOnTheShopsClock) {
  tmpl::Environment env;
  // Registered first under the same name, so the page shows its text if the later registration
  // fails to replace it.
  env.add_filter("timestamp_to_local",
                 [](const tmpl::Value&, const tmpl::CallArgs&) { return tmpl::Value(json("stale filter")); });
  seconds offset = hours(1);
  // The callback holds a reference to offset and is asked when a page is rendered, not once at
  // registration, so the variable must live as long as the environment renders.
  register_template_filters(env, [&offset] { return offset; });
  const json context = {{"sale",
                         {{"created_at", "2024-03-05T14:07:00Z"},
                          {"sale_date", "2024-03-05T14:07:00+00:00"},
                          {"total", 1234.5}}}};
  // The wall_clock argument keeps 14:07 although the text ends in +00:00; without it the same
  // moment shows as 15:07. The missing fields show that an undefined value gives the dash and 0.00
  // instead of an error.
  const std::string page =
      "{{ sale.created_at | timestamp_to_local }} | {{ sale.sale_date | timestamp_to_local('wall_clock') }}"
      " | {{ sale.total | currency }} | {{ sale.missing | timestamp_to_local }} | {{ sale.missing | currency "
      "}}";
  EXPECT_EQ(env.render_string(page, context),
            "5 Mar 2024 15:07 | 5 Mar 2024 14:07 | 1,234.50 | " + kDash + " | 0.00");
  offset = hours(3);  // a changed setting shows on the next page
  EXPECT_EQ(env.render_string("{{ sale.created_at | timestamp_to_local }}", context), "5 Mar 2024 17:07");
}

TEST(RegisterTemplateFilters, ShownTextIsEscapedLikeAnyOtherValue) {
  tmpl::Environment env;
  // Registration accepts a null callback. The text below is not a time, so no offset is needed to
  // show it.
  register_template_filters(env, nullptr);
  // The filter returns unreadable text unchanged, and the engine must still escape it, because
  // such text can contain markup.
  EXPECT_EQ(env.render_string("{{ t | timestamp_to_local }}", {{"t", "<b>soon</b>"}}),
            "&lt;b&gt;soon&lt;/b&gt;");
}

}  // namespace
}  // namespace kov::filters
