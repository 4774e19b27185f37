// The finance dashboard's figures: the reporting period and the window it is compared with, the
// period's takings, costs and losses, the store's position, the twelve-month trend, the breakdowns
// and the alerts. Read-only; every query is limited to one store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/orm/orm.h"
#include "services/day_window.h"
#include "services/sales/stats.h"

namespace kov::services::finance::dashboard {

using Json = nlohmann::json;
using Date = orm::Date;

inline constexpr const char* WALK_IN_CUSTOMER = "Walk-in Customer";
inline constexpr const char* UNCATEGORIZED = "Uncategorized";

// ---- Dates -------------------------------------------------------------------------------------------

// The shop's calendar days, shared with the sales pages: a day is written "%Y-%m-%d" (four-digit year,
// month and day of one or two digits), and today is the shop's day, the clock sale dates are stored in.
using day_window::add_days;
using day_window::days_between;
using day_window::parse_day;
using day_window::shop_today;

// The half-open window of days [first 00:00, after 00:00).
struct DayWindow {
  Date first, after;
};
// A day's midnight as a stored sale date reads: the till's wall clock, compared as stored.
inline std::string wall_bound(Date d) { return day_window::day_bound(d); }
// A day's midnight on the shop's clock (UTC moved by `shop_offset`) as the UTC instant that stored UTC
// times (missing stock, shifts) are compared with.
std::string utc_bound(Date d, std::chrono::seconds shop_offset);

// ---- Reporting period ----------------------------------------------------------------------------------

// The period that `filter` names, ending today ("day", "week", "month", "quarter", "year"), or the
// days of "custom" with both dates given (an end before the start holds no day); anything else is the
// month to date. The previous window has as many days as the period and ends the day before it starts
// (a period without days has none either).
struct Period {
  std::string date_filter;  // the request's text, "month" when absent
  Date today, start_date, end_date;
  Date previous_start, previous_end;
  int quarter = 0;            // 1..4 with "quarter"
  bool invalid_date = false;  // a custom date given but unreadable: the month to date stands in

  DayWindow window() const { return {start_date, add_days(end_date, 1)}; }
  DayWindow previous_window() const { return {previous_start, add_days(previous_end, 1)}; }
};
Period resolve_period(const std::optional<std::string>& filter, const std::optional<std::string>& start_date,
                      const std::optional<std::string>& end_date, Date today);

// ---- Numbers -------------------------------------------------------------------------------------------

// The nearest value with `places` decimals to the exact double; an exact tie goes to the even digit.
double round_half_even(double value, int places);
// Change from previous to current in per cent, one decimal; 100 or 0 (whole numbers) without a previous.
Json percentage_change(double current, double previous);

// ---- Figures -------------------------------------------------------------------------------------------

// The store whose rows count (rows without a store, written before enrolment, count too) and the
// offset of the shop's clock from UTC, whose midnights bound the days of stored UTC times.
struct Scope {
  std::optional<std::string> store_uuid;
  std::chrono::seconds shop_offset;
};

// Revenue, cost and gross profit of sales by the shared rule of the sales figures (undeleted lines;
// the captured unit cost, else the product's cost of a base unit times the line's size in base units),
// and the cash received on them.
struct Takings {
  double revenue = 0, cogs = 0, cash_received = 0;
  std::int64_t sales = 0;
  double gross_profit() const { return revenue - cogs; }
};

// The takings of the store's live sales by day of sale over the windows asked for, summed by the
// database (windows that meet are read as one span), so that any window of those days, or any month of
// them, is a sum of a few hundred days however many sales they hold.
class SalesBook {
 public:
  // Where the takings come from: the day totals the database keeps in step with the sales (the pages),
  // or every sale and line of the windows (the reference the totals are checked against).
  enum class Source { day_totals, every_line };
  SalesBook(orm::Session& session, const Scope& scope, const std::vector<DayWindow>& windows,
            Source source = Source::day_totals);
  // The window must lie within those read; days outside them count nothing.
  Takings takings(const DayWindow& w) const;

 private:
  void read_every_line(orm::Session& session, const Scope& scope, const std::vector<DayWindow>& spans);
  void read_day_totals(orm::Session& session, const Scope& scope, const std::vector<DayWindow>& spans);
  std::map<Date, Takings> days_;
};

// The latest live sales of the window, at most `limit`, latest first: {id, customer, total, date}.
Json recent_sales(orm::Session& session, const Scope& scope, const DayWindow& w, int limit);
// The latest `limit` live expenses dated in the window: id, description, amount, date and category's
// name (UNCATEGORIZED without one).
Json recent_expenses(orm::Session& session, const Scope& scope, const DayWindow& w, int limit);

double expenses_between(orm::Session& session, const Scope& scope, const DayWindow& w);
double total_assets(orm::Session& session, const Scope& scope);
// Open balance of the store's "Outstanding" instruments of that type ("Receivable" or "Debt").
double outstanding(orm::Session& session, const Scope& scope, const std::string& type);
// Missing stock recorded in the window (the valuation leaves deleted records out).
sales::stats::MissingImpact missing_between(orm::Session& session, const Scope& scope, const DayWindow& w);

// The twelve months ending with today's: labels "Mar 2025", and per month revenue, cogs, gross profit
// (by the sales figures' rule), expenses and profit (gross profit less expenses).
Json monthly_trend(orm::Session& session, const Scope& scope, const SalesBook& book, Date today);
// The window the trend reads: the first day of the month eleven months back to the next month's first.
DayWindow trend_window(Date today);

// {name, value} per category of the window's expenses ("Uncategorized" without one), largest first.
Json expense_breakdown(orm::Session& session, const Scope& scope, const DayWindow& w);
// {name, amount} of the five largest holders of outstanding receivables, largest first.
Json top_debtors(orm::Session& session, const Scope& scope);
// {type, count, value} per value class of the live assets ("High Value" >= 100000, "Medium Value"
// >= 10000, else "Low Value"), in that order, classes without assets left out.
Json assets_breakdown(orm::Session& session, const Scope& scope);

// Shifts as the pages show them, with the cashier's user name.
Json shift_rows(orm::Session& session, const std::vector<std::shared_ptr<models::POSShift>>& shifts);
// The store's five latest live shifts, whatever the period.
Json recent_shifts(orm::Session& session, const Scope& scope);

// ---- Alerts --------------------------------------------------------------------------------------------

// The link of an alert: the endpoint and its query arguments.
using LinkBuilder = std::function<std::string(const std::string& endpoint, const Json& args)>;
// Up to four notices, in rule order: expenses above revenue; receivables above half the revenue;
// debts above 70% of the assets; a margin (revenue less expenses, over revenue) below 10%.
Json generate_financial_alerts(double revenue, double expenses, double receivables, double debts,
                               double assets, const LinkBuilder& link);

}  // namespace kov::services::finance::dashboard
