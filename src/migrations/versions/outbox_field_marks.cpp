// The fields a waiting change marks, beside it in the outbox: the push sends them with the row, and the
// cloud merges only those fields.
#include "migrations/versions/revision_kit.h"

namespace kov::migrations::versions {

void add_outbox_field_marks(migrate::History& history) {
  history.add(revision(
      "add_operation_log_changed_fields_20261230", "add_product_cost_price_set_20261229",
      "Add the fields a change marks to operation_log", "2026-12-30 03:00:00.000000",
      [](Operations& ops) { add_columns_if_missing(ops, "operation_log", {Column("changed_fields", "TEXT")}); },
      [](Operations& ops) { drop_columns_if_present(ops, "operation_log", {"changed_fields"}); }));
}

}  // namespace kov::migrations::versions
