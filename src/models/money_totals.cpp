/*
 * Keeps running sales totals in summary tables by building SQL text for SQLite triggers on `sale`
 * and `sale_item`. One table holds a row per day, store, branch and user, and three more split
 * that key by product per day, month and year. Writing a sale adds or takes away its header
 * figures together with the lines stored at that moment, while writing a line changes the totals
 * only when its sale exists and is live. An edit is a removal of the OLD row and an addition of
 * the NEW one, so both triggers must build keys and figures from the same helpers. `install`
 * creates the tables, indexes and triggers in one savepoint and fills them through `rebuild`,
 * whose grouped queries must agree with what the triggers add up row by row.
 */
#include "models/money_totals.h"

#include <chrono>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace kov::models::money_totals {
namespace {

// A day's midnight as the sales pages bind it, after its ten date characters.
std::string midnight_suffix() {
  using namespace std::chrono;
  // Any date would do here, as only the text after the tenth character is kept. Using the
  // timestamp formatter keeps the suffix in the same form as formatted timestamps, which matters
  // because `day_of` compares it as text.
  return orm::format_timestamp(orm::Timestamp(sys_days(orm::Date{year{2000}, January, day{1}}))).substr(10);
}

// The period a row adds up: a day ("YYYY-MM-DD") or, for the products' coarser rows, a month or a year.
enum class Period { day, month, year };
std::string period_of(const std::string& sale_date, Period period) {
  // The month and year are cut from the result of `day_of`, not from the raw column, so a sale
  // that `day_of` moves to the previous day moves its month and year too. Day "2024-03-05" gives
  // "2024-03" or "2024", and the empty day of a sale without a date stays empty.
  if (period == Period::day) return day_of(sale_date);
  return "substr(" + day_of(sale_date) + ", 1, " + (period == Period::month ? "7" : "4") + ")";
}

// The key columns of a row for a sale whose columns are prefixed by `s` ("NEW.", "OLD.", "s.").
std::string key_values(const std::string& s, Period period = Period::day) {
  // A missing store or branch is stored as '' with a flag of 0, because SQLite treats NULLs as
  // distinct in a UNIQUE constraint and INSERT OR IGNORE would then add a new row each time. The
  // flag keeps a NULL store apart from an empty one; the user has no flag, so NULL and '' share a
  // row.
  return period_of(s + "sale_date", period) + ", IFNULL(" + s + "store_uuid, ''), " + s +
         "store_uuid IS NOT NULL, IFNULL(" + s + "branch_uuid, ''), " + s +
         "branch_uuid IS NOT NULL, IFNULL(" + s + "user_uuid, '')";
}
// The same key as `key_values`, written as a condition on a totals row prefixed by `t`. The two
// must change together: if they differ, the insert makes a row that the following update doesn't
// find, and the figures are lost without an error.
std::string key_match(const std::string& t, const std::string& s, Period period = Period::day) {
  return t + "day = " + period_of(s + "sale_date", period) + " AND " + t + "store_uuid = IFNULL(" + s +
         "store_uuid, '') AND " + t + "store_set = (" + s + "store_uuid IS NOT NULL) AND " + t +
         "branch_uuid = IFNULL(" + s + "branch_uuid, '') AND " + t + "branch_set = (" + s +
         "branch_uuid IS NOT NULL) AND " + t + "user_uuid = IFNULL(" + s + "user_uuid, '')";
}
// The order must match the values of `key_values`, since the inserts pair them by position and
// `rebuild` groups by those positions.
constexpr const char* KEY_COLUMNS = "day, store_uuid, store_set, branch_uuid, branch_set, user_uuid";

// Joins the pieces (appending, which keeps the compiler from misreading chains of temporaries).
std::string cat(std::initializer_list<std::string_view> pieces) {
  // The pieces are views, often of temporary strings, and stay valid only until the calling
  // expression ends, so the result is built as a string of its own.
  std::string out;
  for (const auto piece : pieces) out.append(piece);
  return out;
}

// What one line adds, over a sale line whose columns are prefixed by `i`. Every line of a live sale
// counts in its product's row (the sales dashboard's best sellers count removed lines too); the money
// figures count the live lines only.
std::string live(const std::string& i) { return cat({"(", i, "deleted IS NOT 1)"}); }
std::string line_revenue(const std::string& i) {
  return cat({"(", live(i), " * IFNULL(", i, "line_total, 0))"});
}
// A line without a cost price adds 0 here and is counted by `line_uncosted` instead, so a reader
// of the totals can tell a cost of nothing from an unknown one.
std::string line_cogs(const std::string& i) {
  return cat({"(CASE WHEN ", i, "unit_cost_price IS NULL OR ", i, "deleted IS 1 THEN 0 ELSE IFNULL(", i,
              "quantity, 0) * ", i, "unit_cost_price END)"});
}
// The discount is a percentage of the gross price: 3 units at 20 with a discount of 10 give 20 * 3
// * 10 / 100.0 = 6. Dividing by 100.0 avoids integer division when the columns hold whole numbers.
std::string line_discount(const std::string& i) {
  return cat({"(", live(i), " * IFNULL(", i, "unit_price, 0) * IFNULL(", i, "quantity, 0) * IFNULL(", i,
              "discount, 0) / 100.0)"});
}
std::string line_units(const std::string& i) { return cat({"(", live(i), " * IFNULL(", i, "quantity, 0))"}); }
// Unlike the other line figures this one has no `live` factor, so removed lines keep their units
// in it.
std::string line_all_units(const std::string& i) { return cat({"IFNULL(", i, "quantity, 0)"}); }
std::string line_uncosted(const std::string& i) {
  return cat({"(", live(i), " * (", i, "unit_cost_price IS NULL))"});
}

// What a sale's header adds.
std::string sale_received(const std::string& s) {
  // Credit applied to the sale is taken off what was paid: 100 paid with 30 of credit counts as 70
  // received. A sale whose paid amount is NULL gives 0, not minus its credit.
  return "(CASE WHEN " + s + "amount_paid IS NULL THEN 0 ELSE " + s + "amount_paid - IFNULL(" + s +
         "applied_credit, 0) END)";
}

// The sum of a line figure over every line of the sale keyed `sale_uuid`.
std::string lines_sum(const std::string& figure, const std::string& sale_uuid,
                      const std::string& extra = "") {
  // `figure` must name its columns through the alias `li`. The IFNULL around SUM is needed because
  // a sale without matching lines sums to NULL, and adding that would break the NOT NULL column of
  // the totals row.
  return "(SELECT IFNULL(SUM(" + figure + "), 0) FROM sale_item li WHERE li.sale_uuid = " + sale_uuid +
         extra + ")";
}

// The product rows of a whole live sale's lines, in `table` by `period`.
std::string sale_products(const std::string& s, const std::string& sg, const std::string& table,
                          Period period, bool taking_away) {
  const std::string uuid = s + "uuid";
  // Ties the summed lines to the totals row being updated, so one UPDATE gives each product of the
  // sale its own sums. Lines without a product share the row with the empty product uuid.
  const std::string same_product = " AND IFNULL(li.product_uuid, '') = " + table + ".product_uuid";
  // The insert only makes sure each product has a row, leaving existing ones as they are; the
  // update then applies the figures. For a sale with two live lines of A and one removed line of
  // B, A gains 2 `lines` and 2 `live_lines`, while B gains 1 and 0.
  std::string sql =
      "INSERT OR IGNORE INTO " + table + " (" + KEY_COLUMNS + ", product_uuid) SELECT DISTINCT " +
      key_values(s, period) + ", IFNULL(li.product_uuid, '') FROM sale_item li WHERE li.sale_uuid = " + uuid +
      ";\n" + "UPDATE " + table + " SET lines = lines" + sg + lines_sum("1", uuid, same_product) +
      ", live_lines = live_lines" + sg + lines_sum(live("li."), uuid, same_product) + ", units = units" + sg +
      lines_sum(line_units("li."), uuid, same_product) + ", all_units = all_units" + sg +
      lines_sum(line_all_units("li."), uuid, same_product) + ", revenue = revenue" + sg +
      lines_sum(line_revenue("li."), uuid, same_product) + ", cogs = cogs" + sg +
      lines_sum(line_cogs("li."), uuid, same_product) + ", uncosted = uncosted" + sg +
      lines_sum(line_uncosted("li."), uuid, same_product) + " WHERE " + key_match("", s, period) +
      " AND product_uuid IN (SELECT IFNULL(li.product_uuid, '') FROM sale_item li WHERE li.sale_uuid = " +
      uuid + ");\n";
  // The test is on `lines`, which counts removed lines too, so a row that still carries
  // `all_units` of removed lines stays.
  if (taking_away) sql += "DELETE FROM " + table + " WHERE " + key_match("", s, period) + " AND lines = 0;\n";
  return sql;
}

// Adds (sign "+") or takes away (sign "-") a whole live sale and its lines.
std::string sale_effect(const std::string& s, const char* sign) {
  // The spaces around the sign belong to the SQL pieces, which are joined as "revenue = revenue" +
  // sg + figure.
  const std::string sg = std::string(" ") + sign + " ";
  const bool taking_away = std::string(sign) == "-";
  const std::string uuid = s + "uuid";
  // Line sums are read from `sale_item` when the trigger runs, so sale and lines may arrive in
  // either order. Lines stored first found no live sale and added nothing, and are picked up here;
  // lines stored later find the sale and add themselves. Neither order counts a line twice.
  std::string sql = "INSERT OR IGNORE INTO sale_day_total (" + std::string(KEY_COLUMNS) + ") VALUES (" +
                    key_values(s) + ");\n" + "UPDATE sale_day_total SET sales = sales" + sg +
                    "1, total = total" + sg + "IFNULL(" + s + "total, 0), amount_paid = amount_paid" + sg +
                    "IFNULL(" + s + "amount_paid, 0), balance = balance" + sg + "IFNULL(" + s +
                    "balance, 0), received = received" + sg + sale_received(s) + ", revenue = revenue" + sg +
                    lines_sum(line_revenue("li."), uuid) + ", cogs = cogs" + sg +
                    lines_sum(line_cogs("li."), uuid) + ", discounts = discounts" + sg +
                    lines_sum(line_discount("li."), uuid) + ", items = items" + sg +
                    lines_sum(line_units("li."), uuid) + " WHERE " + key_match("", s) + ";\n";
  // A day left without sales holds nothing: dropping its row also drops what rounding left behind.
  if (taking_away) sql += "DELETE FROM sale_day_total WHERE " + key_match("", s) + " AND sales = 0;\n";
  sql += sale_products(s, sg, PRODUCT_TABLE, Period::day, taking_away);
  sql += sale_products(s, sg, PRODUCT_MONTH_TABLE, Period::month, taking_away);
  sql += sale_products(s, sg, PRODUCT_YEAR_TABLE, Period::year, taking_away);
  return sql;
}

// The product row of one line of a live sale, in `table` by `period`.
std::string line_product(const std::string& i, const std::string& sg, const std::string& table, Period period,
                         bool taking_away) {
  // The insert selects from this, so a line whose sale is missing or not live creates no product
  // row.
  const std::string live_sale = "FROM sale s WHERE s.uuid = " + i + "sale_uuid AND s.deleted IS NOT 1";
  // Finds the one totals row for the line's sale, period and product. Without a live sale it
  // yields NULL, and `rowid = NULL` matches nothing, so the update and the delete below do
  // nothing.
  const std::string product_row = "(SELECT p.rowid FROM sale s JOIN " + table + " p ON " +
                                  key_match("p.", "s.", period) + " AND p.product_uuid = IFNULL(" + i +
                                  "product_uuid, '') WHERE s.uuid = " + i +
                                  "sale_uuid AND s.deleted IS NOT 1)";
  // Removed lines are let through on purpose: they change `lines` and `all_units`, while the
  // `live` factor keeps them out of the other figures. Marking a line of 4 units as removed thus
  // takes 4 from `units` and leaves `all_units` as it was.
  std::string sql = "INSERT OR IGNORE INTO " + table + " (" + KEY_COLUMNS + ", product_uuid) SELECT " +
                    key_values("s.", period) + ", IFNULL(" + i + "product_uuid, '') " + live_sale + ";\n" +
                    "UPDATE " + table + " SET lines = lines" + sg + "1, live_lines = live_lines" + sg +
                    live(i) + ", units = units" + sg + line_units(i) + ", all_units = all_units" + sg +
                    line_all_units(i) + ", revenue = revenue" + sg + line_revenue(i) + ", cogs = cogs" + sg +
                    line_cogs(i) + ", uncosted = uncosted" + sg + line_uncosted(i) +
                    " WHERE rowid = " + product_row + ";\n";
  if (taking_away) sql += "DELETE FROM " + table + " WHERE lines = 0 AND rowid = " + product_row + ";\n";
  return sql;
}

// Adds or takes away one line, when its sale is live.
std::string line_effect(const std::string& i, const char* sign) {
  const std::string sg = std::string(" ") + sign + " ";
  const bool taking_away = std::string(sign) == "-";
  // No insert comes first, because a live sale got its day row when its own trigger or `rebuild`
  // counted it. Removed lines are skipped outright, as every line figure in this table covers live
  // lines only.
  std::string sql = "UPDATE sale_day_total SET revenue = revenue" + sg + line_revenue(i) + ", cogs = cogs" +
                    sg + line_cogs(i) + ", discounts = discounts" + sg + line_discount(i) +
                    ", items = items" + sg + line_units(i) + " WHERE " + live(i) +
                    " AND rowid = (SELECT t.rowid FROM sale s JOIN sale_day_total t ON " +
                    key_match("t.", "s.") + " WHERE s.uuid = " + i + "sale_uuid AND s.deleted IS NOT 1);\n";
  sql += line_product(i, sg, PRODUCT_TABLE, Period::day, taking_away);
  sql += line_product(i, sg, PRODUCT_MONTH_TABLE, Period::month, taking_away);
  sql += line_product(i, sg, PRODUCT_YEAR_TABLE, Period::year, taking_away);
  return sql;
}

// Whether any column a figure reads differs between OLD and NEW.
std::string changed(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) out += (out.empty() ? "" : " OR ") + ("OLD." + c + " IS NOT NEW." + c);
  return "(" + out + ")";
}

// Has to name every `sale` column that the key, the header figures or the look-up of lines reads.
// A column used in a figure but left out here would let an edit of it pass without correcting the
// totals.
const std::vector<std::string> SALE_COLUMNS = {"uuid",      "sale_date",     "store_uuid", "branch_uuid",
                                               "user_uuid", "deleted",       "total",      "amount_paid",
                                               "balance",   "applied_credit"};
// The same rule for `sale_item`: each column read by a line figure, by the product key or by the
// link to the sale belongs here.
const std::vector<std::string> LINE_COLUMNS = {"sale_uuid",  "product_uuid", "quantity",        "line_total",
                                               "unit_price", "discount",     "unit_cost_price", "deleted"};

struct Trigger {
  std::string name, sql;
};

// The full set of triggers, used by `install` to create them and by `current` to check that they
// exist. Only names are checked there, so changed trigger text reaches an existing database only
// when VERSION is raised.
std::vector<Trigger> triggers() {
  const std::string sale_changed = changed(SALE_COLUMNS), line_changed = changed(LINE_COLUMNS);
  const auto make = [](const std::string& name, const std::string& when, const std::string& body) {
    // `body` must end with a semicolon and a line break, since END follows it directly. Names must
    // keep the "money_total_" prefix, by which `install` finds the triggers to drop.
    return Trigger{name, "CREATE TRIGGER " + name + " " + when + " BEGIN\n" + body + "END"};
  };
  // The liveness tests on OLD and NEW make a sale's change of state work out: marking it deleted
  // only takes away, restoring it only adds, and an edit of a live sale does both. The two update
  // triggers need no fixed order, because a row dropped by the first is made again by the insert
  // of the second.
  return {
      make("money_total_sale_insert", "AFTER INSERT ON sale WHEN NEW.deleted IS NOT 1",
           sale_effect("NEW.", "+")),
      make("money_total_sale_delete", "AFTER DELETE ON sale WHEN OLD.deleted IS NOT 1",
           sale_effect("OLD.", "-")),
      make("money_total_sale_update_old",
           "AFTER UPDATE ON sale WHEN OLD.deleted IS NOT 1 AND " + sale_changed, sale_effect("OLD.", "-")),
      make("money_total_sale_update_new",
           "AFTER UPDATE ON sale WHEN NEW.deleted IS NOT 1 AND " + sale_changed, sale_effect("NEW.", "+")),
      make("money_total_line_insert", "AFTER INSERT ON sale_item", line_effect("NEW.", "+")),
      make("money_total_line_delete", "AFTER DELETE ON sale_item", line_effect("OLD.", "-")),
      make("money_total_line_update_old", "AFTER UPDATE ON sale_item WHEN " + line_changed,
           line_effect("OLD.", "-")),
      make("money_total_line_update_new", "AFTER UPDATE ON sale_item WHEN " + line_changed,
           line_effect("NEW.", "+")),
  };
}

// The UNIQUE constraint is what INSERT OR IGNORE relies on; without it each sale would add another
// row for the same key. Its index also serves the look-ups by key.
const char* const DAY_TABLE_SQL =
    "CREATE TABLE sale_day_total (day TEXT NOT NULL, store_uuid TEXT NOT NULL, store_set INTEGER NOT NULL, "
    "branch_uuid TEXT NOT NULL, branch_set INTEGER NOT NULL, user_uuid TEXT NOT NULL, sales INTEGER NOT NULL "
    "DEFAULT 0, total REAL NOT "
    "NULL DEFAULT 0, amount_paid REAL NOT NULL DEFAULT 0, balance REAL NOT NULL DEFAULT 0, received REAL NOT "
    "NULL "
    "DEFAULT 0, revenue REAL NOT NULL DEFAULT 0, cogs REAL NOT NULL DEFAULT 0, discounts REAL NOT NULL "
    "DEFAULT 0, "
    "items REAL NOT NULL DEFAULT 0, UNIQUE (day, store_uuid, store_set, branch_uuid, branch_set, user_uuid))";
// The `day` column holds the period of the table, so it reads "2024-03" in the month table and
// "2024" in the year table.
std::string product_table_sql(const std::string& name) {
  return "CREATE TABLE " + name +
         " (day TEXT NOT NULL, store_uuid TEXT NOT NULL, store_set INTEGER NOT NULL, branch_uuid TEXT NOT "
         "NULL, "
         "branch_set INTEGER NOT NULL, user_uuid TEXT NOT NULL, product_uuid TEXT NOT NULL, lines INTEGER "
         "NOT NULL "
         "DEFAULT 0, live_lines INTEGER NOT NULL DEFAULT 0, units REAL NOT NULL DEFAULT 0, all_units REAL "
         "NOT NULL "
         "DEFAULT 0, revenue REAL NOT NULL DEFAULT 0, cogs REAL NOT NULL DEFAULT 0, uncosted INTEGER NOT "
         "NULL DEFAULT "
         "0, UNIQUE (day, store_uuid, store_set, branch_uuid, branch_set, user_uuid, product_uuid))";
}
// The product rows' figures in period order: a year of them is summed from the index alone.
std::string product_sums_index_sql(const std::string& table) {
  // Branch, `lines` and `uncosted` are not in this index, so a query that needs one of them has to
  // read the table rows as well.
  return "CREATE INDEX ix_" + table + "_sums ON " + table +
         " (day, store_set, store_uuid, user_uuid, product_uuid, live_lines, units, all_units, revenue, "
         "cogs)";
}

bool has_object(orm::Connection& c, const char* type, const std::string& name) {
  return !c.query("SELECT 1 FROM sqlite_master WHERE type = :t AND name = :n", {{"t", type}, {"n", name}})
              .empty();
}

// Tells whether `install` has nothing to do. The objects are checked before the version is read,
// because selecting from a missing version table would fail.
bool current(orm::Connection& c) {
  if (!has_object(c, "table", DAY_TABLE) || !has_object(c, "table", PRODUCT_TABLE) ||
      !has_object(c, "table", PRODUCT_MONTH_TABLE) || !has_object(c, "table", PRODUCT_YEAR_TABLE) ||
      !has_object(c, "table", VERSION_TABLE) || !has_object(c, "index", UNCOSTED_INDEX) ||
      !has_object(c, "index", SALE_PRODUCT_INDEX) ||
      !has_object(c, "index", std::string("ix_") + PRODUCT_MONTH_TABLE + "_sums") ||
      !has_object(c, "index", std::string("ix_") + PRODUCT_YEAR_TABLE + "_sums"))
    return false;
  const auto rows = c.query(std::string("SELECT MAX(version) FROM ") + VERSION_TABLE);
  // MAX over an empty table still returns one row, holding NULL, hence the null test. A version
  // above VERSION passes as current, so a schema made by a later version is left in place.
  if (rows.empty() || rows[0][0].is_null() || rows[0][0].as_integer() < VERSION) return false;
  for (const auto& t : triggers())
    if (!has_object(c, "trigger", t.name)) return false;
  return true;
}

}  // namespace

std::string day_of(const std::string& d) {
  // The comparison is on text. A value with a time is at or after its midnight and keeps its date,
  // but a bare "2024-03-01" is shorter than the same date with the midnight suffix, sorts before
  // it and falls on "2024-02-29", just as a range starting at that midnight would leave it out. A
  // NULL date, or one SQLite can't step back from, gives ''.
  const std::string date = "substr(" + d + ", 1, 10)";
  return "(CASE WHEN " + d + " IS NULL THEN '' WHEN " + d + " >= " + date + " || '" + midnight_suffix() +
         "' THEN " + date + " ELSE IFNULL(date(" + date + ", '-1 day'), '') END)";
}

// Empties the four tables and works them out again from the live sales. It opens no transaction
// itself, so a caller that must not leave them half filled has to wrap it, as `install` does with
// its savepoint.
void rebuild(orm::Connection& c) {
  c.exec(
      "DELETE FROM sale_day_total; DELETE FROM sale_day_product; DELETE FROM sale_month_product; DELETE FROM "
      "sale_year_product;");
  // Lines are summed per sale before the join, so each sale meets at most one row of line sums.
  // Joined directly, a sale of 50 with three lines would count as 150. The LEFT JOIN keeps sales
  // without lines, whose line figures become 0.
  c.exec("INSERT INTO sale_day_total (" + std::string(KEY_COLUMNS) +
         ", sales, total, amount_paid, balance, received, revenue, cogs, discounts, items) SELECT " +
         key_values("s.") + ", COUNT(*), SUM(IFNULL(s.total, 0)), SUM(IFNULL(s.amount_paid, 0)), " +
         "SUM(IFNULL(s.balance, 0)), SUM(" + sale_received("s.") +
         "), SUM(IFNULL(l.revenue, 0)), SUM(IFNULL(l.cogs, 0)), SUM(IFNULL(l.discounts, 0)), "
         "SUM(IFNULL(l.items, 0)) FROM sale s LEFT JOIN (SELECT li.sale_uuid AS sale_uuid, SUM(" +
         line_revenue("li.") + ") AS revenue, SUM(" + line_cogs("li.") + ") AS cogs, SUM(" +
         line_discount("li.") + ") AS discounts, SUM(" + line_units("li.") +
         ") AS items FROM sale_item li GROUP BY li.sale_uuid) l ON l.sale_uuid = s.uuid "
         "WHERE s.deleted IS NOT 1 GROUP BY 1, 2, 3, 4, 5, 6");
  // Here the join runs line by line, which is right because only line figures are summed and
  // COUNT(*) is the number of lines. Removed lines of live sales stay in, as they do in the
  // triggers.
  for (const auto& [table, period] : {std::pair<const char*, Period>{PRODUCT_TABLE, Period::day},
                                      {PRODUCT_MONTH_TABLE, Period::month},
                                      {PRODUCT_YEAR_TABLE, Period::year}})
    c.exec("INSERT INTO " + std::string(table) + " (" + KEY_COLUMNS +
           ", product_uuid, lines, live_lines, units, all_units, revenue, cogs, uncosted) SELECT " +
           key_values("s.", period) + ", IFNULL(li.product_uuid, ''), COUNT(*), SUM(" + live("li.") +
           "), SUM(" + line_units("li.") + "), SUM(" + line_all_units("li.") + "), SUM(" +
           line_revenue("li.") + "), SUM(" + line_cogs("li.") + "), SUM(" + line_uncosted("li.") +
           ") FROM sale_item li JOIN sale s ON s.uuid = li.sale_uuid WHERE s.deleted IS NOT 1 "
           "GROUP BY 1, 2, 3, 4, 5, 6, 7");
}

// Returns true only when it built the totals. False means either that the sales tables don't exist
// yet or that everything is already current, so it can be called repeatedly.
bool install(orm::Connection& c) {
  if (!has_object(c, "table", "sale") || !has_object(c, "table", "sale_item")) return false;
  if (current(c)) return false;
  // A savepoint works both inside a transaction the caller has open and on its own, where BEGIN
  // would fail in the first case.
  c.exec("SAVEPOINT money_totals_install");
  try {
    // Dropping the totals tables doesn't drop triggers that sit on `sale` and `sale_item`, and one
    // left behind would write to tables of another shape. The underscores are escaped because LIKE
    // reads a bare one as any character.
    for (const auto& row : c.query("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                                   "'money\\_total\\_%' ESCAPE '\\'"))
      c.exec("DROP TRIGGER IF EXISTS " + orm::quote_identifier(row[0].as_text()));
    c.exec(
        "DROP TABLE IF EXISTS sale_day_total; DROP TABLE IF EXISTS sale_day_product; DROP TABLE IF EXISTS "
        "sale_month_product; DROP TABLE IF EXISTS sale_year_product; DROP TABLE IF EXISTS "
        "money_total_version;");
    c.exec(DAY_TABLE_SQL);
    c.exec(product_table_sql(PRODUCT_TABLE));
    c.exec(product_table_sql(PRODUCT_MONTH_TABLE));
    c.exec(product_table_sql(PRODUCT_YEAR_TABLE));
    // Only the month and year rows carry a second index: a long window reads mostly those, and every
    // line written updates a row of each table, so each index more is paid at every checkout.
    c.exec(product_sums_index_sql(PRODUCT_MONTH_TABLE));
    c.exec(product_sums_index_sql(PRODUCT_YEAR_TABLE));
    c.exec("CREATE TABLE money_total_version (version INTEGER NOT NULL)");
    // `sale_item` isn't dropped above, so its indexes may remain from an earlier run, hence IF NOT
    // EXISTS. This one is partial and holds only the lines without a cost price.
    c.exec(std::string("CREATE INDEX IF NOT EXISTS ") + UNCOSTED_INDEX +
           " ON sale_item (sale_uuid) WHERE unit_cost_price IS NULL");
    // The indexed expression is written as in the queries of `sale_products`, since SQLite uses an
    // index on an expression only when the query contains the same one.
    c.exec(std::string("CREATE INDEX IF NOT EXISTS ") + SALE_PRODUCT_INDEX +
           " ON sale_item (sale_uuid, IFNULL(product_uuid, ''))");
    for (const auto& t : triggers()) c.exec(t.sql);
    rebuild(c);
    // Written after the fill, inside the same savepoint, so a stored version implies that the
    // tables were filled.
    c.exec("INSERT INTO money_total_version (version) VALUES (" + std::to_string(VERSION) + ")");
    c.exec("RELEASE money_totals_install");
  } catch (...) {
    // ROLLBACK TO undoes the changes but keeps the savepoint open, so it has to be released as
    // well before the error is passed on.
    c.exec("ROLLBACK TO money_totals_install; RELEASE money_totals_install;");
    throw;
  }
  return true;
}

}  // namespace kov::models::money_totals
