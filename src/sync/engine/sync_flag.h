// The small pieces the pull and the push share: the session's sync flag (the floor's), whether the
// local database has a table, and whether an error names a missing parent.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>

#include "database/sync_turn.h"
#include "platform/orm/orm.h"

namespace kov::sync::engine {

// The session's sync flag held for a scope is the floor's (database/sync_turn.h), as is the write turn
// that holds it throughout (SyncTurn).
using database::SyncFlag;
using database::SyncTurn;

// True when the local database has a table of that name (a till older than the data model may lack
// one, and a synchronised table it lacks is skipped).
inline bool has_table(orm::Session& session, const std::string& table_name) {
  return !session
              .execute("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = :name",
                       {{"name", table_name}})
              .empty();
}

}  // namespace kov::sync::engine
