#include "models/stock_totals.h"

#include <sqlcipher/sqlite3.h>

#include <map>
#include <utility>
#include <vector>

namespace kov::models::stock_totals {
namespace {

// The statements of a trigger that add `count` movements of `product` in `month` totalling `quantity`
// to the rows (all four are SQL expressions over the trigger's OLD. or NEW. columns). The month's row
// and every later one of the product move by the quantity; a month without a row gets one, carrying on
// from the product's last row before it. Taking movements away (negative count and quantity) drops a
// month's row once it holds none, which also drops what rounding left in it: the rows after it already
// hold the same running sum without its movements. A null month or product changes no row. OR FAIL: a
// statement that cannot abort halfway keeps no statement journal of the pages it writes (the guards
// leave it no constraint to fail on).
std::vector<std::string> adjust_sql(const std::string& product, const std::string& month,
                                    const std::string& count, const std::string& quantity, bool adding) {
  const std::string table = MONTH_TABLE;
  std::vector<std::string> sql = {"UPDATE OR FAIL " + table + " SET through = through + " + quantity +
                                  ", movements = movements + (CASE WHEN period = " + month + " THEN " +
                                  count + " ELSE 0 END) WHERE product_uuid = " + product +
                                  " AND period >= " + month};
  if (adding)
    sql.push_back("INSERT OR FAIL INTO " + table + " (product_uuid, period, movements, through) SELECT " +
                  product + ", " + month + ", " + count + ", IFNULL((SELECT through FROM " + table +
                  " WHERE product_uuid = " + product + " AND period < " + month +
                  " ORDER BY period DESC LIMIT 1), 0) + " + quantity + " WHERE " + product +
                  " IS NOT NULL AND " + month + " IS NOT NULL AND NOT EXISTS (SELECT 1 FROM " + table +
                  " WHERE product_uuid = " + product + " AND period = " + month + ")");
  else
    sql.push_back("DELETE FROM " + table + " WHERE product_uuid = " + product + " AND period = " + month +
                  " AND movements <= 0");
  return sql;
}

// The month a trigger's movement (`m` is "OLD." or "NEW.") counts in, null when it counts in none: a
// live movement is one whose `deleted` is not 1 (null is live), as in every ledger sum.
std::string month_of(const std::string& m) {
  return "(CASE WHEN " + m + "deleted IS NOT 1 AND typeof(" + m + "created_at) = 'text' THEN substr(" + m +
         "created_at, 1, 7) END)";
}

std::string effect_of(const std::string& m, bool adding) {
  std::string body;
  for (const auto& statement :
       adjust_sql(m + "product_uuid", month_of(m), adding ? "1" : "-1",
                  std::string(adding ? "" : "-") + "IFNULL(" + m + "quantity, 0)", adding))
    body += statement + ";\n";
  return body;
}

struct Trigger {
  std::string name, sql;
};

const std::string WITHIN_MARK = std::string("(SELECT covered FROM ") + MARK_TABLE + ")";

// Only movements within the mark are in the rows; a later one is read as it stands when it is folded.
// An update fires the trigger only when it sets one of the columns the rows read (`OF`): updates of
// other columns, the sync bookkeeping's among them, run as if there were no trigger. Removing the
// mark's own row moves the mark down to the row before it, so that a new movement, which takes the
// rowid after the ledger's last, always lands after the mark. A tombstone's purge removes rows that
// are already out of the sums, so only that mark can change.
std::vector<Trigger> triggers() {
  return {
      {"stock_total_update",
       "CREATE TRIGGER stock_total_update AFTER UPDATE OF product_uuid, created_at, quantity, deleted ON "
       "stock_movement WHEN OLD.rowid <= " +
           WITHIN_MARK +
           " AND (OLD.product_uuid IS NOT NEW.product_uuid OR OLD.created_at IS NOT NEW.created_at OR "
           "OLD.quantity IS NOT NEW.quantity OR OLD.deleted IS NOT NEW.deleted) BEGIN\n" +
           effect_of("OLD.", false) + effect_of("NEW.", true) + "END"},
      {"stock_total_delete",
       "CREATE TRIGGER stock_total_delete AFTER DELETE ON stock_movement WHEN OLD.rowid <= " + WITHIN_MARK +
           " BEGIN\n" + effect_of("OLD.", false) + "UPDATE " + MARK_TABLE +
           " SET covered = IFNULL((SELECT MAX(rowid) FROM stock_movement WHERE rowid < OLD.rowid), 0), "
           "covered_uuid = (SELECT uuid FROM stock_movement WHERE rowid < OLD.rowid ORDER BY rowid DESC "
           "LIMIT "
           "1) WHERE covered = OLD.rowid;\nEND"},
  };
}

bool has_object(orm::Connection& c, const char* type, const std::string& name) {
  return !c.query("SELECT 1 FROM sqlite_master WHERE type = :t AND name = :n", {{"t", type}, {"n", name}})
              .empty();
}

// From the schema the connection holds in memory: no read of the database, which a fold at every
// flush would pay.
bool has_table(orm::Connection& c, const char* name) {
  return sqlite3_table_column_metadata(c.raw(), "main", name, nullptr, nullptr, nullptr, nullptr, nullptr,
                                       nullptr) == SQLITE_OK;
}

// The mark, when the tables are there and it names its row. A ledger copied row by row into a new
// table (a rebuild of its columns) numbers its rows again: the mark then names another row, or none.
std::optional<std::int64_t> valid_mark(orm::Connection& c) {
  if (!has_table(c, MONTH_TABLE) || !has_table(c, MARK_TABLE)) return std::nullopt;
  orm::Statement& mark = c.cached(
      std::string("SELECT m.covered, m.covered = 0 OR m.covered_uuid = (SELECT uuid FROM stock_movement "
                  "WHERE rowid = m.covered) FROM ") +
      MARK_TABLE + " m");
  // Read and let go at once: a statement left part-way holds its snapshot, and the connection's later
  // reads with it.
  std::optional<std::int64_t> at;
  if (mark.step() && !mark.column_is_null(0) && mark.column_real(1) != 0) at = mark.column(0).as_integer();
  // Exactly one row.
  if (at && mark.step()) at.reset();
  mark.reset();
  return at;
}

bool current(orm::Connection& c) {
  if (!has_object(c, "table", VERSION_TABLE) || !covered(c)) return false;
  const auto rows = c.query(std::string("SELECT MAX(version) FROM ") + VERSION_TABLE);
  return !rows.empty() && !rows[0][0].is_null() && rows[0][0].as_integer() >= VERSION;
}

// Sets the mark to the ledger's last row.
void mark_last(orm::Connection& c) {
  c.exec(std::string("DELETE FROM ") + MARK_TABLE);
  c.exec(std::string("INSERT INTO ") + MARK_TABLE +
         " (covered, covered_uuid) SELECT IFNULL(MAX(rowid), 0), (SELECT uuid FROM stock_movement ORDER BY "
         "rowid "
         "DESC LIMIT 1) FROM stock_movement");
}

}  // namespace

// The rows are worth reading only while the triggers keep them (a ledger rebuilt as a new table drops
// them with the old one) and through their index.
std::optional<std::int64_t> covered(orm::Connection& c) {
  const auto all = triggers();
  std::string sql = std::string("SELECT COUNT(*) FROM sqlite_master WHERE (type = 'index' AND name = '") +
                    MONTH_INDEX + "') OR (type = 'trigger' AND name IN (";
  for (std::size_t i = 0; i < all.size(); ++i) sql += (i ? ", '" : "'") + all[i].name + "'";
  if (c.query(sql + "))").at(0)[0].as_integer() != static_cast<std::int64_t>(all.size() + 1))
    return std::nullopt;
  return valid_mark(c);
}

void rebuild(orm::Connection& c) {
  c.exec(std::string("DELETE FROM ") + MONTH_TABLE);
  // Each product's months in order, their running sum carried from one to the next.
  orm::Statement months(
      c.raw(),
      "SELECT product_uuid, substr(created_at, 1, 7), COUNT(*), TOTAL(quantity) FROM "
      "stock_movement WHERE deleted IS NOT 1 AND typeof(created_at) = 'text' AND product_uuid "
      "IS NOT NULL GROUP BY 1, 2 ORDER BY 1, 2");
  orm::Statement insert(c.raw(), std::string("INSERT INTO ") + MONTH_TABLE +
                                     " (product_uuid, period, movements, through) VALUES (:p, :m, :n, :t)");
  std::string product;
  double through = 0;
  while (months.step()) {
    if (months.column_text(0) != product) {
      product = std::string(months.column_text(0));
      through = 0;
    }
    through += months.column_real(3);
    insert.bind(
        {{"p", product}, {"m", std::string(months.column_text(1))}, {"n", months.column(2)}, {"t", through}});
    insert.step();
    insert.reset();
  }
  mark_last(c);
}

void fold(orm::Connection& c) {
  const std::optional<std::int64_t> at = valid_mark(c);
  if (!at) return;
  // The tail, summed by product and month.
  std::map<std::pair<std::string, std::string>, std::pair<std::int64_t, double>> moved;
  std::int64_t last = *at;
  std::string last_uuid;
  {
    orm::Statement& tail = c.cached(
        "SELECT rowid, uuid, product_uuid, created_at, quantity, deleted IS NOT 1 AND typeof(created_at) = "
        "'text' FROM stock_movement WHERE rowid > :r ORDER BY rowid");
    tail.bind({{"r", *at}});
    while (tail.step()) {
      last = tail.column(0).as_integer();
      last_uuid = std::string(tail.column_text(1));
      if (tail.column_real(5) == 0 || tail.column_is_null(2)) continue;
      auto& sums = moved[{std::string(tail.column_text(2)), std::string(tail.column_text(3).substr(0, 7))}];
      sums.first += 1;
      sums.second += tail.column_real(4);
    }
    tail.reset();
  }
  if (last == *at) return;
  // No savepoint of its own: a statement that fails here fails the flush that called it, and with it
  // the caller's transaction, so rows and mark never part. A month's row is most often there (the
  // current month's, met by an earlier flush) and has none after it; a new one is inserted from given
  // values, because an insert that selects from its own table first copies what it selects.
  const std::string table = MONTH_TABLE;
  const std::string same_month =
      "UPDATE OR FAIL " + table +
      " SET through = through + :q, movements = movements + :n WHERE product_uuid = "
      ":p AND period = :m";
  const std::string new_month =
      "INSERT OR FAIL INTO " + table +
      " (product_uuid, period, movements, through) VALUES (:p, :m, :n, IFNULL((SELECT "
      "through FROM " +
      table + " WHERE product_uuid = :p AND period < :m ORDER BY period DESC LIMIT 1), 0) + :q)";
  const std::string later_months =
      "UPDATE OR FAIL " + table + " SET through = through + :q WHERE product_uuid = :p AND period > :m";
  const auto run = [&c](const std::string& sql, const orm::Params& params) {
    orm::Statement& statement = c.cached(sql);
    statement.bind(params);
    statement.step();
    statement.reset();
  };
  for (const auto& [key, sums] : moved) {
    const orm::Params params = {{"p", key.first}, {"m", key.second}, {"n", sums.first}, {"q", sums.second}};
    run(same_month, params);
    if (c.changes() == 0) run(new_month, params);
    run(later_months, {{"p", key.first}, {"m", key.second}, {"q", sums.second}});
  }
  orm::Statement& mark =
      c.cached(std::string("UPDATE ") + MARK_TABLE + " SET covered = :r, covered_uuid = :u");
  mark.bind({{"r", last}, {"u", last_uuid}});
  mark.step();
  mark.reset();
}

bool install(orm::Connection& c) {
  if (!has_object(c, "table", "stock_movement")) return false;
  if (current(c)) {
    // Movements written past the data layer since (an import by SQL, say) join the rows now rather
    // than be read one by one by every balance sheet until the next flush that writes one.
    c.exec("SAVEPOINT stock_totals_install");
    try {
      fold(c);
      c.exec("RELEASE stock_totals_install");
    } catch (...) {
      c.exec("ROLLBACK TO stock_totals_install; RELEASE stock_totals_install;");
      throw;
    }
    return false;
  }
  c.exec("SAVEPOINT stock_totals_install");
  try {
    for (const auto& row : c.query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                                   "'stock\\_total\\_%' ESCAPE '\\'"))
      c.exec("DROP TRIGGER IF EXISTS " + orm::quote_identifier(row[0].as_text()));
    for (const char* table : {MONTH_TABLE, MARK_TABLE, VERSION_TABLE})
      c.exec(std::string("DROP TABLE IF EXISTS ") + table);
    // A plain table (tools that walk every table by rowid read it) whose one index holds what a reader
    // needs in product and month order, so that one pass over it reads no row of the table. No unique
    // key, whose index would be one more write: every write below looks its row up before inserting.
    c.exec(std::string("CREATE TABLE ") + MONTH_TABLE +
           " (product_uuid TEXT NOT NULL, period TEXT NOT NULL, movements INTEGER NOT NULL, through REAL NOT "
           "NULL)");
    c.exec(std::string("CREATE INDEX ") + MONTH_INDEX + " ON " + MONTH_TABLE +
           " (product_uuid, period, through)");
    c.exec(std::string("CREATE TABLE ") + MARK_TABLE + " (covered INTEGER NOT NULL, covered_uuid TEXT)");
    c.exec(std::string("CREATE TABLE ") + VERSION_TABLE + " (version INTEGER NOT NULL)");
    for (const auto& t : triggers()) c.exec(t.sql);
    rebuild(c);
    c.exec(std::string("INSERT INTO ") + VERSION_TABLE + " (version) VALUES (" + std::to_string(VERSION) +
           ")");
    c.exec("RELEASE stock_totals_install");
  } catch (...) {
    c.exec("ROLLBACK TO stock_totals_install; RELEASE stock_totals_install;");
    throw;
  }
  return true;
}

}  // namespace kov::models::stock_totals
