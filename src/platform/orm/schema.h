// Creating the tables of a set of descriptors, and reading the database's own catalogue (tables,
// columns, indexes, foreign keys) for schema repair and schema tests.
#pragma once

#include <string>
#include <vector>

#include "platform/orm/session.h"
#include "platform/orm/table.h"

namespace kov::orm {

// The CREATE TABLE statement of a descriptor, and its CREATE INDEX statements (all IF NOT EXISTS).
std::string create_table_sql(const Table& t);
std::vector<std::string> create_index_sqls(const Table& t);

// The named indexes a descriptor declares (its indexed columns' and its composite ones; not the unique
// constraints inside CREATE TABLE), as create_index_sqls makes them.
struct DeclaredIndex {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};
std::vector<DeclaredIndex> declared_indexes(const Table& t);

// Creates the missing tables and named indexes; never alters a table that exists, so a second run
// changes nothing. SQLite accepts a foreign key to a table created later, so the order of `tables` does
// not matter for reference cycles (store <-> user, purchase <-> instrument); they are created in the
// order given. Runs in the session's transaction; the caller commits.
void create_all(Session& session, const std::vector<const Table*>& tables);

struct ColumnInfo {
  int cid = 0;
  std::string name, type;
  bool not_null = false;
  std::optional<std::string> default_sql;
  int pk = 0;  // position in the primary key, 0 when not part of it
};
struct IndexInfo {
  std::string name;
  bool unique = false;
  std::string origin;  // "c" CREATE INDEX, "u" UNIQUE constraint, "pk" primary key
  std::vector<std::string> columns;
};
struct ForeignKeyInfo {
  int id = 0, seq = 0;
  std::string table, from, to, on_update, on_delete;
};

// Table names are quoted as identifiers inside the PRAGMA text: SQLite 3.15 has no table-valued
// PRAGMA functions to bind them to.
std::vector<std::string> table_names(Session& session);
std::vector<ColumnInfo> table_info(Session& session, const std::string& table);
std::vector<IndexInfo> index_list(Session& session, const std::string& table);  // with their columns
std::vector<ForeignKeyInfo> foreign_key_list(Session& session, const std::string& table);

}  // namespace kov::orm
