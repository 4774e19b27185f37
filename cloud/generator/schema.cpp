// Writes the cloud schema from the table descriptors: types, keys scoped to the store, the references
// that a parent-first push can satisfy, indexes and the sync registrations.
#include "generator/schema.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace kov::cloud {

namespace {

// PostgreSQL cuts longer names silently; a cut name could clash with another.
constexpr std::size_t kMaxIdentifier = 63;

std::string checked_name(std::string name) {
  if (name.size() > kMaxIdentifier)
    throw std::invalid_argument("constraint or index name longer than 63 characters: " + name);
  return name;
}

std::string column_list(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) out += (out.empty() ? "" : ", ") + quote_identifier(c);
  return out;
}

const char* on_delete_sql(orm::OnDelete d) {
  switch (d) {
    case orm::OnDelete::kCascade:
      return " ON DELETE CASCADE";
    case orm::OnDelete::kSetNull:
      return " ON DELETE SET NULL";
    case orm::OnDelete::kRestrict:
      return " ON DELETE RESTRICT";
    case orm::OnDelete::kSetDefault:
      return " ON DELETE SET DEFAULT";
    case orm::OnDelete::kNoAction:
      break;
  }
  return "";
}

std::string local_type(const orm::Column& c) { return c.sql_type(); }

// The DEFAULT clause of a column: the descriptor's own server default, or the constant default of a
// number or boolean column. The push leaves some columns out (a product's cached `stock`), so an
// inserted row must get what the till's data layer would have given it. Defaults of other types are
// computed per row on the till (uuids, clocks, settings) and the tills send those values.
std::string default_clause(const orm::Column& c) {
  if (!c.spec().server_default.empty()) return " DEFAULT " + c.spec().server_default;
  if (!c.has_default()) return "";
  orm::Value v = c.make_default();
  if (v.is_null()) return "";
  switch (c.type()) {
    case orm::SqlType::kBoolean:
      return v.as_integer() ? " DEFAULT true" : " DEFAULT false";
    case orm::SqlType::kInteger:
      return " DEFAULT " + std::to_string(v.as_integer());
    case orm::SqlType::kReal:
    case orm::SqlType::kNumeric: {
      double d = v.as_real();
      if (!std::isfinite(d)) return "";
      char buf[40];
      std::snprintf(buf, sizeof buf, "%.17g", d);
      return std::string(" DEFAULT ") + buf;
    }
    default:
      return "";
  }
}

}  // namespace

std::string quote_identifier(const std::string& name) {
  std::string out = "\"";
  for (char ch : name) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
  return out + "\"";
}

std::string quote_literal(const std::string& text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

std::string cloud_type(const orm::Column& c) {
  switch (c.type()) {
    case orm::SqlType::kInteger:
      return "bigint";  // the till's integers are 64-bit
    case orm::SqlType::kReal:
      return "double precision";
    case orm::SqlType::kNumeric:
      return "numeric(" + std::to_string(c.spec().precision) + ", " + std::to_string(c.spec().scale) + ")";
    case orm::SqlType::kText:
      return "text";
    case orm::SqlType::kBoolean:
      return "boolean";
    case orm::SqlType::kDateTime:
      return "timestamptz";
    case orm::SqlType::kDate:
      return "date";
    case orm::SqlType::kJson:
      return "jsonb";
    case orm::SqlType::kBlob:
      break;
  }
  throw std::invalid_argument("no cloud type for " + local_type(c) + " column " + c.name());
}

std::string tenant_column(const orm::Table& t) {
  if (t.name() == "store") return "uuid";
  if (!t.find("store_uuid"))
    throw std::invalid_argument("synchronised table " + t.name() + " has no store_uuid column");
  return "store_uuid";
}

std::vector<UniqueKey> cloud_unique_keys(const orm::Table& t) {
  const std::string tenant = tenant_column(t);
  // Sign-in finds a user by name before it knows the store, and a till's device key is its credential
  // whatever store it serves: those keys stay global, as on the till. A computer's stable identifier
  // holds within a store: enrolment never moves a till's row to another store, so a computer enrolled
  // in a second store has a row in each (and no store learns the other holds one).
  const auto global = [&t](const std::vector<std::string>& columns) {
    if (t.name() == "user") return true;
    return t.name() == "device_registry" && columns != std::vector<std::string>{"stable_identifier"};
  };
  std::vector<UniqueKey> keys;
  auto add = [&](std::string name, std::vector<std::string> columns) {
    if (!global(columns) && std::find(columns.begin(), columns.end(), tenant) == columns.end())
      columns.insert(columns.begin(), tenant);
    keys.push_back({checked_name(std::move(name)), std::move(columns)});
  };
  for (const auto& c : t.columns())
    if (c.spec().unique && !c.primary_key()) add("uq_" + t.name() + "_" + c.name(), {c.name()});
  for (const auto& i : t.indexes())
    if (i.unique) add(i.name, i.columns);
  return keys;
}

std::vector<Reference> cloud_references(const std::vector<const orm::Table*>& synced) {
  std::map<std::string, std::size_t> position;
  for (std::size_t i = 0; i < synced.size(); ++i) position[synced[i]->name()] = i;
  std::vector<Reference> out;
  for (std::size_t i = 0; i < synced.size(); ++i) {
    const orm::Table& t = *synced[i];
    for (const auto& c : t.columns()) {
      const auto& fk = c.foreign_key();
      if (!fk) continue;
      Reference r{t.name(),
                  c.name(),
                  fk->table,
                  fk->column,
                  fk->on_delete,
                  checked_name(fk->name.empty() ? "fk_" + t.name() + "_" + c.name() : fk->name),
                  ""};
      auto target = position.find(fk->table);
      if (target == position.end()) {
        r.omitted = fk->table + " is not synchronised";
      } else if (target->second > i) {
        if (!c.nullable())
          throw std::invalid_argument("NOT NULL reference " + t.name() + "." + c.name() + " points to " +
                                      fk->table + ", which is pushed later");
        r.omitted = fk->table + " is pushed after " + t.name() +
                    ": the key would refuse the first push of a row that names it";
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::string schema_sql(const std::vector<const orm::Table*>& synced) {
  std::string sql =
      "-- The cloud tables of the synchronised records, written by kovrinda-cloud-schema from the table\n"
      "-- descriptors of the till's data model. Do not edit: change the descriptors and rebuild.\n"
      "-- Text columns are unbounded whatever width the till declares; unique keys hold within a store.\n"
      "BEGIN;\n";
  for (const orm::Table* tp : synced) {
    const orm::Table& t = *tp;
    sql += "\nCREATE TABLE " + quote_identifier(t.name()) + " (\n";
    std::vector<std::string> parts;
    for (const auto& c : t.columns()) {
      std::string def = "  " + quote_identifier(c.name()) + " " + cloud_type(c);
      if (!c.nullable()) def += " NOT NULL";
      def += default_clause(c);
      parts.push_back(def);
    }
    parts.push_back("  CONSTRAINT " + quote_identifier(checked_name(t.name() + "_pkey")) + " PRIMARY KEY (" +
                    quote_identifier(t.primary_key().name()) + ")");
    for (const auto& k : cloud_unique_keys(t))
      parts.push_back("  CONSTRAINT " + quote_identifier(k.name) + " UNIQUE (" + column_list(k.columns) +
                      ")");
    for (std::size_t i = 0; i < parts.size(); ++i) sql += parts[i] + (i + 1 < parts.size() ? ",\n" : "\n");
    sql += ");\n";
    // Indexes of the till that a key does not cover already: the pulls read by store and time.
    for (const auto& c : t.columns())
      if (c.spec().index && !c.spec().unique && !c.primary_key())
        sql += "CREATE INDEX " + quote_identifier(checked_name("ix_" + t.name() + "_" + c.name())) + " ON " +
               quote_identifier(t.name()) + " (" + quote_identifier(c.name()) + ");\n";
    for (const auto& i : t.indexes())
      if (!i.unique)
        sql += "CREATE INDEX " + quote_identifier(checked_name(i.name)) + " ON " +
               quote_identifier(t.name()) + " (" + column_list(i.columns) + ");\n";
  }

  sql += "\n-- References between synchronised tables, checked at once: the push order puts parents first.\n";
  for (const auto& r : cloud_references(synced)) {
    if (!r.omitted.empty()) {
      sql += "-- no foreign key " + r.table + "." + r.column + " -> " + r.target_table + "." +
             r.target_column + ": " + r.omitted + "\n";
      continue;
    }
    sql += "ALTER TABLE " + quote_identifier(r.table) + " ADD CONSTRAINT " + quote_identifier(r.name) +
           " FOREIGN KEY (" + quote_identifier(r.column) + ") REFERENCES " +
           quote_identifier(r.target_table) + " (" + quote_identifier(r.target_column) + ")" +
           on_delete_sql(r.on_delete) + ";\n";
  }

  sql += "\n-- The synchronised tables in push order, parents first.\n";
  for (const orm::Table* t : synced)
    sql += "SELECT kov_cloud.register_synced_table(" + quote_literal(t->name()) + ", " +
           quote_literal(tenant_column(*t)) + ");\n";
  sql += "\nCOMMIT;\n";
  return sql;
}

}  // namespace kov::cloud
