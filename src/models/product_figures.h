// A product's figures that are worked out from other rows: its missing quantity (the remaining quantity
// of its unresolved missing-stock records) and its average cost (replayed over its receipts from the
// last cost a person set). Each till works them out again after a pull for the products whose parts the
// pull brought; the cloud keeps its own copies the same way.
#pragma once

#include <optional>
#include <string>

#include "models/derived.h"

namespace kov::models::product_figures {

// The products' missing quantity from their live unresolved missing-stock records, for the products the
// pull wrote and those of the missing-stock records it wrote. Copies only: nothing is stamped or queued.
void refresh_missing_quantities(orm::Session& session, const derived::PulledTables& pulled);

// The product's average cost: from the cost a person last set (`cost_price_set`), each receipt made
// since (a live movement that brought goods in at a cost, in the order made) averages its base units
// at the cost per base unit it came in at with the stock the ledger held just before it, as receiving
// does. What is done to a purchase after its goods came in (an edit of its lines' cost, its deletion)
// does not move it. None for a product without a person's cost on record: its cost stays as it stands.
std::optional<double> replayed_average_cost(orm::Session& session, const std::string& product_uuid);

// The average cost of the products whose receipts (receiving movements) or own rows the pull wrote,
// replayed; a copy: nothing is stamped or queued.
void refresh_average_costs(orm::Session& session, const derived::PulledTables& pulled);

// Gives every product whose cost nobody set since costs were replayed the cost it has now as its
// basis, from now on (an edit of the basis alone, pushed, so that the cloud replays from it too).
// Answers how many. Run at start, before anything is received.
int open_cost_bases(orm::Session& session);

}  // namespace kov::models::product_figures
