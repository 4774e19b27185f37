#include "models/conflict_notes.h"

#include <memory>

#include "models/base.h"
#include "models/logs.h"

namespace kov::models::conflicts {

namespace {

std::optional<std::string> text_of(const nlohmann::json& value) {
  if (value.is_null()) return std::nullopt;
  return value.dump();
}

}  // namespace

void note(orm::Session& session, const Note& n) {
  auto row = std::make_shared<ConflictLog>();
  row->uuid = new_uuid();
  row->store_uuid = n.store_uuid;
  row->table_name = n.table_name;
  row->record_uuid = n.record_uuid;
  row->local_data = text_of(n.local);
  row->remote_data = text_of(n.remote);
  row->resolution = n.resolution;
  row->resolved_at = utcnow();
  row->created_at = row->resolved_at;
  row->deleted = false;
  session.add(row);
}

}  // namespace kov::models::conflicts
