// What the gateway knows of the database: the tables and columns of the public schema and its functions.
// Every name a request uses is looked up here before it reaches SQL text.
#pragma once

#include <libpq-fe.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kov::cloud {

class PgConnection;

struct ColumnInfo {
  std::string name;
  Oid type = 0;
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

class Catalogue {
 public:
  static Catalogue load(PgConnection& conn);

  const TableInfo* table(std::string_view name) const;
  std::vector<const FunctionInfo*> functions(std::string_view name) const;
  std::vector<std::string> table_names() const;

  // For tests and tools that describe a schema without a database.
  void add_table(TableInfo table);
  void add_function(FunctionInfo function);

 private:
  std::map<std::string, TableInfo, std::less<>> tables_;
  std::multimap<std::string, FunctionInfo, std::less<>> functions_;
};

}  // namespace kov::cloud
