// The start-up schema repair on an empty, a current and a legacy database, each run twice (the second
// run changes nothing), the legacy rebuilds' mappings, and the guards that keep start-up going.
#include <fstream>
#include <regex>
#include <set>

#include "app/data_model.h"
#include "maintenance_fixture.h"
#include "migrations/schema_repair.h"
#include "platform/migrate/inspector.h"
#include "platform/orm/schema.h"

namespace kov::maintenance_testing {
namespace {

using migrations::repair_database_schema;
using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;

// Members are built in declaration order, so dir and enc must stay above db, whose initialiser
// uses both. Destruction runs the other way round, so the connection object goes before the
// directory object that holds its file.
class Repair : public ::testing::Test {
 protected:
  kov::testing::TempDir dir;
  Encrypted enc;
  orm::Connection db = enc.open(dir / "pos.db");
  CapturedLogger logs;

  // Each call works on the same connection and logger, so a second call within a test stands for
  // the next start-up on the same database.
  void repair() { repair_database_schema(db, logs.log); }
  std::vector<std::string> columns(const std::string& t) { return migrate::Inspector(db).column_names(t); }
  // An Inspector is built for each call, so the answer cannot come from one made before a repair
  // changed the schema.
  bool has_column(const std::string& t, const std::string& c) {
    return migrate::Inspector(db).has_column(t, c);
  }
  // Reads the first column of the first row unchecked: the query must return at least one row.
  double real(const std::string& sql) { return db.query(sql)[0][0].as_real(); }
  // Folds "no row" and SQL NULL into the string "NULL", so a missing row shows up as a readable
  // mismatch. The emptiness test has to come first, because rows[0] on an empty result would be
  // out of range. A caller cannot tell the two cases apart.
  std::string text(const std::string& sql) {
    const auto rows = db.query(sql);
    return rows.empty() || rows[0][0].is_null() ? "NULL" : rows[0][0].as_text();
  }
};

TEST_F(Repair, AnEmptyDatabaseGetsItsLogAndLedgerTablesAndASecondRunChangesNothing) {
  repair();
  migrate::Inspector in(db);
  for (const char* t : {"log", "audit_log", "security_log", "tenant_violation_log", "customer_credit_ledger",
                        "financial_instrument_ledger"}) {
    EXPECT_TRUE(in.has_table(t)) << t;
    EXPECT_TRUE(in.has_column(t, "vector_clock")) << t << " gets its sync columns in the run that made it";
  }
  EXPECT_TRUE(logs.has(debug, "SCHEMA: data-fix OK — create audit_log table"));
  EXPECT_TRUE(logs.has(info, "SCHEMA: repair complete."));
  // The state after the first run is the reference, not a fixed text, so the check holds whatever
  // tables the repair creates. Only a second run that alters something can break it.
  const std::string first = schema_snapshot(db);
  repair();
  EXPECT_EQ(schema_snapshot(db), first);
}

// The first run may still add to the model's tables; it just may not warn or rebuild. Only the
// state after it is held fixed and compared with the state after the second run.
TEST_F(Repair, ACurrentDatabaseIsLeftAsItIsFromTheSecondRunOn) {
  {
    // This session works on its own connection to the same file, so the tables reach db only
    // through the commit. The block ends the session before the repair starts on db.
    orm::Session s(config::create_encrypted_connection(dir / "pos.db", enc.facts, enc.random));
    orm::create_all(s, app::data_model_tables());
    s.commit();
  }
  repair();
  EXPECT_EQ(logs.count_level(warn), 0);
  // The model's own outbox and purchase tables are current: no rebuild.
  EXPECT_FALSE(logs.has(info, "SCHEMA: operation_log rebuilt with current model schema."));
  EXPECT_FALSE(logs.has(info, "SCHEMA: purchase_expense rebuilt without legacy columns."));
  const std::string first = schema_snapshot(db);
  // Proves that the snapshot really lists these tables. Without it, two snapshots that both missed
  // them would compare equal and the last check would prove nothing.
  for (const char* t : {"operation_log", "purchase_expense", "product", "sale"})
    EXPECT_NE(first.find("table " + std::string(t) + ":"), std::string::npos);
  repair();
  EXPECT_EQ(schema_snapshot(db), first);
}

// A database of an early release: old columns, old statuses, the legacy purchase and outbox tables,
// legacy tax tables, with rows in every table.
void build_legacy(orm::Connection& db) {
  // Referenced tables and rows come before those that refer to them. The rows are picked to take
  // different paths: d1 has a store, d2 has none and d3 is already revoked; m1 lacks its stock
  // snapshots while m2 has 10 and 8; pe2 has no date. The outbox inserts give no id, so
  // AUTOINCREMENT numbers them 1 to 6 in the order written. Tests refer to those numbers, so a new
  // outbox row belongs at the end.
  db.exec(R"sql(
    CREATE TABLE store (uuid VARCHAR(36) PRIMARY KEY, name VARCHAR(100), deleted BOOLEAN DEFAULT 0);
    CREATE TABLE user (uuid VARCHAR(36) PRIMARY KEY, username VARCHAR(80), role VARCHAR(20), store_uuid VARCHAR(36),
                       deleted BOOLEAN DEFAULT 0);
    CREATE TABLE device_registry (uuid VARCHAR(36) PRIMARY KEY, store_uuid VARCHAR(36), device_name VARCHAR(255),
                                  activation_status VARCHAR(20));
    CREATE TABLE product (uuid VARCHAR(36) PRIMARY KEY, name VARCHAR(100), last_sync_time DATETIME);
    CREATE TABLE stock_movement (uuid VARCHAR(36) PRIMARY KEY, product_uuid VARCHAR(36) REFERENCES product(uuid),
                                 quantity NUMERIC(10,3), movement_type VARCHAR(20), previous_stock NUMERIC(10,3),
                                 current_stock NUMERIC(10,3), created_at DATETIME);
    CREATE TABLE supplier (uuid VARCHAR(36) PRIMARY KEY, name VARCHAR(100));
    CREATE TABLE purchase_expense (uuid TEXT PRIMARY KEY, date DATE, supplier_uuid TEXT REFERENCES supplier(uuid),
                                   amount FLOAT, notes TEXT, created_at DATETIME);
    CREATE INDEX ix_purchase_date ON purchase_expense (date);
    CREATE TABLE purchase_expense_item (uuid TEXT PRIMARY KEY,
                                        purchase_uuid TEXT NOT NULL REFERENCES purchase_expense(uuid) ON DELETE CASCADE,
                                        product_uuid TEXT, quantity NUMERIC(10,3), unit_cost FLOAT);
    CREATE TABLE operation_log (id INTEGER PRIMARY KEY AUTOINCREMENT, table_name VARCHAR(120), record_id VARCHAR(36),
                                op_type VARCHAR(10), payload TEXT, status VARCHAR(20), created_at DATETIME,
                                attempts INTEGER DEFAULT 0, retry_count INTEGER DEFAULT 0);
    CREATE TABLE tax_type (id INTEGER PRIMARY KEY, name TEXT);
    CREATE TABLE tax_record (id INTEGER PRIMARY KEY, amount FLOAT);
    CREATE TABLE sync_meta (table_name VARCHAR(100) PRIMARY KEY, last_pull DATETIME);
    CREATE TABLE customer_credit_ledger (id INTEGER PRIMARY KEY AUTOINCREMENT, customer_id VARCHAR(36),
                                         delta NUMERIC(10,2));

    INSERT INTO store (uuid, name) VALUES ('s1', 'Corner Shop');
    INSERT INTO user VALUES ('u1', 'ada', 'owner', 's1', 0), ('u2', 'bob', 'user', 's1', 0);
    INSERT INTO device_registry VALUES ('d1', 's1', 'Till 1', 'pending'), ('d2', NULL, 'Till 2', 'pending'),
                                       ('d3', 's1', 'Till 3', 'revoked');
    INSERT INTO product VALUES ('p1', 'Rice', '2026-01-01 10:00:00');
    INSERT INTO stock_movement VALUES ('m1', 'p1', 10, 'purchase', NULL, NULL, '2026-01-02 09:00:00'),
                                      ('m2', 'p1', -2, 'sale', 10, 8, '2026-01-03 09:00:00');
    INSERT INTO supplier VALUES ('sup1', 'Mill');
    INSERT INTO purchase_expense VALUES ('pe1', '2026-03-01', 'sup1', 120.5, 'rice', '2026-03-01 08:00:00'),
                                        ('pe2', NULL, 'sup1', 40, NULL, '2026-02-10 09:30:00');
    INSERT INTO purchase_expense_item VALUES ('pi1', 'pe1', 'p1', 10, 12.05), ('pi2', 'pe2', 'p1', 4, 10);
    INSERT INTO operation_log (table_name, record_id, op_type, payload, status, created_at, retry_count) VALUES
      ('product', 'p1', 'INSERT', '{}', 'pending', '2026-01-01 10:00:00', 0),
      ('product', 'p2', 'UPDATE', '{}', 'synced', '2026-01-01 10:01:00', 0),
      ('sale', 's9', 'DELETE', '{}', 'error', '2026-01-01 10:02:00', 2),
      ('customer', 'c1', 'UPDATE', '{}', 'skipped', '2026-01-01 10:03:00', 0),
      ('customer', 'c2', 'INSERT', '{}', 'dead_letter', '2026-01-01 10:04:00', 5),
      (NULL, 'x1', 'INSERT', '{}', 'pending', '2026-01-01 10:05:00', 0);
    INSERT INTO tax_type VALUES (1, 'VAT');
    INSERT INTO tax_record VALUES (1, 7.5);
    INSERT INTO sync_meta VALUES ('product', '2026-01-01');
    INSERT INTO customer_credit_ledger (customer_id, delta) VALUES ('c1', 5);
  )sql");
}

// All the legacy shapes are repaired in one run on one connection, so a step that fails or leaves
// a changed setting behind would show in the checks on the later ones. The checks go table by
// table, then the repair runs again.
TEST_F(Repair, ALegacyDatabaseKeepsEveryRowMappedToTheCurrentShape) {
  build_legacy(db);
  repair();

  // Stores, owners and devices.
  EXPECT_EQ(text("SELECT store_uuid FROM store WHERE uuid = 's1'"), "s1");
  // Both users belong to s1; the expected owner is u1, whose role is 'owner', and not u2, whose
  // role is 'user'.
  EXPECT_EQ(text("SELECT owner_id FROM store WHERE uuid = 's1'"), "u1");
  // A pending device becomes active only if it has a store: d1 has s1 and changes, d2 has NULL and
  // stays pending. d3 also has s1 but keeps 'revoked', so having a store does not bring back a
  // device that was shut out.
  EXPECT_EQ(text("SELECT activation_status FROM device_registry WHERE uuid = 'd1'"), "active");
  EXPECT_EQ(text("SELECT activation_status FROM device_registry WHERE uuid = 'd2'"), "pending")
      << "not enrolled";
  EXPECT_EQ(text("SELECT activation_status FROM device_registry WHERE uuid = 'd3'"), "revoked");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM user"), 2);

  // This engine has no column renaming: last_synced is added and last_sync_time keeps its values.
  EXPECT_TRUE(has_column("product", "last_synced"));
  EXPECT_EQ(text("SELECT last_sync_time FROM product"), "2026-01-01 10:00:00");
  // The legacy product table has no stock column. The new one reads 0 although the movements of p1
  // end at 8 (10 - 2), so the repair does not work stock out from the movements.
  EXPECT_EQ(text("SELECT stock FROM product"), "0");

  // Stock snapshots back-filled.
  EXPECT_EQ(
      scalar(db, "SELECT count(*) FROM stock_movement WHERE previous_stock IS NULL OR current_stock IS NULL"),
      0);
  // m1 came with both snapshots NULL and m2 with 10 and 8. The count shows that filling the gaps
  // neither dropped nor doubled a movement.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM stock_movement"), 2);

  // Purchases rebuilt: the legacy amount is the total, a missing date is the day it was recorded, and
  // the lines that cascade with a purchase are all still there.
  EXPECT_TRUE(logs.has(info, "SCHEMA: purchase_expense rebuilt without legacy columns."));
  // Adding missing columns would leave amount in place; its absence shows that the table really
  // was replaced.
  EXPECT_FALSE(has_column("purchase_expense", "amount"));
  // 120.5 and 40 have exact binary forms, so these doubles can be compared with plain equality.
  EXPECT_EQ(real("SELECT total_amount FROM purchase_expense WHERE uuid = 'pe1'"), 120.5);
  EXPECT_EQ(real("SELECT total_amount FROM purchase_expense WHERE uuid = 'pe2'"), 40.0);
  // pe2 has a NULL date and was created at 2026-02-10 09:30:00, of which only the day part is
  // taken.
  EXPECT_EQ(text("SELECT date FROM purchase_expense WHERE uuid = 'pe2'"), "2026-02-10");
  EXPECT_EQ(text("SELECT notes FROM purchase_expense WHERE uuid = 'pe1'"), "rice");
  // With foreign keys enforced, SQLite's DROP TABLE first deletes the table's rows, and ON DELETE
  // CASCADE would then take pi1 and pi2 with their purchases. A count of 2 shows that the rebuild
  // avoids this.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM purchase_expense_item"), 2);
  // The new per-base-unit columns take over the legacy figures: quantity 4 of pi2 here, unit_cost
  // 12.05 of pi1 on the next line.
  EXPECT_EQ(text("SELECT quantity_base_units FROM purchase_expense_item WHERE uuid = 'pi2'"), "4");
  EXPECT_EQ(real("SELECT unit_cost_per_base FROM purchase_expense_item WHERE uuid = 'pi1'"), 12.05);
  EXPECT_TRUE(db.query("PRAGMA foreign_key_check").empty());
  // Enforcement is a setting of the connection, not of the file. If a rebuild switched it off and
  // did not restore it, the rest of the program would run on this connection without foreign key
  // checks.
  EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);

  // The outbox in today's vocabulary.
  EXPECT_TRUE(logs.has(info, "SCHEMA: operation_log rebuilt with current model schema."));
  // Sorted by id so that row i lines up with expected[i] below; the loop reads the columns by
  // their position in this list.
  const orm::Rows outbox = db.query(
      "SELECT uuid, id, table_name, record_uuid, operation, timestamp, status, retry_count FROM "
      "operation_log "
      "ORDER BY id");
  // Six rows went in. Row 2 (synced) and row 4 (skipped) need no more work and row 6 has no table
  // name, which leaves 1, 3 and 5. ASSERT stops the test here, since the loop indexes three rows.
  ASSERT_EQ(outbox.size(), 3u);
  // A random (version 4) UUID in lower case: the third group starts with 4 and the fourth with 8,
  // 9, a or b. The legacy table has no uuid column, so the repair has to make these keys itself.
  const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Ids and retry counts survive the rebuild. Row 3 had status 'error' after 2 tries: it goes back
  // to PENDING but keeps the 2. Row 5 stays a dead letter with its 5.
  const struct {
    long long id;
    const char *record, *operation, *status;
    long long retries;
  } expected[] = {{1, "p1", "INSERT", "PENDING", 0},
                  {3, "s9", "DELETE", "PENDING", 2},
                  {5, "c2", "INSERT", "DEAD_LETTER", 5}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_TRUE(std::regex_match(outbox[i][0].as_text(), canonical)) << outbox[i][0].as_text();
    EXPECT_EQ(outbox[i][1].as_integer(), expected[i].id);
    EXPECT_EQ(outbox[i][3].as_text(), expected[i].record);
    EXPECT_EQ(outbox[i][4].as_text(), expected[i].operation);
    EXPECT_FALSE(outbox[i][5].is_null());
    EXPECT_EQ(outbox[i][6].as_text(), expected[i].status);
    EXPECT_EQ(outbox[i][7].as_integer(), expected[i].retries);
  }
  // The pattern alone would also accept one key given to all rows; this shows that rows get keys
  // of their own.
  EXPECT_NE(outbox[0][0].as_text(), outbox[1][0].as_text());
  // Row 6 is pending, so its status would have kept it; the NULL table name is what rules it out.
  // It is left out with a warning, and the other rows still go through.
  EXPECT_TRUE(logs.has_prefix(warn, "SCHEMA: operation_log row 6 (table NULL, record x1) skipped"));

  // Legacy tax tables gone; sync_meta gets its catalogue columns but no sync columns.
  migrate::Inspector in(db);
  // Both tables held a row, so they are removed even when they are not empty.
  EXPECT_FALSE(in.has_table("tax_record"));
  EXPECT_FALSE(in.has_table("tax_type"));
  EXPECT_TRUE(has_column("sync_meta", "checkpoint_uuid"));
  EXPECT_FALSE(has_column("sync_meta", "vector_clock"));

  // The catalogue's NOT NULL column without a default is refused; the entries after it still apply.
  EXPECT_TRUE(logs.has_prefix(err, "SCHEMA: failed to add [reason] to customer_credit_ledger: "));
  EXPECT_TRUE(has_column("customer_credit_ledger", "reference_id"));
  EXPECT_TRUE(has_column("customer_credit_ledger", "delta"));
  // The engine refuses a non-constant default on an added column: logged, and the run goes on.
  EXPECT_TRUE(logs.has_prefix(err, "SCHEMA: failed to add [created_at] to customer_credit_ledger: "));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM customer_credit_ledger"), 1);

  // The second start finds nothing to change and keeps every row.
  const std::string first = schema_snapshot(db);
  // By now both rebuilt tables have the current shape and must be recognised as such. The counts
  // are checked beside the snapshot because a needless second rebuild could lose rows and still
  // end with the same schema.
  repair();
  EXPECT_EQ(schema_snapshot(db), first);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM operation_log"), 3);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM purchase_expense"), 2);
}

TEST_F(Repair, OutboxStatusesAreMappedIntoTheVocabulary) {
  // A bare outbox with no id, time or retry column: the rebuild has to manage without them. It
  // starts because uuid and operation are missing.
  db.exec("CREATE TABLE operation_log (table_name TEXT, record_id TEXT, op_type TEXT, status TEXT)");
  // Old lower-case words and upper-case ones both occur in legacy data. 'error' and 'ERROR' become
  // PENDING so that the work is tried again, whereas 'failed' keeps its meaning as FAILED.
  const struct {
    const char* legacy;
    const char* mapped;  // nullptr: the row is dropped, nothing is left to do for it
  } cases[] = {{"pending", "PENDING"}, {"synced", nullptr},    {"dead_letter", "DEAD_LETTER"},
               {"skipped", nullptr},   {"error", "PENDING"},   {"ERROR", "PENDING"},
               {"failed", "FAILED"},   {"PENDING", "PENDING"}, {"SENT", nullptr},
               {"SKIPPED", nullptr}};
  // The table has no key, so the case's position, '0' to '9', is stored as its record id and later
  // used to find the row again.
  int n = 0;
  for (const auto& c : cases)
    db.query("INSERT INTO operation_log VALUES ('product', :r, 'INSERT', :s)",
             {{"r", std::to_string(n++)}, {"s", c.legacy}});
  repair();
  // The second loop must count from 0 again. Otherwise the lookups would start at '10' and find
  // nothing: the mapped cases would fail and the dropped ones would pass for the wrong reason.
  n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legacy);
    const auto rows =
        db.query("SELECT status FROM operation_log WHERE record_uuid = :r", {{"r", std::to_string(n++)}});
    if (!c.mapped) {
      EXPECT_TRUE(rows.empty());
    } else {
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0][0].as_text(), c.mapped);
    }
  }
}

// Having uuid is not enough to count as current: operation is missing, so the table is rebuilt.
// Keys already there are carried over instead of being made anew.
TEST_F(Repair, AnOutboxWithKeysButNoOperationKeepsItsKeysAndOneOfTwinRows) {
  // uuid is declared without PRIMARY KEY, which is what lets k2 be stored twice. The twins differ
  // in record, p2 and p3, so the test can tell which one survives.
  db.exec(
      "CREATE TABLE operation_log (uuid TEXT, table_name TEXT, record_uuid TEXT, op_type TEXT, status TEXT);"
      "INSERT INTO operation_log VALUES ('k1', 'product', 'p1', 'UPDATE', 'PENDING'),"
      " ('k2', 'product', 'p2', 'INSERT', 'PENDING'), ('k2', 'product', 'p3', 'INSERT', 'PENDING')");
  repair();
  EXPECT_EQ(text("SELECT operation FROM operation_log WHERE uuid = 'k1'"), "UPDATE");
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM operation_log"), 2);
  EXPECT_EQ(text("SELECT record_uuid FROM operation_log WHERE uuid = 'k2'"), "p2");
  EXPECT_TRUE(logs.has(warn, "SCHEMA: operation_log uuid k2 appears 2 times; only its first row is kept"));
}

TEST_F(Repair, AnOutboxWithUuidAndOperationIsNotRebuilt) {
  db.exec(
      "CREATE TABLE operation_log (uuid TEXT PRIMARY KEY, operation TEXT, table_name TEXT, status TEXT);"
      "INSERT INTO operation_log VALUES ('k1', 'INSERT', 'product', 'pending')");
  repair();
  EXPECT_FALSE(logs.has(info, "SCHEMA: operation_log rebuilt with current model schema."));
  // Still in lower case: the status mapping belongs to the rebuild and does not touch a table that
  // skips it.
  EXPECT_EQ(text("SELECT status FROM operation_log"), "pending");
  EXPECT_TRUE(has_column("operation_log", "retry_count")) << "the catalogue adds its columns instead";
}

TEST_F(Repair, AFailedRebuildLeavesTheLegacyTableWholeForTheNextStart) {
  // This purchase table has an id where the other legacy one has a uuid, and the rebuild is
  // expected to fail on it.
  db.exec(
      "CREATE TABLE purchase_expense (id INTEGER PRIMARY KEY, amount FLOAT, date DATE);"
      "INSERT INTO purchase_expense VALUES (1, 9.5, '2026-01-01')");
  repair();
  EXPECT_TRUE(logs.has_prefix(warn, "SCHEMA: purchase_expense rebuild failed: "));
  EXPECT_TRUE(has_column("purchase_expense", "amount"));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM purchase_expense"), 1);
  // A leftover working table would get in the way of the next attempt; after a failure the next
  // start must find just what this one found.
  EXPECT_FALSE(migrate::Inspector(db).has_table("purchase_expense_new"));
  // The failure path has to restore enforcement as well, not only the successful one.
  EXPECT_EQ(scalar(db, "PRAGMA foreign_keys"), 1);
  EXPECT_TRUE(logs.has(info, "SCHEMA: repair complete."));
}

TEST_F(Repair, AnUnreadableDatabaseIsLoggedAndStartUpGoesOn) {
  // The temporary stream is closed at the end of this statement, so all 4096 bytes are in the file
  // before SQLite opens it.
  std::ofstream(dir / "junk.db") << std::string(4096, 'x');
  sqlite3* raw = nullptr;
  // SQLite does not read the header until first use, so opening junk is no error yet. The failure
  // comes up inside the repair, which is the place under test.
  sqlite3_open_v2((dir / "junk.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  orm::Connection junk{orm::SqliteHandle(raw)};
  EXPECT_NO_THROW(repair_database_schema(junk, logs.log));
  EXPECT_TRUE(logs.has_prefix(warn, "SCHEMA: repair error — "));
  // Unlike a single failed rebuild, an unreadable file ends the run early, so the closing message
  // must not appear.
  EXPECT_FALSE(logs.has(info, "SCHEMA: repair complete."));
}

// insert() reports false in .second for a pair already seen. The key is table and column together,
// so the same column name may occur in several tables.
TEST(Catalogue, HoldsEachTableAndColumnOnce) {
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& e : migrations::SPECIFIC_COLS)
    EXPECT_TRUE(seen.insert({e.table, e.column}).second) << e.table << "." << e.column;
  // Exact sizes, so that an entry added or lost by accident is noticed; a deliberate change to
  // either list has to update its number here.
  EXPECT_EQ(migrations::SPECIFIC_COLS.size(), 125u);
  EXPECT_EQ(migrations::SYNC_COLS.size(), 5u);
}

}  // namespace
}  // namespace kov::maintenance_testing
