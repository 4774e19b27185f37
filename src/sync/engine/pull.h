// The pull: every synchronised table of the store, read from the cloud page by page after its
// checkpoint (keyset on `last_updated`, `uuid`), each row applied locally with the cloud copy winning,
// the checkpoint moved and committed with each page. Also the row application the push uses for the
// cloud's copy of a stale record.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/orm/orm.h"
#include "sync/engine/sync_flag.h"
#include "services/supabase_client.h"

namespace kov::sync::engine {

// Rows of one table, or summed over a pull. `failed` counts the rows whose application raised: each
// is logged with its table, uuid and error, and the checkpoint still moves past it (a forced full pull
// reads it again). `conflicts` is always 0: the cloud copy wins and nothing is compared.
struct PullResult {
  std::int64_t pulled = 0;
  std::int64_t conflicts = 0;
  std::int64_t failed = 0;
  nlohmann::ordered_json to_json() const;
};

inline constexpr int kDefaultPageSize = 200;

// How far before its checkpoint an incremental pull of a table reads again. A row's place in the
// keyset is the `last_updated` its till stamped, not the moment the cloud received it: a row that
// another till stamped before this table's checkpoint but pushed after this till read past that point
// (two tills' cycles interleaving, a push held back by a failing cloud or a short outage) would
// otherwise lie behind the checkpoint for good, and the tills would never agree. A push that arrives
// later than this after its stamp still needs a forced full pull.
inline constexpr std::chrono::seconds kPullLookBack{15 * 60};

// Pulls each table of `models` in order with the default page size, each reading again from
// kPullLookBack before its checkpoint. The first table whose pull fails ends the pull: its error
// propagates, tables before it stay committed. `client` is scoped to the same store as `store_uuid`.
//
// Rows can name each other across tables (a store names its owner, a user of that store), so a row
// may arrive before the row it refers to. A row refused for a foreign key is tried once more after the
// other tables have been pulled (also when a later table fails); only a second refusal counts as failed.
PullResult pull_all(services::SupabaseClient& client, orm::Session& session, const std::string& store_uuid,
                    const std::vector<const orm::Table*>& models, bool force_full = false);

// Pulls one table. A table the local database lacks is skipped (zeros, no request, no checkpoint).
// Each page is one transaction with the table's new checkpoint; an empty page renews only
// `last_verified_at`; a page shorter than `page_size` (1 to 1000) ends the table. An error of a page
// request, of the checkpoint or of the commit rolls the page back, so the checkpoint stays at the last
// committed page, and propagates. The session's sync flag is held for the run and then put back as it
// was. Each applied record leaves the session once its row is written, so neither memory nor the cost
// of a flush grows with the rows pulled: objects of those rows that the caller held become detached.
//
// With a `look_back`, the read starts that long before the checkpoint. A row read again there (at or
// before the checkpoint) is applied only when the till holds no copy of it, or an older one: a copy
// with the same stamp is the one it has, a newer one is a local change its outbox pushes. Such rows
// count for nothing in the result, and the checkpoint never moves back.
PullResult pull_table(services::SupabaseClient& client, orm::Session& session, const orm::Table& model,
                      const std::string& store_uuid, int page_size = kDefaultPageSize,
                      bool force_full = false, std::chrono::seconds look_back = std::chrono::seconds(0));

// Commits with the sync flag set, then puts the flag back as it was (also when the commit throws).
void _commit_sync_transaction(orm::Session& session);

// ---- Row application ----------------------------------------------------------------------------

struct ApplyResult {
  bool created = false;
  std::string relationship;  // "created" or "remote_applied"
  std::shared_ptr<orm::Record> record;
};

// Creates or overwrites the local record of the row's uuid (soft-deleted rows and rows of any store
// included) inside a savepoint of its own, under the sync flag: no outbox rows, no restamping, no
// clock change, no rule that creates records. The record ends up synchronised at the row's stamp.
// Commits the session when `commit`. Whatever fails rolls back only this row's savepoint and
// propagates; an unreadable `last_updated` fails before anything is touched.
ApplyResult _apply_one(orm::Session& session, const orm::Table& model, const nlohmann::json& remote,
                       const std::string& store_uuid, bool commit = true);

// A new record from the row (never its `stock` or `last_synced`), not yet in a session. A row without
// `store_uuid` gets `store_uuid`; one without a vector clock gets this till's initial clock.
std::shared_ptr<orm::Record> create_from_dict(const orm::Table& model, const nlohmann::json& data,
                                              const std::string& store_uuid);
// Overwrites the record's columns named by the row, except uuid, last_updated, id, created_at, stock
// and last_synced. The remote clock replaces the local one. A row that is not an object does nothing.
void update_from_dict(orm::Record& record, const nlohmann::json& data);

// The value a column takes from a remote value: times parsed, dates cut to their date, "true"/"false"
// in any case for booleans, vector clocks decoded; anything unreadable is handed back unchanged and
// refused when it is written. Never throws.
nlohmann::json _convert_value(const orm::Table& model, const std::string& key, const nlohmann::json& value);

// An ISO 8601 stamp ("Z" or an offset, a blank or "T", any fraction; no zone means UTC) as a UTC
// instant; no value or the empty text is now. Throws std::invalid_argument for anything else.
orm::Timestamp _parse_timestamp(const std::optional<std::string>& text);
// The same for a JSON value: null is now, text is read as above, anything else is refused.
orm::Timestamp _parse_timestamp(const nlohmann::json& value);


}  // namespace kov::sync::engine
