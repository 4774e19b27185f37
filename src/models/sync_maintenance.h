// Upkeep of the sync bookkeeping that nothing runs by itself: dropping duplicate pending outbox rows,
// and purging old tombstones that have reached the cloud.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/orm/orm.h"

namespace kov::models {

// A column of some table that holds the uuid of a row of another table.
struct TableReference {
  const orm::Table* child;
  std::string column;
};
// The columns of every table that refer to `parent`'s uuid.
std::vector<TableReference> references_to(const orm::Table& parent);

// Keeps one pending row per (table, record, operation) — the newest `timestamp`, then the greatest
// uuid — and deletes the others, in one commit of `session` (pending work of the caller included).
// Returns the number deleted; on failure rolls back, logs and returns 0.
std::int64_t cleanup_duplicate_operation_logs(orm::Session& session);

// Permanently deletes soft-deleted synchronised records whose `last_updated` is older than
// `days_threshold` days, that were synchronised and have no pending "DELETE" row; then old "SENT"
// "DELETE" outbox rows; then prunes the deletion tracker. Tables go children first, and a tombstone
// that an undeleted row still refers to stays (deleting it would cascade into that row, empty its
// reference, or be refused). Commits per table. Only `session` is
// silenced while it runs (its deletes stay real and queue nothing); other sessions keep stamping and
// queueing. Returns records plus outbox rows removed; 0 after a failure outside the per-table steps.
std::int64_t cleanup_old_deleted_records(orm::Session& session, int days_threshold = 30);

}  // namespace kov::models
