#include "sync/engine/remap.h"

#include <algorithm>
#include <stdexcept>

#include "models/base.h"
#include "models/registry.h"

namespace kov::sync::engine {

namespace {

// Whether the table keeps one row per value of the column (alone or with others): moving such a row to
// the new record may meet that record's own row.
bool one_row_per_value(const orm::Table& table, const std::string& column) {
  if (table.column(column).spec().unique) return true;
  for (const auto& index : table.indexes())
    if (index.unique && std::find(index.columns.begin(), index.columns.end(), column) != index.columns.end())
      return true;
  return false;
}

}  // namespace

std::vector<Repointed> remap_references(orm::Session& session, const std::string& target,
                                        const std::string& old_uuid, const std::string& new_uuid) {
  if (session.info_flag(models::kIsSyncOperation))
    throw std::logic_error("remap_references: the changes must be queued for the push");
  // The deferral lasts as long as the transaction: it must be the caller's write turn, the one that
  // writes the changes and drops or rewrites the old row.
  if (!session.writing()) throw std::logic_error("remap_references: runs inside the caller's write turn");
  session.execute("PRAGMA defer_foreign_keys = ON");
  std::vector<Repointed> changed;
  if (old_uuid == new_uuid) return changed;
  // The queries of later tables must not flush the records already moved: the caller decides when.
  auto suspended = session.no_autoflush();
  for (const orm::Table* table : models::all_tables()) {
    for (const std::string& name : table->column_names()) {
      const orm::Column& column = table->column(name);
      const auto& fk = column.foreign_key();
      if (!fk || fk->table != target || fk->column != "uuid") continue;
      if (one_row_per_value(*table, name)) continue;
      orm::QueryCore query(session, *table);
      query.where(orm::quote_identifier(name) + " = :old", {{"old", old_uuid}});
      for (auto& record : query.all()) {
        session.set(*record, name, orm::Value(new_uuid));
        const orm::Value key = table->find("uuid") ? table->get(*record, "uuid") : orm::Value();
        changed.push_back({table, key.is_text() ? key.as_text() : std::string()});
      }
    }
  }
  return changed;
}

std::int64_t remap_user_references(orm::Session& session, const std::string& old_uuid,
                                   const std::string& new_uuid) {
  return static_cast<std::int64_t>(remap_references(session, "user", old_uuid, new_uuid).size());
}

}  // namespace kov::sync::engine
