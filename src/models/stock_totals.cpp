#include "models/stock_totals.h"

#include <sqlcipher/sqlite3.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

namespace kov::models::stock_totals {
namespace {

// The month a trigger's movement (`m` is "OLD." or "NEW.") counts in, and the condition that it
// counts in one: a live movement is one whose `deleted` is not 1 (null is live), as in every ledger
// sum.
std::string counted(const std::string& m) {
  return m + "deleted IS NOT 1 AND typeof(" + m + "created_at) = 'text' AND " + m +
         "product_uuid IS NOT NULL";
}

// The pending row a trigger writes for its movement's old (taken away) or new (added) state.
std::string pending_of(const std::string& m, bool adding) {
  return std::string("INSERT INTO ") + PENDING_TABLE + " (product_uuid, period, quantity) SELECT " + m +
         "product_uuid, substr(" + m + "created_at, 1, 7), " + (adding ? "" : "-") + "IFNULL(" + m +
         "quantity, 0) WHERE " + counted(m) + ";\n";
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
           pending_of("OLD.", false) + pending_of("NEW.", true) + "END"},
      {"stock_total_delete",
       "CREATE TRIGGER stock_total_delete AFTER DELETE ON stock_movement WHEN OLD.rowid <= " + WITHIN_MARK +
           " BEGIN\n" + pending_of("OLD.", false) + "UPDATE " + MARK_TABLE +
           " SET covered = IFNULL((SELECT MAX(rowid) FROM stock_movement WHERE rowid < OLD.rowid), 0), "
           "covered_uuid = (SELECT uuid FROM stock_movement WHERE rowid < OLD.rowid ORDER BY rowid DESC "
           "LIMIT 1) WHERE covered = OLD.rowid;\nEND"},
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
std::optional<Mark> valid_mark(orm::Connection& c) {
  if (!has_table(c, MONTH_TABLE) || !has_table(c, MARK_TABLE) || !has_table(c, PENDING_TABLE))
    return std::nullopt;
  orm::Statement& read = c.cached(
      std::string("SELECT m.covered, m.covered = 0 OR m.covered_uuid = (SELECT uuid FROM stock_movement "
                  "WHERE rowid = m.covered), m.latest FROM ") +
      MARK_TABLE + " m");
  // Read and let go at once: a statement left part-way holds its snapshot, and the connection's later
  // reads with it.
  std::optional<Mark> at;
  if (read.step() && !read.column_is_null(0) && read.column_real(1) != 0) {
    at = Mark{read.column(0).as_integer(), std::nullopt};
    if (!read.column_is_null(2)) at->latest = std::string(read.column_text(2));
  }
  // Exactly one row.
  if (at && read.step()) at.reset();
  read.reset();
  return at;
}

bool current(orm::Connection& c) {
  if (!has_object(c, "table", VERSION_TABLE) || !covered(c)) return false;
  const auto rows = c.query(std::string("SELECT MAX(version) FROM ") + VERSION_TABLE);
  return !rows.empty() && !rows[0][0].is_null() && rows[0][0].as_integer() >= VERSION;
}

// Sets the mark to the ledger's last row.
void mark_last(orm::Connection& c, const std::optional<std::string>& latest) {
  c.exec(std::string("DELETE FROM ") + MARK_TABLE);
  orm::Statement insert(c.raw(), std::string("INSERT INTO ") + MARK_TABLE +
                                     " (covered, covered_uuid, latest) SELECT IFNULL(MAX(rowid), 0), (SELECT "
                                     "uuid FROM stock_movement ORDER BY rowid DESC LIMIT 1), :l FROM "
                                     "stock_movement");
  insert.bind({{"l", latest ? orm::Value(*latest) : orm::Value()}});
  insert.step();
}

// The last month the rows may reach: a year after today's (UTC). A stamp later than that is a clock
// gone wrong, and rows for every month up to it would be every product's rows many times over.
std::string last_month_kept() {
  const std::chrono::year_month_day today{
      std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())};
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u", static_cast<int>(today.year()) + 1,
                static_cast<unsigned>(today.month()));
  return out;
}

// Whether a month's movements go into the rows, rather than among the pending ones.
bool kept_in_rows(const std::string& month, const std::string& last_kept) {
  return calendar_month(month) && month <= last_kept;
}

using Moved = std::map<std::pair<std::string, std::string>, double>;  // (product, month) -> quantity

void run(orm::Connection& c, const std::string& sql, const orm::Params& params) {
  orm::Statement& statement = c.cached(sql);
  statement.bind(params);
  statement.step();
  statement.reset();
}

// Adds the movements of `moved` to the rows and the mark's latest month: a month after the latest
// first gets every product's row of the month before (so that every product has a row up to it), then
// each product's rows from its movements' month on take their quantity, and the months it had no row
// for before its first get one. Movements the rows do not keep are added to the pending rows. No
// savepoint of its own: a statement that fails here fails the flush that called it, and with it the
// caller's transaction, so rows and mark never part.
void apply(orm::Connection& c, const Moved& moved, std::optional<std::string> latest) {
  const std::string last_kept = last_month_kept();
  const std::string table = MONTH_TABLE;
  std::optional<std::string> reach;
  for (const auto& [key, quantity] : moved)
    if (kept_in_rows(key.second, last_kept) && (!reach || key.second > *reach)) reach = key.second;
  if (reach && (!latest || *reach > *latest)) {
    if (latest) {
      // One month at a time: each new month's rows are the month before's, read first and then written
      // (an insert that selects from its own table first copies what it selects).
      orm::Statement& read = c.cached("SELECT product_uuid, through FROM " + table + " INDEXED BY " +
                                      MONTH_INDEX + " WHERE period = :m");
      orm::Statement& write =
          c.cached("INSERT INTO " + table + " (period, product_uuid, through) VALUES (:m, :p, :t)");
      for (std::string month = *latest; month < *reach;) {
        std::vector<std::pair<std::string, double>> rows;
        read.bind({{"m", month}});
        while (read.step()) rows.emplace_back(std::string(read.column_text(0)), read.column_real(1));
        read.reset();
        month = next_month(month);
        for (const auto& [product, through] : rows) {
          write.bind({{"m", month}, {"p", product}, {"t", through}});
          write.step();
          write.reset();
        }
      }
    }
    latest = reach;
    run(c, std::string("UPDATE ") + MARK_TABLE + " SET latest = :l", {{"l", *latest}});
  }
  const std::string add =
      "UPDATE OR FAIL " + table + " SET through = through + :q WHERE period = :m AND product_uuid = :p";
  const std::string has = "SELECT 1 FROM " + table + " WHERE period = :m AND product_uuid = :p";
  const std::string insert =
      "INSERT OR FAIL INTO " + table + " (period, product_uuid, through) VALUES (:m, :p, :q)";
  const std::string wait =
      std::string("INSERT INTO ") + PENDING_TABLE + " (product_uuid, period, quantity) VALUES (:p, :m, :q)";
  for (const auto& [key, quantity] : moved) {
    const auto& [product, month] = key;
    if (!kept_in_rows(month, last_kept)) {
      if (quantity != 0) run(c, wait, {{"p", product}, {"m", month}, {"q", quantity}});
      continue;
    }
    // Most often the current month's row is there and is the latest.
    run(c, add, {{"q", quantity}, {"m", month}, {"p", product}});
    std::string from = next_month(month);
    if (c.changes() == 0) {
      // No row for the month: the product's rows begin later, or it has none. The months before its
      // first row held nothing of it, and now hold the quantity.
      orm::Statement& found = c.cached(has);
      for (; from <= *latest; from = next_month(from)) {
        found.bind({{"m", from}, {"p", product}});
        const bool there = found.step();
        found.reset();
        if (there) break;
      }
      for (std::string m = month; m < from && m <= *latest; m = next_month(m))
        run(c, insert, {{"m", m}, {"p", product}, {"q", quantity}});
    }
    for (; from <= *latest; from = next_month(from))
      run(c, add, {{"q", quantity}, {"m", from}, {"p", product}});
  }
}

}  // namespace

bool calendar_month(std::string_view m) {
  if (m.size() != 7 || m[4] != '-') return false;
  for (int i : {0, 1, 2, 3, 5, 6})
    if (m[i] < '0' || m[i] > '9') return false;
  const int month = (m[5] - '0') * 10 + (m[6] - '0');
  return month >= 1 && month <= 12;
}

std::string next_month(const std::string& m) {
  int year = std::stoi(m.substr(0, 4)), month = std::stoi(m.substr(5, 2)) + 1;
  if (month > 12) {
    month = 1;
    ++year;
  }
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d", year, month);
  return out;
}

// The rows are worth reading only while the triggers keep them (a ledger rebuilt as a new table drops
// them with the old one) and through their index.
std::optional<Mark> mark(orm::Connection& c) {
  const auto all = triggers();
  std::string sql = std::string("SELECT COUNT(*) FROM sqlite_master WHERE (type = 'index' AND name = '") +
                    MONTH_INDEX + "') OR (type = 'trigger' AND name IN (";
  for (std::size_t i = 0; i < all.size(); ++i) sql += (i ? ", '" : "'") + all[i].name + "'";
  if (c.query(sql + "))").at(0)[0].as_integer() != static_cast<std::int64_t>(all.size() + 1))
    return std::nullopt;
  return valid_mark(c);
}

std::optional<std::int64_t> covered(orm::Connection& c) {
  const auto at = mark(c);
  return at ? std::optional<std::int64_t>(at->covered) : std::nullopt;
}

void rebuild(orm::Connection& c) {
  c.exec(std::string("DELETE FROM ") + MONTH_TABLE);
  c.exec(std::string("DELETE FROM ") + PENDING_TABLE);
  const std::string last_kept = last_month_kept();
  // Each product's months, in the order their text sorts, which is the calendar's for calendar months.
  struct Group {
    std::string product, month;
    double quantity;
  };
  std::vector<Group> groups;
  std::optional<std::string> latest;
  {
    orm::Statement months(
        c.raw(),
        "SELECT product_uuid, substr(created_at, 1, 7), TOTAL(quantity) FROM stock_movement WHERE deleted IS "
        "NOT 1 AND typeof(created_at) = 'text' AND product_uuid IS NOT NULL GROUP BY 1, 2 ORDER BY 1, 2");
    orm::Statement wait(c.raw(), std::string("INSERT INTO ") + PENDING_TABLE +
                                     " (product_uuid, period, quantity) VALUES (:p, :m, :q)");
    while (months.step()) {
      Group g{std::string(months.column_text(0)), std::string(months.column_text(1)), months.column_real(2)};
      if (!kept_in_rows(g.month, last_kept)) {
        wait.bind({{"p", g.product}, {"m", g.month}, {"q", g.quantity}});
        wait.step();
        wait.reset();
        continue;
      }
      if (!latest || g.month > *latest) latest = g.month;
      groups.push_back(std::move(g));
    }
  }
  // Every month of each product from its first to the latest, its running sum carried from one to the
  // next, gathered by month so that the rows go in in their key's order.
  std::map<std::string, std::vector<std::pair<std::string, double>>> by_month;
  for (std::size_t i = 0; i < groups.size();) {
    const std::string& product = groups[i].product;
    double through = 0;
    for (std::string month = groups[i].month; month <= *latest; month = next_month(month)) {
      if (i < groups.size() && groups[i].product == product && groups[i].month == month)
        through += groups[i++].quantity;
      by_month[month].emplace_back(product, through);
    }
  }
  orm::Statement insert(c.raw(), std::string("INSERT INTO ") + MONTH_TABLE +
                                     " (period, product_uuid, through) VALUES (:m, :p, :t)");
  for (const auto& [month, rows] : by_month)
    for (const auto& [product, through] : rows) {
      insert.bind({{"m", month}, {"p", product}, {"t", through}});
      insert.step();
      insert.reset();
    }
  mark_last(c, latest);
}

void fold(orm::Connection& c) {
  const std::optional<Mark> at = valid_mark(c);
  if (!at) return;
  {
    // A tail of more than half the ledger (a first pull's, say) is summed faster by building the rows
    // again from the ledger in one pass, month after month in key order, than by adding each product's
    // months to rows copied forward month by month.
    orm::Statement& last_row = c.cached("SELECT MAX(rowid) FROM stock_movement");
    const std::int64_t rows =
        last_row.step() && !last_row.column_is_null(0) ? last_row.column(0).as_integer() : 0;
    last_row.reset();
    if (rows - at->covered > rows / 2 && rows - at->covered > 1000) {
      rebuild(c);
      return;
    }
  }
  // The tail and the pending rows, summed by product and month.
  Moved moved;
  std::int64_t last = at->covered;
  std::string last_uuid;
  {
    orm::Statement& tail = c.cached(
        "SELECT rowid, uuid, product_uuid, created_at, quantity, deleted IS NOT 1 AND typeof(created_at) = "
        "'text' FROM stock_movement WHERE rowid > :r ORDER BY rowid");
    tail.bind({{"r", at->covered}});
    while (tail.step()) {
      last = tail.column(0).as_integer();
      last_uuid = std::string(tail.column_text(1));
      if (tail.column_real(5) == 0 || tail.column_is_null(2)) continue;
      moved[{std::string(tail.column_text(2)), std::string(tail.column_text(3).substr(0, 7))}] +=
          tail.column_real(4);
    }
    tail.reset();
  }
  bool pending = false;
  {
    orm::Statement& read =
        c.cached(std::string("SELECT product_uuid, period, quantity FROM ") + PENDING_TABLE);
    while (read.step()) {
      pending = true;
      moved[{std::string(read.column_text(0)), std::string(read.column_text(1))}] += read.column_real(2);
    }
    read.reset();
  }
  if (last == at->covered && !pending) return;
  if (pending) run(c, std::string("DELETE FROM ") + PENDING_TABLE, {});
  apply(c, moved, at->latest);
  if (last != at->covered)
    run(c, std::string("UPDATE ") + MARK_TABLE + " SET covered = :r, covered_uuid = :u",
        {{"r", last}, {"u", last_uuid}});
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
    for (const char* table : {MONTH_TABLE, PENDING_TABLE, MARK_TABLE, VERSION_TABLE})
      c.exec(std::string("DROP TABLE IF EXISTS ") + table);
    // A plain table (tools that walk every table by rowid read it) whose one index holds what a reader
    // needs in month and product order: a reader's range of one month reads no row of the table, and a
    // write finds a month's row in one look-up. No unique key, whose index would be one more write:
    // every write looks its row up before inserting.
    c.exec(std::string("CREATE TABLE ") + MONTH_TABLE +
           " (period TEXT NOT NULL, product_uuid TEXT NOT NULL, through REAL NOT NULL)");
    c.exec(std::string("CREATE INDEX ") + MONTH_INDEX + " ON " + MONTH_TABLE +
           " (period, product_uuid, through)");
    c.exec(std::string("CREATE TABLE ") + PENDING_TABLE +
           " (product_uuid TEXT NOT NULL, period TEXT NOT NULL, quantity REAL NOT NULL)");
    c.exec(std::string("CREATE TABLE ") + MARK_TABLE +
           " (covered INTEGER NOT NULL, covered_uuid TEXT, latest TEXT)");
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
