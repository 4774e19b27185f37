// The reporting period and its comparison window, the rounding and change rules, the alerts and the
// finance filters: pure rules, tested without a till.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

#include "platform/tz/tz.h"
#include "routes/finance/filters.h"
#include "services/finance/dashboard.h"

namespace kov {
namespace {

namespace fd = services::finance::dashboard;
using Json = nlohmann::json;

// Checks the date, rounding, alert and formatting rules of the finance pages by calling them
// directly with fixed input. Today, the current instant and the shop's offset are passed in as
// arguments, so results do not depend on the clock of the machine. Most tests walk a table of
// inputs and expected results, with a trace that names the failing row. Dates are compared as text
// through the two small helpers here, and day needs a readable date because it dereferences the
// parsed result.
fd::Date day(const std::string& text) { return *orm::parse_date(text); }
std::string text(fd::Date d) { return orm::format_date(d); }

// One request and the days it must resolve to. The optional fields tell an absent parameter from
// an empty one, and invalid is the expected warning flag.
struct PeriodCase {
  const char* today;
  std::optional<std::string> filter, start, end;
  const char* start_date;
  const char* end_date;
  const char* previous_start;
  const char* previous_end;
  bool invalid = false;
};

TEST(ReportingPeriod, FollowsItsRulesAndComparesWithTheSameNumberOfDaysBefore) {
  // The previous window ends the day before the start and is as long as the period. Thursday
  // 2025-01-02 by week starts on Monday 2024-12-30, which makes 4 days, so it is compared with
  // 2024-12-26 to 2024-12-29. The year 2024 to its last day has 366 days, so its window reaches
  // back to 2022-12-31. With the end before the start, 16 to 10 March counts as -5 days, which
  // puts the previous start on the 21st, after the previous end on the 15th.
  const PeriodCase cases[] = {
      {"2025-03-01", "day", {}, {}, "2025-03-01", "2025-03-01", "2025-02-28", "2025-02-28"},
      {"2025-01-01", "day", {}, {}, "2025-01-01", "2025-01-01", "2024-12-31", "2024-12-31"},
      {"2024-03-01", "day", {}, {}, "2024-03-01", "2024-03-01", "2024-02-29", "2024-02-29"},   // leap day
      {"2025-03-10", "week", {}, {}, "2025-03-10", "2025-03-10", "2025-03-09", "2025-03-09"},  // a Monday
      {"2025-03-16", "week", {}, {}, "2025-03-10", "2025-03-16", "2025-03-03", "2025-03-09"},  // a Sunday
      {"2025-01-02", "week", {}, {}, "2024-12-30", "2025-01-02", "2024-12-26", "2024-12-29"},  // across a
                                                                                               // year end
      {"2025-01-15", "month", {}, {}, "2025-01-01", "2025-01-15", "2024-12-17", "2024-12-31"},
      {"2024-03-31", "month", {}, {}, "2024-03-01", "2024-03-31", "2024-01-30", "2024-02-29"},
      {"2025-03-31", "month", {}, {}, "2025-03-01", "2025-03-31", "2025-01-29", "2025-02-28"},
      {"2025-05-20", "quarter", {}, {}, "2025-04-01", "2025-05-20", "2025-02-10", "2025-03-31"},
      {"2025-02-10", "quarter", {}, {}, "2025-01-01", "2025-02-10", "2024-11-21", "2024-12-31"},
      {"2025-12-31", "quarter", {}, {}, "2025-10-01", "2025-12-31", "2025-07-01", "2025-09-30"},
      {"2025-06-30", "year", {}, {}, "2025-01-01", "2025-06-30", "2024-07-04", "2024-12-31"},
      {"2024-12-31", "year", {}, {}, "2024-01-01", "2024-12-31", "2022-12-31", "2023-12-31"},  // 366 days
      {"2025-03-20", "custom", "2025-03-10", "2025-03-16", "2025-03-10", "2025-03-16", "2025-03-03",
       "2025-03-09"},
      {"2025-03-20", "custom", "2025-03-10", "2025-03-10", "2025-03-10", "2025-03-10", "2025-03-09",
       "2025-03-09"},
      {"2025-03-20", "custom", "2025-3-5", "2025-03-07", "2025-03-05", "2025-03-07", "2025-03-02",
       "2025-03-04"},
      {"2025-03-20", "custom", "2024-02-28", "2024-03-01", "2024-02-28", "2024-03-01", "2024-02-25",
       "2024-02-27"},
      // Custom without both dates, and texts no rule knows: the month to date, without a warning.
      {"2025-03-20", "custom", {}, "2025-03-07", "2025-03-01", "2025-03-20", "2025-02-09", "2025-02-28"},
      {"2025-03-20", "custom", "", "", "2025-03-01", "2025-03-20", "2025-02-09", "2025-02-28"},
      {"2025-03-20", {}, {}, {}, "2025-03-01", "2025-03-20", "2025-02-09", "2025-02-28"},
      {"2025-03-20", "", {}, {}, "2025-03-01", "2025-03-20", "2025-02-09", "2025-02-28"},
      {"2025-03-20", "Month", {}, {}, "2025-03-01", "2025-03-20", "2025-02-09", "2025-02-28"},
      // An end before the start: the days as given, holding none, and a window before it that holds
      // none either (it starts after it ends).
      {"2025-03-20", "custom", "2025-03-16", "2025-03-10", "2025-03-16", "2025-03-10", "2025-03-21",
       "2025-03-15"},
      // Unreadable custom dates, one without the other too: the month to date, flagged so that the
      // caller warns.
      {"2025-03-20", "custom", "2025-02-30", "2025-03-07", "2025-03-01", "2025-03-20", "2025-02-09",
       "2025-02-28", true},
      {"2025-03-20", "custom", "03/05/2025", "2025-03-07", "2025-03-01", "2025-03-20", "2025-02-09",
       "2025-02-28", true},
      {"2025-03-20",
       "custom",
       "2025-13-01",
       {},
       "2025-03-01",
       "2025-03-20",
       "2025-02-09",
       "2025-02-28",
       true},
      {"2025-03-20", "custom", "", "x", "2025-03-01", "2025-03-20", "2025-02-09", "2025-02-28", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.today) + " " + c.filter.value_or("(none)") + " " + c.start.value_or("-") +
                 " " + c.end.value_or("-"));
    const fd::Period p = fd::resolve_period(c.filter, c.start, c.end, day(c.today));
    EXPECT_EQ(text(p.start_date), c.start_date);
    EXPECT_EQ(text(p.end_date), c.end_date);
    EXPECT_EQ(text(p.previous_start), c.previous_start);
    EXPECT_EQ(text(p.previous_end), c.previous_end);
    // The flag is what separates an unreadable date from a missing one, since both fall back to
    // the same month to date.
    EXPECT_EQ(p.invalid_date, c.invalid);
    EXPECT_EQ(p.date_filter, c.filter.value_or("month"));  // the request's text, never corrected
  }
}

// The first day belongs to a window and the day called after does not, so neighbouring windows can
// share a bound without counting a sale twice. February 2024 up to the 29th has 29 days, so the
// window before it starts on 3 January and its after is 1 February.
TEST(ReportingPeriod, WindowsAreHalfOpenAndMeetWithoutOverlap) {
  const fd::Period p = fd::resolve_period("month", {}, {}, day("2024-02-29"));
  EXPECT_EQ(text(p.window().first), "2024-02-01");
  EXPECT_EQ(text(p.window().after), "2024-03-01");
  EXPECT_EQ(text(p.previous_window().after), text(p.window().first));
  EXPECT_EQ(fd::days_between(p.previous_window().first, p.previous_window().after),
            fd::days_between(p.window().first, p.window().after));
  // A sale at the last microsecond of the last day is inside, the next midnight is not.
  EXPECT_EQ(fd::wall_bound(p.window().after), "2024-03-01 00:00:00.000000+00:00");
  // The quarter number is filled for the quarter filter, where May gives 2, and stays 0 for the
  // month filter.
  EXPECT_EQ(p.quarter, 0);
  EXPECT_EQ(fd::resolve_period("quarter", {}, {}, day("2025-05-20")).quarter, 2);
}

TEST(ReportingPeriod, ShopDaysBecomeUtcInstantsOnTheShopsClock) {
  using std::chrono::hours, std::chrono::minutes, std::chrono::seconds;
  // The bound is the shop's midnight minus its offset. Five and a half hours ahead of UTC, 10
  // March begins at 18:30 on 9 March; five hours behind, it begins at 05:00 on 10 March. The six
  // decimals and the +00:00 belong to the expected text.
  const std::pair<seconds, const char*> cases[] = {
      {seconds(0), "2025-03-10 00:00:00.000000+00:00"},
      {hours(1), "2025-03-09 23:00:00.000000+00:00"},
      {-hours(5), "2025-03-10 05:00:00.000000+00:00"},
      {hours(5) + minutes(30), "2025-03-09 18:30:00.000000+00:00"},
  };
  for (const auto& [offset, expected] : cases) {
    SCOPED_TRACE(offset.count());
    EXPECT_EQ(fd::utc_bound(day("2025-03-10"), offset), expected);
  }
}

// Today is the shop's day: UTC moved by its offset.
TEST(ReportingPeriod, TodayIsTheDayOnTheShopsClock) {
  using std::chrono::hours, std::chrono::minutes, std::chrono::seconds;
  const auto utc = [](const char* text) { return *tz::parse_iso(text); };
  // The offset is added before the day is taken: 22:59:59.999999 plus one hour is still 10 March,
  // while 23:00:00 plus one hour is midnight of the 11th. With three hours taken off, 02:00 on 1
  // March becomes 23:00 on 28 February.
  const struct {
    const char* now;
    seconds offset;
    const char* today;
  } cases[] = {
      {"2026-03-10T12:00:00Z", hours(1), "2026-03-10"},
      {"2026-03-10T23:00:00Z", hours(1), "2026-03-11"},         // the shop's midnight, exactly
      {"2026-03-10T22:59:59.999999Z", hours(1), "2026-03-10"},  // its last moment before
      {"2026-03-10T03:00:00Z", -hours(5), "2026-03-09"},        // behind UTC
      {"2026-03-10T18:29:00Z", hours(5) + minutes(30), "2026-03-10"},
      {"2026-03-10T18:30:00Z", hours(5) + minutes(30), "2026-03-11"},
      {"2026-12-31T23:30:00Z", hours(1), "2027-01-01"},   // into the next year
      {"2026-03-01T02:00:00Z", -hours(3), "2026-02-28"},  // back over a month's end
      {"2026-03-10T23:59:59Z", seconds(0), "2026-03-10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.now) + " " + std::to_string(c.offset.count()));
    EXPECT_EQ(text(fd::shop_today(c.offset, utc(c.now))), c.today);
  }
}

// A one-digit month or day is accepted and comes back padded, but the year needs four digits,
// three digits for a month are refused, and spaces, a time part or slashes are not skipped over.
// The day must also exist, so 29 February passes in 2024 and fails in 2025.
TEST(ReportingPeriod, ReadsDaysStrictly) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025-03-05", "2025-03-05"},
      {"2025-3-5", "2025-03-05"},
      {"2024-02-29", "2024-02-29"},
      {"2025-02-29", nullptr},
      {"2025-13-01", nullptr},
      {"25-03-05", nullptr},
      {" 2025-03-05", nullptr},
      {"2025-03-05 ", nullptr},
      {"2025-03-05T00:00", nullptr},
      {"2025/03/05", nullptr},
      {"", nullptr},
      {"2025-03-", nullptr},
      {"2025-003-05", nullptr},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    const auto parsed = fd::parse_day(input);
    // A null expectation means that the text must be refused.
    if (expected) {
      // Stops the test here on failure, because the next line dereferences the result.
      ASSERT_TRUE(parsed);
      EXPECT_EQ(text(*parsed), expected);
    } else {
      EXPECT_FALSE(parsed);
    }
  }
}

// The window covers twelve whole calendar months with today's month as the last, whatever the day
// of the month. From 2025-03-15 it runs from 2024-04-01 up to, but not including, 2025-04-01.
// December is the case where the first month falls in the same year and the end in the next.
TEST(TwelveMonthTrend, StartsElevenMonthsBackAndEndsAfterTodaysMonth) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"2025-03-15", "2024-04-01", "2025-04-01"},
      {"2025-12-31", "2025-01-01", "2026-01-01"},
      {"2025-11-01", "2024-12-01", "2025-12-01"},
      {"2024-02-29", "2023-03-01", "2024-03-01"},
  };
  for (const auto& [today, first, after] : cases) {
    SCOPED_TRACE(today);
    const fd::DayWindow w = fd::trend_window(day(today));
    EXPECT_EQ(text(w.first), first);
    EXPECT_EQ(text(w.after), after);
  }
}

TEST(PercentageChange, RoundsToOneDecimalHalfToEvenAndGuardsAZeroBase) {
  // The change is (current - previous) / previous * 100, so 50 against -50 gives -200. A base of
  // zero has no ratio: growth from it counts as 100, and no change or a fall counts as 0. 12.25 is
  // an exact tie and goes to 12.2, while 112.35 - 100 lands just under 12.35 in binary and gives
  // 12.3, not 12.4.
  const std::tuple<double, double, Json> cases[] = {
      {0, 0, 0},     {50, 0, 100},    {-5, 0, 0},        {112.25, 100, 12.2},
      {1, 3, -66.7}, {0, 50, -100.0}, {50, -50, -200.0}, {112.35, 100, 12.3},
  };
  for (const auto& [current, previous, expected] : cases) {
    SCOPED_TRACE(std::to_string(current) + " against " + std::to_string(previous));
    const Json got = fd::percentage_change(current, previous);
    // JSON numbers compare equal across kinds, so the kind is checked by itself: a zero base
    // yields an integer, and a computed change yields a float even when it is whole, as with
    // -100.0.
    EXPECT_EQ(got.is_number_integer(), expected.is_number_integer());
    EXPECT_DOUBLE_EQ(got.get<double>(), expected.get<double>());
  }
  EXPECT_DOUBLE_EQ(fd::round_half_even(2.0 / 3.0, 2), 0.67);
  EXPECT_DOUBLE_EQ(fd::round_half_even(0.125, 2), 0.12);  // an exact tie goes to the even digit
  // Also an exact tie, but here the even digit lies above, so it rounds up.
  EXPECT_DOUBLE_EQ(fd::round_half_even(0.375, 2), 0.38);
}

// Stands in for the application's URL builder. It keeps the endpoint name and the type argument
// readable in the result, so the alert test can check both without any routes.
std::string link(const std::string& endpoint, const Json& args) {
  return endpoint + (args.contains("type") ? "?type=" + args["type"].get<std::string>() : "");
}

// Each rule is tried at its limit and just past it. Receivables are high above half the revenue:
// 500 of 1000 is quiet, 500.01 is not. Debts are high above 70% of the assets, and any debt is
// high when there are no assets. The margin is low under 10%: expenses of 900 on 1000 leave
// exactly 10% and raise nothing, 901 leave 9.9%. Without revenue there is no margin alert, so
// expenses of 50 alone raise just the first rule.
TEST(FinancialAlerts, RaiseEachRuleStrictlyAboveItsThresholdInRuleOrder) {
  struct Case {
    double revenue, expenses, receivables, debts, assets;
    std::vector<std::string> messages;
  };
  const std::string danger = "Expenses exceed revenue this period",
                    receivables = "High outstanding receivables - consider following up",
                    debts = "High debt-to-asset ratio detected",
                    margin = "Low profit margin - consider cost optimization";
  const Case cases[] = {
      {0, 0, 0, 0, 0, {}},
      {1000, 1000, 0, 0, 0, {margin}},
      {1000, 1200, 0, 0, 0, {danger, margin}},
      {1000, 900, 0, 0, 0, {}},
      {1000, 901, 0, 0, 0, {margin}},
      {0, 50, 0, 0, 0, {danger}},
      {0, 0, 1, 0, 0, {receivables}},
      {1000, 0, 500, 0, 0, {}},
      {1000, 0, 500.01, 0, 0, {receivables}},
      {1000, 0, 0, 700, 1000, {}},
      {1000, 0, 0, 700.01, 1000, {debts}},
      {1000, 0, 0, 0.01, 0, {debts}},
      {100, 150, 60, 10, 0, {danger, receivables, debts, margin}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.revenue << " " << c.expenses << " " << c.receivables << " "
                                      << c.debts << " " << c.assets);
    const Json alerts =
        fd::generate_financial_alerts(c.revenue, c.expenses, c.receivables, c.debts, c.assets, link);
    std::vector<std::string> messages;
    for (const auto& a : alerts) messages.push_back(a["message"]);
    // Compares the whole list, so an extra alert or a different order fails as well.
    EXPECT_EQ(messages, c.messages);
  }
  // These figures set off all four rules, which lets one call show the type, icon or link of each
  // alert by its position.
  const Json all = fd::generate_financial_alerts(100, 150, 60, 10, 0, link);
  // The whole object is compared, so adding a key to an alert must be matched here.
  EXPECT_EQ(all[0], Json({{"type", "danger"},
                          {"icon", "fas fa-exclamation-triangle"},
                          {"message", danger},
                          {"action_url", "finance.manage_expenses"}}));
  // Receivables and debts open the same page and differ in the type argument alone.
  EXPECT_EQ(all[1]["action_url"], "finance.manage_financial_instruments?type=Receivable");
  EXPECT_EQ(all[1]["type"], "warning");
  EXPECT_EQ(all[2]["action_url"], "finance.manage_financial_instruments?type=Debt");
  EXPECT_EQ(all[2]["icon"], "fas fa-chart-line");
  EXPECT_EQ(all[3]["action_url"], "finance.profit_loss_report");
  EXPECT_EQ(all[3]["type"], "info");
}

TEST(FinanceFilters, WriteAmountsWithNegativesInParentheses) {
  // Numbers, and texts that read as numbers, get thousands separators and two decimals; anything
  // else comes back unchanged, so "1,200" is not read again as a number. The parentheses follow
  // the sign before rounding, which is why -0.004 gives (0.00). 0.125 is an exact tie and goes to
  // the even digit, while 2.675 is stored slightly below its decimal value and gives 2.67.
  const std::pair<Json, Json> cases[] = {
      {1234567.891, "1,234,567.89"},
      {-1234.5, "(1,234.50)"},
      {0, "0.00"},
      {5, "5.00"},
      {true, "1.00"},
      {-0.004, "(0.00)"},
      {2.675, "2.67"},
      {999.995, "1,000.00"},
      {0.125, "0.12"},
      {0.375, "0.38"},
      {"2500", "2,500.00"},
      {"-75.5", "(75.50)"},
      {" 12.5 ", "12.50"},
      {"1e3", "1,000.00"},
      {"1,200", "1,200"},
      {"", ""},
      {"₦5", "₦5"},
      {"abc", "abc"},
      {nullptr, nullptr},
      {"-", "-"},
      {".5", "0.50"},
      {"5.", "5.00"},
      {"1e", "1e"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input.dump());
    // Both sides are JSON values, so null must stay null and not turn into a text.
    EXPECT_EQ(routes::finance::format_currency(input), expected);
  }
}

TEST(FinanceFilters, ColourCategoriesByTheirExactNames) {
  // Case matters: "Salary & Wages" has its own colour, but in lower case it gets primary, the
  // colour that null and a number get too.
  const std::pair<Json, const char*> expenses[] = {
      {"Salary & Wages", "warning"},
      {"Uncategorized", "dark"},
      {"Transportation", "primary"},
      {"salary & wages", "primary"},
      {nullptr, "primary"},
      {"Marketing & Advertising", "secondary"},
      {5, "primary"},
  };
  for (const auto& [name, colour] : expenses)
    EXPECT_EQ(routes::finance::get_category_color(name), colour) << name;
  // Assets have a lookup of their own, with other names and colours than the expenses.
  const std::pair<Json, const char*> assets[] = {
      {"Other Assets", "light"},
      {"Inventory", "danger"},
      {"Vehicles", "warning"},
      {"Rent & Property", "primary"},
      {"Computer & Technology", "secondary"},
  };
  for (const auto& [name, colour] : assets)
    EXPECT_EQ(routes::finance::get_asset_category_color(name), colour) << name;
}

}  // namespace
}  // namespace kov
