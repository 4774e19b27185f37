// The cost price a person last set on a product and when, beside the price itself: the average cost
// is replayed from it over the receipts made since, whichever till made them. Each receipt's movement
// keeps what a base unit of it cost, so that the replay uses what was received, not its purchase line
// as a later edit left it.
#include "migrations/versions/revision_kit.h"

namespace kov::migrations::versions {

void add_product_cost_basis(migrate::History& history) {
  history.add(revision(
      "add_product_cost_price_set_20261229", "add_bulk_unit_columns_pei_20260601",
      "Add the cost price a person last set, and when, to product", "2026-12-29 10:00:00.000000",
      [](Operations& ops) {
        add_columns_if_missing(ops, "product",
                               {Column("cost_price_set", "FLOAT"), Column("cost_price_set_at", MOMENT)});
      },
      [](Operations& ops) { drop_columns_if_present(ops, "product", {"cost_price_set_at", "cost_price_set"}); }));
  history.add(revision(
      "add_stock_movement_unit_cost_20261230", "add_operation_log_changed_fields_20261230",
      "Add what a base unit of a receipt cost to stock_movement", "2026-12-30 04:00:00.000000",
      [](Operations& ops) { add_columns_if_missing(ops, "stock_movement", {Column("unit_cost", "FLOAT")}); },
      [](Operations& ops) { drop_columns_if_present(ops, "stock_movement", {"unit_cost"}); }));
}

}  // namespace kov::migrations::versions
