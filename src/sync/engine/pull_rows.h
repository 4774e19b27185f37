// The row applier: how the pull writes one row of the cloud's into the till (created, or overwritten
// with the cloud's copy), the look-ups a page makes first, and the counting of a row that fails.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/orm/orm.h"
#include "sync/engine/pull.h"
#include "sync/engine/stock_cache.h"

namespace kov::sync::engine::pulling {

using Records = std::vector<std::shared_ptr<orm::Record>>;

// Rows a foreign key refused during a pull of several tables, with the table they belong to.
using Deferred = std::vector<std::pair<const orm::Table*, nlohmann::json>>;

// The row's uuid as a log line names it: "?" when it has none.
std::string row_uuid_text(const nlohmann::json& row);
// The row's uuid, when it is an object with a non-empty text one.
std::optional<std::string> row_uuid(const nlohmann::json& row);

// The uuids among `uuids` (or the page's rows) whose records of `table` have a pending outbox row: a
// local change the push has not settled yet.
std::set<std::string> pending_local_changes(orm::Session& session, const std::string& table,
                                            const std::vector<std::string>& uuids);
std::set<std::string> pending_local_changes(orm::Session& session, const std::string& table,
                                            const nlohmann::json& page);

// The uuids among `uuids` whose records the till holds, read in one statement per 400 of them.
std::set<std::string> held_uuids(orm::Session& session, const orm::Table& model,
                                 const std::vector<std::string>& uuids);

// The uuids of a table remembered as not applied, so that a page that now applies one forgets it.
std::set<std::string> remembered_of(orm::Session& session, const std::string& store_uuid,
                                    const std::string& table);

// The error as the sync page shows it: what a person may read of it (no statement), bounded.
std::string one_line_error(const std::exception& error);

// Whether the local database refused the row for a reference to a row it does not hold (yet).
bool refused_for_missing_reference(const std::exception& error);

bool is_product(const orm::Table& model);

// The products whose cached stock a written record moves: a product itself, or a movement's product.
void add_touched_products(const orm::Table& model, const orm::Record& record, TouchedProducts& out);

// The record the session holds, or reads, for the row's uuid; nullptr for a row without one.
std::shared_ptr<orm::Record> local_copy(orm::Session& session, const orm::Table& model,
                                        const nlohmann::json& remote);

// The cloud's row of a record whose own change waits for the push: the till takes the cloud's values
// of the fields that change does not mark (in the session, not flushed) and keeps its own, which the
// push merges in the cloud; the pull after it brings the merged row. Takes nothing while a waiting
// change counts every field (its INSERT, or a change queued by an earlier version), or for a row that
// is not an object. Answers the record when it took anything.
std::shared_ptr<orm::Record> take_unmarked_fields(orm::Session& session, const orm::Table& model,
                                                  const nlohmann::json& remote);

// How a new record of a row is written: staged in the session for its next flush, or at once by its own
// INSERT outside the session (orm::Session::insert_now), which is what a page of rows the till has no
// copy of is written with.
enum class NewRecord { kStaged, kWrittenNow };

// A new record of the row, stamped as synced: what the till writes for a row it has no copy of.
std::shared_ptr<orm::Record> new_record_of(const orm::Table& model, const nlohmann::json& remote,
                                           const std::string& store_uuid);

// Creates the record of the row (or takes `built`, made from the same row by new_record_of), or
// overwrites `local` from it, in the session without flushing. `out.products` gets the product a moved
// movement named before; the caller adds the rest once the record is written. An unreadable
// `last_updated` fails before anything is touched.
void stage_remote(orm::Session& session, const orm::Table& model, const nlohmann::json& remote,
                  const std::string& store_uuid, const std::shared_ptr<orm::Record>& local, ApplyResult& out,
                  std::shared_ptr<orm::Record> built = nullptr, NewRecord how = NewRecord::kStaged);

// The tail every row-by-row application shares (a page's rows one at a time, the refused rows' second
// try, the remembered rows' retry): the row applied in its own savepoint, or counted, logged and
// remembered with the reason it was not.
class RowApplier {
 public:
  // `failure_note` opens the log line of a row that fails.
  RowApplier(orm::Session& session, const std::string& store_uuid, const char* failure_note, PullResult& out)
      : session_(session), store_uuid_(store_uuid), failure_note_(failure_note), out_(out) {}

  // Applies the row and counts it, and forgets a remembered failure of it: any, or with `remembered`
  // (the table's rows remembered as not applied) only one it holds, which it then drops. The record
  // leaves the session: its row is written (its savepoint released) and becomes durable with the
  // caller's commit, and out of the session it costs later flushes nothing and is not kept in memory.
  // What the row's application throws propagates, with nothing counted.
  void apply(const orm::Table& model, const nlohmann::json& row, const std::optional<std::string>& uuid,
             std::set<std::string>* remembered = nullptr);

  // Counts the row as failed, logs it and remembers it with what a person may read of the error.
  void failed(const orm::Table& model, const nlohmann::json& row, const std::optional<std::string>& uuid,
              const std::exception& error);

  // The products whose cached stock the applied rows moved.
  const TouchedProducts& touched() const { return touched_; }

 private:
  orm::Session& session_;
  const std::string& store_uuid_;
  const char* failure_note_;
  PullResult& out_;
  TouchedProducts touched_;
};

inline constexpr const char* kRowNotApplied = "Pulled row not applied";

}  // namespace kov::sync::engine::pulling
