// The pull: every synchronised table of the store, read from the cloud page by page after its
// checkpoint (keyset on the cloud's arrival stamp and `uuid`, or on `last_updated` where the cloud has no
// such stamp), each row applied locally with the cloud copy winning, the checkpoint moved with each page
// and committed every few pages together with the cached stock of the products those pages touched.
// Also the row application the push uses for the cloud's copy of a stale record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud_client/supabase_client.h"
#include "models/logs.h"
#include "models/wire.h"
#include "platform/orm/orm.h"
#include "sync/engine/stock_cache.h"
#include "sync/engine/sync_flag.h"

namespace kov::sync::engine {

// Rows of one table, or summed over a pull. `failed` counts the rows whose application raised: each
// is logged with its table, uuid and error and remembered (pull_failures.h), and the checkpoint still
// moves past it; later cycles read it again until it applies. A row held back because this till's own
// change of the record waits for the push is remembered too, but counts nowhere. `conflicts` is always
// 0: the cloud copy wins and nothing is compared.
struct PullResult {
  std::int64_t pulled = 0;
  std::int64_t conflicts = 0;
  std::int64_t failed = 0;
  // Where the pull's time went, in seconds: waiting for the cloud's pages (beyond what overlapped
  // with writing), applying rows (staging, flush, cached stock, the indexes made again after a table
  // filled from nothing) and committing pages. For the sync log's timing lines and the benchmarks;
  // not part of the result's JSON.
  double waiting_seconds = 0, applying_seconds = 0, committing_seconds = 0;
  nlohmann::ordered_json to_json() const;
  void add(const PullResult& other);
};

inline constexpr int kDefaultPageSize = 200;
// The page a whole pull reads: the most rows the cloud answers at once. Each page is one request and
// one commit of the encrypted database, and a commit writes every database page its rows touched, so
// fewer, larger pages write each index page fewer times; a thousand rows stay a few megabytes of memory.
inline constexpr int kPullAllPageSize = 1000;

// How many pages a pull writes per transaction. A commit of the encrypted database writes every
// database page the transaction touched, and a table's indexes on random keys (uuids, skus) spread
// even a thousand rows over most of their pages, so a commit costs about the size of the indexes,
// however few rows it holds: fewer commits write each index page fewer times. Each page still goes in
// whole with the checkpoint of its last row, so a crash restarts from the last commit and loses only
// rows the next pull reads again. The time bound keeps the till's own writes (a sale, a stock count)
// waiting for the database's one writer about two seconds at most, also while the cloud is slow to
// send the next page; in an ordinary cycle, a page or two, the pull commits once at each table's end.
// The row bound keeps what an open transaction holds in memory (the written records, until the
// commit) to some tens of megabytes.
struct PullBatching {
  std::int64_t rows = 50000;                 // commit once this many rows are written
  std::chrono::milliseconds open_for{2000};  // or once the transaction is this old
  // Called after each page is written with its checkpoint, before the commit it may take; none in a
  // till. A test sees here the moment between commits.
  std::function<void()> on_page_written;
};

// How far before its checkpoint a pull on `last_updated` reads again (the rule for a cloud without the
// arrival stamp). A row's place in that keyset is the `last_updated` its till stamped, not the moment
// the cloud received it: a row stamped before the checkpoint but pushed after this till read past that
// point lies behind the checkpoint. This look-back catches such rows when the push came soon after the
// stamp; one that arrives later than this after its stamp still needs a forced full pull.
inline constexpr std::chrono::seconds kPullLookBack{15 * 60};

// How far before its checkpoint a pull on the arrival stamp reads again. The cloud stamps a row when
// it writes it, but other readers see it only when the writing transaction commits: a transaction still
// open when a page was read can commit rows stamped before that page's last row. The cloud's longest
// write is one bulk upsert of a push batch (1,000 rows at most, a second or two even when the cloud is
// slow, and its statement time-out ends it well within a minute); two minutes leaves room for that and
// for a statement held behind a lock. It does not depend on any till's clock.
inline constexpr std::chrono::seconds kArrivalLookBack{2 * 60};

using models::arrival_checkpoint_key;

// Pulls each table of `models` in order with pages of kPullAllPageSize (a table without the cloud's
// arrival stamp reading again from kPullLookBack before its checkpoint). The first table whose pull
// fails ends the pull: its error propagates, tables before it stay committed. `client` is scoped to
// the same store as `store_uuid`.
//
// Rows can name each other across tables (a store names its owner, a user of that store), so a row
// may arrive before the row it refers to. A row refused for a foreign key is tried once more after the
// other tables have been pulled (also when a later table fails); only a second refusal counts as failed.
// Then every row remembered as not applied in an earlier cycle is read again from the cloud by uuid and
// applied by the same rules (also when a table failed): applied, or gone from the cloud, it is
// forgotten.
PullResult pull_all(cloud_client::SupabaseClient& client, orm::Session& session, const std::string& store_uuid,
                    const std::vector<const orm::Table*>& models, bool force_full = false,
                    const PullBatching& batching = {});

// Pulls one table. A table the local database lacks is skipped (zeros, no request, no checkpoint).
// Each page is written whole with the table's new checkpoint in a savepoint of the open transaction,
// which commits by `batching` and at the table's end; an empty page renews only `last_verified_at`; a
// page shorter than `page_size` (1 to 1000) ends the table. An error of a page request, of a page's
// writing or of its checkpoint rolls that page back and commits the whole pages before it with their
// checkpoint, then propagates; an error of the commit rolls back every page since the last commit, so
// the checkpoint always covers exactly the committed pages. A table that holds no row when a full first
// page comes is filled without the indexes only reads use (indexes_set_aside.h), which are made again
// at its end, also after a failure. The session's sync flag is held for the run and then put back as
// it was. Each applied record leaves the session once its row is written, so neither memory nor the
// cost of a flush grows with the rows pulled: objects of those rows that the caller held become
// detached.
//
// The table pages on the cloud's arrival stamp, re-reading kArrivalLookBack before its arrival
// checkpoint (kept under its own key in sync_meta). A till that has only a `last_updated` checkpoint
// starts at that checkpoint minus kPullLookBack: the cloud stamped the rows it already held with their
// `last_updated`. Where the cloud's table has no arrival stamp, the table pages on `last_updated`, with
// `look_back` before its checkpoint. A row read again behind the checkpoint is applied only when the
// till holds no copy of it, or an older one: a copy with the same stamp is the one it has, a newer one
// is a local change its outbox pushes. Such rows count for nothing, and the checkpoint never moves back.
//
// A row whose record has a pending outbox row is never applied over it: the push settles that change
// first. The applied movements and products of the pages a transaction holds set the cached stock of
// the products they name just before it commits (refresh_cached_stock).
PullResult pull_table(cloud_client::SupabaseClient& client, orm::Session& session, const orm::Table& model,
                      const std::string& store_uuid, int page_size = kDefaultPageSize,
                      bool force_full = false, std::chrono::seconds look_back = std::chrono::seconds(0),
                      const PullBatching& batching = {});

// ---- Row application ----------------------------------------------------------------------------

struct ApplyResult {
  bool created = false;
  std::string relationship;  // "created" or "remote_applied"
  std::shared_ptr<orm::Record> record;
  // The products whose cached stock the row may change: a product row's own, both the product a
  // movement names now and the one it named before. The caller refreshes them before it commits.
  TouchedProducts products;
};

// Creates or overwrites the local record of the row's uuid (soft-deleted rows and rows of any store
// included) inside a savepoint of its own, under the sync flag: no outbox rows, no restamping, no
// clock change, no rule that creates records. The record ends up synchronised at the row's stamp.
// Commits the session when `commit`, after refreshing the cached stock of the products the row
// touched; without it the caller refreshes them (ApplyResult::products) before its own commit. Whatever
// fails rolls back only this row's savepoint and propagates; an unreadable `last_updated` fails before
// anything is touched.
ApplyResult apply_one(orm::Session& session, const orm::Table& model, const nlohmann::json& remote,
                       const std::string& store_uuid, bool commit = true);

// Overwrites a record the session holds with the cloud's copy by the same rules as a pulled row: never
// its uuid, `id`, `created_at` or `stock`; `last_updated` and `last_synced` both the copy's stamp; under
// the sync flag. A product or movement then flushes and sets the cached stock of the products it
// touched. The push adopts the cloud's copy of a stale record with it. Nothing is committed.
void adopt_cloud_copy(orm::Session& session, orm::Record& record, const nlohmann::json& remote);

// The pull's names for the wire form of a record (models/wire.h, where each record type says how it
// comes back from the cloud): a new record from a cloud row, an overwrite from one, one value's
// conversion, and a row's stamp.
inline std::shared_ptr<orm::Record> create_from_dict(const orm::Table& model, const nlohmann::json& data,
                                                     const std::string& store_uuid) {
  return models::wire::from_wire(model, data, store_uuid);
}
inline void update_from_dict(orm::Record& record, const nlohmann::json& data) {
  models::wire::update_from_wire(record, data);
}
inline nlohmann::json convert_pulled_value(const orm::Table& model, const std::string& key,
                                     const nlohmann::json& value) {
  return models::wire::from_wire_value(model, key, value);
}
inline orm::Timestamp parse_pulled_timestamp(const std::optional<std::string>& text) {
  return models::wire::wire_timestamp(text);
}
inline orm::Timestamp parse_pulled_timestamp(const nlohmann::json& value) {
  return models::wire::wire_timestamp(value);
}

}  // namespace kov::sync::engine
