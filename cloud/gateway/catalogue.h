// What the gateway knows of the database: the tables and columns of the public schema and its functions.
// Every name a request uses is looked up here before it reaches SQL text.
#pragma once

#include <libpq-fe.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kov::pg {
class PgConnection;
}

namespace kov::cloud {

using pg::PgConnection;

struct ColumnInfo {
  std::string name;
  Oid type = 0;
  std::string default_sql;  // the column default as the database prints it; empty: none
};

struct TableInfo {
  std::string name;
  std::vector<ColumnInfo> columns;
  std::vector<std::string> primary_key;
  const ColumnInfo* column(std::string_view name) const;
};

struct FunctionArg {
  std::string name;
  Oid type = 0;
  bool has_default = false;
};

struct FunctionInfo {
  std::string name;
  std::vector<FunctionArg> args;
  bool returns_set = false;
  Oid return_type = 0;
};

// A foreign key of the public schema: `table`(columns) references `ref_table`(ref_columns).
struct ForeignKey {
  std::string name;
  std::string table;
  std::vector<std::string> columns;
  std::string ref_table;
  std::vector<std::string> ref_columns;
};

class Catalogue {
 public:
  static Catalogue load(PgConnection& conn);

  const TableInfo* table(std::string_view name) const;
  std::vector<const FunctionInfo*> functions(std::string_view name) const;
  std::vector<std::string> table_names() const;
  const std::vector<ForeignKey>& foreign_keys() const { return foreign_keys_; }

  // For tests and tools that describe a schema without a database.
  void add_table(TableInfo table);
  void add_function(FunctionInfo function);
  void add_foreign_key(ForeignKey key) { foreign_keys_.push_back(std::move(key)); }

 private:
  std::map<std::string, TableInfo, std::less<>> tables_;
  std::multimap<std::string, FunctionInfo, std::less<>> functions_;
  std::vector<ForeignKey> foreign_keys_;
};

}  // namespace kov::cloud
