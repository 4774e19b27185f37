// The migration tool on a real database: the two-head chain upgraded and downgraded with its rows kept
// through the table rebuilds, the version table's heads, refusals that leave nothing behind, and the
// offline SQL, which builds the same schema when run.
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <set>
#include <sstream>

#include "platform/migrate/runner.h"
#include "support/migration_chain.h"
#include "support/temp_dir.h"

namespace kov::migrate_testing {
namespace {

using migrate::Inspector;
using migrate::Migrator;

// No key is set, so the file is an ordinary SQLite database. Foreign keys are a per-connection
// setting in SQLite and are turned on here, so that a rebuild which wrongly cascades would show up
// in the rows.
orm::Connection open_plain(const std::string& path) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  orm::Connection c{orm::SqliteHandle(raw)};
  c.exec("PRAGMA foreign_keys=ON");
  return c;
}

// For comparing heads where their order does not matter.
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Every table, its columns with their definitions, and its indexes: what two schemas must share.
std::string schema_of(orm::Connection& c) {
  // The text leaves out rows and foreign key names, so two databases with different data can still
  // compare equal. The version table is listed like the others.
  Inspector in(c);
  std::string out;
  for (const auto& t : in.table_names()) {
    out += t + "(";
    for (const auto& col : in.columns(t))
      out += col.name + " " + col.type + (col.not_null ? " NN" : "") + " d=" + col.default_sql.value_or("-") +
             " pk=" + std::to_string(col.pk) + ";";
    for (const auto& fk : in.foreign_keys(t)) out += " fk>" + fk.ref_table + "/" + fk.on_delete;
    for (const auto& i : in.indexes(t)) out += " ix:" + i.name;
    out += ")\n";
  }
  return out;
}

// Member order matters: the database file lives in dir, so dir is made first and removed last,
// after the connection has closed. The migrator is built from the history above it.
class Tool : public ::testing::Test {
 protected:
  kov::testing::TempDir dir;
  orm::Connection db = open_plain(dir / "t.db");
  migrate::History history = two_head_history();
  Migrator migrator{history};

  std::int64_t count(const std::string& sql) { return db.query(sql)[0][0].as_integer(); }
};

TEST_F(Tool, HistoryHasTwoHeadsAndAHeadTargetIsRefused) {
  EXPECT_EQ(as_set(migrator.heads()), (std::set<std::string>{"b2", "c3"}));
  EXPECT_EQ(history.bases(), std::vector<std::string>{"a1"});
  // With two heads "head" is ambiguous, and the refusal must come before any revision runs. The
  // plural "heads" means both.
  EXPECT_THROW(migrator.upgrade(db, "head"), std::invalid_argument);
  EXPECT_FALSE(Inspector(db).has_table("item"));
  EXPECT_EQ(migrator.history_text(),
            "a1 -> c3 (head), tags\na1 -> b2 (head), item price\n<base> -> a1, items and lines\n");
}

TEST_F(Tool, UpgradeToHeadsRebuildsTheTableKeepingEveryRowAndTheRowsThatReferToIt) {
  // Stopping at a1 allows rows to be stored in the old shape, with the legacy column, before b2
  // rebuilds the table.
  EXPECT_EQ(migrator.upgrade(db, "a1"), std::vector<std::string>{"a1"});
  EXPECT_EQ(migrator.current(db), std::vector<std::string>{"a1"});
  db.exec("INSERT INTO item (id, name, legacy) VALUES ('i1', 'Rice', 'x'), ('i2', 'Beans', 'y')");
  db.exec("INSERT INTO line (item_id, qty) VALUES ('i1', 3), ('i2', 4)");

  EXPECT_EQ(migrator.upgrade(db, "heads"), (std::vector<std::string>{"b2", "c3"}));
  EXPECT_EQ(as_set(migrator.current(db)), (std::set<std::string>{"b2", "c3"}));
  Inspector in(db);
  EXPECT_EQ(in.column_names("item"), (std::vector<std::string>{"id", "name", "price"}));
  EXPECT_TRUE(in.has_table("tag"));
  // The rebuild copied the rows, re-created the index, and did not cascade into the lines.
  EXPECT_EQ(db.query("SELECT name FROM item WHERE id = 'i1'")[0][0].as_text(), "Rice");
  // With foreign keys on, dropping the old item table would first delete its rows and so set off
  // their ON DELETE actions. Both lines still being here shows that the rebuild avoided that.
  EXPECT_EQ(count("SELECT count(*) FROM line"), 2);
  EXPECT_EQ(in.indexes("item").size(), 2u);  // ix_item_name and the key's own
  // Rows from before the rebuild must get the new column's default.
  EXPECT_EQ(count("SELECT price FROM item WHERE id = 'i2'"), 0);
  EXPECT_EQ(count("PRAGMA foreign_keys"), 1) << "foreign keys are switched back on after the run";
  EXPECT_THROW(db.exec("INSERT INTO item (id, name) VALUES ('i3', NULL)"), std::exception)
      << "name is now required";
  // A second upgrade has nothing to do.
  EXPECT_TRUE(migrator.upgrade(db, "heads").empty());
}

TEST_F(Tool, DowngradeWalksBackToEachTargetAndUpgradeAgainRestoresTheHeads) {
  migrator.upgrade(db, "a1");
  // Taken before any rows are added, which is fine because the snapshot holds structure only.
  const std::string after_a1 = schema_of(db);
  db.exec("INSERT INTO item (id, name, legacy) VALUES ('i1', 'Rice', 'x')");
  db.exec("INSERT INTO line (item_id, qty) VALUES ('i1', 3)");
  migrator.upgrade(db, "heads");
  const std::string at_heads = schema_of(db);

  // Undone in the reverse of the order they were applied. The target a1 itself stays applied.
  EXPECT_EQ(migrator.downgrade(db, "a1"), (std::vector<std::string>{"c3", "b2"}));
  EXPECT_EQ(migrator.current(db), std::vector<std::string>{"a1"});
  EXPECT_EQ(schema_of(db), after_a1);
  EXPECT_EQ(count("SELECT count(*) FROM line"), 1);
  EXPECT_EQ(db.query("SELECT name FROM item")[0][0].as_text(), "Rice");

  // Only one branch back: the other head stays.
  migrator.upgrade(db, "heads");
  // Going down to c3 undoes what c3 does not depend on. That is b2 alone, since a1 is the parent
  // of c3.
  EXPECT_EQ(migrator.downgrade(db, "c3"), std::vector<std::string>{"b2"});
  EXPECT_EQ(as_set(migrator.current(db)), (std::set<std::string>{"c3"}));
  migrator.upgrade(db, "heads");
  EXPECT_EQ(schema_of(db), at_heads);

  EXPECT_EQ(migrator.downgrade(db, "base").size(), 3u);
  EXPECT_TRUE(migrator.current(db).empty());
  // The version table outlives the last revision. It is left empty, which is what having no
  // current revision means.
  EXPECT_EQ(Inspector(db).table_names(), std::vector<std::string>{migrate::VERSION_TABLE});
}

TEST_F(Tool, AFailingRevisionLeavesTheDatabaseAtTheRevisionBeforeIt) {
  migrate::History h = two_head_history();
  h.add(revision(
      "d4", {"b2"}, "fails half way",
      [](migrate::Operations& ops) {
        // The table is created before the statement that fails, so its absence afterwards shows
        // that the schema change was rolled back too.
        ops.create_table("half", {migrate::Column("id", "INTEGER").primary()});
        ops.execute("INSERT INTO no_such_table VALUES (1)");
      },
      nullptr));
  Migrator m(h);
  m.upgrade(db, "a1");
  // The way from a1 to d4 leads through b2 but not c3. As b2 is kept when d4 fails, each revision
  // must be committed by itself.
  EXPECT_THROW(m.upgrade(db, "d4"), std::exception);
  EXPECT_EQ(m.current(db), std::vector<std::string>{"b2"});
  Inspector in(db);
  EXPECT_FALSE(in.has_table("half"));
  EXPECT_FALSE(in.has_column("item", "legacy")) << "b2, run before the failure, stays applied";
}

TEST_F(Tool, ARunThatLeavesABrokenForeignKeyIsRolledBack) {
  migrate::History h = two_head_history();
  h.add(revision(
      "d4", {"a1"}, "orphan line",
      [](migrate::Operations& ops) {
        // No item has this id. Foreign keys are off while revisions run, so SQLite accepts the
        // row, and the broken reference has to be found by a check before the commit.
        ops.execute("INSERT INTO line (item_id, qty) VALUES (:item, 1)", {{"item", "missing"}});
      },
      nullptr));
  Migrator m(h);
  m.upgrade(db, "a1");
  EXPECT_THROW(m.upgrade(db, "d4"), std::runtime_error);
  EXPECT_EQ(count("SELECT count(*) FROM line"), 0);
  // The version must go back along with the row, or d4 would count as applied.
  EXPECT_EQ(m.current(db), std::vector<std::string>{"a1"});
}

TEST_F(Tool, OfflineSqlBuildsTheSameSchemaAsTheOnlineRun) {
  std::ostringstream sql;
  migrator.upgrade_sql(sql, "heads");
  const std::string text = sql.str();
  // The script has to spell out what an online run does step by step, version rows included: a1 is
  // recorded after the first revision and removed once a later one takes its place.
  for (const char* expected :
       {"BEGIN TRANSACTION;", "CREATE TABLE \"item\"", "CREATE TABLE \"_migrate_tmp_item\"",
        "INSERT INTO \"_migrate_tmp_item\" (\"id\", \"name\") SELECT \"id\", \"name\" FROM \"item\"",
        "ALTER TABLE \"_migrate_tmp_item\" RENAME TO \"item\"",
        "INSERT INTO \"schema_version\" (version_num) VALUES ('a1');",
        "DELETE FROM \"schema_version\" WHERE version_num = 'a1';", "COMMIT;"}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
  // Nothing was run against a database.
  EXPECT_FALSE(Inspector(db).has_table("item"));

  db.exec("PRAGMA foreign_keys=OFF");
  db.exec(text);
  kov::testing::TempDir other;
  orm::Connection online = open_plain(other / "o.db");
  migrator.upgrade(online, "heads");
  // The two databases were built in different ways, one by running the text and one by the
  // migrator.
  EXPECT_EQ(schema_of(db), schema_of(online));
  EXPECT_EQ(as_set(migrator.current(db)), (std::set<std::string>{"b2", "c3"}));

  // A range starts from the revisions given.
  std::ostringstream down;
  // There is no version table to read offline, so the starting heads are passed in.
  migrator.downgrade_sql(down, "a1", {"b2", "c3"});
  EXPECT_NE(down.str().find("Running downgrade b2 -> a1"), std::string::npos);
  // The rebuild creates its table under the temporary name, so this text could only come from
  // running a1 forwards.
  EXPECT_EQ(down.str().find("CREATE TABLE \"item\""), std::string::npos);
}

TEST_F(Tool, OfflineRebuildWithoutTheTableShapeIsRefused) {
  migrate::History h;
  h.add(revision(
      "x1", {}, "rebuild",
      [](migrate::Operations& ops) {
        ops.batch_alter_table("item", [](migrate::BatchOperations& b) { b.drop_column("legacy"); });
      },
      nullptr));
  std::ostringstream sql;
  // A rebuild must know the table's columns in order to copy them. Online they are read from the
  // database; offline there is nothing to ask, so the tool refuses instead of writing a guess.
  EXPECT_THROW(Migrator(h).upgrade_sql(sql, "heads"), std::logic_error);
}

TEST(History, RefusesUnknownParentsDuplicatesAndCycles) {
  migrate::History dup;
  dup.add(revision("a", {}, "", nullptr, nullptr));
  // A duplicate is refused as soon as it is added. Unknown parents and cycles wait for check,
  // because a parent may legitimately be added after its child.
  EXPECT_THROW(dup.add(revision("a", {}, "", nullptr, nullptr)), std::invalid_argument);

  migrate::History orphan;
  orphan.add(revision("a", {"zz"}, "", nullptr, nullptr));
  EXPECT_THROW(orphan.check(), std::invalid_argument);

  migrate::History cycle;
  // Names b before b exists, which add accepts. The cycle is closed only by the next line.
  cycle.add(revision("a", {"b"}, "", nullptr, nullptr));
  cycle.add(revision("b", {"a"}, "", nullptr, nullptr));
  EXPECT_THROW(cycle.check(), std::invalid_argument);

  // A merge revision follows both heads and becomes the only one.
  migrate::History merged = kov::migrate_testing::two_head_history();
  merged.add(revision("m5", {"b2", "c3"}, "merge", nullptr, nullptr));
  EXPECT_EQ(merged.heads(), std::vector<std::string>{"m5"});
}

TEST(Literals, OfflineValuesAreWrittenAsSqlLiterals) {
  const struct {
    orm::Value value;
    const char* literal;
  } cases[] = {{orm::Value(), "NULL"},
               {orm::Value(7), "7"},
               {orm::Value(2.5), "2.5"},
               {orm::Value(3.0), "3.0"},
               {orm::Value("it's"), "'it''s'"}};
  // 3.0 keeps its decimal so that it stays a real number in SQL, and the quote inside the text is
  // doubled.
  for (const auto& c : cases) EXPECT_EQ(migrate::sql_literal(c.value), c.literal);
  // The ":a" inside quotes is text, not a parameter, and must stay as it is.
  EXPECT_EQ(
      migrate::render_literal_sql("UPDATE t SET a = :a WHERE b = ':a' AND c = :c", {{"a", 1}, {"c", "x"}}),
      "UPDATE t SET a = 1 WHERE b = ':a' AND c = 'x'");
  // A parameter without a value is refused, since a script left with a placeholder could not be
  // run as it stands.
  EXPECT_THROW(migrate::render_literal_sql("SELECT :missing", {}), std::invalid_argument);
}

TEST_F(Tool, BatchKeepsNamedForeignKeysAndCanDropOne) {
  db.exec("CREATE TABLE parent (id TEXT PRIMARY KEY)");
  db.exec(
      "CREATE TABLE child (id TEXT PRIMARY KEY, parent_id TEXT, other TEXT, CONSTRAINT fk_child_parent "
      "FOREIGN KEY (parent_id) REFERENCES parent (id) ON DELETE CASCADE, UNIQUE (other))");
  db.exec("INSERT INTO parent VALUES ('p')");
  db.exec("INSERT INTO child VALUES ('c', 'p', 'o')");
  migrate::Operations ops(db);
  // Operations are used directly here, without a migrator run to switch foreign keys off around
  // them, so the test does it.
  db.exec("PRAGMA foreign_keys=OFF");
  // SQLite's ALTER TABLE cannot change a column's type, so this forces a rebuild, in which the
  // constraints have to be carried over.
  ops.batch_alter_table("child", [](migrate::BatchOperations& b) {
    b.alter_column("other", migrate::AlterColumn().set_type("VARCHAR(9)"));
  });
  Inspector in(db);
  ASSERT_EQ(in.foreign_keys("child").size(), 1u);
  EXPECT_EQ(in.foreign_keys("child")[0].name, "fk_child_parent");
  EXPECT_EQ(in.foreign_keys("child")[0].on_delete, "CASCADE");
  // Index 2 is the third column, "other", so this also checks that the column order is kept.
  EXPECT_EQ(in.columns("child")[2].type, "VARCHAR(9)");
  // The id is new and the parent exists, so only the repeated "o" in the unique column can make
  // this fail.
  EXPECT_THROW(db.exec("INSERT INTO child VALUES ('d', 'p', 'o')"), std::exception)
      << "the unique constraint stays";
  // Dropping works by name, which is why the name had to survive the first rebuild. The same
  // inspector then has to report the new shape.
  ops.batch_alter_table("child", [](migrate::BatchOperations& b) { b.drop_constraint("fk_child_parent"); });
  EXPECT_TRUE(in.foreign_keys("child").empty());
  EXPECT_EQ(count("SELECT count(*) FROM child"), 1);
  // An unknown name is an error, so a misspelt constraint in a revision does not pass unnoticed.
  EXPECT_THROW(ops.batch_alter_table("child", [](migrate::BatchOperations& b) { b.drop_constraint("nope"); }),
               std::invalid_argument);
}

}  // namespace
}  // namespace kov::migrate_testing
