// The read indexes the start-up repair adds: made on a new and on a legacy database, left out where
// their table or column is absent or another index already serves them, made once only, never fatal;
// and the sale-line reads of the pages use them, so a change that loses one shows here.
#include "migrations/read_indexes.h"

#include <algorithm>
#include <string>
#include <vector>

#include "app/data_model.h"
#include "maintenance_fixture.h"
#include "migrations/schema_repair.h"
#include "platform/migrate/inspector.h"
#include "platform/orm/schema.h"
#include "platform/orm/session.h"

namespace kov::maintenance_testing {
namespace {

using spdlog::level::debug;
using spdlog::level::info;
using spdlog::level::warn;

// One index as the tests expect it. The columns stand in key order, and the comparison with what
// the database reports is one of vectors, so the same columns in another order fail too.
struct Expected {
  const char* name;
  const char* table;
  std::vector<std::string> columns;
};

// What the pages rely on, written out here so that a change to the list has to change this too.
const std::vector<Expected> EXPECTED = {
    {"read_sale_item_sale_uuid",
     "sale_item",
     {"sale_uuid", "deleted", "product_uuid", "unit_name", "quantity", "base_unit_quantity", "unit_price",
      "discount", "unit_cost_price", "line_total"}},
    {"read_stock_movement_product_created", "stock_movement", {"product_uuid", "created_at"}},
    {"read_stock_movement_product_branch_sum",
     "stock_movement",
     {"product_uuid", "branch_uuid", "deleted", "quantity"}},
    {"read_stock_movement_created", "stock_movement", {"created_at", "product_uuid", "quantity", "deleted"}},
    {"read_product_stock_value",
     "product",
     {"stock", "store_uuid", "deleted", "cost_price", "selling_price", "uuid"}},
    {"read_bulk_price_product_uuid", "bulk_price", {"product_uuid"}},
    {"read_financial_instrument_related_sale", "financial_instrument", {"related_sale_uuid"}},
    {"read_sale_customer_uuid", "sale", {"customer_uuid", "sale_date"}},
    {"read_financial_instrument_customer_uuid", "financial_instrument", {"customer_uuid"}},
    {"read_operation_log_pending", "operation_log", {"status", "table_name", "store_uuid", "timestamp"}},
    {"read_operation_log_status_store", "operation_log", {"status", "store_uuid"}},
    {"read_operation_log_refused", "operation_log", {"status", "store_uuid", "retry_count"}},
    {"read_operation_log_failed",
     "operation_log",
     {"error_kind", "status", "store_uuid", "next_retry_at", "last_error"}},
    {"read_operation_log_record",
     "operation_log",
     {"status", "store_uuid", "table_name", "record_uuid", "operation"}},
    {"read_operation_log_timestamp", "operation_log", {"timestamp", "store_uuid"}},
    {"read_operation_log_backed_off",
     "operation_log",
     {"status", "store_uuid", "next_retry_at", "error_kind"}},
    {"read_stock_movement_product_creation",
     "stock_movement",
     {"product_uuid", "created_at", "store_uuid", "deleted", "reference_type"}},
    {"read_stock_movement_receipts",
     "stock_movement",
     {"product_uuid", "created_at", "uuid", "quantity", "unit_cost", "reference_uuid", "deleted", "movement_type"}},
    {"read_sale_created_at", "sale", {"created_at", "deleted", "store_uuid"}},
    {"read_log_timestamp", "log", {"timestamp"}},
    {"read_sync_log_start_time",
     "sync_log",
     {"start_time", "status", "store_uuid", "end_time", "records_pushed", "records_pulled"}},
    {"read_sync_log_status_start", "sync_log", {"status", "start_time", "store_uuid", "device_uuid", "end_time"}},
    {"read_sync_log_status_end", "sync_log", {"status", "end_time", "store_uuid"}},
};

// Each test gets a new object of this class, and with it a new folder and a new empty database.
// The members are built in the order written: dir first, then enc, then db, whose initialiser uses
// both. They go in the reverse order, so the connection closes while its folder and key facts
// still exist.
class ReadIndexes : public ::testing::Test {
 protected:
  kov::testing::TempDir dir;
  Encrypted enc;
  orm::Connection db = enc.open(dir / "pos.db");
  CapturedLogger logs;

  // Makes the tables of the application's data model through a session on a second connection to
  // the same file, opened with the same facts and random source so that the key fits. Without the
  // commit the tables would not be there for db, which the tests read through. The session ends
  // with the method.
  void create_all() {
    orm::Session s(config::create_encrypted_connection(dir / "pos.db", enc.facts, enc.random));
    orm::create_all(s, app::data_model_tables());
    s.commit();
  }
  // Runs the whole repair over the connection the tests read through. Its lines gather in logs
  // from one call to the next, so a test that asks what a second run said needs a logger of its
  // own.
  void repair() { migrations::repair_database_schema(db, logs.log); }
  // The columns of the named index on the table, empty when it has no such index.
  std::vector<std::string> index_columns(const std::string& table, const std::string& name) {
    // The inspector is made anew for each call, so a test can ask before and after a repair. The
    // name has to match exactly, and an index on another table is not found even under the right
    // name.
    for (const auto& i : migrate::Inspector(db).indexes(table))
      if (i.name == name) return i.columns;
    return {};
  }
  // Joins the steps of SQLite's plan for a statement, one to a line. EXPLAIN QUERY PLAN only
  // prepares the statement and does not carry it out, so the UPDATE cases below change no row.
  // Tests look for an index name in the text.
  std::string plan(const std::string& sql) {
    std::string out;
    // The last column of a plan row is the readable detail, such as "SEARCH sale_item USING INDEX
    // ... (sale_uuid=?)"; the ones before it are numbers that tie the steps together.
    for (const auto& row : db.query("EXPLAIN QUERY PLAN " + sql)) out += row[row.size() - 1].as_text() + "\n";
    return out;
  }
};

// Goes from the schema to the list and back: each expected index must exist with its exact columns
// and have its own line in the log, and then a second repair must leave the schema text as it was.
TEST_F(ReadIndexes, ANewDatabaseGetsEachOfThemOnceAtItsFirstStart) {
  create_all();
  repair();
  for (const auto& e : EXPECTED) {
    EXPECT_EQ(index_columns(e.table, e.name), e.columns) << e.name;
    // Only the start of the line is compared, so text after the table name may vary without
    // failing the test.
    EXPECT_TRUE(logs.has_prefix(info, std::string("SCHEMA: created read index ") + e.name + " on " + e.table))
        << e.name;
  }
  EXPECT_EQ(logs.count_level(warn), 0);
  // The loop sees only the names in EXPECTED. The equal sizes close the other direction: an index
  // added to READ_INDEXES but not written out above would otherwise go unnoticed.
  ASSERT_EQ(migrations::READ_INDEXES.size(), EXPECTED.size());

  const std::string first = schema_snapshot(db);
  // A new logger, because logs still holds the "created" lines of the first run and the last check
  // would find those.
  CapturedLogger second;
  migrations::repair_database_schema(db, second.log);
  EXPECT_EQ(schema_snapshot(db), first);
  EXPECT_FALSE(second.has_prefix(info, "SCHEMA: created read index"));
}

// Takes the list from the code instead of writing it out, then checks three things: the index
// exists with its columns, the planner picks it for the sync query, and, on supplier as the
// example, it returns the right rows.
TEST_F(ReadIndexes, EachSynchronisedTableGetsAnIndexOfItsRowsChangedSinceTheirPush) {
  create_all();
  repair();
  const auto unsynced = migrations::unsynced_row_indexes();
  // With an empty list the loop would run no check at all and the test would pass without having
  // shown anything.
  ASSERT_FALSE(unsynced.empty());
  for (const auto& index : unsynced) {
    SCOPED_TRACE(index.name);
    EXPECT_EQ(index_columns(index.table, index.name), index.columns);
    // The look of every sync cycle for rows to queue, as it asks it, finds them in the index.
    const bool by_store = index.columns.front() == "store_uuid";
    // The condition on the two times is in brackets because AND binds tighter than OR; without
    // them the store would limit only the second half. The store is asked for only where the index
    // leads with store_uuid, since the other tables are looked through as a whole. The table name
    // is quoted so that any name can stand there.
    EXPECT_NE(plan("SELECT uuid FROM \"" + index.table +
                   "\" WHERE (last_synced IS NULL OR last_updated > last_synced)" +
                   (by_store ? " AND store_uuid = 's1'" : "") + " LIMIT 10")
                  .find(index.name),
              std::string::npos);
  }
  // It holds the rows a push has not caught up with, and only those (of a store this file lacks).
  db.exec("PRAGMA foreign_keys = OFF");
  // One row for each state: s-new was never pushed, so last_synced is NULL; s-edited changed on
  // the 3rd after a push on the 2nd; s-pushed has the same day in both, and since the comparison
  // is a strict "greater than", equal times count as pushed. The dates are text in year-month-day
  // form, which sorts in the order of time.
  db.exec(
      "INSERT INTO supplier (uuid, name, store_uuid, last_updated, last_synced, created_at, vector_clock) VALUES "
      "('s-new', 'New', 's1', '2026-01-02', NULL, '2026-01-01', '{}'), "
      "('s-edited', 'Edited', 's1', '2026-01-03', '2026-01-02', '2026-01-01', '{}'), "
      "('s-pushed', 'Pushed', 's1', '2026-01-02', '2026-01-02', '2026-01-01', '{}')");
  // INDEXED BY makes SQLite refuse the statement if it cannot use this index, rather than quietly
  // fall back to a scan. The sort by uuid fixes the order of the answer: s-edited comes before
  // s-new.
  const auto queued = db.query(
      "SELECT uuid FROM supplier INDEXED BY read_supplier_unsynced WHERE (last_synced IS NULL OR "
      "last_updated > last_synced) AND store_uuid = 's1' ORDER BY uuid");
  // An assertion that ends the test, because the next two lines read rows 0 and 1 and must not run
  // on a shorter result.
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0][0].as_text(), "s-edited");
  EXPECT_EQ(queued[1][0].as_text(), "s-new");
}

// Three outcomes in one database: an index made with fewer columns, one not needed, and one
// skipped. The full sale_item index has ten columns; this table lacks unit_name,
// base_unit_quantity, unit_price and discount even after the repair, so six are left, in their
// usual order. The single connection db makes the old tables and is then handed to the repair, as
// at a start.
TEST_F(ReadIndexes, ALegacyDatabaseKeepsItsRowsAndGetsThoseItsTablesAllow) {
  // An early till: sale lines without any index, stock movements already indexed by the schema history,
  // and instruments without their sale column.
  db.exec(R"sql(
    CREATE TABLE sale (uuid VARCHAR(36) PRIMARY KEY, total FLOAT);
    CREATE TABLE sale_item (uuid VARCHAR(36) PRIMARY KEY, sale_uuid VARCHAR(36) REFERENCES sale(uuid),
                            product_uuid VARCHAR(36), quantity NUMERIC(10,3), line_total FLOAT);
    CREATE TABLE stock_movement (uuid VARCHAR(36) PRIMARY KEY, product_uuid VARCHAR(36), quantity NUMERIC(10,3),
                                 created_at DATETIME);
    CREATE INDEX idx_stock_movement_product_created ON stock_movement (product_uuid, created_at);
    CREATE TABLE financial_instrument (uuid VARCHAR(36) PRIMARY KEY, type VARCHAR(20), amount FLOAT);
    INSERT INTO sale VALUES ('s1', 12.5);
    INSERT INTO sale_item VALUES ('l1', 's1', 'p1', 2, 10), ('l2', 's1', 'p2', 1, 2.5);
    INSERT INTO stock_movement VALUES ('m1', 'p1', -2, '2026-01-03 09:00:00');
  )sql");
  // The full repair, not create_read_indexes alone: the expected columns deleted and
  // unit_cost_price are not in the CREATE TABLE above and must be added before the index is made.
  repair();

  // It carries the line columns this table has (the repair adds the cost and the sync columns first).
  EXPECT_EQ(index_columns("sale_item", "read_sale_item_sale_uuid"),
            (std::vector<std::string>{"sale_uuid", "deleted", "product_uuid", "quantity", "unit_cost_price",
                                      "line_total"}));
  // Both lines of s1 are still there after columns and indexes were added to their table.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sale_item WHERE sale_uuid = 's1'"), 2);
  // The history's index serves the same reads: no second copy of it.
  EXPECT_TRUE(index_columns("stock_movement", "read_stock_movement_product_created").empty());
  // Logged at debug, as nothing is lacking. The message names the index that serves the reads, so
  // a log can explain why the expected one is not there.
  EXPECT_TRUE(logs.has(debug,
                       "SCHEMA: read index read_stock_movement_product_created not needed: "
                       "idx_stock_movement_product_created serves its reads"));
  // A table that exists without the needed column is reported at info, while a table that is
  // absent altogether gets only a debug line, as the next test shows.
  EXPECT_TRUE(logs.has(info,
                       "SCHEMA: read index read_financial_instrument_related_sale skipped: "
                       "financial_instrument has no column related_sale_uuid"));
  // Neither a skipped index nor one already served counts as a problem.
  EXPECT_EQ(logs.count_level(warn), 0);

  // The second repair meets the added columns and the shorter index it made itself. It must take
  // both as they are, and not rebuild the index because it differs from the full list.
  const std::string first = schema_snapshot(db);
  repair();
  EXPECT_EQ(schema_snapshot(db), first);
}

// Leaves out the key column of one index and the whole table of another, and checks that a third
// is still made between them.
TEST_F(ReadIndexes, AnAbsentTableOrColumnIsSkippedAndTheOthersAreMade) {
  db.exec(R"sql(
    CREATE TABLE sale_item (uuid VARCHAR(36) PRIMARY KEY, product_uuid VARCHAR(36), line_total FLOAT);
    CREATE TABLE stock_movement (uuid VARCHAR(36) PRIMARY KEY, product_uuid VARCHAR(36), created_at DATETIME);
  )sql");
  // Called directly, so the tables are taken exactly as created here, without the columns the full
  // repair would add first.
  migrations::create_read_indexes(db, logs.log);
  EXPECT_TRUE(logs.has(info,
                       "SCHEMA: read index read_sale_item_sale_uuid skipped: sale_item has no column "
                       "sale_uuid"));
  EXPECT_TRUE(logs.has(debug,
                       "SCHEMA: read index read_financial_instrument_related_sale skipped: no table "
                       "financial_instrument"));
  // This table has both columns and no other index, so nothing stands in the way of the index even
  // though its neighbours were skipped.
  EXPECT_EQ(index_columns("stock_movement", "read_stock_movement_product_created"),
            (std::vector<std::string>{"product_uuid", "created_at"}));
  EXPECT_EQ(logs.count_level(warn), 0);
}

// Each case puts one foreign index on sale_item and asks whether ours is still made beside it. The
// table has only sale_uuid, product_uuid and deleted of the listed columns, so ours comes down to
// sale_uuid, deleted, product_uuid.
TEST_F(ReadIndexes, OnlyAFullIndexLeadingWithTheKeyAndCarryingTheRestCountsAsServingThem) {
  struct Case {
    const char* existing;  // the index the database has on sale_item before the start
    bool ours_made;
  };
  // The first index leads with sale_uuid and carries both others; their order after the key does
  // not matter, so ours is left out. The second lacks deleted, the third leads with product_uuid
  // and cannot look up a sale, and the fourth has the right columns but leaves out the deleted
  // rows. In these three cases ours is made.
  const std::vector<Case> cases = {
      {"CREATE INDEX other ON sale_item (sale_uuid, product_uuid, deleted)", false},
      {"CREATE INDEX other ON sale_item (sale_uuid, product_uuid)", true},
      {"CREATE INDEX other ON sale_item (product_uuid, sale_uuid, deleted)", true},
      {"CREATE INDEX other ON sale_item (sale_uuid, deleted, product_uuid) WHERE deleted IS NOT 1", true},
  };
  for (const auto& c : cases) {
    // Dropping the table drops its indexes with it, both the foreign one and ours, so no case sees
    // what the one before it left. Without this, an index made in the second case would still be
    // there in the third.
    db.exec("DROP TABLE IF EXISTS sale_item");
    db.exec(
        "CREATE TABLE sale_item (uuid VARCHAR(36) PRIMARY KEY, sale_uuid VARCHAR(36), product_uuid "
        "VARCHAR(36), deleted BOOLEAN)");
    db.exec(c.existing);
    migrations::create_read_indexes(db, logs.log);
    // The result of index_columns is empty when ours was not made, so "not empty" is compared with
    // the expected answer. The SQL of the case goes into the message, since the line alone does
    // not tell which case failed.
    EXPECT_EQ(!index_columns("sale_item", "read_sale_item_sale_uuid").empty(), c.ours_made) << c.existing;
  }
}

TEST_F(ReadIndexes, AFailureIsLoggedAndTheRestAreStillMade) {
  create_all();
  // Something else already holds the first index's name.
  db.exec("CREATE TABLE read_sale_item_sale_uuid (x INTEGER)");
  // The call must return normally: a read index only makes reads faster, and a start must not end
  // because one could not be made.
  EXPECT_NO_THROW(migrations::create_read_indexes(db, logs.log));
  // Unlike a skipped index, a failed one is a warning. Only the text up to the colon is compared;
  // what follows is the reason given for the failure.
  EXPECT_TRUE(
      logs.has_prefix(warn, "SCHEMA: read index read_sale_item_sale_uuid on sale_item not created: "));
  // An index on another table is there, so the failure ended the work on one index and not the
  // whole pass.
  EXPECT_FALSE(index_columns("financial_instrument", "read_financial_instrument_related_sale").empty());
}

// Asks SQLite how it would read each statement, on the schema as the application makes it and the
// repair completes it. No rows are put in, so this tests the planner's choice and not the answers.
// Changing an index's columns, or adding another that the planner prefers, can make a case fail.
TEST_F(ReadIndexes, TheSaleLineReadsOfThePagesUseThem) {
  create_all();
  repair();
  // The SQL should stay the same as what the application sends: a small change in a condition can
  // lead the planner to another index, and the case would then prove nothing about the real read.
  struct Case {
    const char* read;
    const char* sql;
    // The text the plan must contain. A bare name accepts the index in any use. With "USING
    // COVERING INDEX" in front, the whole read has to be answered from the index entries without
    // visiting the table, so dropping one carried column from the index breaks the case.
    const char* index;
  };
  // A plus before a column, as in +store_uuid = 's1', keeps the value but tells SQLite not to use
  // an index for that term, which steers the choice to the index named. The sum over thirty days
  // shows what covering takes: it reads start_time, store_uuid, records_pushed and records_pulled,
  // and read_sync_log_start_time carries all four. Reads with SELECT * need the table as well, so
  // their cases ask for the bare name.
  const std::vector<Case> cases = {
      // The sales totals' index of a sale's lines by product also leads with the sale, and the planner
      // takes it for a whole line's read: either serves it without a scan.
      {"a sale's lines", "SELECT * FROM sale_item WHERE sale_uuid = 's1'", "INDEX ix_sale_item_sale_product"},
      {"the lines of a window of sales",
       "SELECT si.line_total FROM sale s INDEXED BY ix_sale_sale_date JOIN sale_item si ON si.sale_uuid = "
       "s.uuid "
       "WHERE s.deleted IS NOT 1 AND s.sale_date >= '2026-01-01' AND s.sale_date < '2026-02-01'",
       "read_sale_item_sale_uuid"},
      {"the lines of chosen sales",
       "SELECT sale_uuid, line_total FROM sale_item WHERE sale_uuid IN (SELECT uuid FROM sale WHERE "
       "sale_date "
       ">= '2026-01-01')",
       "read_sale_item_sale_uuid"},
      {"the figures' pass over every line",
       "SELECT si.sale_uuid, si.line_total, si.quantity * COALESCE(si.unit_cost_price, p.cost_price * CASE "
       "WHEN si.quantity != 0 AND COALESCE(si.base_unit_quantity, 0) != 0 THEN si.base_unit_quantity / "
       "si.quantity ELSE COALESCE((SELECT b.quantity_per_unit FROM bulk_price b WHERE b.product_uuid = "
       "si.product_uuid AND b.unit_name = si.unit_name ORDER BY b.rowid LIMIT 1), 1) END, 0) FROM sale_item "
       "si "
       "LEFT JOIN product p ON p.uuid = si.product_uuid WHERE si.deleted IS NOT 1",
       "USING COVERING INDEX read_sale_item_sale_uuid"},
      {"the statistics' lines of chosen sales",
       "SELECT sale_uuid, product_uuid, unit_name, quantity, line_total, unit_price, discount, "
       "unit_cost_price, "
       "base_unit_quantity, deleted FROM sale_item WHERE sale_uuid IN (SELECT uuid FROM sale WHERE sale_date "
       ">= '2026-01-01') ORDER BY rowid",
       "USING COVERING INDEX read_sale_item_sale_uuid"},
      {"a product's movements",
       "SELECT * FROM stock_movement WHERE product_uuid = 'p1' ORDER BY created_at DESC",
       "read_stock_movement_product_created"},
      {"a product's stock at a branch",
       "SELECT SUM(quantity) FROM stock_movement WHERE product_uuid = 'p1' AND branch_uuid = 'b1' AND deleted "
       "IS NOT 1",
       "USING COVERING INDEX read_stock_movement_product_branch_sum"},
      {"a product's stock",
       "SELECT SUM(quantity) FROM stock_movement WHERE product_uuid = 'p1' AND deleted IS NOT 1",
       "USING COVERING INDEX read_stock_movement_product_branch_sum"},
      {"the latest movements of all products",
       "SELECT * FROM stock_movement WHERE deleted IS NOT 1 AND (+store_uuid = 's' OR +store_uuid IS NULL) "
       "ORDER BY created_at DESC, rowid DESC LIMIT 100",
       "read_stock_movement_created"},
      {"a sale's instruments", "SELECT * FROM financial_instrument WHERE related_sale_uuid = 's1'",
       "read_financial_instrument_related_sale"},
      {"a customer's sales",
       "SELECT * FROM sale WHERE deleted IS NOT 1 AND customer_uuid = 'c1' ORDER BY sale_date DESC, rowid "
       "DESC",
       "read_sale_customer_uuid"},
      {"a customer's open debts",
       "SELECT * FROM financial_instrument WHERE customer_uuid = 'c1' AND type = 'Debt' AND status = "
       "'Outstanding' AND deleted IS NOT 1",
       "read_financial_instrument_customer_uuid"},
      {"a push batch's waiting changes",
       "SELECT * FROM operation_log WHERE status = 'PENDING' AND store_uuid = 's1' AND table_name = 'sale' AND "
       "(next_retry_at IS NULL OR next_retry_at <= '2026-01-01') ORDER BY timestamp ASC LIMIT 250",
       "read_operation_log_pending"},
      {"the changes a table has left",
       "SELECT COUNT(*) FROM operation_log WHERE status = 'PENDING' AND store_uuid = 's1' AND table_name = "
       "'sale'",
       "USING COVERING INDEX read_operation_log_pending"},
      // The outbox figures of every page, each counted over index entries alone.
      {"the store's waiting changes",
       "SELECT COUNT(*) FROM operation_log WHERE status = 'PENDING' AND store_uuid = 's1'",
       "USING COVERING INDEX read_operation_log_status_store"},
      {"the changes refused on a try",
       "SELECT COUNT(*) FROM operation_log WHERE retry_count > 0 AND status = 'PENDING' AND store_uuid = 's1'",
       "USING COVERING INDEX read_operation_log_refused"},
      {"the changes held for the clock",
       "SELECT COUNT(*), MAX(next_retry_at) FROM operation_log WHERE last_error IS NOT NULL AND error_kind = "
       "'clock_skew' AND status = 'PENDING' AND store_uuid = 's1'",
       "USING COVERING INDEX read_operation_log_failed"},
      {"every store's changes held for the clock",
       "SELECT COUNT(*), MAX(next_retry_at) FROM operation_log WHERE last_error IS NOT NULL AND error_kind = "
       "'clock_skew' AND status = 'PENDING' AND 1=1",
       "USING COVERING INDEX read_operation_log_failed"},
      // What a sync cycle, the sync page and the status ask of a long queue, over entries alone or in order.
      {"the records with more than one waiting change",
       "SELECT table_name, record_uuid FROM operation_log WHERE status = 'PENDING' AND store_uuid = 's1' "
       "GROUP BY table_name, record_uuid HAVING COUNT(*) > 1",
       "USING COVERING INDEX read_operation_log_record"},
      {"the waiting changes of those records",
       "SELECT uuid, record_uuid, operation, changed_fields FROM operation_log WHERE +status = 'PENDING' AND "
       "+store_uuid = 's1' AND +table_name = 'sale' AND record_uuid IN ('r1', 'r2') ORDER BY record_uuid "
       "ASC, timestamp DESC",
       "ix_operation_log_record_uuid"},
      // (The state is left out of the lookup: the index of states would read every waiting row.)
      {"the changes the cloud answered with an error",
       "SELECT * FROM operation_log WHERE last_error IS NOT NULL AND +status IN ('PENDING', 'DEAD_LETTER') "
       "AND (store_uuid = 's1' OR store_uuid IS NULL) ORDER BY attempted_at IS NULL, attempted_at DESC, "
       "timestamp DESC LIMIT 50",
       "read_operation_log_failed"},
      {"the waiting changes by table",
       "SELECT table_name, COUNT(*) FROM operation_log WHERE status = 'PENDING' AND store_uuid = 's1' "
       "GROUP BY table_name ORDER BY COUNT(*) DESC",
       "USING COVERING INDEX read_operation_log_record"},
      {"the waiting changes by kind",
       "SELECT operation, COUNT(*) FROM operation_log WHERE status = 'PENDING' AND store_uuid = 's1' "
       "GROUP BY operation",
       "USING COVERING INDEX read_operation_log_record"},
      {"the newest changes of the outbox",
       "SELECT * FROM operation_log WHERE (store_uuid = 's1' OR store_uuid IS NULL) AND timestamp IS NOT "
       "NULL ORDER BY timestamp DESC LIMIT 50",
       "read_operation_log_timestamp"},
      {"the waiting row the outbox writer renews",
       "SELECT uuid FROM operation_log WHERE table_name = 'sale' AND record_uuid = 'r1' AND operation = "
       "'UPDATE' AND status = 'PENDING' ORDER BY \"timestamp\" DESC, uuid DESC LIMIT 1",
       "ix_operation_log_record_uuid"},
      {"the records already queued",
       "SELECT record_uuid FROM operation_log WHERE +status = 'PENDING' AND +table_name = 'sale' AND "
       "record_uuid IN ('r1', 'r2')",
       "ix_operation_log_record_uuid"},
      {"the waiting rows a writer of many records renews",
       "SELECT record_uuid, uuid, changed_fields FROM operation_log WHERE +table_name = 'customer' AND "
       "+operation = 'UPDATE' AND +status = 'PENDING' AND record_uuid IN ('r1', 'r2', NULL) ORDER BY "
       "record_uuid, \"timestamp\" DESC, uuid DESC",
       "ix_operation_log_record_uuid"},
      {"the oldest waiting changes of a table",
       "SELECT * FROM operation_log WHERE store_uuid = 's1' AND status = 'PENDING' AND table_name = 'sale' "
       "ORDER BY \"timestamp\" ASC LIMIT 5",
       "read_operation_log_pending"},
      {"the waiting changes still in their pause",
       "SELECT COUNT(*) FROM operation_log WHERE status = 'PENDING' AND store_uuid = 's1' AND "
       "next_retry_at IS NOT NULL AND next_retry_at > '2026-01-01'",
       "USING COVERING INDEX read_operation_log_backed_off"},
      {"the pauses Sync now ends",
       "UPDATE operation_log SET next_retry_at = NULL WHERE status = 'PENDING' AND store_uuid = 's1' AND "
       "next_retry_at IS NOT NULL AND (error_kind IS NULL OR error_kind NOT IN ('clock_skew', 'conflict', "
       "'name_taken'))",
       "read_operation_log_backed_off"},
      {"the products created on more than one till",
       "SELECT product_uuid, MAX(created_at) FROM stock_movement WHERE reference_type = 'product_creation' AND "
       "coalesce(deleted, 0) = 0 AND (+store_uuid = 's1' OR +store_uuid IS NULL) GROUP BY product_uuid HAVING "
       "COUNT(*) > 1 ORDER BY MAX(created_at) DESC LIMIT 100",
       "USING COVERING INDEX read_stock_movement_product_creation"},
      {"a product's receipts since its cost basis, replayed for its average cost",
       "SELECT m.created_at, m.uuid, m.quantity, COALESCE(m.unit_cost, (SELECT i.unit_cost_per_base FROM "
       "purchase_expense_item i WHERE i.purchase_uuid = m.reference_uuid AND i.product_uuid = m.product_uuid "
       "ORDER BY i.created_at LIMIT 1)) FROM stock_movement m WHERE m.product_uuid = 'p1' AND m.created_at > "
       "'2026-01-01' AND m.deleted IS NOT 1 AND m.quantity > 0 AND (m.unit_cost > 0 OR (m.unit_cost IS NULL AND "
       "m.movement_type = 'purchase')) ORDER BY m.created_at, m.uuid",
       "USING COVERING INDEX read_stock_movement_receipts"},
      {"the week's sales",
       "SELECT COUNT(*) FROM \"sale\" WHERE deleted IS NOT 1 AND (+store_uuid = 's1' OR +store_uuid IS NULL) AND "
       "created_at >= '2026-01-01'",
       "USING COVERING INDEX read_sale_created_at"},
      {"the store's newest events",
       "SELECT * FROM log WHERE deleted IS NOT 1 AND (store_uuid IS NULL OR store_uuid = 's1') ORDER BY "
       "timestamp DESC LIMIT 10",
       "read_log_timestamp"},
      {"the newest cycles",
       "SELECT * FROM sync_log WHERE (+store_uuid = 's1' OR +store_uuid IS NULL) ORDER BY start_time DESC LIMIT "
       "10",
       "read_sync_log_start_time"},
      {"thirty days of cycles summed",
       "SELECT COALESCE(SUM(records_pushed), 0), COALESCE(SUM(records_pulled), 0) FROM sync_log WHERE "
       "start_time >= '2026-01-01' AND (+store_uuid = 's1' OR +store_uuid IS NULL)",
       "USING COVERING INDEX read_sync_log_start_time"},
      {"the stale cycles of this till",
       "UPDATE sync_log SET status = 'stalled' WHERE status = 'in_progress' AND device_uuid = 'd1' AND "
       "store_uuid = 's1' AND start_time < '2026-01-01'",
       "read_sync_log_status_start"},
      {"the last successful cycle",
       "SELECT * FROM sync_log WHERE status = 'success' AND (+store_uuid = 's1' OR +store_uuid IS NULL) ORDER "
       "BY end_time DESC LIMIT 1",
       "read_sync_log_status_end"},
      {"the last end of a state", "SELECT MAX(end_time) FROM sync_log WHERE status = 'partial'",
       "USING COVERING INDEX read_sync_log_status_end"},
  };
  for (const auto& c : cases) {
    const std::string p = plan(c.sql);
    // A failed case does not stop the loop, so one run shows each read that lost its index, with
    // its description and the plan chosen instead.
    EXPECT_NE(p.find(c.index), std::string::npos) << c.read << ":\n" << p;
  }
}

}  // namespace
}  // namespace kov::maintenance_testing

namespace kov::maintenance_testing {
namespace {

// The till list's version counter: raised by writes to what the list shows, in their own transaction;
// a database missing a table it watches gets no counter, and its triggers go with it, so that writes
// to the other table still work.
TEST_F(ReadIndexes, TheCatalogueCounterFollowsItsTablesOrStandsAside) {
  // Only the two tables the counter watches, with few columns. There is no last_synced in product
  // here, though an update below sets it: that column has to come from the repair.
  db.exec(R"sql(
    CREATE TABLE product (uuid VARCHAR(36) PRIMARY KEY, name VARCHAR(80), sku VARCHAR(50), stock NUMERIC(10, 3));
    CREATE TABLE bulk_price (uuid VARCHAR(36) PRIMARY KEY, product_uuid VARCHAR(36), unit_name VARCHAR(50));
  )sql");
  repair();
  // Reads the single counter row anew at each call, so the checks below see the value after the
  // write just made.
  const auto version = [&] { return scalar(db, "SELECT version FROM catalogue_version WHERE id = 1"); };
  // The starting value is read and not assumed; the test fixes only the steps from it.
  const auto before = version();
  db.exec("INSERT INTO product (uuid, name, sku, stock) VALUES ('p1', 'Tea', 'T', 1)");
  EXPECT_EQ(version(), before + 1);
  // A write of last_synced alone must not raise the counter, or each push of a product would make
  // the list look changed.
  db.exec("UPDATE product SET last_synced = '2026-01-01 00:00:00' WHERE uuid = 'p1'");
  EXPECT_EQ(version(), before + 1) << "a column the list does not show";
  // The stock is shown in the list, so this is the second counted write: one for the insert, none
  // for the sync time, one for the stock.
  db.exec("UPDATE product SET stock = 2 WHERE uuid = 'p1'");
  EXPECT_EQ(version(), before + 2);

  // With one of the two tables gone, the next repair has to take away a counter that already
  // exists, not merely refrain from making one.
  db.exec("DROP TABLE bulk_price");
  repair();
  // The pattern finds the table and whatever else begins with its name, the triggers included, so
  // zero means that nothing of the counter is left in the schema.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM sqlite_master WHERE name LIKE 'catalogue_version%'"), 0);
  // A trigger left on product would try to write to the counter table that is gone, and this plain
  // update would fail with it.
  db.exec("UPDATE product SET stock = 3 WHERE uuid = 'p1'");
  EXPECT_EQ(scalar(db, "SELECT stock FROM product WHERE uuid = 'p1'"), 3);
  EXPECT_EQ(logs.count_level(warn), 0);
}

}  // namespace
}  // namespace kov::maintenance_testing
