// Bringing each product's cached stock back to the sum of its live movements: for every product of a
// store on request, and automatically for every product with movements once per interval. No sale lands
// between a ledger sum and the cache written from it: the request's run holds the write lock from its
// first sum to its last fix, and the automatic run reads the sums without it, then reads each product
// that disagrees again under the lock, a few at a time, before it writes.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/orm/orm.h"

namespace kov::services::stock {

using Json = nlohmann::json;

// Product uuid to the sum of its live movements, for every product that has any.
std::map<std::string, double> ledger_sums(orm::Session& session);

struct ReconcileAllResult {
  int total = 0;
  int fixed = 0;
  // One entry per product: product_uuid, product_name, matched, before, after, fixed.
  Json details = Json::array();
};
// Every product of the store (and legacy products without one; only those when `store_uuid` is none),
// deleted ones included. A product without live movements keeps its cached stock: it predates the
// ledger. Each fix is committed as it is made, and a log row closes the run. Errors propagate after a
// rollback (fixes already committed stay).
ReconcileAllResult reconcile_all_products(orm::Session& session,
                                          const std::optional<std::string>& store_uuid);

struct AutoReconcileResult {
  int fixed = 0;
  int total = 0;
  // One entry per fix: name, before, after, reason ("cache_drift" or "cross_device_oversell").
  Json details = Json::array();
  // The failure's text when the run failed (it was rolled back and logged); none otherwise.
  std::optional<std::string> error;
};
// The interval-gated pass over every product with live movements. `interval_minutes` is the setting's
// text (60 when none); the run is skipped while fewer minutes than that have passed since the stamp it
// leaves in the settings row once it is through. Its fixes are committed in short turns, so a failure
// keeps those made before it and leaves no stamp.
AutoReconcileResult auto_reconcile_stock(orm::Session& session, orm::Timestamp now,
                                         const std::optional<std::string>& interval_minutes);

}  // namespace kov::services::stock
