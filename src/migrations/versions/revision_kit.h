// What the product's revisions share: the revision record, the live-schema checks that let a revision
// run on a database the start-up repair has already brought forward, and the column types as SQL text.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "platform/migrate/revision.h"

namespace kov::migrations::versions {

using migrate::AlterColumn;
using migrate::BatchOperations;
using migrate::Column;
using migrate::ForeignKey;
using migrate::Operations;

inline constexpr const char* UUID = "VARCHAR(36)";
inline constexpr const char* QUANTITY = "NUMERIC(10, 3)";
inline constexpr const char* MOMENT = "DATETIME";  // timestamps are kept as ISO text with their offset

inline migrate::Revision revision(std::string id, std::string down, std::string message, std::string date,
                                  std::function<void(Operations&)> up,
                                  std::function<void(Operations&)> back) {
  migrate::Revision r;
  r.revision = std::move(id);
  if (!down.empty()) r.down_revision = {std::move(down)};
  r.message = std::move(message);
  r.create_date = std::move(date);
  r.upgrade = std::move(up);
  r.downgrade = std::move(back);
  return r;
}

inline bool has_table(Operations& ops, const std::string& table) { return ops.inspector().has_table(table); }

inline bool has_column(Operations& ops, const std::string& table, const std::string& column) {
  return ops.inspector().has_table(table) && ops.inspector().has_column(table, column);
}

inline bool has_index(Operations& ops, const std::string& table, const std::string& index) {
  if (!ops.inspector().has_table(table)) return false;
  const auto all = ops.inspector().indexes(table);
  return std::any_of(all.begin(), all.end(), [&](const auto& i) { return i.name == index; });
}

inline bool has_named_foreign_key(Operations& ops, const std::string& table, const std::string& name) {
  if (!ops.inspector().has_table(table)) return false;
  const auto all = ops.inspector().foreign_keys(table);
  return std::any_of(all.begin(), all.end(), [&](const auto& fk) { return fk.name == name; });
}

inline bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Adds those of the columns the table lacks, in one batch; a table that is not there is passed over.
inline void add_columns_if_missing(Operations& ops, const std::string& table,
                                   const std::vector<Column>& columns) {
  if (!has_table(ops, table)) return;
  const auto names = ops.inspector().column_names(table);
  std::vector<Column> missing;
  for (const auto& c : columns)
    if (!contains(names, c.name)) missing.push_back(c);
  if (missing.empty()) return;
  ops.batch_alter_table(table, [&](BatchOperations& b) {
    for (const auto& c : missing) b.add_column(c);
  });
}

// Drops those of the columns the table has, in the order given, in one batch (their keys and indexes
// go with them).
inline void drop_columns_if_present(Operations& ops, const std::string& table,
                                    const std::vector<std::string>& columns) {
  if (!has_table(ops, table)) return;
  const auto names = ops.inspector().column_names(table);
  std::vector<std::string> present;
  for (const auto& c : columns)
    if (contains(names, c)) present.push_back(c);
  if (present.empty()) return;
  ops.batch_alter_table(table, [&](BatchOperations& b) {
    for (const auto& c : present) b.drop_column(c);
  });
}

// The revisions, by what they build; each adds its revisions to the history in order.
void add_base_and_sync(migrate::History& history);
void add_stores_and_branches(migrate::History& history);
void add_portal_keys(migrate::History& history);
void add_branch_backfill_and_missing_stock(migrate::History& history);
void add_product_cost_basis(migrate::History& history);
void add_outbox_field_marks(migrate::History& history);
void add_missing_resolution_settled(migrate::History& history);
void add_record_merges(migrate::History& history);

}  // namespace kov::migrations::versions
