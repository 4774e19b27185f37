// Per-month and per-year sums of each product's live stock movements, kept by the database itself so
// that the stock held at a past moment is read from a few rows per product instead of every movement
// since. Derived and local: never synchronised, rebuilt from the ledger whenever it is missing or was
// built by an older set of triggers.
#pragma once

#include <string>

#include "platform/orm/orm.h"

namespace kov::models::stock_totals {

// One row per period and product: how many live movements of the product are stamped in the period and
// what they add up to. A period is the start of the stored `created_at` text (UTC, as the stamps are):
// its first seven characters ("YYYY-MM") in the month table and four in the year table. Cutting the
// text, not reading it as a date, keeps the rows true to how the ledger's stamps compare as text,
// whatever a pulled row wrote there. A movement whose `created_at` is not text (null) is in no row.
// There are no day rows: a month of movements read from the index by time costs no more than its
// days' rows would at a shop's pace (a few hundred movements a day over as many products), and every
// level is one more write at each movement.
inline constexpr const char* MONTH_TABLE = "stock_movement_month";
inline constexpr const char* YEAR_TABLE = "stock_movement_year";
inline constexpr const char* VERSION_TABLE = "stock_total_version";
// Raise whenever a trigger, a column or the period rule changes: every till then rebuilds at start-up.
inline constexpr int VERSION = 1;

// Creates the tables and the triggers when any is missing or the kept version is behind, and fills the
// tables from the ledger, in one transaction. Returns whether it had to build them.
bool install(orm::Connection& connection);

// Empties and refills the tables from the ledger (the triggers must be in place, or be installed right
// after, in the same transaction).
void rebuild(orm::Connection& connection);

// Whether the tables are there to be read (the triggers come with them: install makes both at once).
bool available(orm::Connection& connection);

}  // namespace kov::models::stock_totals
