// The latest stretch: every tenant row's branch, filled from its own store's branch; store credit on
// sales; missing-stock tracking with partial reconciliation, shrinkage categories and normalised
// statuses; and purchase lines in bulk units.
#include <iostream>
#include <map>

#include "migrations/versions/revision_kit.h"

namespace kov::migrations::versions {
namespace {

// Registers seven chained revisions, each pairing an upgrade with a downgrade that works on the
// live schema through Operations. The first gives tables a branch column and fills it in two
// passes: store-scoped tables from their store's branch, then sale lines from the sales just
// filled. Later ones build on each other: missing_stock is created, gains columns, then has its
// statuses renamed, so their order matters. Steps look for tables and columns before changing
// them, which lets them pass over a database that lacks one. The list here leaves out sale_item,
// which is appended where the column itself is added or dropped.
const std::vector<std::string> STORE_SCOPED_TABLES = {"product",
                                                      "customer",
                                                      "category",
                                                      "supplier",
                                                      "settings",
                                                      "bulk_price",
                                                      "rfm_settings",
                                                      "expense_category",
                                                      "owner_equity_transaction",
                                                      "asset",
                                                      "asset_revaluation_history",
                                                      "purchase_expense",
                                                      "reconciliation_log",
                                                      "financial_instrument",
                                                      "user",
                                                      "sale",
                                                      "expense",
                                                      "pos_shift",
                                                      "stock_movement",
                                                      "device_registry",
                                                      "operation_log"};

// Tables that carried the column before this stretch; going back keeps it there.
const std::vector<std::string> ALREADY_HAD_BRANCH_UUID = {
    "user", "sale", "expense", "pos_shift", "stock_movement", "device_registry", "operation_log"};

// Shortens an id for the console: 1234abcd-77 prints as 1234abcd…. A shorter or empty id comes out
// whole with the ellipsis, since substr clamps its length.
std::string short_id(const std::string& id) { return id.substr(0, 8) + "…"; }

// Columns are added before any branch is looked for, so a database without branches still gets the
// new schema and its rows simply stay null. A second run finds the columns in place and fills just
// the rows that still have no branch.
void branch_upgrade(Operations& ops) {
  std::vector<std::string> tables = STORE_SCOPED_TABLES;
  tables.push_back("sale_item");
  for (const auto& table : tables) {
    // A table that already has the column is skipped here, index included, but still takes part in
    // the backfill below.
    if (!has_table(ops, table) || has_column(ops, table, "branch_uuid")) continue;
    ops.batch_alter_table(table, [&](BatchOperations& b) {
      b.add_column(Column("branch_uuid", UUID));
      b.create_index("ix_" + table + "_branch_uuid", {"branch_uuid"});
    });
    std::cout << "[migration] Added branch_uuid to " << table << "\n";
  }
  if (!has_table(ops, "branch")) {
    std::cout << "[migration] No branches found — skipping branch_uuid backfill.\n";
    return;
  }
  // A store's live default branch first, else its earliest live one.
  const auto rows = ops.query(
      "SELECT store_uuid, uuid AS branch_uuid FROM branch WHERE (deleted = 0 OR deleted IS NULL) "
      "ORDER BY store_uuid, is_default DESC, created_at ASC");
  // Holds one pair per store. The query sorts the preferred branch first within a store, so the
  // first row seen wins: with A (is_default 0, created in January) and B (is_default 1, created in
  // March), B comes first and A is passed over.
  std::vector<std::pair<std::string, std::string>> store_branch;
  for (const auto& row : rows) {
    // A branch without a store could match no row in the backfill, which compares store_uuid for
    // equality.
    if (row[0].is_null() || row[0].as_text().empty()) continue;
    const std::string store = row[0].as_text();
    if (std::none_of(store_branch.begin(), store_branch.end(),
                     [&](const auto& p) { return p.first == store; }))
      store_branch.emplace_back(store, row[1].as_text());
  }
  // The branch table can exist and still give no usable pair, when its branches are deleted or
  // have no store.
  if (store_branch.empty()) {
    std::cout << "[migration] No branches found — skipping branch_uuid backfill.\n";
    return;
  }
  // A row only ever takes a branch of its own store: a row of a store without a live branch keeps none,
  // rather than being moved into another shop's branch.
  for (const auto& table : STORE_SCOPED_TABLES) {
    // Both columns are needed: store_uuid is matched and branch_uuid is written.
    if (!has_column(ops, table, "branch_uuid") || !has_column(ops, table, "store_uuid")) continue;
    for (const auto& [store, branch] : store_branch) {
      // A table name cannot be a bound parameter, so it is quoted into the text while both ids are
      // bound. The IS NULL test keeps a branch that a row already has.
      ops.execute(
          "UPDATE " + orm::quote_identifier(table) +
              " SET branch_uuid = :branch_uuid WHERE branch_uuid IS NULL AND store_uuid = :store_uuid",
          {{"branch_uuid", branch}, {"store_uuid", store}});
      // Must be read straight after the update, before another statement replaces the count.
      if (const int changed = ops.changes(); changed > 0)
        std::cout << "[migration] " << table << ": backfilled " << changed
                  << " rows (store=" << short_id(store) << " → branch=" << short_id(branch) << ")\n";
    }
  }
  // A sale line belongs to its sale's branch.
  if (has_column(ops, "sale_item", "branch_uuid") && has_column(ops, "sale", "branch_uuid")) {
    // Has to follow the loop above, which may only just have filled sale.branch_uuid. The EXISTS
    // test leaves out lines whose sale has no branch; without it they would be rewritten from null
    // to null and counted as backfilled.
    ops.execute(
        "UPDATE sale_item SET branch_uuid = (SELECT p.branch_uuid FROM sale p WHERE p.uuid = "
        "sale_item.sale_uuid "
        "AND p.branch_uuid IS NOT NULL LIMIT 1) WHERE sale_item.branch_uuid IS NULL AND EXISTS (SELECT 1 "
        "FROM sale p "
        "WHERE p.uuid = sale_item.sale_uuid AND p.branch_uuid IS NOT NULL)");
    if (const int changed = ops.changes(); changed > 0)
      std::cout << "[migration] sale_item: backfilled " << changed << " rows via sale.branch_uuid\n";
  }
  std::cout << "[migration] branch_uuid backfill complete ✅\n";
}

// Removes the column from the tables outside ALREADY_HAD_BRANCH_UUID. In the tables on that list
// both the column and the values filled in by the upgrade stay.
void branch_downgrade(Operations& ops) {
  std::vector<std::string> tables = STORE_SCOPED_TABLES;
  tables.push_back("sale_item");
  for (const auto& table : tables) {
    if (contains(ALREADY_HAD_BRANCH_UUID, table) || !has_column(ops, table, "branch_uuid")) continue;
    ops.batch_alter_table(table,
                          [](BatchOperations& b) { b.drop_column("branch_uuid"); });  // its index goes too
  }
}

// Shared by both directions: the upgrade creates these in order and the downgrade drops them in
// reverse, so an index added here is handled both ways.
const std::vector<std::pair<std::string, std::vector<std::string>>> MISSING_STOCK_INDEXES = {
    {"ix_missing_stock_product_uuid", {"product_uuid"}},
    {"ix_missing_stock_status", {"status"}},
    {"ix_missing_stock_source_type", {"source_type"}},
    {"ix_missing_stock_store_branch", {"store_uuid", "branch_uuid"}},
    {"idx_missing_stock_store_device", {"store_uuid", "device_uuid"}},
    {"idx_missing_stock_store_lastupdated", {"store_uuid", "last_updated"}}};

// The product column and the missing_stock table are checked separately, so a database that has
// one still gets the other. Existing products take a missing quantity of 0.0 from the default.
void missing_stock_upgrade(Operations& ops) {
  const auto tables = ops.inspector().table_names();
  if (contains(tables, "product"))
    add_columns_if_missing(ops, "product",
                           {Column("missing_quantity", QUANTITY).not_null().with_default("0.0")});
  // An existing table is left as it stands, without a comparison of its columns or indexes.
  if (contains(tables, "missing_stock")) return;
  // An insert has to supply product_uuid, both quantities, source_type and created_at, which are
  // not null and have no default. The store, branch and device columns are plain values without
  // foreign keys. The status default of 'pending' holds until the status revision below changes it
  // to 'missing'.
  ops.create_table("missing_stock",
                   {Column("product_uuid", UUID).not_null(),
                    Column("missing_quantity", QUANTITY).not_null(),
                    Column("remaining_quantity", QUANTITY).not_null(),
                    Column("status", "VARCHAR(20)").not_null().with_default("'pending'"),
                    Column("source_type", "VARCHAR(40)").not_null(),
                    Column("unit_cost_price", "FLOAT").not_null().with_default("'0'"),
                    Column("unit_selling_price", "FLOAT").not_null().with_default("'0'"),
                    Column("total_cost_value", "FLOAT").not_null().with_default("'0'"),
                    Column("total_retail_value", "FLOAT").not_null().with_default("'0'"),
                    Column("reason", "TEXT"),
                    Column("created_by", UUID),
                    Column("resolved_by", UUID),
                    Column("resolved_at", MOMENT),
                    Column("resolution_notes", "TEXT"),
                    Column("device_uuid", UUID),
                    Column("store_uuid", UUID),
                    Column("branch_uuid", UUID),
                    Column("uuid", UUID).primary(),
                    Column("last_updated", MOMENT),
                    Column("last_synced", MOMENT),
                    Column("created_at", MOMENT).not_null(),
                    Column("deleted", "BOOLEAN").with_default("0"),
                    Column("deleted_at", MOMENT),
                    Column("vector_clock", "JSON").not_null().with_default("'{}'")},
                   {ForeignKey("", {"created_by"}, "user", {"uuid"}),
                    ForeignKey("", {"product_uuid"}, "product", {"uuid"}),
                    ForeignKey("", {"resolved_by"}, "user", {"uuid"})});
  for (const auto& [name, columns] : MISSING_STOCK_INDEXES) ops.create_index(name, "missing_stock", columns);
}

// Drops the table with its records. The product column is outside the check, so it goes even when
// the table is already absent.
void missing_stock_downgrade(Operations& ops) {
  if (has_table(ops, "missing_stock")) {
    // Each index is looked up first, because a table that was there before the upgrade may lack
    // some of them.
    for (auto it = MISSING_STOCK_INDEXES.rbegin(); it != MISSING_STOCK_INDEXES.rend(); ++it)
      if (has_index(ops, "missing_stock", it->first)) ops.drop_index(it->first);
    ops.drop_table("missing_stock");
  }
  drop_columns_if_present(ops, "product", {"missing_quantity"});
}

// Adds each absent column in a batch of its own, so a table holding some of the three gains just
// the rest. The defaults give existing records 0.0 found, 0.0 written off and a 'pending'
// resolution.
void partial_upgrade(Operations& ops) {
  if (!has_table(ops, "missing_stock")) return;
  // Read once before the loop; the list stays good while columns are added because the three names
  // differ.
  const auto names = ops.inspector().column_names("missing_stock");
  for (const auto& c : {Column("found_quantity", QUANTITY).not_null().with_default("0.0"),
                        Column("writeoff_quantity", QUANTITY).not_null().with_default("0.0"),
                        Column("resolution_status", "VARCHAR(20)").not_null().with_default("'pending'")})
    if (!contains(names, c.name))
      ops.batch_alter_table("missing_stock", [&](BatchOperations& b) { b.add_column(c); });
}

void shrinkage_upgrade(Operations& ops) {
  // The column stands for the whole step: where it exists, the index is not looked at either.
  if (!has_table(ops, "missing_stock") || has_column(ops, "missing_stock", "shrinkage_category")) return;
  ops.batch_alter_table("missing_stock", [](BatchOperations& b) {
    // Existing records are classed as 'manual_adjustment', since the column allows no null.
    b.add_column(Column("shrinkage_category", "VARCHAR(30)").not_null().with_default("'manual_adjustment'"));
    b.create_index("ix_missing_stock_shrinkage_category", {"shrinkage_category"});
  });
}

void shrinkage_downgrade(Operations& ops) {
  // The index refers to the column, so it goes first, and in its own check because the column may
  // exist without it.
  if (has_index(ops, "missing_stock", "ix_missing_stock_shrinkage_category"))
    ops.batch_alter_table("missing_stock",
                          [](BatchOperations& b) { b.drop_index("ix_missing_stock_shrinkage_category"); });
  drop_columns_if_present(ops, "missing_stock", {"shrinkage_category"});
}

// Renames two stored values and leaves other statuses alone: 'writeoff' becomes 'resolve:lost' and
// 'pending' becomes 'missing'. The old values are gone after one run, so a repeat changes no rows
// unless new ones were written with them.
void statuses_upgrade(Operations& ops) {
  if (!has_table(ops, "missing_stock")) return;
  ops.execute("UPDATE missing_stock SET status = 'resolve:lost' WHERE status = 'writeoff'");
  ops.execute("UPDATE missing_stock SET status = 'missing' WHERE status = 'pending'");
  if (has_column(ops, "missing_stock", "status"))
    ops.batch_alter_table("missing_stock", [](BatchOperations& b) {
      // The updates above reach existing rows only; the default decides what an insert without a
      // status gets.
      b.alter_column("status", AlterColumn().set_default("'missing'"));
    });
}

// Maps the same two pairs backwards by value, so records first written as 'missing' or
// 'resolve:lost' after the upgrade are renamed too.
void statuses_downgrade(Operations& ops) {
  if (!has_table(ops, "missing_stock")) return;
  ops.execute("UPDATE missing_stock SET status = 'writeoff' WHERE status = 'resolve:lost'");
  ops.execute("UPDATE missing_stock SET status = 'pending' WHERE status = 'missing'");
}

void bulk_units_upgrade(Operations& ops) {
  if (!has_table(ops, "purchase_expense_item")) return;
  // The zero default on quantity_base_units marks lines not yet converted, which the update below
  // selects. A line of 12 at a unit cost of 3.5 becomes 12 base units, 1.0 per unit and 3.5 per
  // base unit; a line with a base count already set is left alone.
  add_columns_if_missing(ops, "purchase_expense_item",
                         {Column("quantity_per_unit", QUANTITY).not_null().with_default("'1.0'"),
                          Column("quantity_base_units", QUANTITY).not_null().with_default("'0'"),
                          Column("unit_cost_per_base", "FLOAT").not_null().with_default("'0'")});
  // Lines bought before bulk units were counted in base units.
  ops.execute(
      "UPDATE purchase_expense_item SET quantity_base_units = quantity, quantity_per_unit = 1.0, "
      "unit_cost_per_base = unit_cost WHERE quantity_base_units = 0");
}

}  // namespace

// The second argument of each revision is the id of the one before it, so a renamed id must change
// in its successor too. The first follows 76318a99cdbb, which add_portal_keys registers.
void add_branch_backfill_and_missing_stock(migrate::History& history) {
  history.add(
      revision("add_branch_uuid_mixin_oplog", "76318a99cdbb",
               "Add branch_uuid to StoreDeviceMixin tables and operation_log, then backfill from existing "
               "branch",
               "2026-04-18 02:00:00.000000", branch_upgrade, branch_downgrade));
  history.add(revision(
      "add_applied_credit", "add_branch_uuid_mixin_oplog", "Add applied_credit to Sale",
      "2026-04-24 17:30:00.000000",
      [](Operations& ops) {
        // The column allows null, but the default gives existing sales a credit of 0.0.
        add_columns_if_missing(ops, "sale", {Column("applied_credit", "FLOAT").with_default("'0.0'")});
      },
      [](Operations& ops) { drop_columns_if_present(ops, "sale", {"applied_credit"}); }));
  history.add(revision("add_missing_stock_tracking", "add_applied_credit", "Add missing stock tracking",
                       "2026-05-09 10:30:00.000000", missing_stock_upgrade, missing_stock_downgrade));
  history.add(revision("add_partial_reconciliation_tracking", "add_missing_stock_tracking",
                       "Add partial reconciliation tracking to missing_stock", "2026-05-09 14:00:00.000000",
                       partial_upgrade, [](Operations& ops) {
                         // Takes the columns away in the reverse of the order they were added; the
                         // quantities in them are lost.
                         drop_columns_if_present(
                             ops, "missing_stock",
                             {"resolution_status", "writeoff_quantity", "found_quantity"});
                       }));
  history.add(revision("add_shrinkage_category", "add_partial_reconciliation_tracking",
                       "Add shrinkage_category to missing_stock for financial tracking",
                       "2026-05-11 14:00:00.000000", shrinkage_upgrade, shrinkage_downgrade));
  history.add(revision("update_missing_statuses_20260531", "add_shrinkage_category",
                       "Normalize historical missing_stock statuses", "2026-05-31 12:00:00.000000",
                       statuses_upgrade, statuses_downgrade));
  history.add(revision("add_bulk_unit_columns_pei_20260601", "update_missing_statuses_20260531",
                       "Add bulk unit conversion columns to purchase_expense_item",
                       "2026-06-01 00:00:00.000000", bulk_units_upgrade, [](Operations& ops) {
                         // The original quantity and unit_cost were only read by the upgrade, so
                         // dropping the three derived columns leaves the purchase lines as they
                         // were entered.
                         drop_columns_if_present(
                             ops, "purchase_expense_item",
                             {"unit_cost_per_base", "quantity_base_units", "quantity_per_unit"});
                       }));
}

}  // namespace kov::migrations::versions
