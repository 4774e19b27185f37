// The merges of two records of one natural key, kept as synchronised records so that the till whose
// record was kept lists the merge as the till whose record gave way does.
#include "migrations/versions/revision_kit.h"

namespace kov::migrations::versions {

void add_record_merges(migrate::History& history) {
  history.add(revision(
      "add_record_merge_20261230", "add_missing_stock_resolution_settled_20261230",
      "Add record_merge, the merges of two records of one natural key", "2026-12-30 06:00:00.000000",
      [](Operations& ops) {
        if (has_table(ops, "record_merge")) return;
        ops.create_table("record_merge",
                         {Column("uuid", UUID).primary(), Column("store_uuid", UUID), Column("device_uuid", UUID),
                          Column("branch_uuid", UUID), Column("last_updated", MOMENT), Column("last_synced", MOMENT),
                          Column("created_at", MOMENT).not_null(), Column("deleted", "BOOLEAN"),
                          Column("deleted_at", MOMENT), Column("vector_clock", "JSON").not_null(),
                          Column("table_name", "VARCHAR(64)").not_null(), Column("kept_uuid", UUID).not_null(),
                          Column("gave_way_uuid", UUID).not_null(), Column("kept_device_uuid", UUID),
                          Column("gave_way_device_uuid", UUID), Column("kept_data", "TEXT"),
                          Column("gave_way_data", "TEXT")});
        ops.create_index("ix_record_merge_kept_device_uuid", "record_merge", {"kept_device_uuid"});
      },
      [](Operations& ops) {
        if (has_table(ops, "record_merge")) ops.drop_table("record_merge");
      }));
}

}  // namespace kov::migrations::versions
