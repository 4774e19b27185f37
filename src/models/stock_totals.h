// Each product's stock movements summed up to the end of every month, kept beside the ledger so that
// the stock held at a past moment is two reads of one row per product plus part of a month of
// movements, instead of every movement since. Derived and local: never synchronised, rebuilt from the
// ledger whenever it is missing, was built by an older version or no longer fits the ledger.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/orm.h"

namespace kov::models::stock_totals {

// One row per month and product (`period`, `product_uuid`, `through`): what the product's live
// movements of that month and every month before add up to. The rows are dense: a product has a row
// for every month from its first movement's up to the latest month the rows reach (`latest` in the
// mark), which moves on, copying the last month's rows into each new one, when the first movement of
// a later month is added. So the movements of a product stamped after month m are the `through` of
// the latest month less that of m (a missing row before a product's first is 0), and a reader reads
// the rows of two months in one range each, in product order.
//
// A month is the first seven characters of the stored `created_at` text ("YYYY-MM", UTC as the stamps
// are): cutting the text, not reading it as a date, keeps the rows true to how the ledger's stamps
// compare as text. A movement whose `created_at` is not text (null) or without a product counts in no
// month: no stamp of that kind is ever at or after a moment. A movement whose month is not a calendar
// month (a stamp written by hand past the data layer) or lies more than a year after today waits among
// the pending ones (`PENDING_TABLE`), which a reader adds by comparing their months as text: rows for
// every month up to such a stamp would be far too many.
//
// The rows hold the movements up to a mark: the ledger's rows whose rowid is at most `covered` (the
// row at `covered` is the one whose uuid the mark keeps, or `covered` is 0), less or more what the
// pending rows say. The ones after it, the tail, are added by fold(), which every flush of the data
// layer that wrote a movement and every commit of pulled pages calls, and which a reader adds itself.
// A movement is added from code rather than by a trigger on insert because any insert trigger makes
// each insert keep a statement journal of every page it touches, the ledger's own indexes included:
// that alone costs a write a few times what the row does. An edit or removal of a movement within the
// mark is written by a trigger as two pending rows, taking the old one's quantity away from its month
// and adding the new one's to its month, which the next fold applies; the trigger fires only when the
// product, stamp, quantity or deleted flag is among the columns an update sets (the sync bookkeeping's
// frequent updates cost nothing) and one of them changed.
inline constexpr const char* MONTH_TABLE = "stock_month_end";
// Its index in month and product order, carrying `through`: a reader walks one month of it alone.
inline constexpr const char* MONTH_INDEX = "stock_month_end_by_month";
inline constexpr const char* PENDING_TABLE = "stock_total_pending";
inline constexpr const char* MARK_TABLE = "stock_total_mark";
inline constexpr const char* VERSION_TABLE = "stock_total_version";
// Raise whenever a trigger, a column or the month rule changes: every till then rebuilds at start-up.
inline constexpr int VERSION = 3;

// Creates the tables and the triggers when any is missing, the kept version is behind or the mark no
// longer names its row, and fills the tables from the ledger, in one transaction; otherwise folds the
// tail into them. Returns whether it had to build them.
bool install(orm::Connection& connection);

// Empties and refills the tables from the ledger and sets the mark to its last row (the triggers must
// be in place, or be installed right after, in the same transaction).
void rebuild(orm::Connection& connection);

// Adds the movements after the mark and the pending rows that can be to the month rows, and moves the
// mark to the ledger's last row. Does nothing when the tables are not there or the mark does not name
// its row (the sums then wait for the next start to be rebuilt, and readers count the movements one by
// one).
void fold(orm::Connection& connection);

// What the rows are good up to, when the tables and the triggers are there and the mark names its
// row: the movements with a greater rowid than `covered` are not in them yet, and the rows reach the
// month `latest` (none when there are no rows). Read it in the same transaction as the rows, the
// pending rows and the movements it is used with.
struct Mark {
  std::int64_t covered = 0;
  std::optional<std::string> latest;
};
std::optional<Mark> mark(orm::Connection& connection);
// The mark's `covered` alone.
std::optional<std::int64_t> covered(orm::Connection& connection);

// Whether `month` ("YYYY-MM") is a calendar month, and the one after it (for a calendar month).
bool calendar_month(std::string_view month);
std::string next_month(const std::string& month);

}  // namespace kov::models::stock_totals
