// The one-off rebuild of the stock ledger, safe to repeat: in one transaction it replays each product's
// live movements in time order, rewrites the snapshots and signatures that disagree with the replay,
// and sets each product's cached stock to the replayed final stock (never below zero).
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/orm/session.h"

namespace kov::migrations {

struct LedgerRebuildStats {
  int products_processed = 0;
  int movements_replayed = 0;
  int movements_signed = 0;
  int products_cache_fixed = 0;
  std::vector<std::string> errors;

  nlohmann::json to_json() const;
};

// Signs one movement's payload {uuid, product_uuid, quantity, movement_type, previous_stock,
// current_stock}; the result is compared with and stored in stock_movement.signature.
using MovementSigner = std::function<std::string(const nlohmann::json& payload)>;

// Runs on the session's connection with plain statements (no record hooks, no outbox rows), and ends
// the session's transaction itself: commit after success, rollback after a fatal error.
LedgerRebuildStats rebuild_ledger(orm::Session& session, const MovementSigner& sign);

}  // namespace kov::migrations
