// Reads a database's schema through SQLite's own catalogue (sqlite_master and the table_info,
// index_list, index_info and foreign_key_list pragmas) and lists how it differs from expected_schema().
//
// SQLite 3.15 has no table-valued pragma functions, so each pragma runs as its own statement. Table
// and index names come from the expected data or from the catalogue itself, never from outside input;
// they are still quoted as identifiers.

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "expected_schema.h"

namespace kov::testing {
namespace {

using Row = std::vector<std::optional<std::string>>;

std::string quote_identifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// Runs one statement and returns its rows as optional texts (NULL -> nullopt).
std::vector<Row> query(sqlite3* db, const std::string& sql) {
  // Starts as null so that sqlite3_finalize on the failure path below is a harmless no-op when
  // prepare produced no statement.
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    // Copied into a string before finalize, because the buffer behind sqlite3_errmsg belongs to
    // the connection and later calls may overwrite it.
    std::string message = sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    throw std::runtime_error("cannot prepare \"" + sql + "\": " + message);
  }
  std::vector<Row> rows;
  int rc;
  // Anything but SQLITE_ROW ends the loop. rc keeps the reason, so the check after the loop can
  // tell a finished result from an error halfway through.
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    Row row;
    const int n = sqlite3_column_count(stmt);
    for (int i = 0; i < n; ++i) {
      // SQLite converts integers to text here, so flags arrive as "0" or "1". The pointer is valid
      // only until the next step or finalize, hence the copy into the row.
      const unsigned char* text = sqlite3_column_text(stmt, i);
      if (text == nullptr) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(reinterpret_cast<const char*>(text)));
      }
    }
    rows.push_back(std::move(row));
  }
  std::string message = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db);
  // Finalized before the throw, so the statement is released on success and on failure alike.
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) throw std::runtime_error("cannot run \"" + sql + "\": " + message);
  return rows;
}

// Turns NULL into an empty text; callers that must tell the two apart use row.at(i) directly. A
// row shorter than expected throws std::out_of_range instead of reading past the end.
std::string text(const Row& row, std::size_t i) { return row.at(i).value_or(""); }

std::string upper(std::string s) {
  // The lambda takes unsigned char because std::toupper is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

// Declared types compare case-insensitively and without whitespace.
std::string normalize_type(const std::string& type) {
  // For example, "varchar (36)" becomes "VARCHAR(36)".
  std::string out;
  for (unsigned char c : type) {
    if (!std::isspace(c)) out += static_cast<char>(std::toupper(c));
  }
  return out;
}

// DEFAULT '0.0', DEFAULT (0.0) and DEFAULT 0.0 are the same default for this comparison.
std::string normalize_default(std::string value) {
  // Only one outer pair is removed: (0.0) becomes 0.0, and ('a') becomes 'a' with its quotes. The
  // size test comes first because front() on an empty string is undefined and a lone quote would
  // match as both ends.
  if (value.size() >= 2 &&
      ((value.front() == '\'' && value.back() == '\'') || (value.front() == '(' && value.back() == ')'))) {
    value = value.substr(1, value.size() - 2);
  }
  return value;
}

std::string show(const std::optional<std::string>& value) { return value ? *value : "none"; }

// Gives "(a, b)" for the messages, and "()" for an empty list.
std::string join(const std::vector<std::string>& items) {
  std::string out = "(";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
  return out + ")";
}

// What the catalogue reports for one column. It has no name field because compare_columns keeps
// these in a map keyed by column name.
struct ActualColumn {
  std::string type;
  bool not_null = false;
  std::optional<std::string> server_default;
  bool primary_key = false;
};

// Works in two passes: each expected column is looked up among the actual ones, then the actual
// columns that no expected one claimed are reported. Column order is not compared. Differences are
// appended to out, which compare_schema shares between all the checks.
void compare_columns(sqlite3* db, const ExpectedTable& expected, std::vector<std::string>& out) {
  const std::string where = "table '" + expected.name + "': ";
  // table_info: cid, name, type, notnull, dflt_value, pk
  std::map<std::string, ActualColumn> actual;
  for (const Row& row : query(db, "PRAGMA table_info(" + quote_identifier(expected.name) + ")")) {
    // pk is the column's position within the key, not a flag, so the second column of a composite
    // key reports "2" and still counts as primary key. The default stays optional, so having none
    // differs from having an empty one.
    actual[text(row, 1)] = {text(row, 2), text(row, 3) != "0", row.at(4), text(row, 5) != "0"};
  }
  std::set<std::string> seen;
  for (const ExpectedColumn& col : expected.columns) {
    seen.insert(col.name);
    auto it = actual.find(col.name);
    const std::string at = where + "column '" + col.name + "': ";
    if (it == actual.end()) {
      out.push_back(at + "missing");
      // A missing column gets one line only; the checks below need an actual column to compare
      // with.
      continue;
    }
    const ActualColumn& got = it->second;
    if (normalize_type(got.type) != normalize_type(col.type)) {
      out.push_back(at + "type is '" + got.type + "', expected '" + col.type + "'");
    }
    if (got.not_null != col.not_null) {
      out.push_back(at +
                    (col.not_null ? "allows NULL, expected NOT NULL" : "is NOT NULL, expected nullable"));
    }
    // The comparison uses the normalized values but the message shows the raw ones, so a reader
    // sees the defaults as declared. An absent default never equals a present one.
    std::optional<std::string> got_default;
    if (got.server_default) got_default = normalize_default(*got.server_default);
    std::optional<std::string> want_default;
    if (col.server_default) want_default = normalize_default(*col.server_default);
    if (got_default != want_default) {
      out.push_back(at + "database default is " + show(got.server_default) + ", expected " +
                    show(col.server_default));
    }
    if (got.primary_key != col.primary_key) {
      out.push_back(at + (col.primary_key ? "is not the primary key, expected it to be"
                                          : "is part of the primary key, expected not"));
    }
  }
  for (const auto& [name, col] : actual) {
    if (!seen.count(name)) out.push_back(where + "column '" + name + "': unexpected (" + col.type + ")");
  }
}

// Returns the index's columns in key order. A column without a name, as for an indexed expression,
// comes back as an empty text.
std::vector<std::string> index_columns(sqlite3* db, const std::string& index) {
  // index_info: seqno, cid, name; rows come in seqno order, sorted here to be sure.
  std::vector<std::pair<int, std::string>> cols;
  for (const Row& row : query(db, "PRAGMA index_info(" + quote_identifier(index) + ")")) {
    // The position is converted to a number so that 10 sorts after 2, which it would not do as
    // text.
    cols.emplace_back(std::stoi(text(row, 0)), text(row, 2));
  }
  std::sort(cols.begin(), cols.end());
  std::vector<std::string> names;
  for (auto& c : cols) names.push_back(c.second);
  return names;
}

// Splits the table's indexes by origin and compares each kind by its own rule: named ones by name
// with their columns in order, unique constraints by column set with the order ignored.
void compare_indexes(sqlite3* db, const ExpectedTable& expected, std::vector<std::string>& out) {
  const std::string where = "table '" + expected.name + "': ";
  struct ActualIndex {
    bool unique;
    bool partial;
    std::vector<std::string> columns;
  };
  std::map<std::string, ActualIndex> named;         // origin 'c'
  // A multiset, so UNIQUE (a, b) and UNIQUE (b, a), which sort to the same set, are still counted
  // as two.
  std::multiset<std::vector<std::string>> uniques;  // origin 'u', as sorted column sets
  // Gives the automatic index name for the message about an unexpected constraint; it plays no
  // part in the matching.
  std::map<std::vector<std::string>, std::string> unique_names;
  // index_list: seq, name, unique, origin, partial
  for (const Row& row : query(db, "PRAGMA index_list(" + quote_identifier(expected.name) + ")")) {
    const std::string name = text(row, 1);
    const std::string origin = text(row, 3);
    std::vector<std::string> columns = index_columns(db, name);
    if (origin == "c") {
      // The columns stay in index order here, because an index on (a, b) serves different lookups
      // from one on (b, a).
      named[name] = {text(row, 2) != "0", text(row, 4) == "1", columns};
    } else if (origin == "u") {
      // Sorted because the order of columns in a UNIQUE constraint does not change which rows it
      // forbids.
      std::sort(columns.begin(), columns.end());
      uniques.insert(columns);
      unique_names[columns] = name;
    }
    // origin 'pk': the primary key's own index, checked through table_info.
  }

  std::set<std::string> seen;
  for (const ExpectedIndex& index : expected.indexes) {
    seen.insert(index.name);
    const std::string at = where + "index '" + index.name + "': ";
    auto it = named.find(index.name);
    if (it == named.end()) {
      out.push_back(at + "missing (" + (index.unique ? "unique " : "") + "on " + join(index.columns) + ")");
      continue;
    }
    if (it->second.unique != index.unique) {
      out.push_back(at +
                    (index.unique ? "is not unique, expected unique" : "is unique, expected not unique"));
    }
    if (it->second.columns != index.columns) {
      out.push_back(at + "is on " + join(it->second.columns) + ", expected " + join(index.columns));
    }
    // ExpectedIndex has no way to ask for a partial index, so each one counts as a difference: its
    // WHERE clause leaves some rows out, even when name and columns match.
    if (it->second.partial) out.push_back(at + "is partial, expected a full index");
  }
  for (const auto& [name, index] : named) {
    if (!seen.count(name)) {
      out.push_back(where + "index '" + name + "': unexpected (" + (index.unique ? "unique " : "") + "on " +
                    join(index.columns) + ")");
    }
  }

  std::multiset<std::vector<std::string>> wanted;
  // Taken by value, so that sorting does not reorder the shared expected schema.
  for (std::vector<std::string> cols : expected.unique_constraints) {
    std::sort(cols.begin(), cols.end());
    wanted.insert(cols);
  }
  for (const auto& cols : wanted) {
    auto it = uniques.find(cols);
    if (it != uniques.end()) {
      // Erasing through the iterator removes one match; erasing by value would remove all equal
      // sets. What is left in uniques afterwards is unexpected.
      uniques.erase(it);
    } else {
      out.push_back(where + "unique constraint on " + join(cols) + ": missing");
    }
  }
  for (const auto& cols : uniques) {
    out.push_back(where + "unique constraint on " + join(cols) + ": unexpected (" + unique_names[cols] + ")");
  }
}

// Pairs keys by their local column. Each expected key uses up one actual key, and those left over
// at the end are reported as unexpected.
void compare_foreign_keys(sqlite3* db, const ExpectedTable& expected, std::vector<std::string>& out) {
  const std::string where = "table '" + expected.name + "': ";
  struct ActualKey {
    std::string ref_table;
    std::optional<std::string> ref_column;
    std::string on_update;
    std::string on_delete;
  };
  // A multimap because SQLite lets one column carry several foreign keys.
  std::multimap<std::string, ActualKey> actual;  // by local column
  std::map<std::string, int> columns_per_key;
  // foreign_key_list: id, seq, table, from, to, on_update, on_delete, match
  for (const Row& row : query(db, "PRAGMA foreign_key_list(" + quote_identifier(expected.name) + ")")) {
    ++columns_per_key[text(row, 0)];
    // The parent column is NULL when the declaration names only the parent table, so it stays
    // optional.
    actual.insert({text(row, 3), {text(row, 2), row.at(4), upper(text(row, 5)), upper(text(row, 6))}});
  }
  for (const auto& [id, count] : columns_per_key) {
    if (count > 1)
      out.push_back(where + "foreign key #" + id + " spans " + std::to_string(count) + " columns");
  }

  for (const ExpectedForeignKey& key : expected.foreign_keys) {
    const std::string at = where + "foreign key '" + key.column + "': ";
    auto it = actual.find(key.column);
    if (it == actual.end()) {
      out.push_back(at + "missing (-> " + key.ref_table + "." + key.ref_column + ", ON DELETE " +
                    key.on_delete + ")");
      continue;
    }
    const ActualKey& got = it->second;
    // An unset parent column never equals a name, so a key declared without one is reported even
    // if it resolves to the expected primary key.
    if (got.ref_table != key.ref_table || got.ref_column != key.ref_column) {
      out.push_back(at + "refers to " + got.ref_table + "." + got.ref_column.value_or("<its primary key>") +
                    ", expected " + key.ref_table + "." + key.ref_column);
    }
    if (got.on_delete != upper(key.on_delete)) {
      out.push_back(at + "ON DELETE " + got.on_delete + ", expected " + key.on_delete);
    }
    // ExpectedForeignKey does not describe ON UPDATE, so anything other than SQLite's default is a
    // difference.
    if (got.on_update != "NO ACTION")
      out.push_back(at + "ON UPDATE " + got.on_update + ", expected NO ACTION");
    // Must stay the last step of the loop, because got refers into the erased element.
    actual.erase(it);
  }
  for (const auto& [column, got] : actual) {
    out.push_back(where + "foreign key '" + column + "': unexpected (-> " + got.ref_table + "." +
                  got.ref_column.value_or("<its primary key>") + ", ON DELETE " + got.on_delete + ")");
  }
}

}  // namespace

// Lists the tables, compares each expected one that exists, then reports the extra ones. A
// catalogue query that fails throws std::runtime_error and does not become a line in the result.
std::vector<std::string> compare_schema(sqlite3* db, const std::vector<std::string>& allowed_extra_tables) {
  std::vector<std::string> out;
  std::set<std::string> present;
  for (const Row& row : query(db, "SELECT name FROM sqlite_master WHERE type = 'table'")) {
    const std::string name = text(row, 0);
    // rfind with position 0 is a prefix test, so only names that begin with sqlite_, such as
    // sqlite_sequence, are dropped.
    if (name.rfind("sqlite_", 0) != 0) present.insert(name);
  }

  std::set<std::string> expected_names;
  for (const ExpectedTable& table : expected_schema()) {
    expected_names.insert(table.name);
    if (!present.count(table.name)) {
      out.push_back("table '" + table.name + "': missing");
      continue;
    }
    compare_columns(db, table, out);
    compare_indexes(db, table, out);
    compare_foreign_keys(db, table, out);
  }

  // This list only silences the "unexpected" line. A table that is both allowed and expected is
  // still compared in full.
  const std::set<std::string> allowed(allowed_extra_tables.begin(), allowed_extra_tables.end());
  for (const std::string& name : present) {
    if (!expected_names.count(name) && !allowed.count(name))
      out.push_back("table '" + name + "': unexpected");
  }

  // Sorting makes the result independent of catalogue and declaration order, so two runs can be
  // compared line by line.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kov::testing
