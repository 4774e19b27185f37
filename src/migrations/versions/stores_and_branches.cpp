// The tenant and branch stretch of the history: the store's own tenant identifier, the branding, the
// branch and enrolment-code tables with the branch references, instrument reversals, the outbox's
// retry columns, and the append-only money ledgers (the history's second head).
#include "migrations/versions/revision_kit.h"

namespace kov::migrations::versions {
namespace {

// The upgrade walks this list forwards and the downgrade backwards. The names also go into SQL
// names: "sale" gives the key fk_sale_branch_uuid and the index idx_sale_branch_uuid, so renaming
// an entry changes what is created.
const std::vector<std::string> BRANCH_SCOPED_TABLES = {"device_registry", "user",    "sale",
                                                       "pos_shift",       "expense", "stock_movement"};

// Column, index and values are decided separately, so a database that holds just some of them gets
// the rest. The order matters: the index and the UPDATE both need the column to be there.
void store_uuid_upgrade(Operations& ops) {
  if (!has_table(ops, "store")) return;
  // A till the start-up repair has brought forward already holds the column; it is indexed and filled
  // all the same.
  if (!has_column(ops, "store", "store_uuid")) ops.add_column("store", Column("store_uuid", UUID));
  if (!has_index(ops, "store", "ix_store_store_uuid"))
    ops.create_index("ix_store_store_uuid", "store", {"store_uuid"});
  // A row whose store_uuid is already set keeps it, so running this again changes nothing. The
  // others take the store's own uuid.
  ops.execute("UPDATE store SET store_uuid = uuid WHERE store_uuid IS NULL");
}

// No check of the table is needed first, since has_index and has_column both answer false for a
// table that is not there.
void store_uuid_downgrade(Operations& ops) {
  if (has_index(ops, "store", "ix_store_store_uuid")) ops.drop_index("ix_store_store_uuid");
  if (has_column(ops, "store", "store_uuid"))
    ops.batch_alter_table("store", [](BatchOperations& b) { b.drop_column("store_uuid"); });
}

// Shared by the upgrade and the downgrade, so a column added here is both created and dropped. The
// inner single quotes belong to the SQL literal; without them the default would not be a string.
// VARCHAR(7) holds the # and six hex digits. logo_data has no default and stays NULL in existing
// rows.
std::vector<Column> branding_columns() {
  return {Column("primary_color", "VARCHAR(7)").with_default("'#6366f1'"),
          Column("secondary_color", "VARCHAR(7)").with_default("'#8b5cf6'"),
          Column("tertiary_color", "VARCHAR(7)").with_default("'#10b981'"),
          Column("nav_bar_color", "VARCHAR(7)").with_default("'#343a40'"), Column("logo_data", "TEXT")};
}

void branding_upgrade(Operations& ops) {
  if (!has_table(ops, "settings")) return;
  // The names are read before the batch opens, and the batch adds just the columns absent from
  // that reading. A column already there keeps its type, default and values.
  const auto names = ops.inspector().column_names("settings");
  ops.batch_alter_table("settings", [&](BatchOperations& b) {
    for (auto& c : branding_columns())
      if (!contains(names, c.name)) b.add_column(c);
  });
}

void branding_downgrade(Operations& ops) {
  if (!has_table(ops, "settings")) return;
  const auto names = ops.inspector().column_names("settings");
  auto columns = branding_columns();
  // The batch is opened only when at least one of the columns is there to drop, so a settings
  // table without them is left untouched.
  bool any = false;
  for (auto& c : columns) any = any || contains(names, c.name);
  if (!any) return;
  ops.batch_alter_table("settings", [&](BatchOperations& b) {
    // Backwards through the list: logo_data goes first and primary_color last, the reverse of the
    // order in which they were added.
    for (auto it = columns.rbegin(); it != columns.rend(); ++it)
      if (contains(names, it->name)) b.drop_column(it->name);
  });
}

// None of these has a default or a NOT NULL, so existing rows hold NULL in a column just added.
// The downgrade relies on that: a column nothing has written to since reads as empty and can be
// dropped.
std::vector<Column> device_columns() {
  return {Column("activation_status", "VARCHAR(50)"),
          Column("device_key", "VARCHAR(255)"),
          Column("is_active", "BOOLEAN"),
          Column("last_sync_at", MOMENT),
          Column("revoked_at", MOMENT),
          Column("revoked_reason", "TEXT")};
}

// The branch table comes first because device_activation and the branch references added further
// down have foreign keys to it. Tables that are already there are passed over or given just the
// columns they lack.
void branches_upgrade(Operations& ops) {
  // A reading taken before anything is created. It does not list a branch table made below, which
  // does no harm, as branch and device_activation are looked up once each, before their own
  // creation.
  const auto tables = ops.inspector().table_names();
  if (!contains(tables, "branch")) {
    // The key's empty first argument leaves it without a name of its own. CASCADE removes a
    // store's branches with the store. The NOT NULL columns have no default, so an insert must
    // give them values.
    ops.create_table("branch",
                     {Column("uuid", UUID).primary(), Column("store_uuid", UUID).not_null(),
                      Column("name", "VARCHAR(255)").not_null(), Column("code", "VARCHAR(8)").not_null(),
                      Column("address", "TEXT"), Column("is_default", "BOOLEAN").not_null(),
                      Column("is_active", "BOOLEAN").not_null(), Column("created_at", MOMENT).not_null(),
                      Column("last_updated", MOMENT).not_null(), Column("deleted", "BOOLEAN").not_null(),
                      Column("deleted_at", MOMENT), Column("last_synced", MOMENT),
                      Column("vector_clock", "JSON").not_null(), Column("device_uuid", UUID)},
                     {ForeignKey("", {"store_uuid"}, "store", {"uuid"}, "CASCADE")});
    // The indexes belong to the creation of the table: a branch table found already there is not
    // looked into here.
    ops.batch_alter_table("branch", [](BatchOperations& b) {
      b.create_index("idx_branch_store_uuid", {"store_uuid"});
      b.create_index("idx_branch_is_default", {"is_default"});
      b.create_index("idx_branch_store_device", {"store_uuid", "device_uuid"});
    });
  }
  if (!contains(tables, "device_activation")) {
    // An enrolment code goes with its store or its branch, as both keys cascade. Removing the user
    // who created it only clears created_by_user_uuid, which is why that column may be NULL while
    // the other two may not.
    ops.create_table(
        "device_activation",
        {Column("uuid", UUID).primary(), Column("store_uuid", UUID).not_null(),
         Column("branch_uuid", UUID).not_null(), Column("activation_code_hash", "VARCHAR(255)").not_null(),
         Column("activation_code_prefix", "VARCHAR(8)"), Column("expires_at", MOMENT).not_null(),
         Column("is_used", "BOOLEAN").not_null(), Column("used_at", MOMENT),
         Column("created_by_user_uuid", UUID), Column("created_at", MOMENT).not_null(),
         Column("device_uuid", UUID)},
        {ForeignKey("", {"store_uuid"}, "store", {"uuid"}, "CASCADE"),
         ForeignKey("", {"branch_uuid"}, "branch", {"uuid"}, "CASCADE"),
         ForeignKey("", {"created_by_user_uuid"}, "user", {"uuid"}, "SET NULL")});
    ops.batch_alter_table("device_activation", [](BatchOperations& b) {
      b.create_index("idx_device_activation_store_uuid", {"store_uuid"});
      b.create_index("idx_device_activation_branch_uuid", {"branch_uuid"});
      b.create_index("idx_device_activation_code_hash", {"activation_code_hash"});
      b.create_index("idx_device_activation_is_used", {"is_used"});
    });
  }
  for (const auto& table : BRANCH_SCOPED_TABLES) {
    // Both tests are needed: has_column answers false for a missing table as well as for a missing
    // column, so without the first one the batch would be opened on a table that does not exist. A
    // table that already has branch_uuid is skipped whole, its key and index included.
    if (!contains(tables, table) || has_column(ops, table, "branch_uuid")) continue;
    ops.batch_alter_table(table, [&](BatchOperations& b) {
      b.add_column(Column("branch_uuid", UUID));
      // SET NULL keeps the sales, shifts and other rows when their branch is deleted; they merely
      // lose the reference. The column therefore has to stay nullable.
      b.create_foreign_key(
          ForeignKey("fk_" + table + "_branch_uuid", {"branch_uuid"}, "branch", {"uuid"}, "SET NULL"));
      b.create_index("idx_" + table + "_branch_uuid", {"branch_uuid"});
    });
  }
  if (contains(tables, "stock_movement")) {
    // Read afresh after the loop above, which may just have altered this same table.
    const auto names = ops.inspector().column_names("stock_movement");
    const bool from = !contains(names, "from_branch_uuid");
    const bool to = !contains(names, "to_branch_uuid");
    // Opens the batch when either column is missing; the loop inside then skips the one that is
    // present. With from_branch_uuid there and to_branch_uuid absent, only to_branch_uuid and its
    // key are added.
    if (from || to)
      ops.batch_alter_table("stock_movement", [&](BatchOperations& b) {
        // The loop variable is a std::string rather than auto, which would be a const char* that
        // cannot be joined to the literal "fk_stock_movement_" with +.
        for (const std::string column : {"from_branch_uuid", "to_branch_uuid"}) {
          if (contains(names, column)) continue;
          b.add_column(Column(column, UUID));
          b.create_foreign_key(
              ForeignKey("fk_stock_movement_" + column, {column}, "branch", {"uuid"}, "SET NULL"));
        }
      });
  }
  if (contains(tables, "device_registry")) {
    const auto names = ops.inspector().column_names("device_registry");
    ops.batch_alter_table("device_registry", [&](BatchOperations& b) {
      for (auto& c : device_columns())
        if (!contains(names, c.name)) b.add_column(c);
    });
  }
}

// Undoes the upgrade from the outside in: the columns that refer to branch go first, then
// device_activation, which refers to it too, and the branch table last, when these references to
// it are gone.
void branches_downgrade(Operations& ops) {
  for (auto it = BRANCH_SCOPED_TABLES.rbegin(); it != BRANCH_SCOPED_TABLES.rend(); ++it)
    drop_columns_if_present(ops, *it, {"branch_uuid"});  // its key and index go with it
  drop_columns_if_present(ops, "stock_movement", {"from_branch_uuid", "to_branch_uuid"});
  // A device's key and enrolment state are what lets the till keep talking to the cloud: a column that
  // holds any of them stays, and only the empty ones go.
  std::vector<std::string> empty_device_columns;
  // One row is enough to show that a column is in use, hence LIMIT 1. Anything but NULL counts, so
  // an is_active of 0 or an empty revoked_reason keeps its column. In a table without rows all six
  // columns count as empty.
  if (has_table(ops, "device_registry"))
    for (auto& c : device_columns())
      if (has_column(ops, "device_registry", c.name) &&
          ops.query("SELECT 1 FROM device_registry WHERE " + orm::quote_identifier(c.name) +
                    " IS NOT NULL LIMIT 1")
              .empty())
        empty_device_columns.push_back(c.name);
  // If no column turned out empty the list is empty, and the helper returns without opening a
  // batch.
  drop_columns_if_present(ops, "device_registry", empty_device_columns);
  if (has_table(ops, "device_activation")) ops.drop_table("device_activation");
  if (has_table(ops, "branch")) ops.drop_table("branch");
}

// Read by the downgrade alone. The upgrade spells out the same three columns with their types, so
// a column added to one must be added to the other.
const std::vector<std::string> REVERSAL_COLUMNS = {"reverses_instrument_uuid", "reversal_notes",
                                                   "original_balance_before_change"};

void reversal_upgrade(Operations& ops) {
  if (!has_table(ops, "financial_instrument")) return;
  // The start-up repair adds the three columns without the key and the index; those still come here.
  const auto names = ops.inspector().column_names("financial_instrument");
  // The key and the index are looked up by name, apart from the columns, so either can be added to
  // a table that already has all three columns.
  const bool key = has_named_foreign_key(ops, "financial_instrument", "fk_financial_instrument_reverses");
  const bool index = has_index(ops, "financial_instrument", "ix_financial_instrument_reverses_uuid");
  // Within the batch the columns come before the key and the index, which both stand on
  // reverses_instrument_uuid. The key points back into the same table, and SET NULL keeps a
  // reversal when the instrument it refers to is deleted.
  ops.batch_alter_table("financial_instrument", [&](BatchOperations& b) {
    if (!contains(names, "reverses_instrument_uuid")) b.add_column(Column("reverses_instrument_uuid", UUID));
    if (!contains(names, "reversal_notes")) b.add_column(Column("reversal_notes", "TEXT"));
    if (!contains(names, "original_balance_before_change"))
      b.add_column(Column("original_balance_before_change", "FLOAT"));
    if (!key)
      b.create_foreign_key(ForeignKey("fk_financial_instrument_reverses", {"reverses_instrument_uuid"},
                                      "financial_instrument", {"uuid"}, "SET NULL"));
    if (!index) b.create_index("ix_financial_instrument_reverses_uuid", {"reverses_instrument_uuid"});
  });
}

void reversal_downgrade(Operations& ops) {
  if (!has_table(ops, "financial_instrument")) return;
  const auto names = ops.inspector().column_names("financial_instrument");
  const bool key = has_named_foreign_key(ops, "financial_instrument", "fk_financial_instrument_reverses");
  const bool index = has_index(ops, "financial_instrument", "ix_financial_instrument_reverses_uuid");
  // The index and the key go before the column they are built on. Each is dropped only if it was
  // found, so a table that has the columns without them can be taken back too.
  ops.batch_alter_table("financial_instrument", [&](BatchOperations& b) {
    if (index) b.drop_index("ix_financial_instrument_reverses_uuid");
    if (key) b.drop_constraint("fk_financial_instrument_reverses");
    for (auto it = REVERSAL_COLUMNS.rbegin(); it != REVERSAL_COLUMNS.rend(); ++it)
      if (contains(names, *it)) b.drop_column(*it);
  });
}

void outbox_upgrade(Operations& ops) {
  if (!has_table(ops, "operation_log")) return;
  const auto names = ops.inspector().column_names("operation_log");
  if (!contains(names, "retry_count"))
    ops.batch_alter_table("operation_log", [](BatchOperations& b) {
      // The default is what allows a NOT NULL column on a table that already has rows: they start
      // at 0.
      b.add_column(Column("retry_count", "INTEGER").not_null().with_default("0"));
    });
  // The earlier reading of the names still serves, since the batch above touches retry_count
  // alone.
  if (!contains(names, "last_error"))
    ops.batch_alter_table("operation_log",
                          [](BatchOperations& b) { b.add_column(Column("last_error", "TEXT")); });
}

// Returned by value, so each ledger appends its own columns to its own copy.
std::vector<Column> ledger_common_columns() {
  return {Column("uuid", UUID).primary(),
          Column("store_uuid", UUID),
          Column("device_uuid", UUID),
          Column("branch_uuid", UUID),
          Column("last_updated", MOMENT),
          Column("last_synced", MOMENT),
          Column("created_at", MOMENT).not_null(),
          Column("deleted", "BOOLEAN"),
          Column("deleted_at", MOMENT),
          Column("vector_clock", "JSON").not_null()};
}

// The index is created only together with the table; if the table exists, nothing is done to
// either. The index name comes before the column it covers, and both are plain strings, so swapped
// arguments would still compile.
void create_if_missing(Operations& ops, const std::string& table, std::vector<Column> columns,
                       const std::string& index, const std::string& indexed) {
  if (has_table(ops, table)) return;
  ops.create_table(table, columns);
  ops.create_index(index, table, {indexed});
}

// The two ledgers are guarded separately, so one that exists does not keep the other from being
// created. Their own columns follow the common ones.
void ledgers_upgrade(Operations& ops) {
  auto credit = ledger_common_columns();
  for (auto c :
       {Column("customer_uuid", UUID).not_null(), Column("amount", "FLOAT").not_null(),
        Column("transaction_type", "VARCHAR(32)").not_null(), Column("reference_type", "VARCHAR(32)"),
        Column("reference_uuid", UUID), Column("note", "TEXT")})
    credit.push_back(c);
  create_if_missing(ops, "credit_ledger_entry", credit, "ix_credit_ledger_entry_customer_uuid",
                    "customer_uuid");
  auto instrument = ledger_common_columns();
  for (auto c : {Column("instrument_uuid", UUID).not_null(), Column("amount", "FLOAT").not_null(),
                 Column("transaction_type", "VARCHAR(32)").not_null(), Column("note", "TEXT")})
    instrument.push_back(c);
  create_if_missing(ops, "instrument_ledger_entry", instrument, "ix_instrument_ledger_entry_instrument_uuid",
                    "instrument_uuid");
}

}  // namespace

// The second argument names the parent, and the parents make the chain, not the dates: the
// branding revision follows the store_uuid one though it is dated earlier. An id is what a later
// revision refers to, so changing one means changing its children as well.
void add_stores_and_branches(migrate::History& history) {
  history.add(revision("add_store_uuid_to_store", "sync_enhancements", "add store_uuid to store table",
                       "2026-03-31 10:15:00.000000", store_uuid_upgrade, store_uuid_downgrade));
  history.add(revision("add_branding_columns", "add_store_uuid_to_store", "Add branding columns to settings",
                       "2026-03-26 12:00:00.000000", branding_upgrade, branding_downgrade));
  history.add(revision("add_branch_and_activation", "add_branding_columns",
                       "Add multi-branch support: Branch table, DeviceActivation table, and branch_uuid to "
                       "branch-scoped tables",
                       "2026-04-08 10:00:00.000000", branches_upgrade, branches_downgrade));
  history.add(revision("add_financial_instrument_reversal_columns", "add_branch_and_activation",
                       "Add financial instrument reversal tracking columns", "2026-04-12 20:55:00.000000",
                       reversal_upgrade, reversal_downgrade));
  history.add(revision("add_operation_log_columns", "add_financial_instrument_reversal_columns",
                       "Add retry_count and last_error columns to operation_log",
                       "2026-04-14 05:20:00.000000", outbox_upgrade, [](Operations& ops) {
                         drop_columns_if_present(ops, "operation_log", {"last_error", "retry_count"});
                       }));
  // Shares its parent, sync_enhancements, with the first revision above, which is where the
  // history forks. It depends on none of the branch revisions: its branch_uuid is a plain column
  // without a foreign key.
  history.add(revision("add_money_ledger_tables", "sync_enhancements",
                       "Add append-only money ledger tables for sync-safe balance derivation.", "",
                       ledgers_upgrade, [](Operations& ops) {
                         for (const std::string table : {"instrument_ledger_entry", "credit_ledger_entry"})
                           if (has_table(ops, table)) ops.drop_table(table);
                       }));
}

}  // namespace kov::migrations::versions
