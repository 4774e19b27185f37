// The cloud schema of the synchronised tables, written from the same table descriptors as the till's
// own schema so that the two cannot drift: kovrinda-cloud-schema runs it at build time.
#pragma once

#include <string>
#include <vector>

#include "platform/orm/table.h"

namespace kov::cloud {

// The PostgreSQL type of a column in the cloud. Text of any declared width becomes `text`: the till's
// database does not enforce widths and holds longer values (password hashes, addresses), which a
// bounded column would refuse. Throws std::invalid_argument for a type with no cloud form (BLOB).
std::string cloud_type(const orm::Column& column);

// The column that names a row's store: a store row is its own tenant.
std::string tenant_column(const orm::Table& table);

// The unique keys of a table in the cloud, each with its constraint name. A till holds one store, so
// its unique columns are unique within a store; the cloud holds every store, so each key that does not
// name the tenant column already is led by it (two stores may both sell a product of SKU "001").
struct UniqueKey {
  std::string name;
  std::vector<std::string> columns;
};
std::vector<UniqueKey> cloud_unique_keys(const orm::Table& table);

// A reference between tables as the cloud keeps it.
struct Reference {
  std::string table, column, target_table, target_column;
  orm::OnDelete on_delete = orm::OnDelete::kNoAction;
  std::string name;  // constraint name
  // Empty when the cloud has the foreign key; otherwise why it has none (a comment of the schema).
  std::string omitted;
};
// The references of the synchronised tables, given in push order. A reference to a table outside the
// list, or to one pushed later (a forward reference), gets no foreign key: the tills push a table in a
// request of its own, parents first, so a forward key would refuse the referring row's first push even
// deferred to the end of that request. Throws std::invalid_argument for a NOT NULL forward reference,
// which no parent-first push could ever satisfy.
std::vector<Reference> cloud_references(const std::vector<const orm::Table*>& synced);

// The whole schema file: tables, keys, indexes, then one registration per table in push order.
std::string schema_sql(const std::vector<const orm::Table*>& synced);

std::string quote_identifier(const std::string& name);
std::string quote_literal(const std::string& text);

}  // namespace kov::cloud
