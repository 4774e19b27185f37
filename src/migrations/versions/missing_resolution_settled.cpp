// What the cloud settled when a missing-stock record was resolved on two tills apart: the resolution
// that reached it first stands, and every till reads from it which of its own to undo.
#include "migrations/versions/revision_kit.h"

namespace kov::migrations::versions {

void add_missing_resolution_settled(migrate::History& history) {
  history.add(revision(
      "add_missing_stock_resolution_settled_20261230", "add_stock_movement_unit_cost_20261230",
      "Add what the cloud settled between two resolutions to missing_stock", "2026-12-30 06:00:00.000000",
      [](Operations& ops) { add_columns_if_missing(ops, "missing_stock", {Column("resolution_settled", "TEXT")}); },
      [](Operations& ops) { drop_columns_if_present(ops, "missing_stock", {"resolution_settled"}); }));
}

}  // namespace kov::migrations::versions
