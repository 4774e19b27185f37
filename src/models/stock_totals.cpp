#include "models/stock_totals.h"

#include <array>
#include <vector>

namespace kov::models::stock_totals {
namespace {

struct Level {
  const char* table;
  int length;  // how many characters of `created_at` name the period
};
constexpr std::array<Level, 2> LEVELS = {{{MONTH_TABLE, 7}, {YEAR_TABLE, 4}}};

// The period of a movement whose columns are prefixed by `m` ("NEW.", "OLD."); null, which no row
// takes, when its stamp is not text.
std::string period_of(const std::string& m, int length) {
  return "(CASE WHEN typeof(" + m + "created_at) = 'text' THEN substr(" + m + "created_at, 1, " +
         std::to_string(length) + ") END)";
}

// Adds (sign "+") or takes away (sign "-") one movement in each level's row. A row is made only when
// the update found none (changes() counts the trigger's own last statement), so the common case is one
// statement per level; the NOT NULL columns make that insert skip a movement without a period or a
// product. A row left without movements is dropped, which also drops what rounding left in its sum.
std::string movement_effect(const std::string& m, const char* sign) {
  const std::string sg = std::string(" ") + sign + " ";
  std::string sql;
  for (const auto& level : LEVELS) {
    const std::string table = level.table;
    const std::string period = period_of(m, level.length);
    const std::string row = " WHERE period = " + period + " AND product_uuid = " + m + "product_uuid";
    sql += "UPDATE " + table + " SET movements = movements" + sg + "1, quantity = quantity" + sg + "IFNULL(" +
           m + "quantity, 0)" + row + ";\n";
    if (*sign == '+')
      sql += "INSERT OR IGNORE INTO " + table + " (period, product_uuid, movements, quantity) SELECT " +
             period + ", " + m + "product_uuid, 1, IFNULL(" + m + "quantity, 0) WHERE changes() = 0;\n";
    else
      sql += "DELETE FROM " + table + row + " AND movements = 0;\n";
  }
  return sql;
}

// The columns a sum reads: a movement whose other columns change (its sync bookkeeping, its notes)
// costs no work.
constexpr const char* CHANGED =
    "(OLD.product_uuid IS NOT NEW.product_uuid OR OLD.created_at IS NOT NEW.created_at OR OLD.quantity IS "
    "NOT NEW.quantity OR OLD.deleted IS NOT NEW.deleted)";

struct Trigger {
  std::string name, sql;
};

// A live movement is one whose `deleted` is not 1 (null is live), as in every ledger sum. A tombstone's
// purge deletes rows that are already out of the sums, so it changes nothing here.
std::vector<Trigger> triggers() {
  const auto make = [](const std::string& name, const std::string& when, const std::string& body) {
    return Trigger{name, "CREATE TRIGGER " + name + " " + when + " BEGIN\n" + body + "END"};
  };
  return {
      make("stock_total_insert", "AFTER INSERT ON stock_movement WHEN NEW.deleted IS NOT 1",
           movement_effect("NEW.", "+")),
      make("stock_total_delete", "AFTER DELETE ON stock_movement WHEN OLD.deleted IS NOT 1",
           movement_effect("OLD.", "-")),
      make("stock_total_update_old",
           std::string("AFTER UPDATE ON stock_movement WHEN OLD.deleted IS NOT 1 AND ") + CHANGED,
           movement_effect("OLD.", "-")),
      make("stock_total_update_new",
           std::string("AFTER UPDATE ON stock_movement WHEN NEW.deleted IS NOT 1 AND ") + CHANGED,
           movement_effect("NEW.", "+")),
  };
}

// A plain table with its key as a unique index: a range of periods is read in period order from that
// index. (Without a rowid the rows could be read from the table's own tree, but tools that walk every
// table by rowid, the schema history's checks among them, would then fail on it.)
std::string table_sql(const std::string& name) {
  return "CREATE TABLE " + name +
         " (period TEXT NOT NULL, product_uuid TEXT NOT NULL, movements INTEGER NOT NULL DEFAULT 0, quantity "
         "REAL NOT NULL DEFAULT 0, UNIQUE (period, product_uuid))";
}

bool has_object(orm::Connection& c, const char* type, const std::string& name) {
  return !c.query("SELECT 1 FROM sqlite_master WHERE type = :t AND name = :n", {{"t", type}, {"n", name}})
              .empty();
}

bool current(orm::Connection& c) {
  if (!available(c) || !has_object(c, "table", VERSION_TABLE)) return false;
  const auto rows = c.query(std::string("SELECT MAX(version) FROM ") + VERSION_TABLE);
  if (rows.empty() || rows[0][0].is_null() || rows[0][0].as_integer() < VERSION) return false;
  for (const auto& t : triggers())
    if (!has_object(c, "trigger", t.name)) return false;
  return true;
}

}  // namespace

bool available(orm::Connection& c) {
  for (const auto& level : LEVELS)
    if (!has_object(c, "table", level.table)) return false;
  return true;
}

void rebuild(orm::Connection& c) {
  for (const auto& level : LEVELS) c.exec(std::string("DELETE FROM ") + level.table);
  // The months from the ledger in one pass; the years from the months.
  c.exec(std::string("INSERT INTO ") + MONTH_TABLE +
         " (period, product_uuid, movements, quantity) SELECT substr(created_at, 1, 7), product_uuid, "
         "COUNT(*), TOTAL(quantity) FROM stock_movement WHERE deleted IS NOT 1 AND typeof(created_at) = "
         "'text' AND product_uuid IS NOT NULL GROUP BY 1, 2");
  c.exec(std::string("INSERT INTO ") + YEAR_TABLE +
         " (period, product_uuid, movements, quantity) SELECT substr(period, 1, 4), product_uuid, "
         "SUM(movements), TOTAL(quantity) FROM " +
         MONTH_TABLE + " GROUP BY 1, 2");
}

bool install(orm::Connection& c) {
  if (!has_object(c, "table", "stock_movement")) return false;
  if (current(c)) return false;
  c.exec("SAVEPOINT stock_totals_install");
  try {
    for (const auto& row : c.query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                                   "'stock\\_total\\_%' ESCAPE '\\'"))
      c.exec("DROP TRIGGER IF EXISTS " + orm::quote_identifier(row[0].as_text()));
    for (const auto& level : LEVELS) c.exec(std::string("DROP TABLE IF EXISTS ") + level.table);
    c.exec(std::string("DROP TABLE IF EXISTS ") + VERSION_TABLE);
    for (const auto& level : LEVELS) c.exec(table_sql(level.table));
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
