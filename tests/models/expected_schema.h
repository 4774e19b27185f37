// The schema that create-all must produce in the local database, written down independently of the
// model descriptors, and a comparison of it against what SQLite's own catalogue reports.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace kov::testing {

// One column as PRAGMA table_info reports it. `type` is the declared type (compared case-insensitively
// and without whitespace); `server_default` is the database-side default only, never a default that the
// data layer computes at insert.
struct ExpectedColumn {
  std::string name;
  std::string type;
  bool not_null;
  std::optional<std::string> server_default;
  bool primary_key;
};

// A named index (PRAGMA index_list origin 'c'), compared by name, uniqueness and ordered columns.
struct ExpectedIndex {
  std::string name;
  bool unique;
  std::vector<std::string> columns;
};

// A single-column foreign key; `on_delete` in SQLite's spelling: "NO ACTION", "SET NULL", "CASCADE",
// "RESTRICT".
struct ExpectedForeignKey {
  std::string column;
  std::string ref_table;
  std::string ref_column;
  std::string on_delete;
};

// `unique_constraints` are the UNIQUE constraints, one column set each (single-column `unique` columns
// included); SQLite shows them as sqlite_autoindex_<table>_N with origin 'u', so they are compared by
// column set, not by name.
struct ExpectedTable {
  std::string name;
  std::vector<ExpectedColumn> columns;
  std::vector<ExpectedIndex> indexes;
  std::vector<ExpectedForeignKey> foreign_keys;
  std::vector<std::vector<std::string>> unique_constraints;
};

// All 38 tables, in declaration order of the data model.
const std::vector<ExpectedTable>& expected_schema();

// The 27 synchronised tables in push and pull order (parents first, `store` first).
const std::vector<std::string>& expected_syncable_models();

// The table of that name, or nullptr.
const ExpectedTable* find_expected_table(std::string_view name);

// Compares the schema of `db` with expected_schema(): tables, columns (type, NOT NULL, database default,
// primary key), named indexes, unique constraints and foreign keys (target and ON DELETE). Returns one
// human-readable line per difference, sorted; empty means equal. Tables named in `allowed_extra_tables`
// (and SQLite's own sqlite_* tables) may exist without being expected.
std::vector<std::string> compare_schema(sqlite3* db,
                                        const std::vector<std::string>& allowed_extra_tables = {});

}  // namespace kov::testing
