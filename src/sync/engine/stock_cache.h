// A product's cached stock brought back to its movement ledger after the sync wrote movements or
// products: the one place every writer of cloud rows (pull pages, retried rows, the push's adoption of a
// cloud copy) keeps a till's sellable stock in step with the movements it holds.
#pragma once

#include <set>
#include <string>

#include "platform/orm/orm.h"

namespace kov::sync::engine {

// Products named by applied rows: a product row's own uuid, and both the product a movement names now
// and the one it named before it was overwritten.
using TouchedProducts = std::set<std::string>;

// Sets the cached `product.stock` of each product named to the sum of its live movements (`deleted`
// not true), rounded to three decimals and never below 0 — the figure the stock reconciliation sets. An
// oversold ledger stays as it is, for the reconciliation to report. A product without any movement row
// keeps its figure: its stock predates the ledger. This is a derived cache, not a change of the
// product: written with plain SQL in the caller's transaction (after its pending changes are flushed),
// so no listener runs, nothing is queued for the push, no missing-stock row is written, and
// `last_updated` and `last_synced` keep their values. Objects of these products that the session holds
// are read again. Unknown uuids are ignored.
void refresh_cached_stock(orm::Session& session, const TouchedProducts& products);

// Whether the till holds any movement row (flushing the session's pending rows first): while it holds
// none, no product's cached stock follows a ledger, so there is nothing to refresh.
bool holds_movements(orm::Session& session);

// For the pull benchmark only: with `off` true, refresh_cached_stock does nothing, so that the same pull
// measured with and without it shows what it costs. Never set by the till.
void set_stock_refresh_off_for_bench(bool off);

}  // namespace kov::sync::engine
