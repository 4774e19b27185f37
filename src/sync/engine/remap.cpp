#include "sync/engine/remap.h"

#include <stdexcept>

#include "models/base.h"
#include "models/registry.h"

namespace kov::sync::engine {

std::int64_t remap_user_references(orm::Session& session, const std::string& old_uuid,
                                   const std::string& new_uuid) {
  if (session.info_flag(models::kIsSyncOperation))
    throw std::logic_error("remap_user_references: the changes must be queued for the push");
  // The deferral lasts as long as the transaction: it must be the caller's write turn, the one that
  // writes the changes and the user's new key.
  if (!session.writing())
    throw std::logic_error("remap_user_references: runs inside the caller's write turn");
  session.execute("PRAGMA defer_foreign_keys = ON");
  std::int64_t changed = 0;
  for (const orm::Table* table : models::syncable_models()) {
    for (const std::string& name : table->column_names()) {
      const orm::Column& column = table->column(name);
      const auto& fk = column.foreign_key();
      if (!fk || fk->table != "user" || fk->column != "uuid") continue;
      orm::QueryCore query(session, *table);
      query.where(orm::quote_identifier(name) + " = :old", {{"old", old_uuid}});
      for (auto& record : query.all()) {
        session.set(*record, name, orm::Value(new_uuid));
        ++changed;
      }
    }
  }
  return changed;
}

}  // namespace kov::sync::engine
