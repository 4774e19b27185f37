#include "platform/orm/schema.h"

namespace kov::orm {

namespace {

// The empty text of the last case leaves the clause out, and SQLite then applies its own default,
// NO ACTION.
const char* on_delete_sql(OnDelete d) {
  switch (d) {
    case OnDelete::kCascade:
      return " ON DELETE CASCADE";
    case OnDelete::kSetNull:
      return " ON DELETE SET NULL";
    case OnDelete::kRestrict:
      return " ON DELETE RESTRICT";
    case OnDelete::kSetDefault:
      return " ON DELETE SET DEFAULT";
    default:
      return "";
  }
}

std::string column_list(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) out += (out.empty() ? "" : ", ") + quote_identifier(c);
  return out;
}

}  // namespace

std::string create_table_sql(const Table& t) {
  std::vector<std::string> parts;
  for (const auto& c : t.columns()) {
    std::string def = quote_identifier(c.name()) + " " + c.sql_type();
    if (!c.nullable()) def += " NOT NULL";
    // The default is SQL, not a value: a text default has to carry its own quotes, and an
    // expression its own parentheses.
    if (!c.spec().server_default.empty()) def += " DEFAULT " + c.spec().server_default;
    // "unique, indexed" is one unique index (create_index_sqls); plain "unique" is a column constraint.
    if (c.spec().unique && !c.spec().index && !c.primary_key()) def += " UNIQUE";
    parts.push_back(std::move(def));
  }
  // Written as a table constraint, the key still becomes SQLite's rowid alias when the column's
  // type is exactly INTEGER. Session::read_back_generated relies on that to learn a key the
  // database chose.
  parts.push_back("PRIMARY KEY (" + quote_identifier(t.primary_key().name()) + ")");
  for (const auto& i : t.indexes()) {
    if (i.constraint)
      parts.push_back("CONSTRAINT " + quote_identifier(i.name) + " UNIQUE (" + column_list(i.columns) + ")");
  }
  for (const auto& c : t.columns()) {
    const auto& fk = c.foreign_key();
    if (!fk) continue;
    std::string def = fk->name.empty() ? "" : "CONSTRAINT " + quote_identifier(fk->name) + " ";
    def += "FOREIGN KEY (" + quote_identifier(c.name()) + ") REFERENCES " + quote_identifier(fk->table) +
           " (" + quote_identifier(fk->column) + ")" + on_delete_sql(fk->on_delete);
    parts.push_back(std::move(def));
  }
  std::string sql = "CREATE TABLE IF NOT EXISTS " + quote_identifier(t.name()) + " (\n  ";
  for (std::size_t i = 0; i < parts.size(); ++i) sql += (i ? ",\n  " : "") + parts[i];
  return sql + "\n)";
}

std::vector<DeclaredIndex> declared_indexes(const Table& t) {
  std::vector<DeclaredIndex> out;
  // An indexed column "email" of table "user" gives the index "ix_user_email". The enrich helper
  // of session.cpp builds the same name to label a failed unique index, so the two must change
  // together.
  for (const auto& c : t.columns())
    if (c.spec().index) out.push_back({"ix_" + t.name() + "_" + c.name(), {c.name()}, c.spec().unique});
  for (const auto& i : t.indexes())
    if (!i.constraint) out.push_back({i.name, i.columns, i.unique});
  return out;
}

std::vector<std::string> create_index_sqls(const Table& t) {
  std::vector<std::string> out;
  for (const auto& i : declared_indexes(t))
    out.push_back(std::string("CREATE ") + (i.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
                  quote_identifier(i.name) + " ON " + quote_identifier(t.name()) + " (" +
                  column_list(i.columns) + ")");
  return out;
}

void create_all(Session& session, const std::vector<const Table*>& tables) {
  for (const Table* t : tables) {
    session.execute(create_table_sql(*t));
    for (const auto& sql : create_index_sqls(*t)) session.execute(sql);
  }
}

std::vector<std::string> table_names(Session& session) {
  std::vector<std::string> out;
  for (const auto& row : session.execute(
           "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name"))
    out.push_back(row.at(0).as_text());
  return out;
}

std::vector<ColumnInfo> table_info(Session& session, const std::string& table) {
  std::vector<ColumnInfo> out;
  for (const auto& row : session.execute("PRAGMA table_info(" + quote_identifier(table) + ")")) {
    ColumnInfo c;
    c.cid = static_cast<int>(row["cid"].as_integer());
    c.name = row["name"].as_text();
    c.type = row["type"].as_text();
    c.not_null = row["notnull"].as_bool();
    // SQLite reports the default as the SQL it was declared with, so a text default comes back
    // with its quotes. A null here means that the column has no default.
    if (!row["dflt_value"].is_null()) c.default_sql = row["dflt_value"].as_text();
    c.pk = static_cast<int>(row["pk"].as_integer());
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<IndexInfo> index_list(Session& session, const std::string& table) {
  std::vector<IndexInfo> out;
  for (const auto& row : session.execute("PRAGMA index_list(" + quote_identifier(table) + ")")) {
    IndexInfo i;
    i.name = row["name"].as_text();
    i.unique = row["unique"].as_bool();
    i.origin = row["origin"].as_text();
    // SQLite gives no name for an index member that is an expression or the rowid. An empty string
    // stands in for it, so the other columns keep their positions.
    for (const auto& col : session.execute("PRAGMA index_info(" + quote_identifier(i.name) + ")"))
      i.columns.push_back(col["name"].is_null() ? std::string() : col["name"].as_text());
    out.push_back(std::move(i));
  }
  return out;
}

std::vector<ForeignKeyInfo> foreign_key_list(Session& session, const std::string& table) {
  std::vector<ForeignKeyInfo> out;
  for (const auto& row : session.execute("PRAGMA foreign_key_list(" + quote_identifier(table) + ")")) {
    ForeignKeyInfo f;
    f.id = static_cast<int>(row["id"].as_integer());
    f.seq = static_cast<int>(row["seq"].as_integer());
    f.table = row["table"].as_text();
    f.from = row["from"].as_text();
    // The target column is null when the reference was declared with the table name alone, which
    // means the parent's primary key.
    f.to = row["to"].is_null() ? std::string() : row["to"].as_text();
    f.on_update = row["on_update"].as_text();
    f.on_delete = row["on_delete"].as_text();
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace kov::orm
