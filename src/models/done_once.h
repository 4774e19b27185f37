// What a person may do once, done on two tills of one store while they worked apart, settled once both
// have synced: each till looks at what a pull brought and undoes or redoes only its own part, decided
// by an order every till reads the same way (the rows' creation times, then their uuids), so exactly
// one till acts and never both. Each such change is a change of this till like any other (stamped and
// pushed) and is written to `conflict_log` for the owner to read on the sync page.
#pragma once

#include "models/derived.h"

namespace kov::models::done_once {

// A missing-stock record found on two tills: the finds that together pass the record's missing
// quantity are the later ones, and the till that made such a find takes the excess back out of stock
// by a movement of its own ("missing_found_reversal") and says so in the record's notes.
void reverse_second_finds(orm::Session& session, const derived::PulledTables& pulled);

// A missing-stock record resolved on two tills apart, found on one and written off on the other: the
// resolution that reached the cloud first stands (the cloud keeps it on the record and says whose was
// undone). The till whose find was undone takes those goods back out of stock by a movement of its own
// ("missing_found_reversal"); a write-off undone moved no stock. Both tills list it on the sync page.
void settle_found_or_written_off(orm::Session& session, const derived::PulledTables& pulled);

// One asset revalued on two tills: its revaluations, in the order of their dates and then of their
// making, end at the last one's figure, date and reason as its valuer entered them (on every till, a
// copy), and each revaluation's equity entry is the change from the value the one before it left; the
// till that made a revaluation whose value before changed puts its entry right, says so on the entry and
// lists it. No revaluation's own record is ever changed.
void revalue_in_order(orm::Session& session, const derived::PulledTables& pulled);

// One sale edited on two tills apart: each edit counts as the changes it made to the version its till
// held, as its stock movements already do. A line's quantity is a copy of the sale's movements of its
// product (what the sale took less what each edit gave back or took again), its total follows, the
// sale's total is the sum of its lines, and its balance and amount paid follow from its money entries
// (on a sale without any: what was paid, no more than the total). Copies: not stamped, not pushed. A
// sale that only one till edited is left exactly as that till wrote it. Each till lists the sale once.
void count_every_sale_edit(orm::Session& session, const derived::PulledTables& pulled);

// A shift of this till closed before every sale or payout of it had reached the till (made on another
// till that had the shift open): its expected cash and difference are counted again from its rows.
void recount_closed_shifts(orm::Session& session, const derived::PulledTables& pulled);

}  // namespace kov::models::done_once
