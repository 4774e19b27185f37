// What a revision's upgrade and downgrade do to the schema: creating and dropping tables and indexes,
// adding columns, plain SQL, and the batch alteration of one table, which SQLite 3.15 (no DROP COLUMN,
// no ALTER COLUMN) carries out by rebuilding the table: create the new shape, copy, drop, rename,
// re-create the indexes. Online, each operation runs on the migration's connection; offline, its SQL
// is written out instead, with bound values as literals.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/migrate/inspector.h"
#include "platform/orm/connection.h"
#include "platform/orm/value.h"

namespace kov::migrate {

struct Reference {
  Reference(std::string t, std::string c, std::string rule = {})
      : table(std::move(t)), column(std::move(c)), on_delete(std::move(rule)) {}
  std::string table, column;
  std::string on_delete;  // empty: no rule; else "CASCADE", "SET NULL", "RESTRICT", ...
};

// A column as a revision declares it. `type` is SQL text ("VARCHAR(36)", "NUMERIC(10,3)", "BOOLEAN");
// `server_default` is SQL text the database keeps ("0", "'active'", "CURRENT_TIMESTAMP") and fills the
// rows present when the column is added.
struct Column {
  Column() = default;
  Column(std::string column_name, std::string sql_type)
      : name(std::move(column_name)), type(std::move(sql_type)) {}
  // Builders, so that a revision reads as its schema: Column("uuid", "VARCHAR(36)").primary().
  Column& not_null() { return nullable = false, *this; }
  Column& with_default(std::string sql) { return server_default = std::move(sql), *this; }
  Column& primary() { return primary_key = true, nullable = false, *this; }
  Column& auto_increment() { return primary_key = true, autoincrement = true, nullable = false, *this; }
  Column& refers_to(std::string table, std::string column, std::string on_delete = {}) {
    references = Reference(std::move(table), std::move(column), std::move(on_delete));
    return *this;
  }

  std::string name;
  std::string type;
  bool nullable = true;
  std::optional<std::string> server_default;
  bool primary_key = false;
  bool autoincrement = false;  // INTEGER PRIMARY KEY AUTOINCREMENT
  std::optional<Reference> references;
};

struct ForeignKey {
  ForeignKey() = default;
  ForeignKey(std::string constraint, std::vector<std::string> cols, std::string table,
             std::vector<std::string> ref_cols, std::string rule = {})
      : name(std::move(constraint)),
        columns(std::move(cols)),
        ref_table(std::move(table)),
        ref_columns(std::move(ref_cols)),
        on_delete(std::move(rule)) {}
  std::string name;  // empty: unnamed
  std::vector<std::string> columns;
  std::string ref_table;
  std::vector<std::string> ref_columns;
  std::string on_delete;
};

struct Index {
  Index() = default;
  Index(std::string index_name, std::vector<std::string> cols, bool is_unique = false, std::string text = {})
      : name(std::move(index_name)), columns(std::move(cols)), unique(is_unique), sql(std::move(text)) {}
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
  std::string sql;  // a reflected index's own CREATE INDEX text (kept for expression indexes)
};

// The whole shape of a table, as a batch alteration rebuilds it. Reflected from the database online;
// given by the revision (copy_from) in offline mode, where there is no database to read.
struct TableShape {
  std::vector<Column> columns;
  std::vector<ForeignKey> foreign_keys;
  std::vector<std::vector<std::string>> unique_constraints;
  std::vector<Index> indexes;
  std::vector<std::string> composite_primary_key;  // set when the key has more than one column
};

// The column definition as a CREATE TABLE or ADD COLUMN writes it: quoted name, type, NOT NULL,
// DEFAULT, PRIMARY KEY, REFERENCES.
std::string column_sql(const Column& c);
// Writes the SQL with each :name of params replaced by the value as an SQL literal.
std::string render_literal_sql(const std::string& sql, const orm::Params& params);
std::string sql_literal(const orm::Value& v);

// A change of one column inside a batch: only the fields that are set change.
struct AlterColumn {
  AlterColumn() = default;
  AlterColumn& set_type(std::string t) { return type = std::move(t), *this; }
  AlterColumn& set_nullable(bool n) { return nullable = n, *this; }
  AlterColumn& set_default(std::string sql) {
    return server_default = std::optional<std::string>(std::move(sql)), *this;
  }
  AlterColumn& drop_default() { return server_default = std::optional<std::string>(), *this; }
  AlterColumn& rename_to(std::string n) { return new_name = std::move(n), *this; }

  std::optional<std::string> type;
  std::optional<bool> nullable;
  std::optional<std::optional<std::string>> server_default;  // set to nullopt to drop the default
  std::optional<std::string> new_name;
};

// The changes of one batch alteration, applied together when the batch closes, in the order given.
class BatchOperations {
 public:
  void add_column(Column c);
  void drop_column(std::string name);
  void alter_column(std::string name, AlterColumn change);
  void create_foreign_key(ForeignKey fk);
  void drop_constraint(std::string name);  // a named foreign key or unique constraint
  void create_index(std::string name, std::vector<std::string> columns, bool unique = false);
  void drop_index(std::string name);

  struct Change {
    Change(int k, std::string n) : kind(static_cast<Kind>(k)), name(std::move(n)) {}
    enum Kind {
      kAddColumn,
      kDropColumn,
      kAlterColumn,
      kCreateForeignKey,
      kDropConstraint,
      kCreateIndex,
      kDropIndex
    };
    Kind kind;
    std::string name;
    Column column;
    AlterColumn alter;
    ForeignKey foreign_key;
    Index index;
  };
  const std::vector<Change>& changes() const { return changes_; }

 private:
  std::vector<Change> changes_;
};

class Operations {
 public:
  // Online: every operation runs on connection.
  explicit Operations(orm::Connection& connection);
  // Offline: every operation's SQL goes to out, one statement per line ending in ";".
  explicit Operations(std::ostream& out);
  Operations(const Operations&) = delete;
  Operations& operator=(const Operations&) = delete;

  bool offline() const { return conn_ == nullptr; }
  // The live schema; an offline run has none and throws std::logic_error.
  Inspector& inspector();

  void execute(const std::string& sql, const orm::Params& params = {});
  // A data query on the live database, for a revision whose back-fill depends on what is there
  // (online only; an offline run throws std::logic_error).
  orm::Rows query(const std::string& sql, const orm::Params& params = {});
  // The rows the last statement changed (online only).
  int changes();
  void create_table(const std::string& name, const std::vector<Column>& columns,
                    const std::vector<ForeignKey>& foreign_keys = {},
                    const std::vector<std::vector<std::string>>& unique_constraints = {});
  void drop_table(const std::string& name);
  void rename_table(const std::string& from, const std::string& to);
  // ALTER TABLE ... ADD COLUMN, directly (outside a batch).
  void add_column(const std::string& table, const Column& column);
  void create_index(const std::string& name, const std::string& table,
                    const std::vector<std::string>& columns, bool unique = false);
  void drop_index(const std::string& name);
  // Collects the changes made by body, then applies them: added columns and index changes directly
  // when that is all there is, otherwise by rebuilding the table. Every row keeps the values of the
  // columns the batch does not drop; no other table changes. Foreign keys must be off (the runner
  // switches them off before its transaction), or dropping the old table would cascade.
  void batch_alter_table(const std::string& table, const std::function<void(BatchOperations&)>& body,
                         std::optional<TableShape> copy_from = std::nullopt);

  // The table as the database holds it now (online only).
  TableShape reflect(const std::string& table);

 private:
  orm::Connection* conn_ = nullptr;
  std::ostream* out_ = nullptr;
  std::unique_ptr<Inspector> inspector_;
};

}  // namespace kov::migrate
