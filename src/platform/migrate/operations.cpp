/*
 * Carries out schema changes for migrations, either on a connection or as SQL text written to a
 * stream. The single-step methods build one statement and pass it to execute, which runs it or
 * writes it out. batch_alter_table first collects changes, then either sends them one by one or
 * rebuilds the table: it edits a TableShape in memory, creates a temporary table from it, copies
 * the rows, drops the old table and renames the new one. That shape comes from the caller or from
 * reflect, which needs a live database.
 */
#include "platform/migrate/operations.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <stdexcept>

#include "platform/text/text.h"

namespace kov::migrate {
namespace {

using orm::quote_identifier;

std::string name_list(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + quote_identifier(n);
  return out;
}

// Without ref_columns the list is left out, which SQL reads as the parent's primary key. NO ACTION
// is the default and is also what the engine reports when no clause was given, so it is not
// written back.
std::string foreign_key_sql(const ForeignKey& fk) {
  std::string sql = fk.name.empty() ? "" : "CONSTRAINT " + quote_identifier(fk.name) + " ";
  sql += "FOREIGN KEY (" + name_list(fk.columns) + ") REFERENCES " + quote_identifier(fk.ref_table);
  if (!fk.ref_columns.empty()) sql += " (" + name_list(fk.ref_columns) + ")";
  if (!fk.on_delete.empty() && text::upper(fk.on_delete) != "NO ACTION") sql += " ON DELETE " + fk.on_delete;
  return sql;
}

// SQL wants the column definitions before the table constraints, hence the order of the parts.
// composite_key is for keys of several columns; a key of one column is written by column_sql
// inside its definition, and a table may not declare both.
std::string create_table_text(const std::string& name, const std::vector<Column>& columns,
                              const std::vector<ForeignKey>& foreign_keys,
                              const std::vector<std::vector<std::string>>& uniques,
                              const std::vector<std::string>& composite_key) {
  std::vector<std::string> parts;
  for (const auto& c : columns) parts.push_back(column_sql(c));
  if (!composite_key.empty()) parts.push_back("PRIMARY KEY (" + name_list(composite_key) + ")");
  for (const auto& u : uniques) parts.push_back("UNIQUE (" + name_list(u) + ")");
  for (const auto& fk : foreign_keys) parts.push_back(foreign_key_sql(fk));
  std::string sql = "CREATE TABLE " + quote_identifier(name) + " (\n  ";
  for (std::size_t i = 0; i < parts.size(); ++i) sql += (i ? ",\n  " : "") + parts[i];
  return sql + "\n)";
}

std::string index_sql(const std::string& table, const Index& i) {
  return std::string("CREATE ") + (i.unique ? "UNIQUE " : "") + "INDEX " + quote_identifier(i.name) + " ON " +
         quote_identifier(table) + " (" + name_list(i.columns) + ")";
}

// remove_if only moves the kept elements forward; erase then cuts off the leftover tail.
template <class T, class F>
void erase_if(std::vector<T>& v, F&& f) {
  v.erase(std::remove_if(v.begin(), v.end(), f), v.end());
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// Shared by CREATE TABLE and ADD COLUMN. Type, default and ON DELETE action go in as raw SQL; only
// names are quoted.
std::string column_sql(const Column& c) {
  std::string sql = quote_identifier(c.name);
  if (!c.type.empty()) sql += " " + c.type;
  if (!c.nullable && !c.primary_key) sql += " NOT NULL";
  if (c.server_default) sql += " DEFAULT " + *c.server_default;
  if (c.primary_key) sql += c.autoincrement ? " PRIMARY KEY AUTOINCREMENT" : " PRIMARY KEY";
  // SQLite lets a primary key that is not INTEGER hold NULL, so the rule must be spelled out: a
  // TEXT key ends in PRIMARY KEY NOT NULL. An INTEGER PRIMARY KEY is the rowid and cannot be null,
  // so it needs nothing more.
  if (c.primary_key && !c.nullable && !c.autoincrement && text::upper(c.type) != "INTEGER")
    sql += " NOT NULL";
  if (c.references) {
    sql += " REFERENCES " + quote_identifier(c.references->table) + " (" +
           quote_identifier(c.references->column) + ")";
    if (!c.references->on_delete.empty()) sql += " ON DELETE " + c.references->on_delete;
  }
  return sql;
}

std::string sql_literal(const orm::Value& v) {
  if (v.is_null()) return "NULL";
  if (v.is_integer()) return std::to_string(v.as_integer());
  if (v.is_real()) {
    char buf[64];
    // to_chars gives the shortest text that reads back as the same double and ignores the locale,
    // so the decimal sign is always a point.
    auto r = std::to_chars(buf, buf + sizeof buf, v.as_real());
    std::string text(buf, r.ptr);
    // 3.0 prints as "3", which SQL would read as an integer, so it becomes "3.0"; "1e+20" already
    // reads as a real number.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
  }
  if (v.is_blob()) {
    static const char* digits = "0123456789ABCDEF";
    std::string out = "X'";
    // High half of the byte first: 0x4F gives "4F".
    for (auto b : v.as_blob()) out += digits[b >> 4], out += digits[b & 15];
    return out + "'";
  }
  std::string out = "'";
  for (char c : v.as_text_ref()) {
    // A quote inside the text is doubled, so it's becomes 'it''s'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Copies the statement once from left to right and replaces each :name outside quotes by its
// literal. Inserted values are not scanned again, so a text value containing ":x" stays as it is.
// A name without a value throws; a value without a name in the statement is ignored.
std::string render_literal_sql(const std::string& sql, const orm::Params& params) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote) {
      out += c;
      // A doubled quote closes the string here and opens it again at the next character, so
      // 'it''s' is still copied whole.
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
      continue;
    }
    // A colon not followed by a letter or underscore is ordinary text and is copied.
    if (c == ':' && i + 1 < sql.size() &&
        (std::isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_')) {
      std::size_t j = i + 1;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
      const std::string name = sql.substr(i + 1, j - i - 1);
      auto found = std::find_if(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
      if (found == params.end()) throw std::invalid_argument("no value given for :" + name);
      out += sql_literal(found->second);
      // The loop's own ++i moves on to the character after the name. In "a = :id)" the colon is at
      // 4 and j stops at 7, so i becomes 6 and the scan resumes at the bracket.
      i = j - 1;
      continue;
    }
    out += c;
  }
  return out;
}

// --- Batch ---------------------------------------------------------------------------------------

void BatchOperations::add_column(Column c) {
  // Like the methods below, this only queues a Change; batch_alter_table applies the queue in call
  // order, so a change after a rename in a rebuild must use the new name. The name is read here
  // before the next line moves c away.
  Change ch(Change::kAddColumn, c.name);
  ch.column = std::move(c);
  changes_.push_back(std::move(ch));
}
void BatchOperations::drop_column(std::string name) {
  changes_.emplace_back(Change::kDropColumn, std::move(name));
}
void BatchOperations::alter_column(std::string name, AlterColumn change) {
  Change ch(Change::kAlterColumn, std::move(name));
  ch.alter = std::move(change);
  changes_.push_back(std::move(ch));
}
void BatchOperations::create_foreign_key(ForeignKey fk) {
  Change ch(Change::kCreateForeignKey, fk.name);
  ch.foreign_key = std::move(fk);
  changes_.push_back(std::move(ch));
}
void BatchOperations::drop_constraint(std::string name) {
  changes_.emplace_back(Change::kDropConstraint, std::move(name));
}
void BatchOperations::create_index(std::string name, std::vector<std::string> columns, bool unique) {
  // The name is needed twice, so it is passed on here before the next line moves it into the
  // index.
  Change ch(Change::kCreateIndex, name);
  ch.index = Index(std::move(name), std::move(columns), unique);
  changes_.push_back(std::move(ch));
}
void BatchOperations::drop_index(std::string name) {
  changes_.emplace_back(Change::kDropIndex, std::move(name));
}

// --- Operations ----------------------------------------------------------------------------------

Operations::Operations(orm::Connection& connection)
    : conn_(&connection), inspector_(std::make_unique<Inspector>(connection)) {}
// Keeps a pointer, so the stream must outlive this object. No inspector is created, and
// inspector() throws for that reason.
Operations::Operations(std::ostream& out) : out_(&out) {}

Inspector& Operations::inspector() {
  if (!inspector_) throw std::logic_error("an offline migration has no database to inspect");
  return *inspector_;
}

void Operations::execute(const std::string& sql, const orm::Params& params) {
  // Text in a file has nothing to bind parameters to, so they are written into the statement as
  // literals.
  if (offline()) {
    *out_ << render_literal_sql(sql, params) << ";\n\n";
    return;
  }
  if (params.empty()) {
    conn_->exec(sql);
  } else {
    // Only query takes parameters here; rows it may return are dropped.
    conn_->query(sql, params);
  }
}

orm::Rows Operations::query(const std::string& sql, const orm::Params& params) {
  // Throws instead of returning no rows, which a migration could mistake for an empty table.
  if (offline()) throw std::logic_error("an offline migration has no database to read");
  return conn_->query(sql, params);
}

int Operations::changes() {
  if (offline()) throw std::logic_error("an offline migration has no database to read");
  return conn_->changes();
}

void Operations::create_table(const std::string& name, const std::vector<Column>& columns,
                              const std::vector<ForeignKey>& foreign_keys,
                              const std::vector<std::vector<std::string>>& unique_constraints) {
  // The empty last argument means that a primary key can only come from the columns' own
  // primary_key flags.
  execute(create_table_text(name, columns, foreign_keys, unique_constraints, {}));
}

void Operations::drop_table(const std::string& name) { execute("DROP TABLE " + quote_identifier(name)); }

void Operations::rename_table(const std::string& from, const std::string& to) {
  execute("ALTER TABLE " + quote_identifier(from) + " RENAME TO " + quote_identifier(to));
}

void Operations::add_column(const std::string& table, const Column& column) {
  execute("ALTER TABLE " + quote_identifier(table) + " ADD COLUMN " + column_sql(column));
}

void Operations::create_index(const std::string& name, const std::string& table,
                              const std::vector<std::string>& columns, bool unique) {
  execute(index_sql(table, Index(name, columns, unique)));
}

void Operations::drop_index(const std::string& name) { execute("DROP INDEX " + quote_identifier(name)); }

// Turns what the Inspector reports into a shape that create_table_text can write again. Throws for
// an unknown table, recognised by its empty CREATE TABLE text.
TableShape Operations::reflect(const std::string& table) {
  Inspector& in = inspector();
  TableShape shape;
  const std::string sql = text::upper(in.table_sql(table));
  if (sql.empty()) throw std::invalid_argument("no table " + table + " to alter");
  const auto columns = in.columns(table);
  // Counted beforehand because the form of the key depends on it: one key column is marked on the
  // column itself, several go into a separate list.
  const auto key_columns =
      std::count_if(columns.begin(), columns.end(), [](const auto& c) { return c.pk > 0; });
  std::vector<std::pair<int, std::string>> key;
  for (const auto& info : columns) {
    Column c;
    c.name = info.name;
    c.type = info.type;
    c.nullable = !info.not_null;
    c.server_default = info.default_sql;
    if (info.pk > 0 && key_columns == 1) {
      c.primary_key = true;
      c.autoincrement = text::upper(info.type) == "INTEGER" && sql.find("AUTOINCREMENT") != std::string::npos;
    } else if (info.pk > 0) {
      key.emplace_back(info.pk, info.name);
    }
    shape.columns.push_back(std::move(c));
  }
  // Key order can differ from column order: with a at key position 2 and b at 1, sorting gives
  // PRIMARY KEY (b, a).
  std::sort(key.begin(), key.end());
  for (auto& [pos, name] : key) shape.composite_primary_key.push_back(name);
  for (auto& fk : in.foreign_keys(table))
    shape.foreign_keys.emplace_back(fk.name, fk.columns, fk.ref_table, fk.ref_columns, fk.on_delete);
  for (auto& i : in.indexes(table)) {
    // UNIQUE constraints return as part of the new table, and indexes made by a statement are
    // created again after it. Those of origin "pk" are skipped, since the primary key brings its
    // own.
    if (i.origin == "u") shape.unique_constraints.push_back(i.columns);
    if (i.origin == "c") shape.indexes.emplace_back(i.name, i.columns, i.unique, i.sql.value_or(""));
  }
  return shape;
}

void Operations::batch_alter_table(const std::string& table,
                                   const std::function<void(BatchOperations&)>& body,
                                   std::optional<TableShape> copy_from) {
  BatchOperations batch;
  body(batch);
  using Change = BatchOperations::Change;
  const auto& changes = batch.changes();
  // These four kinds are done by rebuilding the table. If none is queued, the others run as direct
  // statements and no rows are copied.
  const bool rebuild = std::any_of(changes.begin(), changes.end(), [](const Change& c) {
    return c.kind == Change::kDropColumn || c.kind == Change::kAlterColumn ||
           c.kind == Change::kCreateForeignKey || c.kind == Change::kDropConstraint;
  });
  if (!rebuild) {
    for (const auto& c : changes) {
      if (c.kind == Change::kAddColumn) add_column(table, c.column);
      if (c.kind == Change::kCreateIndex) create_index(c.index.name, table, c.index.columns, c.index.unique);
      if (c.kind == Change::kDropIndex) drop_index(c.name);
    }
    return;
  }
  if (!copy_from && offline())
    throw std::logic_error("rebuilding " + table +
                           " in an offline migration needs the table's shape (copy_from)");
  // A shape given by the caller wins even when a database is there to read.
  TableShape shape = copy_from ? *copy_from : reflect(table);

  // The source of each column of the new table: its old name, or none for an added column.
  std::map<std::string, std::string> source;
  for (const auto& c : shape.columns) source[c.name] = c.name;
  // Returns an iterator into shape.columns, valid only until a column is added or erased. An
  // unknown name throws.
  const auto find_column = [&shape, &table](const std::string& name) {
    auto it = std::find_if(shape.columns.begin(), shape.columns.end(),
                           [&](const Column& c) { return c.name == name; });
    if (it == shape.columns.end()) throw std::invalid_argument("no column " + name + " in " + table);
    return it;
  };
  const auto rename_in = [](std::vector<std::string>& names, const std::string& from, const std::string& to) {
    for (auto& n : names)
      if (n == from) n = to;
  };
  // This loop edits only shape and source. No SQL runs until it has ended, so an unknown name
  // throws before the table is touched.
  for (const auto& c : changes) {
    switch (c.kind) {
      case Change::kAddColumn:
        shape.columns.push_back(c.column);
        // Without a source the column is left out of the copy, and existing rows get its default
        // or NULL.
        source.erase(c.column.name);
        break;
      case Change::kDropColumn: {
        shape.columns.erase(find_column(c.name));
        source.erase(c.name);
        // A foreign key, UNIQUE constraint or index naming the dropped column could not be created
        // again, so it goes as a whole: dropping a also removes UNIQUE (a, b).
        erase_if(shape.foreign_keys, [&](const ForeignKey& fk) { return contains(fk.columns, c.name); });
        erase_if(shape.unique_constraints, [&](const auto& u) { return contains(u, c.name); });
        erase_if(shape.indexes, [&](const Index& i) { return contains(i.columns, c.name); });
        break;
      }
      case Change::kAlterColumn: {
        auto it = find_column(c.name);
        // A field that is not set leaves the column's present value alone.
        if (c.alter.type) it->type = *c.alter.type;
        if (c.alter.nullable) it->nullable = *c.alter.nullable;
        if (c.alter.server_default) it->server_default = *c.alter.server_default;
        if (c.alter.new_name && *c.alter.new_name != c.name) {
          const std::string to = *c.alter.new_name;
          it->name = to;
          auto from = source.find(c.name);
          if (from != source.end()) {
            // The entry moves to the new name but keeps the column's name in the old table: a
            // renamed to b and then to c ends as source[c] = a, which is what the SELECT must
            // read.
            source[to] = from->second;
            source.erase(c.name);
          }
          for (auto& fk : shape.foreign_keys) rename_in(fk.columns, c.name, to);
          for (auto& u : shape.unique_constraints) rename_in(u, c.name, to);
          // The stored CREATE INDEX text may still use the old name, so it is cleared and the last
          // step builds a statement from the column list instead.
          for (auto& i : shape.indexes) rename_in(i.columns, c.name, to), i.sql.clear();
          rename_in(shape.composite_primary_key, c.name, to);
        }
        break;
      }
      case Change::kCreateForeignKey:
        shape.foreign_keys.push_back(c.foreign_key);
        break;
      case Change::kDropConstraint: {
        // erase_if returns nothing, so comparing sizes shows whether the name matched a foreign
        // key.
        const auto before = shape.foreign_keys.size();
        erase_if(shape.foreign_keys, [&](const ForeignKey& fk) { return fk.name == c.name; });
        if (before == shape.foreign_keys.size())
          throw std::invalid_argument("no constraint " + c.name + " on " + table);
        break;
      }
      case Change::kCreateIndex:
        shape.indexes.push_back(c.index);
        break;
      case Change::kDropIndex: {
        const auto before = shape.indexes.size();
        erase_if(shape.indexes, [&](const Index& i) { return i.name == c.name; });
        if (before == shape.indexes.size())
          throw std::invalid_argument("no index " + c.name + " on " + table);
        break;
      }
    }
  }

  // The new table needs a name of its own while the old one still holds the rows.
  const std::string temp = "_migrate_tmp_" + table;
  execute(create_table_text(temp, shape.columns, shape.foreign_keys, shape.unique_constraints,
                            shape.composite_primary_key));
  // Both lists grow in the same pass, so their positions match. With a kept, b renamed to c and d
  // added, the copy inserts (a, c) from SELECT a, b.
  std::string targets, sources;
  for (const auto& c : shape.columns) {
    auto from = source.find(c.name);
    if (from == source.end()) continue;
    targets += (targets.empty() ? "" : ", ") + quote_identifier(c.name);
    sources += (sources.empty() ? "" : ", ") + quote_identifier(from->second);
  }
  // Empty when every column is newly added; an INSERT without columns is not valid SQL, and the
  // table then starts without rows.
  if (!targets.empty()) {
    execute("INSERT INTO " + quote_identifier(temp) + " (" + targets + ") SELECT " + sources + " FROM " +
            quote_identifier(table));
  }
  // Only after the copy may the old table go, and only then is its name free for the rename.
  drop_table(table);
  rename_table(temp, table);
  // Indexes come last: their names are unique within the database and become free when the old
  // table is dropped, and stored statements refer to the table by its final name.
  for (const auto& i : shape.indexes) execute(i.sql.empty() ? index_sql(table, i) : i.sql);
}

}  // namespace kov::migrate
