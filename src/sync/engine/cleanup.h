// The tombstone purge, run on demand: soft-deleted synchronised rows that every known till has had
// the chance to receive and that are older than the retention period are removed for good.
#pragma once

#include <cstdint>

#include "platform/orm/orm.h"

namespace kov::sync::engine {

inline constexpr int kDefaultRetentionDays = 90;

// Removes the rows that are deleted, synchronised at least once, and deleted (`deleted_at`) before the
// safe cutoff: the earlier of the last contact of the longest-unseen device that is not deleted and
// now minus `retention_days`. Without such a device, or when it was never seen, nothing is removed
// (warning) and the result is 0. Tables go children first, and a tombstone that a remaining row of any
// table still refers to stays, so no delete cascades into, empties or is refused by a row that stays.
// Each table is one count and, when there is something to remove, one delete statement and a commit;
// a table that fails is rolled back and logged and the next one still runs. No outbox rows are
// written: the cloud and the other tills keep their copies. Returns the rows removed.
std::int64_t run_cleanup(orm::Session& session, int retention_days = kDefaultRetentionDays);
// The same on a session of its own, closed when the run ends.
std::int64_t run_cleanup(const orm::Database& database, int retention_days = kDefaultRetentionDays);

}  // namespace kov::sync::engine
