// The cost price a person last set on a product and when, beside the price itself: the average cost
// is replayed from it over the receipts made since, whichever till made them.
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
}

}  // namespace kov::migrations::versions
