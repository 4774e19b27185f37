// The outbound queue: every synchronised record of a store whose last change the cloud never confirmed
// gets one pending outbox row, several pending rows of one record collapse to the newest, and the
// pending rows of a store can be counted. Works on the caller's session; never talks to the cloud.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/orm/session.h"
#include "sync/engine/sync_flag.h"

namespace kov::sync::engine {

// Gives each unsynchronised record of the store (never synchronised, or changed since) that has no
// pending outbox row a new "INSERT" row; at most `max_records` rows over all tables, tables in
// push order. "store" rows are taken whatever their store. Commits once per table that gained rows; an
// error rolls that table back and reaches the caller. Returns the number of rows created.
std::int64_t enqueue_unsynced(orm::Session& session, const std::string& store_uuid,
                              const std::string& device_uuid,
                              const std::optional<std::string>& branch_uuid = std::nullopt,
                              std::int64_t max_records = 500);

// Removes every pending row of the store but the newest of each (table, record), in delete statements
// of at most 500 rows, each committed. Returns the number of rows removed.
std::int64_t dedupe_pending(orm::Session& session, const std::string& store_uuid);

// The store's pending rows (every store's when `store_uuid` is empty).
std::int64_t pending_count(orm::Session& session, const std::string& store_uuid);
// Those of them due at `now`: no `next_retry_at`, or one not later than `now`. Rows charged for a
// refusal wait out their back-off and are not due meanwhile.
std::int64_t due_count(orm::Session& session, const std::string& store_uuid, orm::Timestamp now);


// ":p0,:p1,..." for `count` list parameters named `prefix`0.., appended to `params` from `values`.
template <class It>
std::string bind_list(orm::Params& params, const std::string& prefix, It first, It last) {
  std::string sql;
  int i = 0;
  for (; first != last; ++first, ++i) {
    const std::string name = prefix + std::to_string(i);
    if (i) sql += ',';
    sql += ':' + name;
    params.emplace_back(name, orm::Value(*first));
  }
  return sql;
}

}  // namespace kov::sync::engine
