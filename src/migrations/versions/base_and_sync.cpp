// The oldest stretch of the history: shifts on sales and expenses with fixed-point quantities, the
// settings' stock reconciliation stamp, the performance indexes and the sync columns and tables.
#include <iostream>

#include "migrations/versions/revision_kit.h"

namespace kov::migrations::versions {
namespace {

const std::vector<std::string> SYNCMIXIN_TABLES = {"asset",
                                                   "asset_revaluation_history",
                                                   "bulk_price",
                                                   "category",
                                                   "customer",
                                                   "device_registry",
                                                   "expense",
                                                   "expense_category",
                                                   "financial_instrument",
                                                   "owner_equity_transaction",
                                                   "product",
                                                   "purchase_expense",
                                                   "rfm_settings",
                                                   "sale",
                                                   "sale_item",
                                                   "settings",
                                                   "stock_movement",
                                                   "store",
                                                   "supplier",
                                                   "user",
                                                   "reconciliation_log",
                                                   "pos_shift"};

// Each change of type states the column's nullability, so a rebuild keeps it as it was.
void retype(Operations& ops, BatchOperations& b, const std::string& table, const std::string& column,
            const std::string& type, bool nullable) {
  if (has_column(ops, table, column))
    b.alter_column(column, AlterColumn().set_type(type).set_nullable(nullable));
}

void add_shift(Operations& ops, const std::string& table) {
  if (!has_table(ops, table) || has_column(ops, table, "shift_uuid")) return;
  ops.batch_alter_table(table, [&](BatchOperations& b) {
    b.add_column(Column("shift_uuid", UUID));
    b.create_foreign_key(
        ForeignKey("fk_" + table + "_shift_uuid_pos_shift", {"shift_uuid"}, "pos_shift", {"uuid"}));
  });
}

void drop_shift(Operations& ops, const std::string& table) {
  if (!has_table(ops, table)) return;
  const bool fk = has_named_foreign_key(ops, table, "fk_" + table + "_shift_uuid_pos_shift");
  const bool column = has_column(ops, table, "shift_uuid");
  if (!fk && !column) return;
  ops.batch_alter_table(table, [&](BatchOperations& b) {
    if (fk) b.drop_constraint("fk_" + table + "_shift_uuid_pos_shift");
    if (column) b.drop_column("shift_uuid");
  });
}

void base_upgrade(Operations& ops) {
  if (has_table(ops, "bulk_price"))
    ops.batch_alter_table("bulk_price", [&](BatchOperations& b) {
      retype(ops, b, "bulk_price", "quantity_per_unit", QUANTITY, false);
    });
  add_shift(ops, "expense");
  if (has_table(ops, "product")) {
    if (!has_column(ops, "product", "stock")) {
      ops.batch_alter_table("product", [](BatchOperations& b) {
        b.add_column(Column("stock", QUANTITY).not_null().with_default("0.0"));
      });
    } else {
      // A row without a stock figure would stop the rebuild into a required column; it holds none.
      ops.execute("UPDATE product SET stock = 0.0 WHERE stock IS NULL");
      ops.batch_alter_table("product", [](BatchOperations& b) {
        b.alter_column("stock", AlterColumn().set_type(QUANTITY).set_nullable(false).set_default("0.0"));
      });
    }
  }
  add_shift(ops, "sale");
  if (has_table(ops, "sale_item")) {
    const bool cost = has_column(ops, "sale_item", "unit_cost_price");
    ops.batch_alter_table("sale_item", [&](BatchOperations& b) {
      if (!cost) b.add_column(Column("unit_cost_price", "FLOAT"));
      retype(ops, b, "sale_item", "quantity", QUANTITY, false);
      retype(ops, b, "sale_item", "base_unit_quantity", QUANTITY, true);
      retype(ops, b, "sale_item", "discount", QUANTITY, true);
    });
  }
  if (has_table(ops, "stock_movement"))
    ops.batch_alter_table("stock_movement", [&](BatchOperations& b) {
      retype(ops, b, "stock_movement", "quantity", QUANTITY, false);
      retype(ops, b, "stock_movement", "previous_stock", QUANTITY, true);
      retype(ops, b, "stock_movement", "current_stock", QUANTITY, true);
    });
}

void base_downgrade(Operations& ops) {
  if (has_table(ops, "stock_movement"))
    ops.batch_alter_table("stock_movement", [&](BatchOperations& b) {
      retype(ops, b, "stock_movement", "current_stock", "FLOAT", true);
      retype(ops, b, "stock_movement", "previous_stock", "FLOAT", true);
      retype(ops, b, "stock_movement", "quantity", "FLOAT", false);
    });
  if (has_table(ops, "sale_item")) {
    const bool cost = has_column(ops, "sale_item", "unit_cost_price");
    ops.batch_alter_table("sale_item", [&](BatchOperations& b) {
      retype(ops, b, "sale_item", "discount", "FLOAT", true);
      retype(ops, b, "sale_item", "base_unit_quantity", "FLOAT", true);
      retype(ops, b, "sale_item", "quantity", "FLOAT", false);
      if (cost) b.drop_column("unit_cost_price");
    });
  }
  drop_shift(ops, "sale");
  // The stock figures stay: only the rule that they are required goes.
  if (has_column(ops, "product", "stock"))
    ops.batch_alter_table("product", [](BatchOperations& b) {
      b.alter_column("stock", AlterColumn().set_type(QUANTITY).set_nullable(true).set_default("(0.0)"));
    });
  drop_shift(ops, "expense");
  if (has_table(ops, "bulk_price"))
    ops.batch_alter_table("bulk_price", [&](BatchOperations& b) {
      retype(ops, b, "bulk_price", "quantity_per_unit", "INTEGER", false);
    });
}

void performance_upgrade(Operations& ops) {
  const auto tables = ops.inspector().table_names();
  const auto present = [&](const std::string& t) { return contains(tables, t); };
  if (present("product"))
    add_columns_if_missing(ops, "product", {Column("stock", QUANTITY).not_null().with_default("0.0")});
  if (present("sale")) add_columns_if_missing(ops, "sale", {Column("shift_uuid", UUID)});
  if (present("expense")) add_columns_if_missing(ops, "expense", {Column("shift_uuid", UUID)});
  if (present("sale_item")) add_columns_if_missing(ops, "sale_item", {Column("unit_cost_price", "FLOAT")});
  if (present("stock_movement_new")) ops.drop_table("stock_movement_new");
  if (present("product")) {
    const bool active_stock = has_index(ops, "product", "idx_product_store_active_stock");
    const bool created = has_index(ops, "product", "idx_product_store_created");
    ops.batch_alter_table("product", [&](BatchOperations& b) {
      if (!active_stock) b.create_index("idx_product_store_active_stock", {"store_uuid", "active", "stock"});
      if (!created) b.create_index("idx_product_store_created", {"store_uuid", "created_at"});
    });
  }
  if (present("stock_movement") && !has_index(ops, "stock_movement", "idx_stock_movement_product_created"))
    ops.batch_alter_table("stock_movement", [](BatchOperations& b) {
      b.create_index("idx_stock_movement_product_created", {"product_uuid", "created_at"});
    });
}

void performance_downgrade(Operations& ops) {
  if (has_index(ops, "stock_movement", "idx_stock_movement_product_created"))
    ops.batch_alter_table("stock_movement",
                          [](BatchOperations& b) { b.drop_index("idx_stock_movement_product_created"); });
  const bool created = has_index(ops, "product", "idx_product_store_created");
  const bool active_stock = has_index(ops, "product", "idx_product_store_active_stock");
  if (created || active_stock)
    ops.batch_alter_table("product", [&](BatchOperations& b) {
      if (created) b.drop_index("idx_product_store_created");
      if (active_stock) b.drop_index("idx_product_store_active_stock");
    });
}

void sync_upgrade(Operations& ops) {
  const auto first = ops.inspector().table_names();
  if (!contains(first, "conflict_log")) {
    ops.create_table(
        "conflict_log",
        {Column("uuid", UUID).primary(), Column("store_uuid", UUID).not_null(),
         Column("table_name", "VARCHAR(64)").not_null(), Column("record_uuid", UUID).not_null(),
         Column("local_data", "TEXT"), Column("remote_data", "TEXT"), Column("resolution", "VARCHAR(32)"),
         Column("resolved_at", MOMENT), Column("created_at", MOMENT), Column("deleted", "BOOLEAN")});
    ops.batch_alter_table("conflict_log", [](BatchOperations& b) {
      b.create_index("idx_conflict_log_record_uuid", {"record_uuid"});
      b.create_index("idx_conflict_log_store_uuid", {"store_uuid"});
    });
  }
  if (!contains(first, "sync_meta"))
    ops.create_table("sync_meta",
                     {Column("id", "INTEGER").auto_increment(), Column("store_uuid", UUID).not_null(),
                      Column("table_name", "VARCHAR(64)").not_null(), Column("checkpoint", MOMENT)},
                     {}, {{"store_uuid", "table_name"}});
  const auto second = ops.inspector().table_names();
  for (const auto& table : SYNCMIXIN_TABLES) {
    if (!contains(second, table)) continue;
    const auto names = ops.inspector().column_names(table);
    const bool add_deleted_at = !contains(names, "deleted_at");
    const bool rename = contains(names, "last_sync_time") && !contains(names, "last_synced");
    const bool add_synced = !rename && !contains(names, "last_synced");
    if (!add_deleted_at && !rename && !add_synced) continue;
    ops.batch_alter_table(table, [&](BatchOperations& b) {
      if (add_deleted_at) b.add_column(Column("deleted_at", MOMENT));
      if (rename) b.alter_column("last_sync_time", AlterColumn().rename_to("last_synced"));
      if (add_synced) b.add_column(Column("last_synced", MOMENT));
    });
  }
  // Columns still missing are worth a word to whoever runs the migration, but stop nothing.
  for (const std::string table : {"user", "product", "store"}) {
    if (!contains(second, table)) continue;
    const auto names = ops.inspector().column_names(table);
    for (const std::string column : {"last_synced", "deleted_at"})
      if (!contains(names, column))
        std::cout << "WARNING: Migration validation failed - " << table << "." << column << " missing!\n";
  }
}

void sync_downgrade(Operations& ops) {
  ops.drop_table("sync_meta");
  ops.drop_table("conflict_log");
  const auto tables = ops.inspector().table_names();
  for (const auto& table : SYNCMIXIN_TABLES) {
    if (!contains(tables, table)) continue;
    const auto names = ops.inspector().column_names(table);
    // A table that holds both names keeps them: renaming onto a taken name would fail the whole run.
    const bool rename = contains(names, "last_synced") && !contains(names, "last_sync_time");
    const bool drop_deleted_at = contains(names, "deleted_at");
    if (!rename && !drop_deleted_at) continue;
    ops.batch_alter_table(table, [&](BatchOperations& b) {
      if (rename) b.alter_column("last_synced", AlterColumn().rename_to("last_sync_time"));
      if (drop_deleted_at) b.drop_column("deleted_at");
    });
  }
}

}  // namespace

void add_base_and_sync(migrate::History& history) {
  history.add(revision("3cf3b6f07a47", "", "Added POSShift", "2026-02-23 02:51:00.064137", base_upgrade,
                       base_downgrade));
  history.add(revision(
      "add_stock_reconcile_timestamp", "3cf3b6f07a47", "Add last_stock_reconciliation_time to settings",
      "2026-03-04 05:45:00.000000",
      [](Operations& ops) {
        add_columns_if_missing(ops, "settings", {Column("last_stock_reconciliation_time", MOMENT)});
      },
      [](Operations& ops) {
        if (has_column(ops, "settings", "last_stock_reconciliation_time"))
          ops.batch_alter_table("settings",
                                [](BatchOperations& b) { b.drop_column("last_stock_reconciliation_time"); });
      }));
  history.add(revision("performance_indexes", "add_stock_reconcile_timestamp",
                       "Add performance indexes + backfill missing columns from prior migrations",
                       "2026-03-25 19:16:22.000000", performance_upgrade, performance_downgrade));
  history.add(revision("sync_enhancements", "performance_indexes",
                       "Add sync enhancements: deleted_at column and last_sync_time rename to last_synced",
                       "2026-03-26 13:00:00.000000", sync_upgrade, sync_downgrade));
}

}  // namespace kov::migrations::versions
