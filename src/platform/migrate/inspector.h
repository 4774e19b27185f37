// The live schema of one SQLite connection as the migration tool and the schema repair read it: table
// names, columns, foreign keys (with their constraint names where the table's SQL gives them) and
// indexes, all through the engine's PRAGMAs and its catalogue.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/orm/connection.h"

namespace kov::migrate {

struct ColumnInfo {
  std::string name, type;
  bool not_null = false;
  std::optional<std::string> default_sql;  // the DEFAULT clause's SQL text as the catalogue keeps it
  int pk = 0;                              // position in the primary key, 0 when not part of it
};

struct ForeignKeyInfo {
  std::string name;  // empty when the constraint is unnamed
  std::vector<std::string> columns;
  std::string ref_table;
  std::vector<std::string> ref_columns;
  std::string on_delete, on_update;  // as the engine reports them ("NO ACTION", "CASCADE", ...)
};

struct IndexInfo {
  std::string name;
  bool unique = false;
  std::string origin;  // "c" CREATE INDEX, "u" UNIQUE constraint, "pk" primary key
  std::vector<std::string> columns;
  std::optional<std::string> sql;  // the CREATE INDEX text of an index made by a statement
};

// Reads afresh at every call, so a caller sees what it changed a moment ago. Table names are quoted as
// identifiers inside PRAGMA texts (SQLite 3.15 cannot bind them); they come from code or the catalogue.
class Inspector {
 public:
  explicit Inspector(orm::Connection& connection) : conn_(connection) {}

  // Every table but the engine's own (sqlite_*), in name order.
  std::vector<std::string> table_names();
  bool has_table(const std::string& table);
  std::vector<ColumnInfo> columns(const std::string& table);
  std::vector<std::string> column_names(const std::string& table);
  bool has_column(const std::string& table, const std::string& column);
  std::vector<ForeignKeyInfo> foreign_keys(const std::string& table);
  std::vector<IndexInfo> indexes(const std::string& table);
  // The table's CREATE TABLE text; empty when there is no such table.
  std::string table_sql(const std::string& table);

 private:
  orm::Connection& conn_;
};

}  // namespace kov::migrate
