#include "platform/migrate/inspector.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>

namespace kov::migrate {
namespace {

using orm::quote_identifier;

// Trims white space, then cuts one character from each end if the first is an opening quote: [my
// col] becomes my col. The size test keeps a lone quote character from being cut.
std::string unquote(std::string name) {
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.back()))) name.pop_back();
  while (!name.empty() && std::isspace(static_cast<unsigned char>(name.front()))) name.erase(0, 1);
  if (name.size() >= 2 && (name.front() == '"' || name.front() == '`' || name.front() == '[')) {
    name = name.substr(1, name.size() - 2);
  }
  return name;
}

std::vector<std::string> split_names(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The `<=` lets a trailing comma yield a last empty name: "a," gives "a" and "", and an empty
  // list gives one empty name.
  while (start <= list.size()) {
    const std::size_t comma = list.find(',', start);
    out.push_back(
        unquote(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> Inspector::table_names() {
  std::vector<std::string> names;
  // In LIKE a bare underscore matches any character; escaping it keeps a table called sqlitex from
  // being hidden as one of the engine's own.
  for (const auto& row : conn_.query(
           "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
           "ORDER BY name"))
    names.push_back(row[0].as_text());
  return names;
}

bool Inspector::has_table(const std::string& table) {
  return !conn_.query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = :n", {{"n", table}})
              .empty();
}

// A table that does not exist gives no rows, so the result is empty rather than an error.
std::vector<ColumnInfo> Inspector::columns(const std::string& table) {
  std::vector<ColumnInfo> out;
  for (const auto& row : conn_.query("PRAGMA table_info(" + quote_identifier(table) + ")")) {
    ColumnInfo c;
    c.name = row[1].as_text();
    c.type = row[2].is_null() ? "" : row[2].as_text();
    c.not_null = row[3].as_integer() != 0;
    // Without a DEFAULT clause the value is null and the optional stays unset; DEFAULT NULL
    // arrives as the text NULL.
    if (!row[4].is_null()) c.default_sql = row[4].as_text();
    c.pk = static_cast<int>(row[5].as_integer());
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> Inspector::column_names(const std::string& table) {
  std::vector<std::string> names;
  for (auto& c : columns(table)) names.push_back(std::move(c.name));
  return names;
}

bool Inspector::has_column(const std::string& table, const std::string& column) {
  const auto names = column_names(table);
  return std::find(names.begin(), names.end(), column) != names.end();
}

std::string Inspector::table_sql(const std::string& table) {
  const auto rows =
      conn_.query("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = :n", {{"n", table}});
  if (rows.empty() || rows[0][0].is_null()) return {};
  return rows[0][0].as_text();
}

std::vector<ForeignKeyInfo> Inspector::foreign_keys(const std::string& table) {
  std::map<long long, ForeignKeyInfo> by_id;
  for (const auto& row : conn_.query("PRAGMA foreign_key_list(" + quote_identifier(table) + ")")) {
    ForeignKeyInfo& fk = by_id[row[0].as_integer()];
    fk.ref_table = row[2].as_text();
    fk.columns.push_back(row[3].as_text());
    // Null when the REFERENCES clause names no column and so means the parent's primary key;
    // ref_columns then stays empty.
    if (!row[4].is_null()) fk.ref_columns.push_back(row[4].as_text());
    fk.on_update = row[5].as_text();
    fk.on_delete = row[6].as_text();
  }
  // The engine keeps no constraint names; the table's own text does: CONSTRAINT name FOREIGN KEY (cols).
  const std::string sql = table_sql(table);
  static const std::regex named(
      R"re(CONSTRAINT\s+("[^"]+"|`[^`]+`|\[[^\]]+\]|\w+)\s+FOREIGN\s+KEY\s*\(([^)]*)\))re",
      std::regex::icase);
  std::vector<ForeignKeyInfo> out;
  for (auto& [id, fk] : by_id) out.push_back(std::move(fk));
  // PRAGMA foreign_key_list numbers constraints from the last one declared.
  std::reverse(out.begin(), out.end());
  // Names are matched by column list, taking the first key that is still unnamed. Two constraints
  // over the same columns therefore get their names in declaration order, which is why the
  // reversal must come before this loop.
  for (auto it = std::sregex_iterator(sql.begin(), sql.end(), named); it != std::sregex_iterator(); ++it) {
    const std::string name = unquote((*it)[1].str());
    const std::vector<std::string> cols = split_names((*it)[2].str());
    for (auto& fk : out) {
      if (fk.name.empty() && fk.columns == cols) {
        fk.name = name;
        break;
      }
    }
  }
  return out;
}

std::vector<IndexInfo> Inspector::indexes(const std::string& table) {
  std::vector<IndexInfo> out;
  for (const auto& row : conn_.query("PRAGMA index_list(" + quote_identifier(table) + ")")) {
    IndexInfo i;
    i.name = row[1].as_text();
    i.unique = row[2].as_integer() != 0;
    i.origin = row.size() > 3 ? row[3].as_text() : "c";
    // index_info gives a null name for an expression or the rowid; an empty string holds its place
    // in the column list.
    for (const auto& col : conn_.query("PRAGMA index_info(" + quote_identifier(i.name) + ")"))
      i.columns.push_back(col[2].is_null() ? "" : col[2].as_text());
    const auto sql =
        conn_.query("SELECT sql FROM sqlite_master WHERE type = 'index' AND name = :n", {{"n", i.name}});
    // Indexes the engine made for a UNIQUE or PRIMARY KEY constraint have null SQL, so the
    // optional stays unset for them.
    if (!sql.empty() && !sql[0][0].is_null()) i.sql = sql[0][0].as_text();
    out.push_back(std::move(i));
  }
  // Sorting by name makes the result independent of the order in which the engine lists indexes.
  std::sort(out.begin(), out.end(), [](const IndexInfo& a, const IndexInfo& b) { return a.name < b.name; });
  return out;
}

}  // namespace kov::migrate
