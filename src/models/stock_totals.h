// Each product's stock movements summed up to the end of every month it moved, kept beside the ledger
// so that the stock held at a past moment is one look-up per product plus part of a month of
// movements, instead of every movement since. Derived and local: never synchronised, rebuilt from the
// ledger whenever it is missing, was built by an older version or no longer fits the ledger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/orm.h"

namespace kov::models::stock_totals {

// One row per product and month in which the product has live movements: how many it has in that
// month and what all its live movements up to the month's end add up to (`through`, the running sum).
// The stock a product held just before a stamp is then the `through` of its last month before the
// stamp's, plus the stamp's month's movements before it. A month is the first seven characters of the
// stored `created_at` text ("YYYY-MM", UTC as the stamps are): cutting the text, not reading it as a
// date, keeps the rows true to how the ledger's stamps compare as text, whatever a pulled row wrote
// there. A movement whose `created_at` is not text (null) or without a product is in no row.
//
// The rows hold the movements up to a mark: the ledger's rows whose rowid is at most `covered` (the
// row at `covered` is the one whose uuid the mark keeps, or `covered` is 0). The ones after it, the
// tail, are added by fold(), which every flush of the data layer that wrote a movement calls, and
// which a reader adds itself. A movement is added from code rather than by a trigger on insert
// because any insert trigger makes each insert keep a statement journal of every page it touches,
// the ledger's own indexes included: that alone costs a write a few times what the row does. Edits
// and removals of movements within the mark are applied by triggers, which fire only when the
// product, stamp, quantity or deleted flag is among the columns an update sets (the sync bookkeeping's
// frequent updates cost nothing) and one of them changed.
inline constexpr const char* MONTH_TABLE = "stock_month_end";
// Its index in product, month order, carrying `through`: a reader walks it alone.
inline constexpr const char* MONTH_INDEX = "stock_month_end_order";
inline constexpr const char* MARK_TABLE = "stock_total_mark";
inline constexpr const char* VERSION_TABLE = "stock_total_version";
// Raise whenever a trigger, a column or the month rule changes: every till then rebuilds at start-up.
inline constexpr int VERSION = 2;

// Creates the tables and the triggers when any is missing, the kept version is behind or the mark no
// longer names its row, and fills the tables from the ledger, in one transaction; otherwise folds the
// tail into them. Returns whether it had to build them.
bool install(orm::Connection& connection);

// Empties and refills the tables from the ledger and sets the mark to its last row (the triggers must
// be in place, or be installed right after, in the same transaction).
void rebuild(orm::Connection& connection);

// Adds the movements after the mark to the rows and moves the mark to the ledger's last row. Does
// nothing when the tables are not there or the mark does not name its row (the sums then wait for the
// next start to be rebuilt, and readers count the movements one by one).
void fold(orm::Connection& connection);

// The mark the rows are good up to, when the tables and the triggers are there and the mark names its
// row: the movements with a greater rowid are not in them yet. Read it in the same transaction as the
// rows and the movements it is used with.
std::optional<std::int64_t> covered(orm::Connection& connection);

}  // namespace kov::models::stock_totals
