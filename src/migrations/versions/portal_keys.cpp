// The portal stretch: tenant references that no longer cascade a store's deletion, branch keys and
// indexes, JSON vector clocks, the wider device enrolment columns and the end of the legacy tax
// tables and of the sync columns of the log tables. Keys are found by their columns, since the
// database keeps them without names; every step looks at the live schema, so the revision also runs
// on a database the start-up repair has brought forward or that never had some of these tables.
#include "migrations/versions/revision_kit.h"

namespace kov::migrations::versions {
namespace {

using migrate::TableShape;

// Moves tables between two schema states by editing a description of each one instead of issuing
// separate statements. reshape reflects a table into a TableShape, lets upgrade_table or
// downgrade_table change it in memory, then compares it with the original to choose between index
// changes in place and a full rebuild. Both directions share dropped_columns, whose result also
// decides which tables stop early. This list is walked forwards on upgrade, after the tax tables
// are dropped, and backwards on downgrade, before they are restored. A table has to be listed here
// to be reshaped.
const std::vector<std::string> TABLES = {"asset",
                                         "asset_revaluation_history",
                                         "bulk_price",
                                         "category",
                                         "conflict_log",
                                         "customer",
                                         "device_activation",
                                         "device_registry",
                                         "expense",
                                         "expense_category",
                                         "financial_instrument",
                                         "log",
                                         "operation_log",
                                         "owner_equity_transaction",
                                         "pos_shift",
                                         "product",
                                         "purchase_expense",
                                         "reconciliation_log",
                                         "rfm_settings",
                                         "sale",
                                         "sale_item",
                                         "settings",
                                         "stock_movement",
                                         "store",
                                         "supplier",
                                         "sync_log",
                                         "sync_meta",
                                         "user"};

// On upgrade these gain an index and a SET NULL key on branch_uuid where they have that column.
// The downgrade takes both away and leaves the column.
const std::vector<std::string> BRANCH_KEYED = {"device_registry", "expense", "pos_shift", "sale",
                                               "stock_movement",  "user"};

// The sync columns the log tables lose, with the shape they come back in.
std::vector<Column> dropped_columns(const std::string& table) {
  // The upgrade uses just the names of these columns; the types and defaults matter when the
  // downgrade adds them back.
  const Column last_updated("last_updated", MOMENT), last_synced("last_synced", MOMENT),
      deleted_at("deleted_at", MOMENT), deleted = Column("deleted", "BOOLEAN").with_default("0"),
                                        clock = Column("vector_clock", "TEXT").with_default("'{}'");
  // Four columns, not five, which is why the callers have to name conflict_log in their early
  // return.
  if (table == "conflict_log") return {clock, last_updated, last_synced, deleted_at};
  if (table == "device_activation")
    return {last_updated, last_synced, deleted_at, Column("device_label", "VARCHAR(255)"), clock};
  // The number of columns is part of the logic: upgrade_table and downgrade_table treat a result
  // of exactly five as a sign to stop after the column step. Adding or removing one here would
  // send these four tables on to the clock and store key steps.
  if (table == "log" || table == "operation_log" || table == "sync_log" || table == "sync_meta")
    return {last_updated, last_synced, deleted_at, deleted, clock};
  // One column, so pos_shift goes on through the branch and store key steps.
  if (table == "pos_shift") return {Column("last_sync_time", MOMENT)};
  return {};
}

// Matches a key on exactly this one column. The key's name, referenced columns and delete rule are
// ignored, and a composite key that includes the column does not match.
bool is_fk(const ForeignKey& fk, const std::string& column, const std::string& ref_table) {
  return fk.columns == std::vector<std::string>{column} && fk.ref_table == ref_table;
}

// A key with a different delete rule still counts as present, so callers that add a key when this
// is false leave an existing rule alone.
bool has_fk(const TableShape& s, const std::string& column, const std::string& ref_table) {
  return std::any_of(s.foreign_keys.begin(), s.foreign_keys.end(),
                     [&](const ForeignKey& fk) { return is_fk(fk, column, ref_table); });
}

bool has_column(const TableShape& s, const std::string& column) {
  return std::any_of(s.columns.begin(), s.columns.end(), [&](const Column& c) { return c.name == column; });
}

// Returns a pointer into the shape's own vector so the caller can edit the column in place, or
// null when it is absent. Adding or erasing columns may invalidate it, so use it before changing
// the list.
Column* find_column(TableShape& s, const std::string& column) {
  for (auto& c : s.columns)
    if (c.name == column) return &c;
  return nullptr;
}

// Compares names alone; an index with the same name on other columns counts as present.
bool has_index(const TableShape& s, const std::string& name) {
  return std::any_of(s.indexes.begin(), s.indexes.end(), [&](const auto& i) { return i.name == name; });
}

// Replaces the key from store_uuid to store with an unnamed one that has the given delete rule,
// and adds one where the column had none. The new key goes to the end of the list. A table without
// store_uuid is left untouched.
void set_store_rule(TableShape& s, const std::string& rule) {
  if (!has_column(s, "store_uuid")) return;
  std::erase_if(s.foreign_keys, [](const ForeignKey& fk) { return is_fk(fk, "store_uuid", "store"); });
  s.foreign_keys.emplace_back("", std::vector<std::string>{"store_uuid"}, "store",
                              std::vector<std::string>{"uuid"}, rule);
}

// Rewrites the reflected shape; the table is rebuilt from it only when it changed.
void reshape(Operations& ops, const std::string& table, const std::function<void(TableShape&)>& change) {
  TableShape shape = ops.reflect(table);
  // The callback edits shape in place, so this copy is the only record of the old state for the
  // comparisons below.
  const TableShape before = shape;
  change(shape);
  // Compares columns position by position, so a changed order counts as a difference just like a
  // changed type, nullability or default.
  const auto same_columns = [](const TableShape& a, const TableShape& b) {
    if (a.columns.size() != b.columns.size()) return false;
    for (std::size_t i = 0; i < a.columns.size(); ++i)
      if (a.columns[i].name != b.columns[i].name || a.columns[i].type != b.columns[i].type ||
          a.columns[i].nullable != b.columns[i].nullable ||
          a.columns[i].server_default != b.columns[i].server_default)
        return false;
    return true;
  };
  // Foreign keys are compared by position too, without their names or referenced columns. Since
  // set_store_rule appends, keys listed as store, product become product, store and count as
  // changed even when the rule was already right.
  const auto same_keys = [](const TableShape& a, const TableShape& b) {
    if (a.foreign_keys.size() != b.foreign_keys.size() || a.unique_constraints != b.unique_constraints)
      return false;
    for (std::size_t i = 0; i < a.foreign_keys.size(); ++i)
      if (a.foreign_keys[i].columns != b.foreign_keys[i].columns ||
          a.foreign_keys[i].ref_table != b.foreign_keys[i].ref_table ||
          a.foreign_keys[i].on_delete != b.foreign_keys[i].on_delete)
        return false;
    return true;
  };
  // With columns and keys equal, a rebuild is avoided. Indexes are matched by name, so one is
  // dropped or created when its name is on one side alone; if the names agree as well, nothing
  // runs.
  if (same_columns(shape, before) && same_keys(shape, before)) {
    // Indexes alone change in place.
    for (const auto& i : before.indexes)
      if (!has_index(shape, i.name)) ops.drop_index(i.name);
    for (const auto& i : shape.indexes)
      if (!has_index(before, i.name)) ops.create_index(i.name, table, i.columns, i.unique);
    return;
  }
  // The batch starts from the new shape holding the old columns (those to drop at its end, so their
  // rows can be read), drops what goes, and adds what is new; every kept column comes across.
  std::vector<std::string> dropped;
  // When pos_shift is upgraded, last_sync_time lands in this list and the next one is empty; on
  // downgrade it is the other way round.
  for (const auto& c : before.columns)
    if (!has_column(shape, c.name)) dropped.push_back(c.name);
  std::vector<Column> added;
  for (const auto& c : shape.columns)
    if (!has_column(before, c.name)) added.push_back(c);
  // Ends up with all the old columns: the kept ones in their new form, then those to be dropped.
  // In the pos_shift upgrade, last_sync_time is put back at the end of this copy so that the batch
  // has a column to drop. Keys and indexes are already those of the new shape.
  TableShape from = shape;
  std::erase_if(from.columns, [&](const Column& c) { return !has_column(before, c.name); });
  for (const auto& c : before.columns)
    if (!has_column(shape, c.name)) from.columns.push_back(c);
  ops.batch_alter_table(
      table,
      [&](BatchOperations& b) {
        for (const auto& name : dropped) b.drop_column(name);
        for (const auto& c : added) b.add_column(c);
        b.alter_column(from.columns.front().name, AlterColumn());  // rebuilds also when only keys change
      },
      from);
}

// Edits the shape only and does not touch the database. Each change first checks for its column,
// index or key, so a shape that is partly or wholly up to date gains no duplicates.
void upgrade_table(TableShape& s, const std::string& table) {
  for (const auto& c : dropped_columns(table))
    std::erase_if(s.columns, [&](const Column& x) { return x.name == c.name; });
  // The tables that stop here have just lost their vector_clock, and their store key is left as it
  // is.
  if (table == "conflict_log" || table == "device_activation" || dropped_columns(table).size() == 5) return;
  if (auto* clock = find_column(s, "vector_clock")) clock->type = "JSON";
  if (table == "device_registry") {
    if (auto* c = find_column(s, "activation_status")) c->type = "VARCHAR(50)";
    // The unique constraint is added only if no constraint covers exactly device_key, so a repeat
    // run does not add a second one.
    if (auto* c = find_column(s, "device_key")) {
      c->type = "VARCHAR(255)";
      if (std::find(s.unique_constraints.begin(), s.unique_constraints.end(),
                    std::vector<std::string>{"device_key"}) == s.unique_constraints.end())
        s.unique_constraints.push_back({"device_key"});
    }
  }
  if (table == "product") {
    for (const std::string column : {"category_uuid", "supplier_uuid"})
      if (auto* c = find_column(s, column)) c->type = UUID;
    // Removing an index from the shape is enough: reshape drops it in place, or a rebuild from the
    // new shape leaves it out.
    std::erase_if(s.indexes, [](const auto& i) {
      return i.name == "idx_product_store_active_stock" || i.name == "idx_product_store_created";
    });
  }
  if (table == "stock_movement") {
    std::erase_if(s.indexes, [](const auto& i) { return i.name == "idx_stock_movement_product_created"; });
    // With SET NULL, deleting a branch keeps the stock movement and empties its reference.
    for (const std::string column : {"to_branch_uuid", "from_branch_uuid"})
      if (has_column(s, column) && !has_fk(s, column, "branch"))
        s.foreign_keys.emplace_back("", std::vector<std::string>{column}, "branch",
                                    std::vector<std::string>{"uuid"}, "SET NULL");
  }
  // A key from the table to itself. Unlike the branch keys it is given no delete rule.
  if (table == "financial_instrument" && has_column(s, "reverses_instrument_uuid") &&
      !has_fk(s, "reverses_instrument_uuid", "financial_instrument"))
    s.foreign_keys.emplace_back("", std::vector<std::string>{"reverses_instrument_uuid"},
                                "financial_instrument", std::vector<std::string>{"uuid"});
  // The index and the key are checked separately, since a table may already have one without the
  // other.
  if (contains(BRANCH_KEYED, table) && has_column(s, "branch_uuid")) {
    const std::string index = "ix_" + table + "_branch_uuid";
    if (!has_index(s, index)) s.indexes.emplace_back(index, std::vector<std::string>{"branch_uuid"});
    if (!has_fk(s, "branch_uuid", "branch"))
      s.foreign_keys.emplace_back("", std::vector<std::string>{"branch_uuid"}, "branch",
                                  std::vector<std::string>{"uuid"}, "SET NULL");
  }
  if (table == "store") {
    // Deleting the owning user empties owner_id and keeps the store.
    if (has_column(s, "owner_id")) {
      if (!has_index(s, "ix_store_owner_id"))
        s.indexes.emplace_back("ix_store_owner_id", std::vector<std::string>{"owner_id"});
      if (!has_fk(s, "owner_id", "user"))
        s.foreign_keys.emplace_back("", std::vector<std::string>{"owner_id"}, "user",
                                    std::vector<std::string>{"uuid"}, "SET NULL");
    }
    if (has_column(s, "store_uuid") && !has_index(s, "ix_store_store_uuid"))
      s.indexes.emplace_back("ix_store_store_uuid", std::vector<std::string>{"store_uuid"});
    return;  // the store keeps the keys it has
  }
  // From here on, deleting a store leaves its rows behind with an empty store_uuid instead of
  // deleting them.
  set_store_rule(s, "SET NULL");
}

// Works on the shape alone, like upgrade_table, and stops early for the same tables.
void downgrade_table(TableShape& s, const std::string& table) {
  // Columns come back at the end of the table with their defaults or null; the values they held
  // before the upgrade are not recovered.
  for (const auto& c : dropped_columns(table))
    if (!has_column(s, c.name)) s.columns.push_back(c);
  if (table == "conflict_log" || table == "device_activation" || dropped_columns(table).size() == 5) return;
  // Only a clock typed JSON is changed, so one declared with another type keeps it.
  if (auto* clock = find_column(s, "vector_clock"); clock && clock->type == "JSON") clock->type = "VARCHAR";
  // Only the keys without names are this revision's; named ones come from earlier revisions.
  const auto drop_unnamed = [&s](const std::string& column, const std::string& ref) {
    std::erase_if(s.foreign_keys,
                  [&](const ForeignKey& fk) { return fk.name.empty() && is_fk(fk, column, ref); });
  };
  if (table == "device_registry") {
    if (auto* c = find_column(s, "activation_status")) c->type = "VARCHAR(20)";
    if (auto* c = find_column(s, "device_key")) c->type = "VARCHAR(64)";
    std::erase_if(s.unique_constraints,
                  [](const auto& u) { return u == std::vector<std::string>{"device_key"}; });
  }
  if (table == "product") {
    for (const std::string column : {"category_uuid", "supplier_uuid"})
      if (auto* c = find_column(s, column)) c->type = "INTEGER";
    // The index covers stock, so it can be restored only where the product table still has that
    // column.
    if (has_column(s, "stock") && !has_index(s, "idx_product_store_active_stock"))
      s.indexes.emplace_back("idx_product_store_active_stock",
                             std::vector<std::string>{"store_uuid", "active", "stock"});
    if (!has_index(s, "idx_product_store_created"))
      s.indexes.emplace_back("idx_product_store_created",
                             std::vector<std::string>{"store_uuid", "created_at"});
  }
  if (table == "stock_movement") {
    if (!has_index(s, "idx_stock_movement_product_created"))
      s.indexes.emplace_back("idx_stock_movement_product_created",
                             std::vector<std::string>{"product_uuid", "created_at"});
    // A named key on the same column survives this, because the upgrade creates its keys with an
    // empty name.
    drop_unnamed("to_branch_uuid", "branch");
    drop_unnamed("from_branch_uuid", "branch");
  }
  if (table == "financial_instrument") drop_unnamed("reverses_instrument_uuid", "financial_instrument");
  if (contains(BRANCH_KEYED, table)) {
    // Matches the index by name alone, so it goes whether this upgrade created it or found it
    // there.
    std::erase_if(s.indexes, [&](const auto& i) { return i.name == "ix_" + table + "_branch_uuid"; });
    drop_unnamed("branch_uuid", "branch");
  }
  // Returns before the store rule, as the upgrade does, so the store table's own store_uuid gains
  // no key.
  if (table == "store") {
    std::erase_if(s.indexes, [](const auto& i) { return i.name == "ix_store_owner_id"; });
    drop_unnamed("owner_id", "user");
    return;
  }
  // Deleting a store deletes its rows again, in the tables that reach this line and have
  // store_uuid.
  set_store_rule(s, "CASCADE");
}

// Tables that do not exist are passed over, and one already in the target shape comes through
// reshape without a statement being run.
void portal_upgrade(Operations& ops) {
  // The start-up repair removes the legacy tax tables too; they go where left, and the downgrade brings
  // them back empty.
  for (const std::string table : {"tax_type", "tax_record"})
    if (has_table(ops, table)) ops.drop_table(table);
  for (const auto& table : TABLES)
    if (has_table(ops, table)) reshape(ops, table, [&](TableShape& s) { upgrade_table(s, table); });
}

// The legacy tax tables as they stood before this revision dropped them: their structure, never their
// rows. Each sync and tenant column keeps its name; none has a default.
std::vector<Column> tax_record_columns() {
  // These columns serve only to recreate the table. vector_clock is not null without a default, so
  // an insert has to supply it, along with both period dates, both amounts and the status.
  return {Column("period_start_date", "DATE").not_null(),
          Column("period_end_date", "DATE").not_null(),
          Column("calculated_amount", "FLOAT").not_null(),
          Column("amount_paid", "FLOAT").not_null(),
          Column("payment_date", "DATE"),
          Column("status", "VARCHAR(50)").not_null(),
          Column("notes", "TEXT"),
          Column("tax_type_uuid", UUID),
          Column("recorded_by_user_uuid", UUID),
          Column("created_at", MOMENT),
          Column("updated_at", MOMENT),
          Column("device_uuid", UUID),
          Column("store_uuid", UUID),
          Column("uuid", UUID).primary(),
          Column("last_updated", MOMENT),
          Column("last_synced", MOMENT),
          Column("deleted", "BOOLEAN"),
          Column("vector_clock", "VARCHAR").not_null(),
          Column("deleted_at", MOMENT)};
}

// created_at is required here, though it may be null in tax_record. The uniqueness of name is not
// part of this list; portal_downgrade passes it separately.
std::vector<Column> tax_type_columns() {
  return {Column("name", "VARCHAR(100)").not_null(),
          Column("description", "TEXT"),
          Column("rate", "FLOAT").not_null(),
          Column("is_percentage", "BOOLEAN"),
          Column("applicable_to", "VARCHAR(50)").not_null(),
          Column("is_active", "BOOLEAN"),
          Column("calculation_method", "VARCHAR(20)"),
          Column("created_by_user_uuid", UUID),
          Column("updated_at", MOMENT),
          Column("device_uuid", UUID),
          Column("store_uuid", UUID),
          Column("uuid", UUID).primary(),
          Column("last_updated", MOMENT),
          Column("last_synced", MOMENT),
          Column("created_at", MOMENT).not_null(),
          Column("deleted", "BOOLEAN"),
          Column("vector_clock", "VARCHAR").not_null(),
          Column("deleted_at", MOMENT)};
}

// Creates the table unless it is there, then whichever of its six indexes it lacks: like the rest of
// the revision, the step looks first, so a database that kept a tax table is not stopped by it.
void restore_tax_table(Operations& ops, const std::string& table, const std::vector<Column>& columns,
                       const std::vector<ForeignKey>& keys,
                       const std::vector<std::vector<std::string>>& unique = {}) {
  // The columns, keys and unique constraints apply only when the table is created; an existing one
  // keeps its own and can gain just indexes.
  if (!has_table(ops, table)) ops.create_table(table, columns, keys, unique);
  // Names are built from the table name, so tax_type gets ix_tax_type_store_uuid and
  // idx_tax_type_store_device.
  const std::vector<std::pair<std::string, std::vector<std::string>>> indexes = {
      {"ix_" + table + "_uuid", {"uuid"}},
      {"ix_" + table + "_store_uuid", {"store_uuid"}},
      {"ix_" + table + "_device_uuid", {"device_uuid"}},
      {"ix_" + table + "_deleted", {"deleted"}},
      {"idx_" + table + "_store_lastupdated", {"store_uuid", "last_updated"}},
      {"idx_" + table + "_store_device", {"store_uuid", "device_uuid"}}};
  // The qualifier is needed: the has_index above, which takes a TableShape, hides the one that
  // takes Operations from an unqualified call in this namespace.
  for (const auto& [name, on] : indexes)
    if (!versions::has_index(ops, table, name)) ops.create_index(name, table, on);
}

// Walks the tables in the reverse of the upgrade's order and restores the tax tables last, as the
// upgrade dropped them first.
void portal_downgrade(Operations& ops) {
  for (auto it = TABLES.rbegin(); it != TABLES.rend(); ++it)
    if (has_table(ops, *it)) reshape(ops, *it, [&](TableShape& s) { downgrade_table(s, *it); });
  // The record first: its key on tax_type is only checked when rows change, not when it is created.
  restore_tax_table(ops, "tax_record", tax_record_columns(),
                    {ForeignKey("", {"recorded_by_user_uuid"}, "user", {"uuid"}),
                     ForeignKey("", {"store_uuid"}, "store", {"uuid"}, "CASCADE"),
                     ForeignKey("", {"tax_type_uuid"}, "tax_type", {"uuid"})});
  // The last argument makes name unique across the whole table, not per store.
  restore_tax_table(ops, "tax_type", tax_type_columns(),
                    {ForeignKey("", {"created_by_user_uuid"}, "user", {"uuid"}),
                     ForeignKey("", {"store_uuid"}, "store", {"uuid"}, "CASCADE")},
                    {{"name"}});
}

}  // namespace

// The id 76318a99cdbb is what add_branch_uuid_mixin_oplog names as its predecessor, so changing it
// here alone would break the chain.
void add_portal_keys(migrate::History& history) {
  history.add(revision("76318a99cdbb", "add_operation_log_columns", "add store.owner_id and portal columns",
                       "2026-04-16 10:25:03.021667", portal_upgrade, portal_downgrade));
}

}  // namespace kov::migrations::versions
