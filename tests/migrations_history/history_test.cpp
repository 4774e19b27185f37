// The schema history on real encrypted databases: the listing, an empty database to both heads and
// back, a legacy till database with rows walked revision by revision (each one back to its parent with
// the rows both schemas hold), the back-fills as tables of cases, and the run after the start-up repair.
#include <map>
#include <set>

#include "maintenance/maintenance_fixture.h"
#include "migrations/schema_repair.h"
#include "migrations/versions.h"
#include "platform/migrate/inspector.h"
#include "platform/migrate/runner.h"

namespace kov::history_testing {
namespace {

using maintenance_testing::CapturedLogger;
using maintenance_testing::Encrypted;
using migrate::Inspector;
using migrate::Migrator;

// The history forks after sync_enhancements, so it ends in two heads. The ledger head is a single
// revision on one side of the fork, while the branch head closes the long line on the other. The
// target "heads" takes both, and naming a revision takes only the line that leads to it.
const char* const LEDGER_HEAD = "add_money_ledger_tables";
const char* const BRANCH_HEAD = "add_record_merge_20261230";

// A till database from before the history: the tenant tables cascade a store's deletion, quantities are
// floating-point, timestamps of sync are `last_sync_time`, and the legacy tax tables are still there.
const char* const LEGACY_SCHEMA = R"SQL(
CREATE TABLE store (uuid VARCHAR(36) PRIMARY KEY, name VARCHAR(100), owner_id VARCHAR(36), vector_clock VARCHAR NOT NULL DEFAULT '{}');
CREATE TABLE user (uuid VARCHAR(36) PRIMARY KEY, store_uuid VARCHAR(36) REFERENCES store(uuid) ON DELETE CASCADE, username VARCHAR(80), last_sync_time DATETIME, vector_clock VARCHAR NOT NULL DEFAULT '{}');
CREATE TABLE settings (uuid VARCHAR(36) PRIMARY KEY, store_uuid VARCHAR(36) REFERENCES store(uuid) ON DELETE CASCADE, shop_name VARCHAR(100), vector_clock VARCHAR NOT NULL DEFAULT '{}');
CREATE TABLE customer (uuid VARCHAR(36) PRIMARY KEY, store_uuid VARCHAR(36) REFERENCES store(uuid) ON DELETE CASCADE, name VARCHAR(100), vector_clock VARCHAR NOT NULL DEFAULT '{}');
CREATE TABLE product (uuid VARCHAR(36) PRIMARY KEY, store_uuid VARCHAR(36) REFERENCES store(uuid) ON DELETE CASCADE, name VARCHAR(100), active BOOLEAN, created_at DATETIME, category_uuid INTEGER, supplier_uuid INTEGER, vector_clock VARCHAR NOT NULL DEFAULT '{}');
CREATE TABLE bulk_price (uuid VARCHAR(36) PRIMARY KEY, store_uuid VARCHAR(36) REFERENCES store(uuid) ON DELETE CASCADE, product_uuid VARCHAR(36), quantity_per_unit INTEGER NOT NULL, price FLOAT, vector_clock VARCHAR NOT NULL DEFAULT '{}');
CREATE TABLE pos_shift (uuid VARCHAR(36) PRIMARY KEY, store_uuid VARCHAR(36) REFERENCES store(uuid) ON DELETE CASCADE, opened_at DATETIME, last_sync_time DATETIME, vector_clock VARCHAR NOT NULL DEFAULT '{}');
CREATE TABLE sale (uuid VARCHAR(36) PRIMARY KEY, store_uuid VARCHAR(36) REFERENCES store(uuid) ON DELETE CASCADE, total FLOAT, vector_clock VARCHAR NOT NULL DEFAULT '{}');
CREATE TABLE sale_item (uuid VARCHAR(36) PRIMARY KEY, store_uuid VARCHAR(36) REFERENCES store(uuid) ON DELETE CASCADE, sale_uuid VARCHAR(36), quantity FLOAT NOT NULL, base_unit_quantity FLOAT, discount FLOAT, vector_clock VARCHAR NOT NULL DEFAULT '{}');
CREATE TABLE expense (uuid VARCHAR(36) PRIMARY KEY, store_uuid VARCHAR(36) REFERENCES store(uuid) ON DELETE CASCADE, amount FLOAT, vector_clock VARCHAR NOT NULL DEFAULT '{}');
CREATE TABLE stock_movement (uuid VARCHAR(36) PRIMARY KEY, store_uuid VARCHAR(36) REFERENCES store(uuid) ON DELETE CASCADE, product_uuid VARCHAR(36), quantity FLOAT NOT NULL, previous_stock FLOAT, current_stock FLOAT, created_at DATETIME, vector_clock VARCHAR NOT NULL DEFAULT '{}');
CREATE TABLE device_registry (uuid VARCHAR(36) PRIMARY KEY, store_uuid VARCHAR(36) REFERENCES store(uuid) ON DELETE CASCADE, device_key VARCHAR(64), activation_status VARCHAR(20) DEFAULT 'active', vector_clock VARCHAR NOT NULL DEFAULT '{}');
CREATE TABLE financial_instrument (uuid VARCHAR(36) PRIMARY KEY, store_uuid VARCHAR(36) REFERENCES store(uuid) ON DELETE CASCADE, balance FLOAT, vector_clock VARCHAR NOT NULL DEFAULT '{}');
CREATE TABLE operation_log (id INTEGER PRIMARY KEY AUTOINCREMENT, store_uuid VARCHAR(36), table_name VARCHAR(64), payload TEXT, last_updated DATETIME, last_synced DATETIME, deleted_at DATETIME, deleted BOOLEAN DEFAULT 0, vector_clock TEXT DEFAULT '{}');
CREATE TABLE purchase_expense_item (uuid VARCHAR(36) PRIMARY KEY, quantity FLOAT, unit_cost FLOAT);
CREATE TABLE tax_type (uuid VARCHAR(36) PRIMARY KEY, name VARCHAR(50));
CREATE TABLE tax_record (uuid VARCHAR(36) PRIMARY KEY, tax_type_uuid VARCHAR(36) REFERENCES tax_type(uuid));
)SQL";

// The inserts without a column list depend on the column order in LEGACY_SCHEMA, so a column added
// there needs a value here. Stores come first because the other rows refer to them. Several rows
// are edge cases: si3 names a sale 'gone' that does not exist, which is accepted because sale_uuid
// has no foreign key, d2 has a null device_key, s3 has a customer and a sale but no user, and p1
// holds integers in category_uuid and supplier_uuid.
const char* const LEGACY_ROWS = R"SQL(
INSERT INTO store VALUES ('s1', 'North', NULL, '{"a":1}'), ('s2', 'South', NULL, '{}'), ('s3', 'East', NULL, '{}');
INSERT INTO user VALUES ('u1', 's1', 'ann', '2026-01-01T10:00:00+00:00', '{}'), ('u2', 's2', 'bob', NULL, '{}');
INSERT INTO settings VALUES ('cfg1', 's1', 'North shop', '{}');
INSERT INTO customer VALUES ('c1', 's1', 'Cara', '{}'), ('c2', 's3', 'Dev', '{}');
INSERT INTO product VALUES ('p1', 's1', 'Rice', 1, '2026-01-02', 7, 9, '{}'), ('p2', 's2', 'Tea', 0, '2026-01-03', NULL, NULL, '{}');
INSERT INTO bulk_price VALUES ('bp1', 's1', 'p1', 12, 100.5, '{}');
INSERT INTO pos_shift VALUES ('sh1', 's1', '2026-01-04', NULL, '{}');
INSERT INTO sale VALUES ('sa1', 's1', 30.0, '{}'), ('sa2', 's2', 12.5, '{}'), ('sa3', 's3', 4.0, '{}');
INSERT INTO sale_item VALUES ('si1', 's1', 'sa1', 2.5, 2.5, 0.0, '{}'), ('si2', 's2', 'sa2', 1.0, NULL, NULL, '{}'), ('si3', 's3', 'gone', 1.0, NULL, NULL, '{}');
INSERT INTO expense VALUES ('e1', 's1', 15.0, '{}');
INSERT INTO stock_movement VALUES ('m1', 's1', 'p1', 3.25, 1.0, 4.25, '2026-01-05', '{}');
INSERT INTO device_registry VALUES ('d1', 's1', 'key-1', 'active', '{}'), ('d2', 's2', NULL, NULL, '{}');
INSERT INTO financial_instrument VALUES ('f1', 's1', 250.0, '{}');
INSERT INTO operation_log (store_uuid, table_name, payload) VALUES ('s1', 'sale', '{"uuid":"sa1"}');
INSERT INTO purchase_expense_item VALUES ('pl1', 12, 2.5), ('pl2', 1, 120);
INSERT INTO tax_type VALUES ('t1', 'VAT');
)SQL";

// Turns the whole schema into one text, so that two states of a database can be compared with a
// plain string comparison and a failure prints both. Columns, keys and indexes go through sorted
// containers first, which makes the text independent of the order in which a table rebuild happens
// to create them. An index is shown by its name, with "!" when it is unique.
std::string schema_of(orm::Connection& c) {
  Inspector in(c);
  std::string out;
  for (const auto& t : in.table_names()) {
    // The runner's own version table is left out, so the text describes the application's tables
    // alone.
    if (t == migrate::VERSION_TABLE) continue;
    out += t + "(";
    // Columns by name: a rename back and forth may leave them in another order, which nothing reads.
    std::set<std::string> columns;
    // One entry reads like "quantity NUMERIC(10, 3) NN d=- pk=0;", where "-" stands for a column
    // without a default. The default is the SQL text as declared, so 0.0 and '0.0' count as
    // different schemas.
    for (const auto& col : in.columns(t))
      columns.insert(col.name + " " + col.type + (col.not_null ? " NN" : "") +
                     " d=" + col.default_sql.value_or("-") + " pk=" + std::to_string(col.pk) + ";");
    // Inside this loop c is a column's text and hides the connection parameter of the same name.
    for (const auto& c : columns) out += c;
    // Multisets keep repeated entries. If a rebuild doubled a foreign key or lost one of two that
    // read the same, a plain set would produce the same text and hide the change.
    std::multiset<std::string> keys, indexes;
    for (const auto& fk : in.foreign_keys(t))
      keys.insert(fk.name + ":" + fk.columns.front() + ">" + fk.ref_table + "/" + fk.on_delete);
    for (const auto& i : in.indexes(t)) indexes.insert(i.name + (i.unique ? "!" : ""));
    for (const auto& k : keys) out += " fk " + k;
    for (const auto& i : indexes) out += " ix " + i;
    out += ")\n";
  }
  return out;
}

// table -> rows in rowid order, each column -> value as text ("NULL" for null).
using Rows = std::map<std::string, std::vector<std::map<std::string, std::string>>>;

// Takes a snapshot of the application's rows as text, to be compared later by
// expect_shared_data_equal. It reads the schema afresh on each call, so it works at any revision.
// A table without rows gets no entry, because the entry is created when its first row is added.
Rows rows_of(orm::Connection& c) {
  Inspector in(c);
  Rows out;
  for (const auto& t : in.table_names()) {
    if (t == migrate::VERSION_TABLE) continue;
    // SELECT * returns the columns in table order, and the loop below pairs position i of a row
    // with names[i], so both must come from the same state of the table.
    const auto names = in.column_names(t);
    // The rowid order matters because the comparison matches rows by position and not by key. A
    // migration that copies a table into a new one has to keep the rows in their order to pass.
    for (const auto& row : c.query("SELECT * FROM " + orm::quote_identifier(t) + " ORDER BY rowid")) {
      std::map<std::string, std::string> r;
      for (std::size_t i = 0; i < names.size(); ++i)
        r[names[i]] = row[i].is_null() ? "NULL" : row[i].as_text();
      out[t].push_back(std::move(r));
    }
  }
  return out;
}

// Every table present in both, every row, every column both hold: the same values.
void expect_shared_data_equal(const Rows& before, const Rows& after, const std::string& step) {
  // The walk starts from the older snapshot, so tables and columns that exist only in the newer
  // one are not looked at. That leaves a revision free to add columns, while the values it found
  // must still read the same.
  for (const auto& [table, rows] : before) {
    auto it = after.find(table);
    if (it == after.end()) continue;
    // The loop below indexes both row lists with the same i, so unequal sizes must stop here.
    // ASSERT leaves this helper only; the calling test carries on with its next statement.
    ASSERT_EQ(rows.size(), it->second.size()) << step << ": rows of " << table;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      for (const auto& [column, value] : rows[i]) {
        auto v = it->second[i].find(column);
        // A column the newer schema lacks is passed over. user.last_sync_time is one such case: it
        // is gone at the heads, where the table has last_synced instead.
        if (v != it->second[i].end()) {
          // Values are compared as text, which lets a column change its type without failing. A
          // quantity of 1.0 in a FLOAT column becomes the integer 1 under SQLite's NUMERIC
          // affinity, and a category of 7 becomes the text '7'; both must still read the same.
          EXPECT_EQ(value, v->second) << step << ": " << table << "." << column;
        }
      }
    }
  }
}

// The upgrade drops the legacy tax tables with their rows and the downgrade brings back only their
// structure, so their rows are left out where rows are compared across it.
Rows without_tax_rows(Rows rows) {
  // The rows are taken by value, so erasing here leaves the caller's snapshot whole.
  rows.erase("tax_type");
  rows.erase("tax_record");
  return rows;
}

// Gives each test its own temporary directory and encrypted database, empty until the test calls
// legacy() or an upgrade. The order of the members matters: db is opened with enc inside dir, and
// migrator is built from history. Destruction runs in reverse, so the connection is closed before
// the directory object goes.
class History : public ::testing::Test {
 protected:
  kov::testing::TempDir dir;
  Encrypted enc;
  orm::Connection db = enc.open(dir / "pos.db");
  const migrate::History& history = migrations::schema_history();
  Migrator migrator{history};

  // Must run on the empty database, before any upgrade, because it creates its tables with plain
  // CREATE TABLE statements. The tests then migrate it as a till that has data but no recorded
  // revision.
  void legacy() {
    db.exec(LEGACY_SCHEMA);
    db.exec(LEGACY_ROWS);
  }
  // A new inspector for every call, so nothing it might remember of the schema outlives a
  // migration.
  Inspector inspect() { return Inspector(db); }
  std::set<std::string> tables() {
    std::set<std::string> out;
    for (auto& t : inspect().table_names())
      if (t != migrate::VERSION_TABLE) out.insert(t);
    return out;
  }
  // Describes one column as its type, "NN" when it may not be null, and its default, for example
  // "NUMERIC(10, 3) NN d=0.0". A column that is not there reads "absent", so the tables of
  // expectations can check a removal in the same way as a type.
  std::string column_text(const std::string& table, const std::string& column) {
    for (const auto& c : inspect().columns(table))
      if (c.name == column) return c.type + (c.not_null ? " NN" : "") + " d=" + c.default_sql.value_or("-");
    return "absent";
  }
  // Returns the first column of the first row as text. A query without rows and a null value both
  // give "NULL".
  std::string value(const std::string& sql) {
    auto r = db.query(sql);
    return r.empty() || r[0][0].is_null() ? "NULL" : r[0][0].as_text();
  }
};

// Spells out the whole graph as pairs of revision and parent, with an empty parent for the base. A
// new revision has to be added here, and if it extends one of the two lines, that line's head
// moves as well.
TEST_F(History, ListsEveryRevisionWithItsParentAndTwoHeads) {
  const std::vector<std::pair<std::string, std::string>> chain = {
      {"3cf3b6f07a47", ""},
      {"add_stock_reconcile_timestamp", "3cf3b6f07a47"},
      {"performance_indexes", "add_stock_reconcile_timestamp"},
      {"sync_enhancements", "performance_indexes"},
      {"add_store_uuid_to_store", "sync_enhancements"},
      {"add_branding_columns", "add_store_uuid_to_store"},
      {"add_branch_and_activation", "add_branding_columns"},
      {"add_financial_instrument_reversal_columns", "add_branch_and_activation"},
      {"add_operation_log_columns", "add_financial_instrument_reversal_columns"},
      {"76318a99cdbb", "add_operation_log_columns"},
      {"add_branch_uuid_mixin_oplog", "76318a99cdbb"},
      {"add_applied_credit", "add_branch_uuid_mixin_oplog"},
      {"add_missing_stock_tracking", "add_applied_credit"},
      {"add_partial_reconciliation_tracking", "add_missing_stock_tracking"},
      {"add_shrinkage_category", "add_partial_reconciliation_tracking"},
      {"update_missing_statuses_20260531", "add_shrinkage_category"},
      {"add_bulk_unit_columns_pei_20260601", "update_missing_statuses_20260531"},
      {"add_product_cost_price_set_20261229", "add_bulk_unit_columns_pei_20260601"},
      {"add_operation_log_changed_fields_20261230", "add_product_cost_price_set_20261229"},
      {"add_stock_movement_unit_cost_20261230", "add_operation_log_changed_fields_20261230"},
      {"add_missing_stock_resolution_settled_20261230", "add_stock_movement_unit_cost_20261230"},
      {BRANCH_HEAD, "add_missing_stock_resolution_settled_20261230"},
      {LEDGER_HEAD, "sync_enhancements"},
  };
  // The equal count and the contains check below work together: one shows that the history holds
  // nothing beyond this table, the other that nothing in the table is lacking.
  EXPECT_EQ(history.ids().size(), chain.size());
  for (const auto& [id, parent] : chain) {
    ASSERT_TRUE(history.contains(id)) << id;
    EXPECT_EQ(history.get(id).down_revision,
              parent.empty() ? std::vector<std::string>{} : std::vector<std::string>{parent})
        << id;
  }
  // The heads are compared as a set, so the order in which the history reports them is free.
  const auto heads = history.heads();
  EXPECT_EQ(std::set<std::string>(heads.begin(), heads.end()),
            (std::set<std::string>{LEDGER_HEAD, BRANCH_HEAD}));
  EXPECT_EQ(history.bases(), std::vector<std::string>{"3cf3b6f07a47"});
  // The searched pieces mostly stop at the comma before a revision's description, so that the
  // wording can change. What they fix is the parent, the arrow, the identifier and the "(head)"
  // mark on the two ends.
  const std::string listing = migrator.history_text();
  EXPECT_NE(listing.find("<base> -> 3cf3b6f07a47, Added POSShift"), std::string::npos) << listing;
  EXPECT_NE(listing.find("sync_enhancements -> add_money_ledger_tables (head), "), std::string::npos);
  EXPECT_NE(listing.find("update_missing_statuses_20260531 -> add_bulk_unit_columns_pei_20260601, "),
            std::string::npos);
  EXPECT_NE(listing.find("add_bulk_unit_columns_pei_20260601 -> add_product_cost_price_set_20261229, "),
            std::string::npos);
  EXPECT_NE(listing.find("add_product_cost_price_set_20261229 -> add_operation_log_changed_fields_20261230, "),
            std::string::npos);
  EXPECT_NE(listing.find("add_operation_log_changed_fields_20261230 -> add_stock_movement_unit_cost_20261230, "),
            std::string::npos);
  EXPECT_NE(
      listing.find("add_stock_movement_unit_cost_20261230 -> add_missing_stock_resolution_settled_20261230, "),
      std::string::npos);
  EXPECT_NE(listing.find("add_missing_stock_resolution_settled_20261230 -> add_record_merge_20261230 (head), "),
            std::string::npos);
}

TEST_F(History, EmptyDatabaseGetsTheRevisionsTablesAndComesBackEmpty) {
  // None of the till's own tables exist here, so the revisions that alter sale, product or
  // settings must pass over a missing table without failing and without creating it. What remains
  // is the set of tables the revisions create themselves.
  migrator.upgrade(db, "heads");
  EXPECT_EQ(tables(),
            (std::set<std::string>{"branch", "conflict_log", "credit_ledger_entry", "device_activation",
                                   "instrument_ledger_entry", "missing_stock", "record_merge", "sync_meta"}));
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"branch", "vector_clock", "JSON NN d=-"},
      {"device_activation", "activation_code_hash", "VARCHAR(255) NN d=-"},
      {"conflict_log", "resolution", "VARCHAR(32) d=-"},
      {"conflict_log", "vector_clock", "absent"},
      {"credit_ledger_entry", "amount", "FLOAT NN d=-"},
      {"instrument_ledger_entry", "reference_uuid", "absent"},
      {"missing_stock", "status", "VARCHAR(20) NN d='missing'"},
      {"missing_stock", "found_quantity", "NUMERIC(10, 3) NN d=0.0"},
      {"missing_stock", "shrinkage_category", "VARCHAR(30) NN d='manual_adjustment'"},
      {"record_merge", "kept_uuid", "VARCHAR(36) NN d=-"},
  };
  for (const auto& [t, c, text] : expected) EXPECT_EQ(column_text(t, c), text) << t << "." << c;
  // With two heads reached, the database records two current revisions, one for each line.
  EXPECT_EQ(migrator.current(db).size(), 2u);
  // A second run of the whole chain from the start finds everything in place.
  const std::string at_heads = schema_of(db);
  migrator.downgrade(db, "base");
  EXPECT_EQ(tables(), (std::set<std::string>{"tax_record", "tax_type"}))
      << "only the legacy tax tables, put back by the portal revision, stay below it";
  // This run does not start from an empty database, since the two tax tables are there. The portal
  // revision has to drop them again for the schema to match the first run.
  migrator.upgrade(db, "heads");
  EXPECT_EQ(schema_of(db), at_heads);
}

TEST_F(History, LegacyDatabaseReachesTheHeadsSchemaWithItsRows) {
  legacy();
  // Taken before the first revision runs, so the comparison at the end covers both lines in one
  // go.
  const Rows before = rows_of(db);
  migrator.upgrade(db, "heads");
  // The quotes in the expected defaults are significant: d=0.0 is a numeric literal in the table
  // definition, while d='0.0' is a string literal that SQLite converts when it fills the column.
  // "absent" marks columns that the upgrade must have removed or renamed.
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"bulk_price", "quantity_per_unit", "NUMERIC(10, 3) NN d=-"},
      {"product", "stock", "NUMERIC(10, 3) NN d=0.0"},
      {"product", "category_uuid", "VARCHAR(36) d=-"},
      {"product", "missing_quantity", "NUMERIC(10, 3) NN d=0.0"},
      {"product", "vector_clock", "JSON NN d='{}'"},
      {"sale", "shift_uuid", "VARCHAR(36) d=-"},
      {"sale", "applied_credit", "FLOAT d='0.0'"},
      {"sale_item", "quantity", "NUMERIC(10, 3) NN d=-"},
      {"sale_item", "branch_uuid", "VARCHAR(36) d=-"},
      {"stock_movement", "current_stock", "NUMERIC(10, 3) d=-"},
      {"settings", "last_stock_reconciliation_time", "DATETIME d=-"},
      {"settings", "nav_bar_color", "VARCHAR(7) d='#343a40'"},
      {"user", "last_synced", "DATETIME d=-"},
      {"user", "last_sync_time", "absent"},
      {"pos_shift", "last_sync_time", "absent"},
      {"store", "store_uuid", "VARCHAR(36) d=-"},
      {"device_registry", "device_key", "VARCHAR(255) d=-"},
      {"device_registry", "activation_status", "VARCHAR(50) d='active'"},
      {"operation_log", "retry_count", "INTEGER NN d=0"},
      {"operation_log", "vector_clock", "absent"},
      {"purchase_expense_item", "unit_cost_per_base", "FLOAT NN d='0'"},
  };
  for (const auto& [t, c, text] : expected) EXPECT_EQ(column_text(t, c), text) << t << "." << c;
  EXPECT_EQ(tables().count("tax_type") + tables().count("tax_record"), 0u);
  // Deleting a store no longer deletes its sales: the reference is cleared instead.
  std::map<std::string, std::string> sale_store_rule;
  // Collects the delete rule of each foreign key under its own column. SQLite cannot alter the
  // rule of an existing key, so going from CASCADE to SET NULL means rebuilding the table, which
  // is also why the rows are compared below.
  for (const auto& fk : inspect().foreign_keys("sale")) sale_store_rule[fk.columns.front()] = fk.on_delete;
  // If a key is missing, operator[] yields an empty string, so the check fails with a readable
  // message instead of reading past the map.
  EXPECT_EQ(sale_store_rule["store_uuid"], "SET NULL");
  EXPECT_EQ(sale_store_rule["shift_uuid"], "NO ACTION");
  EXPECT_EQ(sale_store_rule["branch_uuid"], "SET NULL");
  std::set<std::string> sale_indexes;
  // Two indexes on branch_uuid with different prefixes are both expected, so neither may be taken
  // for a duplicate of the other and left out.
  for (const auto& i : inspect().indexes("sale")) sale_indexes.insert(i.name);
  EXPECT_TRUE(sale_indexes.count("ix_sale_branch_uuid") && sale_indexes.count("idx_sale_branch_uuid"));
  expect_shared_data_equal(before, rows_of(db), "legacy to heads");
  // Products had no stock column before. The new one is required, so existing rows need a figure,
  // and they get the default, which reads back as "0".
  EXPECT_EQ(value("SELECT stock FROM product WHERE uuid = 'p2'"), "0");
  EXPECT_EQ(value("SELECT category_uuid FROM product WHERE uuid = 'p1'"), "7");
  // An integer 7 and a text '7' look the same once read as text, so the line above cannot tell
  // them apart. typeof shows that the stored value itself was converted when the column became
  // VARCHAR.
  EXPECT_EQ(value("SELECT typeof(category_uuid) FROM product WHERE uuid = 'p1'"), "text");
}

// Each revision, taken back to its parent and forward again, leaves the rows both schemas hold as they
// were and the schema it built.
TEST_F(History, EveryRevisionGoesBackToItsParentKeepingTheRows) {
  // Starts from the legacy rows, because data is what a wrong downgrade would damage. The loop
  // moves one database along the history, so every round builds on the state the round before it
  // left.
  legacy();
  // The money ledger head last: going back to its parent takes the other line back too.
  auto order = history.upgrade_order({LEDGER_HEAD, BRANCH_HEAD});
  // The ledger revision is taken out of its place and put at the end, which leaves the long line
  // unbroken: each round ends with its revision applied, and that revision is the parent of the
  // next one.
  std::erase(order, std::string(LEDGER_HEAD));
  order.push_back(LEDGER_HEAD);
  for (const auto& id : order) {
    const auto& parent = history.get(id).down_revision;
    if (id == LEDGER_HEAD) {
      // By now the long line is at its head. Going down to sync_enhancements reverses all of it,
      // so that the ledger revision is the only one above the fork and the check of the reversed
      // list below can expect exactly one identifier.
      migrator.downgrade(db, parent.front());
    } else if (!parent.empty()) {
      // The base has no parent, so its round skips this and begins with the untouched legacy
      // tables.
      migrator.upgrade(db, parent.front());
    }
    // Two snapshots are needed: this one is what the downgrade must give back, and the one taken
    // after the upgrade is what the second upgrade must reproduce.
    const Rows at_parent = rows_of(db);
    migrator.upgrade(db, id);
    const std::string schema = schema_of(db);
    const Rows at_revision = rows_of(db);
    // The downgrade returns the identifiers it reversed. Requiring exactly one shows that the step
    // did not take a neighbouring revision with it.
    const auto reversed = migrator.downgrade(db, parent.empty() ? "base" : parent.front());
    EXPECT_EQ(reversed, std::vector<std::string>{id});
    expect_shared_data_equal(id == "76318a99cdbb" ? without_tax_rows(at_parent) : at_parent, rows_of(db),
                             id + " down");
    // The second upgrade meets whatever the downgrade left behind, such as columns it chose to
    // keep, and must still arrive at the same schema text as the first.
    migrator.upgrade(db, id);
    EXPECT_EQ(schema_of(db), schema) << id << " up again";
    expect_shared_data_equal(at_revision, rows_of(db), id + " up again");
  }
}

// Unlike the walk above, this goes from both heads to the base in one call, so it also covers
// reversing the two lines together and what is left of the legacy types afterwards.
TEST_F(History, WholeChainDownToTheBaseKeepsTheRowsOfTheLegacyTables) {
  legacy();
  const Rows before = rows_of(db);
  migrator.upgrade(db, "heads");
  migrator.downgrade(db, "base");
  expect_shared_data_equal(without_tax_rows(before), rows_of(db), "heads to base");
  // The table is back, as the query would fail otherwise, but the VAT row it held before the
  // upgrade is not.
  EXPECT_EQ(value("SELECT count(*) FROM tax_type"), "0");
  // The decimal types return to what the legacy schema declared: FLOAT for the sale quantity and
  // INTEGER for the units of a bulk price.
  EXPECT_EQ(column_text("sale_item", "quantity"), "FLOAT NN d=-");
  EXPECT_EQ(column_text("bulk_price", "quantity_per_unit"), "INTEGER NN d=-");
  EXPECT_EQ(column_text("sale", "shift_uuid"), "absent");
  // The stock figures outlive the base revision, no longer required.
  EXPECT_EQ(column_text("product", "stock"), "NUMERIC(10, 3) d=0.0");
  EXPECT_EQ(value("SELECT count(*) FROM product WHERE stock = 0"), "2");
  // Comparing the whole map shows two things at once: the store reference cascades again, and the
  // keys on shift_uuid and branch_uuid are gone together with their rules.
  std::map<std::string, std::string> rule;
  for (const auto& fk : inspect().foreign_keys("sale")) rule[fk.columns.front()] = fk.on_delete;
  EXPECT_EQ(rule, (std::map<std::string, std::string>{{"store_uuid", "CASCADE"}}));
}

TEST_F(History, GoingBackPastThePortalRevisionPutsBackTheTaxTablesAndTheirIndexes) {
  // Starts without the legacy schema, so the tax tables checked below come entirely from the
  // downgrade and owe nothing to an earlier definition.
  migrator.upgrade(db, "76318a99cdbb");
  migrator.downgrade(db, "add_operation_log_columns");
  // Keeps the columns in table order, unlike schema_of, so the expected lists also fix their
  // sequence. A primary key column always gets "NN", whether or not its declaration says NOT NULL.
  const auto columns = [this](const std::string& table) {
    std::vector<std::string> out;
    for (const auto& c : inspect().columns(table))
      out.push_back(c.name + " " + c.type + (c.not_null || c.pk ? " NN" : "") + (c.pk ? " PK" : "") +
                    (c.default_sql ? " d=" + *c.default_sql : ""));
    return out;
  };
  const auto keys = [this](const std::string& table) {
    std::set<std::string> out;
    for (const auto& fk : inspect().foreign_keys(table))
      out.insert(fk.columns.front() + ">" + fk.ref_table + "/" + fk.on_delete);
    return out;
  };
  const auto indexes = [this](const std::string& table) {
    std::map<std::string, std::string> out;  // made by a statement: name -> columns
    for (const auto& i : inspect().indexes(table)) {
      std::string on;
      for (const auto& c : i.columns) on += (on.empty() ? "" : ",") + c;
      // SQLite reports the origin "c" for an index made by CREATE INDEX, "u" for a UNIQUE
      // constraint and "pk" for a primary key. The last two have generated names, so they are
      // filed under their origin, with "!" for unique: the primary key on uuid becomes "pk!"
      // mapped to "uuid".
      out[i.origin == "c" ? i.name : i.origin + (i.unique ? "!" : "")] = on;
    }
    return out;
  };
  // Both tables carry the same six indexes apart from the table name inside the index name. The
  // order within the two-column ones counts, since the columns are joined as they stand in the
  // index.
  const auto six = [](const std::string& t) {
    return std::map<std::string, std::string>{{"ix_" + t + "_uuid", "uuid"},
                                              {"ix_" + t + "_store_uuid", "store_uuid"},
                                              {"ix_" + t + "_device_uuid", "device_uuid"},
                                              {"ix_" + t + "_deleted", "deleted"},
                                              {"idx_" + t + "_store_lastupdated", "store_uuid,last_updated"},
                                              {"idx_" + t + "_store_device", "store_uuid,device_uuid"}};
  };
  EXPECT_EQ(columns("tax_record"),
            (std::vector<std::string>{
                "period_start_date DATE NN", "period_end_date DATE NN", "calculated_amount FLOAT NN",
                "amount_paid FLOAT NN", "payment_date DATE", "status VARCHAR(50) NN", "notes TEXT",
                "tax_type_uuid VARCHAR(36)", "recorded_by_user_uuid VARCHAR(36)", "created_at DATETIME",
                "updated_at DATETIME", "device_uuid VARCHAR(36)", "store_uuid VARCHAR(36)",
                "uuid VARCHAR(36) NN PK", "last_updated DATETIME", "last_synced DATETIME", "deleted BOOLEAN",
                "vector_clock VARCHAR NN", "deleted_at DATETIME"}));
  // Neither user nor store exists in this database. SQLite accepts a foreign key to a table that
  // is not there yet, so the downgrade can declare these references regardless.
  EXPECT_EQ(keys("tax_record"), (std::set<std::string>{"recorded_by_user_uuid>user/NO ACTION",
                                                       "store_uuid>store/CASCADE", "tax_type_uuid>tax_type/NO ACTION"}));
  auto record_indexes = six("tax_record");
  record_indexes["pk!"] = "uuid";
  EXPECT_EQ(indexes("tax_record"), record_indexes);

  EXPECT_EQ(columns("tax_type"),
            (std::vector<std::string>{
                "name VARCHAR(100) NN", "description TEXT", "rate FLOAT NN", "is_percentage BOOLEAN",
                "applicable_to VARCHAR(50) NN", "is_active BOOLEAN", "calculation_method VARCHAR(20)",
                "created_by_user_uuid VARCHAR(36)", "updated_at DATETIME", "device_uuid VARCHAR(36)",
                "store_uuid VARCHAR(36)", "uuid VARCHAR(36) NN PK", "last_updated DATETIME",
                "last_synced DATETIME", "created_at DATETIME NN", "deleted BOOLEAN", "vector_clock VARCHAR NN",
                "deleted_at DATETIME"}));
  EXPECT_EQ(keys("tax_type"),
            (std::set<std::string>{"created_by_user_uuid>user/NO ACTION", "store_uuid>store/CASCADE"}));
  auto type_indexes = six("tax_type");
  type_indexes["pk!"] = "uuid";
  type_indexes["u!"] = "name";  // one name over the whole table, whatever the store
  EXPECT_EQ(indexes("tax_type"), type_indexes);

  migrator.upgrade(db, "76318a99cdbb");
  EXPECT_EQ(tables().count("tax_type") + tables().count("tax_record"), 0u) << "and the upgrade drops them again";
}

TEST_F(History, RowsTakeABranchOfTheirOwnStoreOnly) {
  legacy();
  // Stops where the branch table exists but the revision that gives the tenant tables their branch
  // has not run, so the test can set up the branches that revision will choose from.
  migrator.upgrade(db, "76318a99cdbb");
  // s1: a default and an older non-default branch; s2: only a deleted default and a live non-default;
  // s3: no branch at all.
  db.exec(R"SQL(
INSERT INTO branch (uuid, store_uuid, name, code, is_default, is_active, created_at, last_updated, deleted, vector_clock)
VALUES ('b1-old', 's1', 'Old', 'O', 0, 1, '2025-01-01', '2025-01-01', 0, '{}'),
       ('b1-default', 's1', 'Main', 'M', 1, 1, '2025-06-01', '2025-06-01', 0, '{}'),
       ('b2-gone', 's2', 'Gone', 'G', 1, 1, '2024-01-01', '2024-01-01', 1, '{}'),
       ('b2-live', 's2', 'Live', 'L', 0, 1, '2025-02-01', '2025-02-01', 0, '{}');
)SQL");
  migrator.upgrade(db, "add_branch_uuid_mixin_oplog");
  // In s1 the default wins although b1-old was created first. In s2 the deleted default is passed
  // over for the live branch. In s3 there is nothing to choose, so the column stays null and no
  // other store's branch is borrowed; si3 shows the same for a line whose sale does not exist.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"product", "p1", "b1-default"}, {"product", "p2", "b2-live"}, {"customer", "c2", "NULL"},
      {"sale", "sa1", "b1-default"},   {"sale", "sa3", "NULL"},      {"sale_item", "si1", "b1-default"},
      {"sale_item", "si2", "b2-live"}, {"sale_item", "si3", "NULL"}, {"user", "u2", "b2-live"},
  };
  for (const auto& [table, uuid, branch] : cases)
    EXPECT_EQ(value("SELECT branch_uuid FROM " + table + " WHERE uuid = '" + uuid + "'"), branch)
        << table << " " << uuid;
  // The log holds a single row, of store s1, so no condition is needed.
  EXPECT_EQ(value("SELECT branch_uuid FROM operation_log"), "b1-default");
  migrator.downgrade(db, "76318a99cdbb");
  // The downgrade removes the column from product and sale_item, while sale still has it at the
  // revision reached, and the branch already assigned there survives.
  EXPECT_EQ(column_text("product", "branch_uuid"), "absent");
  EXPECT_EQ(column_text("sale_item", "branch_uuid"), "absent");
  EXPECT_EQ(value("SELECT branch_uuid FROM sale WHERE uuid = 'sa1'"), "b1-default");
}

TEST_F(History, StoreIdentifierFillsOnlyWhereMissing) {
  legacy();
  db.exec("INSERT INTO store VALUES ('s4', 'West', NULL, '{}')");
  // Stops one revision short, so that the column can be put in place by hand. The revision then
  // finds it already present and must fill it without trying to add it a second time.
  migrator.upgrade(db, "sync_enhancements");
  db.exec("ALTER TABLE store ADD COLUMN store_uuid VARCHAR(36)");  // as the start-up repair leaves it
  db.exec("UPDATE store SET store_uuid = '' WHERE uuid = 's2'");
  db.exec("UPDATE store SET store_uuid = 'other' WHERE uuid = 's3'");
  migrator.upgrade(db, "add_store_uuid_to_store");
  // Only null counts as missing. s1 and s4 were never given a value and take their own uuid, while
  // a value already stored, such as 'other' in s3, is left alone.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"s1", "s1"}, {"s2", ""}, {"s3", "other"}, {"s4", "s4"}};
  for (const auto& [store, expected] : cases)
    EXPECT_EQ(value("SELECT store_uuid FROM store WHERE uuid = '" + store + "'"), expected) << store;
}

TEST_F(History, MissingStockStatusesMapBothWays) {
  legacy();
  migrator.upgrade(db, "add_shrinkage_category");
  // The mapping is not one to one: a row that was already "missing" before the upgrade comes back
  // as "pending", since nothing tells it from a converted one. Matching is exact, so "Pending"
  // with a capital passes through both ways, as does "partial", which has no counterpart.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      // stored, after the upgrade, after the downgrade
      {"pending", "missing", "pending"}, {"writeoff", "resolve:lost", "writeoff"},
      {"missing", "missing", "pending"}, {"resolve:lost", "resolve:lost", "writeoff"},
      {"partial", "partial", "partial"}, {"Pending", "Pending", "Pending"},
  };
  // The counter builds the keys ms0 to ms5 from the position of each case. The two loops below
  // reset it to 0 and must walk the cases in the same order to find the right row.
  int n = 0;
  for (const auto& [stored, up, down] : cases)
    db.query(
        "INSERT INTO missing_stock (uuid, product_uuid, missing_quantity, remaining_quantity, status, "
        "source_type, created_at) VALUES (:u, 'p1', 1, 1, :s, 'count', '2026-05-01')",
        {{"u", "ms" + std::to_string(n++)}, {"s", stored}});
  migrator.upgrade(db, "update_missing_statuses_20260531");
  n = 0;
  for (const auto& [stored, up, down] : cases)
    EXPECT_EQ(value("SELECT status FROM missing_stock WHERE uuid = 'ms" + std::to_string(n++) + "'"), up)
        << stored;
  // The insert above names neither of these two columns, so the row shows the defaults of the
  // schema, still in place after the status update.
  EXPECT_EQ(value("SELECT shrinkage_category FROM missing_stock WHERE uuid = 'ms0'"), "manual_adjustment");
  EXPECT_EQ(value("SELECT resolution_status FROM missing_stock WHERE uuid = 'ms0'"), "pending");
  // The column's default has to follow the mapping as well; otherwise new rows without a status
  // would still be written with the old word.
  EXPECT_EQ(column_text("missing_stock", "status"), "VARCHAR(20) NN d='missing'");
  migrator.downgrade(db, "add_shrinkage_category");
  n = 0;
  for (const auto& [stored, up, down] : cases)
    EXPECT_EQ(value("SELECT status FROM missing_stock WHERE uuid = 'ms" + std::to_string(n++) + "'"), down)
        << stored;
}

TEST_F(History, PurchaseLinesAndSalesGetTheirNewFiguresFromWhatTheyHold) {
  legacy();
  // Stops before the purchase columns are added, because the insert below gives three values for a
  // table that must still have exactly three columns.
  migrator.upgrade(db, "update_missing_statuses_20260531");
  db.exec("INSERT INTO purchase_expense_item VALUES ('pl3', 0, 5)");
  migrator.upgrade(db, BRANCH_HEAD);
  // line -> quantity_per_unit, quantity_base_units, unit_cost_per_base
  const std::vector<std::tuple<std::string, std::string, std::string, std::string>> cases = {
      {"pl1", "1", "12", "2.5"}, {"pl2", "1", "1", "120"}, {"pl3", "1", "0", "5"}};
  for (const auto& [line, factor, base, cost] : cases) {
    const std::string where = " FROM purchase_expense_item WHERE uuid = '" + line + "'";
    // The cast makes the check one of a whole number, whichever numeric form the column stores the
    // factor in.
    EXPECT_EQ(value("SELECT CAST(quantity_per_unit AS INTEGER)" + where), factor) << line;
    EXPECT_EQ(value("SELECT quantity_base_units" + where), base) << line;
    EXPECT_EQ(value("SELECT unit_cost_per_base" + where), cost) << line;
  }
  EXPECT_EQ(value("SELECT applied_credit FROM sale WHERE uuid = 'sa1'"), "0");
  EXPECT_EQ(value("SELECT retry_count FROM operation_log"), "0");
  EXPECT_EQ(value("SELECT primary_color FROM settings"), "#6366f1");
}

// The start-up repair adds parts of the newer schema on its own, without going through the
// revisions. An upgrade after it finds some of its work already done and must step over that
// instead of failing on a duplicate.
TEST_F(History, GuardedRevisionsRunAfterTheStartUpRepair) {
  legacy();
  CapturedLogger logs;
  migrations::repair_database_schema(db, logs.log);
  // Taken after the repair, so that anything the repair itself changed in the rows is not put down
  // to the migrations.
  const Rows repaired = rows_of(db);
  ASSERT_NO_THROW(migrator.upgrade(db, "heads"));
  expect_shared_data_equal(repaired, rows_of(db), "repaired to heads");
  EXPECT_EQ(migrator.current(db).size(), 2u);
  // sync_enhancements is where the history forks, so this reverses both lines in a database that
  // the repair had already altered, and the upgrade after it has to succeed once more.
  ASSERT_NO_THROW(migrator.downgrade(db, "sync_enhancements"));
  ASSERT_NO_THROW(migrator.upgrade(db, "heads"));
}

TEST_F(History, ARevisionThatFailsLeavesTheDatabaseWhereItWas) {
  // The legacy rows would not fail by themselves: d1 has 'key-1' and d2 has null, and a unique
  // index in SQLite allows nulls. The update below gives both devices the same key to force the
  // clash.
  legacy();
  migrator.upgrade(db, "add_operation_log_columns");
  // Two devices under one key: the unique key on device_key cannot be built.
  db.exec("UPDATE device_registry SET device_key = 'key-1'");
  // Both snapshots are taken after the clash is set up, so they describe the exact state the
  // failed upgrade has to leave.
  const std::string schema = schema_of(db);
  const Rows rows = rows_of(db);
  // The failing revision is the first of this line; each revision is a transaction of its own.
  EXPECT_ANY_THROW(migrator.upgrade(db, "add_bulk_unit_columns_pei_20260601"));
  // The target lies several revisions ahead. The recorded revision must not have moved at all,
  // which together with the unchanged schema and rows shows that the failed step was rolled back
  // as a whole.
  EXPECT_EQ(migrator.current(db), std::vector<std::string>{"add_operation_log_columns"});
  EXPECT_EQ(schema_of(db), schema);
  expect_shared_data_equal(rows, rows_of(db), "failed upgrade");
}

}  // namespace
}  // namespace kov::history_testing
