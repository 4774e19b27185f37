// Per-day totals of the sales, kept by the database itself so that the money pages sum a few hundred
// day rows instead of every sale line of a year. Derived and local: never synchronised, rebuilt from
// the sales whenever it is missing or was built by an older set of triggers.
#pragma once

#include <string>

#include "platform/orm/orm.h"

namespace kov::models::money_totals {

// One row per day of `sale_date`, store, branch and recording user: the live sales' header sums and
// their live lines' sums. Store and branch are kept as text with a flag saying whether the sale had one
// at all, so that a sale without a store stays apart from one whose store is the empty text.
inline constexpr const char* DAY_TABLE = "sale_day_total";
// One row per day, store, branch, user and product: every line of live sales (`all_units`), and the
// money figures of the live ones.
inline constexpr const char* PRODUCT_TABLE = "sale_day_product";
// The same by month ("YYYY-MM" in its `day` column) and by year ("YYYY"): a long window's whole years
// and months are read from these and only its partial months from the day rows.
inline constexpr const char* PRODUCT_MONTH_TABLE = "sale_month_product";
inline constexpr const char* PRODUCT_YEAR_TABLE = "sale_year_product";
// The version of the trigger set that filled the tables.
inline constexpr const char* VERSION_TABLE = "money_total_version";
// Raise whenever a trigger, a column or the day rule changes: every till then rebuilds at start-up.
inline constexpr int VERSION = 6;

// Lines whose cost was not captured at sale time are costed from their product's current price, which
// no sale trigger sees change; their cost is read live, through this partial index.
inline constexpr const char* UNCOSTED_INDEX = "ix_sale_item_uncosted";

// A sale's lines by product, as the triggers of a change of the sale's row match them: each product row
// of the sale then sums that product's lines alone, not every line of the sale once per product, which
// made a change of a sale of a thousand lines cost a million line reads.
inline constexpr const char* SALE_PRODUCT_INDEX = "ix_sale_item_sale_product";

// The day a stored `sale_date` counts in, as SQL over the expression `sale_date`: the day whose half-open
// window [day 00:00, next day 00:00) holds the text as the sales pages compare it; '' without a date.
std::string day_of(const std::string& sale_date);

// Creates the tables, the triggers and the index when any is missing or the kept version is behind,
// and fills the tables from the sales, in one transaction. Returns whether it had to build them.
bool install(orm::Connection& connection);

// Empties and refills both tables from the sales (the triggers must be in place, or be installed
// right after, in the same transaction).
void rebuild(orm::Connection& connection);

}  // namespace kov::models::money_totals
