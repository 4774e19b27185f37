// The pulled rows this till could not apply (or holds back for a change of its own still waiting for
// the push), remembered in a local table that is never synchronised, so that a checkpoint passing them
// never means they are passed over: each later cycle reads them again until they apply.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/orm/orm.h"

namespace kov::sync::engine {

// The error a row held back for a pending local change is remembered with. Such a row is no failure:
// it counts no try, and it is applied once the push has settled the local change.
inline constexpr const char* kWaitingForOwnChange =
    "Held back: this till's own change of the record waits for its push";

struct RememberedRow {
  std::string table_name;
  std::string record_uuid;
  std::string error;
  std::optional<orm::Timestamp> first_failed_at;
  std::optional<orm::Timestamp> last_failed_at;
  std::int64_t tries = 0;
};

// Records the row's failure (the first, or one more), in the caller's transaction. `counts` false: the
// row is held back, not failed (its tries stay as they were).
void remember_pull_failure(orm::Session& session, const std::string& store_uuid, const std::string& table_name,
                           const std::string& record_uuid, const std::string& error, bool counts = true);
// Forgets the row, in the caller's transaction; nothing happens when it is not remembered.
void forget_pull_failure(orm::Session& session, const std::string& store_uuid, const std::string& table_name,
                         const std::string& record_uuid);
// The store's remembered rows, oldest first failure first. Empty when the table does not exist yet.
std::vector<RememberedRow> remembered_pull_failures(orm::Session& session, const std::string& store_uuid);

}  // namespace kov::sync::engine
