#include "utils/filters.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace kov::utils {
namespace {

using nlohmann::json;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const std::string kDash = "\xE2\x80\x94";

// Sets the computer's zone (TZ) for one test and puts the old value back.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
  }
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> old_;
};

tz::DateTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::optional<seconds> offset) {
  const date::year_month_day ymd{date::year{y}, date::month{mo}, date::day{d}};
  return tz::DateTime{
      tz::LocalTime{date::local_days{ymd}.time_since_epoch()} + hours(h) + minutes(mi) + seconds(s), offset,
      false};
}

struct TimestampCase {
  const char* name;
  json value;
  std::string expected;
};

class TimestampToLocal : public ::testing::TestWithParam<TimestampCase> {};

// On a computer one hour ahead of UTC (Africa/Lagos keeps +01:00 all year).
TEST_P(TimestampToLocal, ShowsTheTimeToTheMinute) {
  LocalZone lagos("Africa/Lagos");
  EXPECT_EQ(timestamp_to_local(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimestampToLocal,
    ::testing::Values(
        TimestampCase{"Null", nullptr, kDash}, TimestampCase{"EmptyText", "", kDash},
        TimestampCase{"Blanks", " \t \n", kDash},
        TimestampCase{"UtcWithZAndBlanks", "  2024-03-05T14:07:00Z ", "2024-03-05 15:07"},
        TimestampCase{"UtcOffset", "2024-03-05T14:07:00+00:00", "2024-03-05 15:07"},
        TimestampCase{"OffsetCrossesMidnight", "2024-03-05T23:30:00-02:00", "2024-03-06 02:30"},
        TimestampCase{"FractionAndHalfHourOffset", "2024-03-05 14:07:00.123456+05:30", "2024-03-05 09:37"},
        TimestampCase{"NaiveNotConvertedSecondsDropped", "2024-03-05T14:07:59", "2024-03-05 14:07"},
        TimestampCase{"NaiveWithoutSeconds", "2024-03-05 14:07", "2024-03-05 14:07"},
        TimestampCase{"DateAloneIsMidnight", "2024-03-05", "2024-03-05 00:00"},
        TimestampCase{"SlashPattern", "2024/03/05 14:07:00", "2024-03-05 14:07"},
        TimestampCase{"ShortFieldsPattern", "2024-3-5 9:07:00", "2024-03-05 09:07"},
        TimestampCase{"ShortFieldsSlashPattern", "2024/3/5 9:07:05", "2024-03-05 09:07"},
        TimestampCase{"UnreadableTextAsGiven", " yesterday ", " yesterday "},
        TimestampCase{"NoSuchDay", "2024-02-30 10:00:00", "2024-02-30 10:00:00"},
        TimestampCase{"TwoDigitYear", "24-03-05 10:00:00", "24-03-05 10:00:00"},
        TimestampCase{"PatternNeedsSeconds", "2024/03/05 14:07", "2024/03/05 14:07"},
        TimestampCase{"OutOfRangeAfterConversion", "0001-01-01T00:30:00+01:00", "0001-01-01T00:30:00+01:00"},
        TimestampCase{"EpochSecondsAreNotATime", 1709647620, "1709647620"},
        TimestampCase{"Float", 1.5, "1.5"}, TimestampCase{"Boolean", true, "True"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimestampToLocalValue, ZonedValueIsShownOnTheComputersClock) {
  LocalZone lagos("Africa/Lagos");
  EXPECT_EQ(timestamp_to_local(at(2024, 3, 5, 14, 7, 0, seconds(0))), "2024-03-05 15:07");
  EXPECT_EQ(timestamp_to_local(at(2024, 3, 5, 15, 7, 0, hours(1))), "2024-03-05 15:07");
}

TEST(TimestampToLocalValue, NaiveValueIsShownAsItIsOnAnyComputer) {
  for (const char* zone : {"UTC", "Africa/Lagos", "America/New_York"}) {
    LocalZone local(zone);
    EXPECT_EQ(timestamp_to_local(at(2024, 3, 5, 14, 7, 59, std::nullopt)), "2024-03-05 14:07") << zone;
  }
}

TEST(TimestampToLocalValue, DateValueComesBackAsItsText) {
  tz::DateTime day = at(2024, 3, 5, 0, 0, 0, std::nullopt);
  day.date_only = true;
  EXPECT_EQ(timestamp_to_local(day), "2024-03-05");
}

TEST(TimestampToLocalValue, FollowsTheComputersDaylightSaving) {
  LocalZone london("Europe/London");
  EXPECT_EQ(timestamp_to_local(json("2024-07-01T12:00:00Z")), "2024-07-01 13:00");
  EXPECT_EQ(timestamp_to_local(json("2024-01-01T12:00:00Z")), "2024-01-01 12:00");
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

TEST(RegisterTemplateFilters, PagesApplyBothFiltersByName) {
  LocalZone lagos("Africa/Lagos");
  tmpl::Environment env;
  env.add_filter("timestamp_to_local",
                 [](const tmpl::Value&, const tmpl::CallArgs&) { return tmpl::Value(json("stale filter")); });
  register_template_filters(env);
  const json context = {{"sale", {{"created_at", "2024-03-05T14:07:00Z"}, {"total", 1234.5}}}};
  EXPECT_EQ(env.render_string("{{ sale.created_at | timestamp_to_local }} | {{ sale.total | currency }}"
                              " | {{ sale.missing | timestamp_to_local }} | {{ sale.missing | currency }}",
                              context),
            "2024-03-05 15:07 | 1,234.50 | " + kDash + " | 0.00");
}

TEST(RegisterTemplateFilters, ShownTextIsEscapedLikeAnyOtherValue) {
  tmpl::Environment env;
  register_template_filters(env);
  EXPECT_EQ(env.render_string("{{ t | timestamp_to_local }}", {{"t", "<b>soon</b>"}}),
            "&lt;b&gt;soon&lt;/b&gt;");
}

}  // namespace
}  // namespace kov::utils
