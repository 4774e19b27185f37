// Keyset paging over the cloud's rows of each table, and the application of one remote row. Every
// write here runs under the session's sync flag, so the data model's listeners queue no outbox rows,
// keep the stamps and clocks the cloud sent, and run no rule that creates records.
#include "sync/engine/pull.h"

#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <any>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "config/logging_config.h"
#include "config/utils.h"
#include "models/base.h"
#include "models/logs.h"
#include "models/derived.h"
#include "models/stock_totals.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "models/wire.h"
#include "services/transaction.h"
#include "sync/engine/conflict_watch.h"
#include "sync/engine/indexes_set_aside.h"
#include "sync/engine/natural_keys.h"
#include "sync/engine/page_outline.h"
#include "sync/engine/pull_failures.h"
#include "sync/engine/pull_progress.h"
#include "sync/engine/row_reader.h"
#include "sync/engine/stock_cache.h"
#include "sync/engine/sync_flag.h"
#include "sync/engine/workers.h"

namespace kov::sync::engine {
namespace {

using nlohmann::json;
namespace wire = models::wire;

std::string row_uuid_text(const json& row) {
  if (!row.is_object()) return "?";
  auto it = row.find("uuid");
  if (it == row.end() || it->is_null()) return "?";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Rolls the open transaction back after a failed page; a failure of the rollback itself is logged so
// that the page's own error is the one that propagates.
void rollback_quietly(orm::Session& session) {
  try {
    session.rollback();
  } catch (const std::exception& e) {
    config::get_logger("sync")->error("Rollback after a failed pull page failed: {}", e.what());
  }
}

// A keyset position: a row's stamp, then its uuid.
struct Key {
  orm::Timestamp stamp;
  std::string uuid;
  bool operator<(const Key& other) const {
    return stamp != other.stamp ? stamp < other.stamp : uuid < other.uuid;
  }
};

// Whether a row read again behind the checkpoint `held` (a position on `key_column`, the arrival stamp
// or `last_updated`) is one the till holds already: its local copy carries the same `last_updated` or a
// newer one. A row past the checkpoint, one without a local copy and one whose stamps cannot be read
// are not.
bool already_held(orm::Session& session, const orm::Table& model, const json& row, const Key& held,
                  const char* key_column) {
  const auto uuid = row.find("uuid");
  const auto key = row.find(key_column);
  const auto stamp = row.find("last_updated");
  if (uuid == row.end() || !uuid->is_string() || key == row.end() || !key->is_string() ||
      stamp == row.end() || !stamp->is_string())
    return false;
  const std::optional<orm::Timestamp> position = orm::parse_timestamp(key->get<std::string>());
  const std::optional<orm::Timestamp> remote = orm::parse_timestamp(stamp->get<std::string>());
  if (!position || !remote || held < Key{*position, uuid->get<std::string>()}) return false;
  const orm::Rows local =
      session.execute("SELECT last_updated FROM \"" + model.name() + "\" WHERE uuid = :uuid",
                      {{"uuid", uuid->get<std::string>()}});
  if (local.empty() || !local.at(0).at(0).is_text()) return false;
  const std::optional<orm::Timestamp> mine = orm::parse_timestamp(local.at(0).at(0).as_text());
  return mine && *mine >= *remote;
}

std::optional<std::string> row_uuid(const json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("uuid");
  if (it == row.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::vector<std::string> page_uuids(const json& page) {
  std::vector<std::string> uuids;
  for (const auto& row : page)
    if (auto uuid = row_uuid(row)) uuids.push_back(*uuid);
  return uuids;
}

constexpr std::size_t kUuidsPerStatement = 400;  // a statement may bind only so many values

// The placeholders "?, ?, ..." of one batch of uuids.
const std::string& uuid_placeholders() {
  static const std::string list = [] {
    std::string out;
    for (std::size_t i = 0; i < kUuidsPerStatement; ++i) out += i ? ", ?" : "?";
    return out;
  }();
  return list;
}

// Calls `read` with the placeholders of kUuidsPerStatement uuids and the values to bind by position:
// `base`, then up to that many uuids at a time. A shorter batch binds null to the rest, so that every
// batch has the same text and `read` keeps one statement prepared (Session::execute_cached).
void in_batches(const std::vector<std::string>& uuids, const std::vector<orm::Value>& base,
                const std::function<void(const std::string&, const std::vector<orm::Value>&)>& read) {
  std::vector<orm::Value> values = base;
  values.resize(base.size() + kUuidsPerStatement);
  for (std::size_t start = 0; start < uuids.size(); start += kUuidsPerStatement) {
    for (std::size_t i = 0; i < kUuidsPerStatement; ++i)
      values[base.size() + i] = start + i < uuids.size() ? orm::Value(uuids[start + i]) : orm::Value();
    read(uuid_placeholders(), values);
  }
}

// The uuids among `uuids` whose records of `table` have a pending outbox row: a local change the push
// has not settled yet.
std::set<std::string> pending_local_changes(orm::Session& session, const std::string& table,
                                            const std::vector<std::string>& uuids) {
  std::set<std::string> out;
  // Most pages meet a table without a single pending change (a first pull always does): one probe
  // of the outbox's index answers for the whole page.
  if (uuids.empty() ||
      session
          .execute_cached("SELECT 1 FROM operation_log WHERE status = 'PENDING' AND table_name = :t LIMIT 1",
                          orm::Params{{"t", table}})
          .empty())
    return out;
  in_batches(uuids, {orm::Value(table)}, [&](const std::string& list, const std::vector<orm::Value>& values) {
    for (const auto& r :
         session.execute_cached("SELECT DISTINCT record_uuid FROM operation_log WHERE status = "
                                "'PENDING' AND table_name = ? AND record_uuid IN (" +
                                    list + ")",
                                values))
      out.insert(r.at(0).as_text());
  });
  return out;
}

std::set<std::string> pending_local_changes(orm::Session& session, const std::string& table,
                                            const json& page) {
  return pending_local_changes(session, table, page_uuids(page));
}

// The error as the sync page shows it: what a person may read of it (no statement), bounded.
std::string one_line_error(const std::exception& error) {
  std::string out = orm::person_text(error);
  if (out.size() > 500) out = out.substr(0, 500) + "…";
  return out;
}

// Whether the local database refused the row for a reference to a row it does not hold (yet).
bool refused_for_missing_reference(const std::exception& error) {
  const auto* integrity = dynamic_cast<const orm::IntegrityError*>(&error);
  return integrity && integrity->kind() == orm::ConstraintKind::kForeignKey;
}

}  // namespace

void PullResult::add(const PullResult& other) {
  pulled += other.pulled;
  conflicts += other.conflicts;
  failed += other.failed;
  waiting_seconds += other.waiting_seconds;
  applying_seconds += other.applying_seconds;
  committing_seconds += other.committing_seconds;
}

nlohmann::ordered_json PullResult::to_json() const {
  return {{"pulled", pulled}, {"conflicts", conflicts}, {"failed", failed}};
}

// ---- One row ------------------------------------------------------------------------------------

namespace {

// The product a movement record names, when it names one.
void add_product_of(const orm::Table& model, const orm::Record& record, TouchedProducts& out) {
  const orm::Value product = model.get(record, "product_uuid");
  if (product.is_text() && !product.as_text().empty()) out.insert(product.as_text());
}

bool is_product(const orm::Table& model) { return model.name() == "product"; }
bool is_movement(const orm::Table& model) { return model.name() == "stock_movement"; }

// The products whose cached stock a written record moves: a product itself, or a movement's product.
void add_touched_products(const orm::Table& model, const orm::Record& record, TouchedProducts& out) {
  if (is_movement(model)) add_product_of(model, record, out);
  if (is_product(model)) {
    const orm::Value key = model.get(record, "uuid");
    if (key.is_text()) out.insert(key.as_text());
  }
}

}  // namespace

namespace {

// The uuids among `uuids` whose records the till holds, read in one statement per 400 of them.
std::set<std::string> held_uuids(orm::Session& session, const orm::Table& model,
                                 const std::vector<std::string>& uuids) {
  std::set<std::string> out;
  in_batches(uuids, {}, [&](const std::string& list, const std::vector<orm::Value>& values) {
    for (const auto& r : session.execute_cached(
             "SELECT uuid FROM " + orm::quote_identifier(model.name()) + " WHERE uuid IN (" + list + ")",
             values))
      out.insert(r.at(0).as_text());
  });
  return out;
}

// The record the session holds, or reads, for the row's uuid; nullptr for a row without one.
std::shared_ptr<orm::Record> local_copy(orm::Session& session, const orm::Table& model, const json& remote) {
  if (auto it = remote.find("uuid"); it != remote.end() && it->is_string() && !it->get<std::string>().empty())
    return session.get_record(model, orm::Value(it->get<std::string>()));
  return nullptr;
}

// How a new record of a row is written: staged in the session for its next flush, or at once by its own
// INSERT outside the session (orm::Session::insert_now), which is what a page of rows the till has no
// copy of is written with.
enum class NewRecord { kStaged, kWrittenNow };

// The row's `last_updated` as the till stores it, which its `last_synced` also takes: the row has now
// been seen as the cloud holds it. An unreadable stamp throws.
orm::Value synced_stamp(const json& remote) {
  const auto stamp_it = remote.find("last_updated");
  return orm::Value(
      orm::format_timestamp(wire::wire_timestamp(stamp_it == remote.end() ? json() : *stamp_it)));
}

// A new record of the row, stamped as synced: what the till writes for a row it has no copy of.
std::shared_ptr<orm::Record> new_record_of(const orm::Table& model, const json& remote,
                                           const std::string& store_uuid) {
  const orm::Value stamp = synced_stamp(remote);
  auto record = wire::from_wire(model, remote, store_uuid);
  model.set(*record, "last_synced", stamp);
  return record;
}

// Creates the record of the row (or takes `built`, made from the same row by new_record_of), or
// overwrites `local` from it, in the session without flushing. `out.products` gets the product a moved
// movement named before; the caller adds the rest once the record is written. An unreadable
// `last_updated` fails before anything is touched.
void stage_remote(orm::Session& session, const orm::Table& model, const json& remote,
                  const std::string& store_uuid, const std::shared_ptr<orm::Record>& local, ApplyResult& out,
                  std::shared_ptr<orm::Record> built = nullptr, NewRecord how = NewRecord::kStaged) {
  if (!local) {
    auto record = built ? std::move(built) : new_record_of(model, remote, store_uuid);
    if (how == NewRecord::kWrittenNow) {
      session.insert_now(*record);
    } else {
      session.add(record);
    }
    out.created = true;
    out.relationship = "created";
    out.record = record;
  } else {
    const orm::Value stamp_value = synced_stamp(remote);
    // A movement moved to another product changes the stock of both.
    if (is_movement(model)) add_product_of(model, *local, out.products);
    const ReplacedEdit replaced(model, *local, remote);
    wire::update_from_wire(*local, remote);
    replaced.settled(session, *local, store_uuid);
    model.set(*local, "last_updated", stamp_value);
    model.set(*local, "last_synced", stamp_value);
    out.relationship = "remote_applied";
    out.record = local;
  }
}

}  // namespace

ApplyResult _apply_one(orm::Session& session, const orm::Table& model, const json& remote,
                       const std::string& store_uuid, bool commit) {
  if (!remote.is_object())
    throw std::invalid_argument("a remote row of " + model.name() + " must be an object");
  std::shared_ptr<orm::Record> local = local_copy(session, model, remote);
  const auto stamp_it = remote.find("last_updated");
  (void)wire::wire_timestamp(stamp_it == remote.end() ? json() : *stamp_it);

  SyncFlag flag(session);
  orm::Savepoint savepoint = session.begin_nested();
  ApplyResult out;
  stage_remote(session, model, remote, store_uuid, local, out);
  savepoint.commit();
  add_touched_products(model, *out.record, out.products);
  models::derived::note_pulled_row(session, *out.record);
  if (commit) {
    refresh_cached_stock(session, out.products);
    session.commit();
  }
  return out;
}

void adopt_cloud_copy(orm::Session& session, orm::Record& record, const json& remote) {
  const orm::Table& model = record.table();
  SyncFlag flag(session);
  TouchedProducts products;
  if (is_movement(model)) add_product_of(model, record, products);
  const auto stamp_it = remote.is_object() ? remote.find("last_updated") : remote.end();
  const bool stamped = remote.is_object() && stamp_it != remote.end() && stamp_it->is_string();
  wire::update_from_wire(record, remote);
  if (stamped) {
    const orm::Value stamp(orm::format_timestamp(wire::wire_timestamp(*stamp_it)));
    model.set(record, "last_updated", stamp);
    model.set(record, "last_synced", stamp);
  } else if (model.find("last_synced")) {
    model.set(record, "last_synced", model.get(record, "last_updated"));
  }
  add_touched_products(model, record, products);
  if (products.empty()) return;
  session.flush();
  refresh_cached_stock(session, products);
}

// ---- The pull -----------------------------------------------------------------------------------

void _commit_sync_transaction(orm::Session& session) {
  SyncFlag flag(session);
  session.commit();
}

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// While a pull fills tables from nothing, the log's frames are copied into the database file by a
// connection and a thread of their own, beside the writing, instead of by the writer after its commits
// (copying a frame and syncing costs about what writing it did). The writer starts the log over only
// when it begins a transaction with every frame copied: once the log holds more than kLogBound frames,
// it waits for the copy to catch up before its next transaction (the frames of its last commit), so
// the log stays about as long as the writer's own checkpoints left it. Started on the first table
// filled from nothing; ended, and the connection's own checkpoints back, when the pull ends.
class CheckpointsAside {
 public:
  CheckpointsAside(orm::Connection& connection, std::int64_t autocheckpoint)
      : connection_(connection), autocheckpoint_(autocheckpoint) {}
  ~CheckpointsAside() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    try {
      connection_.exec("PRAGMA wal_autocheckpoint=" + std::to_string(autocheckpoint_));
    } catch (const std::exception& e) {
      config::get_logger("sync")->warn("The pull's checkpoint interval was not put back: {}", e.what());
    }
  }
  CheckpointsAside(const CheckpointsAside&) = delete;
  CheckpointsAside& operator=(const CheckpointsAside&) = delete;

  void start() {
    if (thread_.joinable() || failed_) return;
    const char* file = sqlite3_db_filename(connection_.raw(), "main");
    if (!file || !*file) return;
    try {
      connection_.exec("PRAGMA wal_autocheckpoint=0");
      // The connection is opened on the thread: deriving its key takes a while.
      thread_ = std::thread([this, file = std::string(file)] {
        try {
          orm::SqliteHandle own = config::create_encrypted_connection(file);
          run(own.get());
        } catch (const std::exception& e) {
          config::get_logger("sync")->warn("The pull checkpoints its log itself: {}", e.what());
          std::lock_guard lock(mutex_);
          failed_ = true;
          caught_up_wanted_ = false;
          changed_.notify_all();
        }
      });
    } catch (const std::exception& e) {
      failed_ = true;
      config::get_logger("sync")->warn("The pull checkpoints its log itself: {}", e.what());
    }
  }

  // Called by the writer before it begins a transaction.
  void before_transaction() {
    if (!thread_.joinable()) return;
    std::unique_lock lock(mutex_);
    if (failed_) {
      // No copying beside: the writer's own checkpoints again.
      if (!own_checkpoints_back_) {
        own_checkpoints_back_ = true;
        lock.unlock();
        connection_.exec("PRAGMA wal_autocheckpoint=" + std::to_string(autocheckpoint_));
      }
      return;
    }
    if (log_ <= kLogBound) return;
    caught_up_wanted_ = true;
    changed_.notify_all();
    // A reader of an older state holds the copy back: the writer goes on after a while in any case.
    changed_.wait_for(lock, std::chrono::seconds(2), [this] { return !caught_up_wanted_; });
    caught_up_wanted_ = false;
  }

 private:
  // 128 MiB of the file's 1 KiB pages.
  static constexpr int kLogBound = 131072;

  void run(sqlite3* own) {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait_for(lock, std::chrono::milliseconds(50), [this] { return stop_ || caught_up_wanted_; });
      if (stop_) break;
      lock.unlock();
      int log = -1, copied = -1;
      const int rc = sqlite3_wal_checkpoint_v2(own, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied);
      lock.lock();
      if (rc == SQLITE_OK) log_ = log;
      // Copied to the end, or held back (another checkpoint runs, or a reader of an older state makes
      // no progress possible): the writer goes on either way.
      if (caught_up_wanted_ && (rc != SQLITE_OK || log == copied || copied <= copied_)) {
        caught_up_wanted_ = false;
        changed_.notify_all();
      }
      if (rc == SQLITE_OK) copied_ = copied;
    }
    caught_up_wanted_ = false;
    changed_.notify_all();
  }

  orm::Connection& connection_;
  const std::int64_t autocheckpoint_;
  std::mutex mutex_;  // guards what follows, shared with the thread
  std::condition_variable changed_;
  int log_ = 0, copied_ = 0;  // frames in the log and copied at the last checkpoint
  bool caught_up_wanted_ = false, stop_ = false;
  bool failed_ = false, own_checkpoints_back_ = false;
  std::thread thread_;
};
// 32 MiB of log between the pull connection's own checkpoints (BulkWriteSettings).
constexpr std::int64_t kPullCheckpointPages = 32000;

// Rows a foreign key refused during a pull of several tables, with the table they belong to.
using Deferred = std::vector<std::pair<const orm::Table*, json>>;

using Records = std::vector<std::shared_ptr<orm::Record>>;

// A page as the cloud sent it (null: the cloud's table has no arrival stamp), with a new record built
// from each row off the writing thread, so that reading the rows' values overlaps with the writing of
// the pages before. Null where the row gives none: the writing thread builds it again and meets the
// error itself. A record is only used for a row the till holds no copy of.
struct FetchedPage {
  std::shared_ptr<const services::Json> rows;
  Records built;
  bool full = false;  // the cloud gave a whole page: more may follow
  // The rows' uuids, in order, when every row is an object with one (what apply_new_page needs).
  std::optional<std::vector<std::string>> uuids;
};

std::optional<std::vector<std::string>> uuids_of_rows(const json& page) {
  std::vector<std::string> uuids;
  uuids.reserve(page.size());
  for (const json& row : page) {
    std::optional<std::string> uuid = row_uuid(row);
    if (!row.is_object() || !uuid) return std::nullopt;
    uuids.push_back(std::move(*uuid));
  }
  return uuids;
}

// The new record of a row, its values read too (the writing thread then only checks them against the
// record as it writes it); null for a row that is no object or gives no record: the writing thread
// builds it again and meets the error itself.
std::shared_ptr<orm::Record> built_from_row(const orm::Table& model, const std::string& store_uuid,
                                            const services::Json& row) {
  if (!row.is_object()) return nullptr;
  try {
    std::shared_ptr<orm::Record> record = new_record_of(model, row, store_uuid);
    orm::Session::prepare_insert(*record);
    return record;
  } catch (const std::exception&) {
    return nullptr;
  }
}

Records built_from(const orm::Table& model, const std::string& store_uuid, const services::Json& rows) {
  Records built;
  if (!rows.is_array()) return built;
  built.reserve(rows.size());
  for (const auto& row : rows) built.push_back(built_from_row(model, store_uuid, row));
  return built;
}

// The uuids of a table remembered as not applied, so that a page that now applies one forgets it.
std::set<std::string> remembered_of(orm::Session& session, const std::string& store_uuid,
                                    const std::string& table) {
  std::set<std::string> out;
  if (!has_table(session, "pull_failure")) return out;
  for (const auto& r :
       session.execute("SELECT record_uuid FROM pull_failure WHERE store_uuid = :s AND table_name = :t",
                       {{"s", store_uuid}, {"t", table}}))
    out.insert(r.at(0).as_text());
  return out;
}

// Where a table's read starts and what it holds already, by the rule of the stamp it pages on.
struct Position {
  bool by_arrival = false;
  std::optional<Key> held;  // the stored checkpoint: rows at or before it are read again
  std::optional<std::string> cursor_ts, cursor_uuid;
};

Position start_position(orm::Session& session, const std::string& store_uuid, const std::string& table,
                        bool by_arrival, bool force_full, std::chrono::seconds look_back) {
  Position p;
  p.by_arrival = by_arrival;
  if (force_full) return p;
  const auto old = models::SyncMeta::get_cursor(session, store_uuid, table);
  if (by_arrival) {
    const auto arrival = models::SyncMeta::get_cursor(session, store_uuid, arrival_checkpoint_key(table));
    if (arrival.first) {
      p.held = Key{*arrival.first, arrival.second.value_or("")};
      p.cursor_ts = models::iso_timestamp(orm::format_timestamp(*arrival.first - kArrivalLookBack));
      p.cursor_uuid = arrival.second;
    } else if (old.first) {
      // A till switching from the `last_updated` checkpoint: the cloud stamped the rows it had with
      // their `last_updated`, so whatever the old rule would still have read lies after the old
      // checkpoint minus its look-back.
      p.held = Key{*old.first, old.second.value_or("")};
      p.cursor_ts = models::iso_timestamp(orm::format_timestamp(*old.first - kPullLookBack));
    }
    return p;
  }
  if (old.first) {
    p.held = Key{*old.first, old.second.value_or("")};
    const orm::Timestamp from = look_back.count() > 0 ? *old.first - look_back : *old.first;
    p.cursor_ts = models::iso_timestamp(orm::format_timestamp(from));
  }
  p.cursor_uuid = old.second;
  return p;
}

// How a page fared in apply_new_page.
enum class NewPage {
  kWritten,    // every row written, with the page's bookkeeping
  kNotAllNew,  // the till holds or waits to push one of its rows (or one cannot be told apart): nothing
               // written
  kRowFailed,  // a row failed: the rows written before it are gone again, nothing of the page stays
};

// Whether the database ended the open transaction itself (as it does on a full disk): nothing written
// in it stays, and the error that ended it is the one to report.
bool transaction_gone(orm::Session& session) {
  return sqlite3_get_autocommit(session.connection().raw()) != 0;
}

// Takes the rows the page inserted away again, newest first.
void undo_inserts(orm::Session& session, const orm::Table& model, const std::vector<std::int64_t>& rowids) {
  if (rowids.empty()) return;
  orm::Statement& remove =
      session.connection().cached("DELETE FROM " + orm::quote_identifier(model.name()) + " WHERE rowid = ?");
  for (auto it = rowids.rbegin(); it != rowids.rend(); ++it) {
    remove.bind(1, orm::Value(static_cast<long long>(*it)));
    remove.step();
    remove.reset();
  }
}

// Writes a page whose every row is new to the till (every page of a first pull), each row by the
// table's one prepared INSERT, without a savepoint: while one is open, every database page the rows
// touch that existed before it is first copied, encrypted, into the sub-journal, which costs a row
// half as much again as its own write. A single row's INSERT that fails changes nothing, so a page
// whose row fails is undone by deleting the rows it inserted before, and then goes the way of any
// page that fails at once (row by row, in savepoints). What the page also writes (the failures it
// forgets and `bookkeeping`, its checkpoint) goes in a savepoint of its own after the rows; should that
// fail, the rows are taken away too and the error propagates.
//
// `from_nothing`: the pull is filling the table from nothing, so the till holds one of the page's rows
// only in the rare case that the cloud gave it again (changed since it came); instead of reading
// every row's key first, the insert that meets the key the row already has undoes the page, which
// then goes as a page of rows the till holds.
NewPage apply_new_page(orm::Session& session, const orm::Table& model, const std::string& store_uuid,
                       const json& page, Records& built,
                       const std::optional<std::vector<std::string>>& read_uuids, bool from_nothing,
                       std::set<std::string>& remembered, TouchedProducts& stock_due, PullResult& out,
                       Records& written, const std::function<void()>& bookkeeping) {
  const std::string& table = model.name();
  if (!read_uuids) return NewPage::kNotAllNew;
  const std::vector<std::string>& uuids = *read_uuids;
  if (!pending_local_changes(session, table, uuids).empty() ||
      (!from_nothing && !held_uuids(session, model, uuids).empty()))
    return NewPage::kNotAllNew;
  std::vector<std::int64_t> rowids;
  rowids.reserve(page.size());
  Records records;
  records.reserve(page.size());
  try {
    auto no_flush = session.no_autoflush();
    for (std::size_t i = 0; i < page.size(); ++i) {
      ApplyResult applied;
      stage_remote(session, model, page[i], store_uuid, nullptr, applied,
                   i < built.size() ? std::move(built[i]) : nullptr, NewRecord::kWrittenNow);
      rowids.push_back(session.connection().last_insert_rowid());
      records.push_back(std::move(applied.record));
    }
  } catch (const orm::IntegrityError& e) {
    if (transaction_gone(session)) throw;
    undo_inserts(session, model, rowids);
    return from_nothing && e.kind() == orm::ConstraintKind::kPrimaryKey ? NewPage::kNotAllNew
                                                                        : NewPage::kRowFailed;
  } catch (const std::exception&) {
    if (transaction_gone(session)) throw;
    undo_inserts(session, model, rowids);
    return NewPage::kRowFailed;
  }
  std::set<std::string> now_remembered = remembered;
  try {
    orm::Savepoint after = session.begin_nested();
    for (const std::string& uuid : uuids)
      if (now_remembered.erase(uuid)) forget_pull_failure(session, store_uuid, table, uuid);
    bookkeeping();
    after.commit();
  } catch (const std::exception&) {
    if (!transaction_gone(session)) undo_inserts(session, model, rowids);
    throw;
  }
  // Products whose stock follows no movement keep their figure; while the till holds no movement at
  // all (a first pull writes every product before the first one), a product page moves no stock.
  if (!is_product(model) || holds_movements(session))
    for (const auto& record : records) add_touched_products(model, *record, stock_due);
  for (const auto& record : records) models::derived::note_pulled_row(session, *record);
  out.pulled += static_cast<std::int64_t>(records.size());
  remembered.swap(now_remembered);
  written.insert(written.end(), std::make_move_iterator(records.begin()),
                 std::make_move_iterator(records.end()));
  return NewPage::kWritten;
}

// Applies the rows of one page in the open transaction as one write, in one savepoint instead of one
// per row: each savepoint copies every database page its rows touch into the encrypted sub-journal,
// which for a single row costs more than the row's own write. Rows the till has no copy of (a page of
// them only goes by apply_new_page) are written at once, each by the table's one prepared INSERT, without
// entering the session: staging, tracking and flushing them would cost more than their write. The session's
// flush listeners, the outbox hooks, have nothing to do for them under the sync flag; their before-insert
// listeners (the tenant fill, the movement check) run as in a flush. Rows the till holds are overwritten
// through the session and flushed together, after the new ones, as one flush would write them.
// Answers false, with the page's savepoint rolled back (the earlier pages of the open transaction stay)
// and `out` and `remembered` untouched, when any row raises or the flush fails: the caller then applies
// the page again row by row, which finds and isolates the failing row. `written` gets the records of
// the page, for the caller to let go of off the writing thread.
bool apply_page_at_once(orm::Session& session, const orm::Table& model, const std::string& store_uuid,
                        const json& page, Records& built, const Position& position,
                        std::set<std::string>& remembered, TouchedProducts& stock_due, PullResult& out,
                        Records& written) {
  const std::string& table = model.name();
  const char* key_column = position.by_arrival ? services::SupabaseClient::ARRIVAL_COLUMN : "last_updated";
  std::set<std::string> now_remembered = remembered;
  std::int64_t pulled = 0;
  std::vector<ApplyResult> staged;
  std::vector<std::string> forgotten;
  std::optional<orm::Savepoint> savepoint;
  try {
    savepoint.emplace(session.begin_nested());
    std::vector<std::optional<std::string>> row_uuids;
    std::vector<std::string> uuids;
    row_uuids.reserve(page.size());
    uuids.reserve(page.size());
    for (const json& row : page) {
      row_uuids.push_back(row_uuid(row));
      if (row_uuids.back()) uuids.push_back(*row_uuids.back());
    }
    const std::set<std::string> pending = pending_local_changes(session, table, uuids);
    // Rows the till has no copy of (all of them in a first pull) are created without a look-up each.
    const std::set<std::string> held = held_uuids(session, model, uuids);
    {
      auto no_flush = session.no_autoflush();
      for (std::size_t i = 0; i < page.size(); ++i) {
        const json& row = page[i];
        // Refused by the row-by-row application, which counts and remembers it.
        if (!row.is_object()) throw std::invalid_argument("a remote row must be an object");
        const std::optional<std::string>& uuid = row_uuids[i];
        if (position.held && already_held(session, model, row, *position.held, key_column)) continue;
        if (uuid && pending.count(*uuid)) {
          note_held_back(session, model, row, store_uuid);
          remember_pull_failure(session, store_uuid, table, *uuid, kWaitingForOwnChange, false);
          now_remembered.insert(*uuid);
          continue;
        }
        ApplyResult applied;
        const bool local = uuid && held.count(*uuid);
        stage_remote(session, model, row, store_uuid, local ? local_copy(session, model, row) : nullptr,
                     applied, local || i >= built.size() ? nullptr : std::move(built[i]),
                     NewRecord::kWrittenNow);
        staged.push_back(std::move(applied));
        ++pulled;
        if (uuid && now_remembered.erase(*uuid)) forgotten.push_back(*uuid);
      }
    }
    session.flush();
    TouchedProducts touched;
    for (ApplyResult& applied : staged) {
      add_touched_products(model, *applied.record, applied.products);
      models::derived::note_pulled_row(session, *applied.record);
      touched.insert(applied.products.begin(), applied.products.end());
      // Written, and durable with the commit that takes its page; out of the session it is not read
      // back when its cached stock is set, costs later flushes nothing and is not kept in memory.
      if (session.contains(*applied.record)) session.expunge(*applied.record);
    }
    written.reserve(written.size() + staged.size());
    for (ApplyResult& applied : staged) written.push_back(std::move(applied.record));
    for (const std::string& uuid : forgotten) forget_pull_failure(session, store_uuid, table, uuid);
    savepoint->commit();
    stock_due.insert(touched.begin(), touched.end());
  } catch (const std::exception&) {
    try {
      if (savepoint) savepoint->rollback();
    } catch (const std::exception& again) {
      // The transaction itself is gone (the database ended it): the caller's row-by-row try meets that.
      config::get_logger("sync")->error("Rollback of a pulled page failed: {}", again.what());
    }
    return false;
  }
  out.pulled += pulled;
  remembered.swap(now_remembered);
  return true;
}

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
  void apply(const orm::Table& model, const json& row, const std::optional<std::string>& uuid,
             std::set<std::string>* remembered = nullptr) {
    ApplyResult applied;
    try {
      applied = _apply_one(session_, model, row, store_uuid_, false);
    } catch (const orm::IntegrityError& e) {
      // A local record of another uuid holding the row's natural key gives way to the store's row.
      if (e.kind() != orm::ConstraintKind::kUnique ||
          !natural_keys::adopt_pulled(session_, model, row, store_uuid_,
                                      [&] { applied = _apply_one(session_, model, row, store_uuid_, false); }))
        throw;
    }
    ++out_.pulled;
    touched_.insert(applied.products.begin(), applied.products.end());
    if (uuid && (!remembered || remembered->erase(*uuid)))
      forget_pull_failure(session_, store_uuid_, model.name(), *uuid);
    if (applied.record && session_.contains(*applied.record)) session_.expunge(*applied.record);
  }

  // Counts the row as failed, logs it and remembers it with what a person may read of the error.
  void failed(const orm::Table& model, const json& row, const std::optional<std::string>& uuid,
              const std::exception& error) {
    ++out_.failed;
    config::get_logger("sync")->warn("{} [{}] {}: {}", failure_note_, model.name(), row_uuid_text(row),
                                     error.what());
    if (uuid) remember_pull_failure(session_, store_uuid_, model.name(), *uuid, one_line_error(error));
  }

  // The products whose cached stock the applied rows moved.
  const TouchedProducts& touched() const { return touched_; }

 private:
  orm::Session& session_;
  const std::string& store_uuid_;
  const char* failure_note_;
  PullResult& out_;
  TouchedProducts touched_;
};

constexpr const char* kRowNotApplied = "Pulled row not applied";

// Applies the rows of one page in the open transaction; the caller commits. Rows refused for a
// foreign key go to `deferred` when given; rows that fail otherwise, and rows held back for a pending
// local change, are remembered. The products whose cached stock the page moved join `stock_due`.
void apply_page(orm::Session& session, const orm::Table& model, const std::string& store_uuid,
                const json& page, const Position& position, Deferred* deferred,
                std::set<std::string>& remembered, TouchedProducts& stock_due, PullResult& out) {
  const std::string& table = model.name();
  const char* key_column = position.by_arrival ? services::SupabaseClient::ARRIVAL_COLUMN : "last_updated";
  const std::set<std::string> pending = pending_local_changes(session, table, page);
  RowApplier rows(session, store_uuid, kRowNotApplied, out);
  for (const auto& row : page) {
    const std::optional<std::string> uuid = row_uuid(row);
    try {
      if (position.held && already_held(session, model, row, *position.held, key_column)) continue;
      if (uuid && pending.count(*uuid)) {
        // The push settles this change first: accepted, the till's copy is the cloud's; stale, the push
        // takes the cloud's. Remembered, so that a change the push gives up on still gets the cloud copy.
        note_held_back(session, model, row, store_uuid);
        remember_pull_failure(session, store_uuid, table, *uuid, kWaitingForOwnChange, false);
        remembered.insert(*uuid);
        continue;
      }
      rows.apply(model, row, uuid, &remembered);
    } catch (const std::exception& e) {
      if (deferred && refused_for_missing_reference(e)) {
        deferred->emplace_back(&model, row);
        continue;
      }
      rows.failed(model, row, uuid, e);
      if (uuid) remembered.insert(*uuid);
    }
  }
  stock_due.insert(rows.touched().begin(), rows.touched().end());
}

// A page's keyset position: its last row as the cloud sent it, applied or not, with the stamp it
// reached. A page whose last row cannot give it is refused whole.
struct PageEnd {
  Position next;
  Key reached;
};

PageEnd page_end(const std::string& table, const Position& position, const json& page) {
  const char* key_column = position.by_arrival ? services::SupabaseClient::ARRIVAL_COLUMN : "last_updated";
  const json& last = page.back();
  const auto stamp = last.is_object() ? last.find(key_column) : last.end();
  const auto key = last.is_object() ? last.find("uuid") : last.end();
  if (!last.is_object() || stamp == last.end() || !stamp->is_string() || key == last.end() ||
      !key->is_string())
    throw std::runtime_error("Pull of " + table + ": the last row of a page carries no " +
                             std::string(key_column) + " or uuid");
  PageEnd out{position, {}};
  out.next.cursor_ts = stamp->get<std::string>();
  out.next.cursor_uuid = key->get<std::string>();
  out.reached = Key{wire::wire_timestamp(out.next.cursor_ts), *out.next.cursor_uuid};
  return out;
}

// One table's pull, as its steps: ask for a page (the next one while this one is written), write it
// with its checkpoint, commit by the batching rule; after a failure, keep the whole pages written
// before it. The caller has checked the page size and that the local table exists.
class TablePull {
 public:
  TablePull(services::SupabaseClient& client, orm::Session& session, const orm::Table& model,
            const std::string& store_uuid, int page_size, bool force_full, std::chrono::seconds look_back,
            Deferred* deferred, const PullBatching& batching, CheckpointsAside* checkpoints = nullptr,
            bool two_at_a_time = false)
      : client_(client),
        session_(session),
        model_(model),
        table_(model.name()),
        store_uuid_(store_uuid),
        page_size_(page_size),
        force_full_(force_full),
        look_back_(look_back),
        deferred_(deferred),
        batching_(batching),
        checkpoints_(checkpoints),
        two_at_a_time_(two_at_a_time),
        position_(start_position(session, store_uuid, table_, client.arrival_stamp_served(table_), force_full,
                                 look_back)),
        remembered_(remembered_of(session, store_uuid, table_)) {}

  ~TablePull() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (asker_.joinable()) asker_.join();
  }
  TablePull(const TablePull&) = delete;
  TablePull& operator=(const TablePull&) = delete;

  // Asks for the table's first `pages` pages now, while the tables before it are written: most tables
  // of a store have a page or none, and a till waiting for each answer in turn waits for them all. The
  // next table's second page too: a page is read and its records built some while after the cloud
  // answers, which the writing would otherwise wait for after the first.
  void prime(std::size_t pages) {
    std::unique_lock lock(mutex_);
    depth_ = std::max(depth_, pages);
    if (!asking_ && pages_.empty()) start_asking(lock, position_);
    lock.unlock();
    changed_.notify_all();
  }

  PullResult run() {
    SyncFlag flag(session_);
    {
      std::lock_guard lock(mutex_);
      depth_ = kPagesAhead;
    }
    changed_.notify_all();
    for (;;) {
      try {
        FetchedPage fetched = next_page();
        if (!fetched.rows) {
          // This cloud's table has no arrival stamp: the table is read again by the look-back rule.
          // Pages written before stay; the `last_updated` checkpoint was never moved by them.
          position_ = start_position(session_, store_uuid_, table_, false, force_full_, look_back_);
          continue;
        }
        const json& page = *fetched.rows;
        if (!page.is_array()) throw services::APIClientError("Unexpected pull response for " + table_);
        if (page.empty()) {
          models::SyncMeta::touch_verified(session_, store_uuid_, table_);
          commit_open();
          make_indexes_back();
          break;
        }
        const PageEnd end = page_end(table_, position_, page);
        const auto rows = static_cast<std::int64_t>(page.size());
        const bool more = fetched.full;
        Records written;
        write_page(page, fetched.built, fetched.uuids, end.reached, written);
        // `page` is freed with the records from here on.
        let_go(std::move(fetched.rows), std::move(written), std::move(fetched.built));
        move_to(end);
        rows_open_ += rows;
        if (batching_.on_page_written) batching_.on_page_written();
        if (!more || rows_open_ >= batching_.rows || Clock::now() - opened_ >= batching_.open_for)
          commit_open();
        if (!more) {
          make_indexes_back();
          break;
        }
      } catch (...) {
        keep_written_pages();
        make_indexes_back();
        throw;
      }
    }
    return out_;
  }

 private:
  // The rows of the page at `at`, asked for on the stamp the position pages on; no value: this cloud's
  // table has no arrival stamp.
  // A page on the arrival stamp comes as its text (`text`, the value then null), read on another thread.
  // `offset` rows after `at` (on the arrival stamp only).
  std::optional<services::Json> fetch(const Position& at, std::string& text, long long offset = 0) const {
    if (at.by_arrival)
      return client_.get_arrivals_page(table_, at.cursor_ts, at.cursor_uuid, page_size_, &text, offset);
    return client_.get_changes_page(table_, at.cursor_ts, at.cursor_uuid, std::nullopt, page_size_);
  }

  // The rows of a page's text, read as the client reads any answer: a text that is no list of rows is
  // refused as one.
  services::Json rows_of(const std::string& text) const {
    try {
      services::Json rows = read_row(text);
      if (rows.is_array()) return rows;
    } catch (const services::Json::parse_error&) {
    }
    throw services::APIClientError("Unexpected pull response for " + table_);
  }

  // The page read and its records built, off the writing thread.
  FetchedPage read_page(std::shared_ptr<const services::Json> rows, bool full) const {
    FetchedPage page{std::move(rows), {}, full, {}};
    page.built = built_from(model_, store_uuid_, *page.rows);
    page.uuids = uuids_of_rows(*page.rows);
    return page;
  }

  // A page asked for ahead: its rows (null: not served), its records being built, or the error met.
  struct PageAhead {
    bool served = true;        // false: the cloud's table has no arrival stamp
    Task<FetchedPage> page;    // the page read, its records built
    std::exception_ptr error;  // what asking for it met
  };

  // The pages are asked for by a thread of their own, one after another from `from`, each from the
  // last row of the one before (known as soon as it arrives), so that the cloud's answers and the
  // till's writes overlap; the new records of each page are built by a thread of their own. It stays
  // at most `depth_` pages ahead of the writing, and stops after a page that is not full, one it could
  // not ask for (the error is handed over in its place) and one without a readable last row (refused
  // when its turn comes). Only the writing thread writes.
  //
  // In a whole pull, after two full pages (a table that ends sooner is asked for no page more than it
  // holds), two pages are asked for at once when there is room for both:
  // the next from the last row, and the one after it by counting the rows, from the same row, a page
  // less one row on. That second page is taken only when its first row is, word for word, the last row
  // of the first: then no row moved in the cloud's order between the two answers, and the rows after
  // it are what asking from that row would have given. Otherwise it is dropped (so is one that failed)
  // and the next page is asked for from the last row as always. A cloud far away answers a page in
  // about the time the till writes one; one page at a time, the writing waits for every answer.
  void start_asking(std::unique_lock<std::mutex>& lock, const Position& from) {
    if (asker_.joinable()) {
      // The last asker has ended: it hands over its last page before it says so.
      lock.unlock();
      asker_.join();
      lock.lock();
    }
    asking_ = true;
    asker_ = std::thread([this, from, deadline = services::thread_deadline()] { ask_pages(from, deadline); });
  }

  void ask_pages(Position at, std::optional<services::SteadyTime> deadline) {
    services::DeadlineScope scope(deadline);  // the cycle's deadline holds on this thread too
    int full_in_a_row = 0;                    // pages asked for and full since the first
    for (bool more = true; more;) {
      bool two = false;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || pages_.size() < depth_; });
        if (stop_) break;
        two = two_at_a_time_ && full_in_a_row >= 2 && at.by_arrival && pages_.size() + 2 <= depth_;
      }
      more = false;
      try {
        std::string text, ahead_text;
        // The page after the next, overlapping it by its last row; true: the cloud answered.
        std::future<bool> ahead;
        if (two)
          ahead = std::async(std::launch::async, [this, from = at, &ahead_text, deadline] {
            services::DeadlineScope scope(deadline);
            return fetch(from, ahead_text, page_size_ - 1).has_value();
          });
        std::optional<services::Json> rows = fetch(at, text);
        const std::optional<PageOutline> outline = rows && rows->is_null() ? outline_of(text) : std::nullopt;
        if (!rows) {
          hand_over(PageAhead{false, {}, {}});
        } else if (outline) {
          // The next page is asked for from the last row alone; the page itself is read while the
          // cloud answers that.
          const bool full = outline->rows >= static_cast<std::size_t>(page_size_);
          if (full) more = next_after(at, outline->last);
          const std::string last = two && more ? std::string(outline->last) : std::string();
          hand_over_text(std::move(text), full);
          if (two && more) take_ahead(ahead, ahead_text, last, at, more);
        } else {
          auto shared =
              std::make_shared<const services::Json>(rows->is_null() ? rows_of(text) : std::move(*rows));
          const bool full = static_cast<int>(shared->size()) >= page_size_;
          if (full) more = next_after(at, *shared);
          PageAhead page;
          page.page = Workers::shared().run([this, shared, full] { return read_page(shared, full); });
          hand_over(std::move(page));
        }
      } catch (...) {
        PageAhead page;
        page.error = std::current_exception();
        hand_over(std::move(page));
        more = false;
      }
      full_in_a_row = more ? full_in_a_row + 1 : 0;
    }
    {
      std::lock_guard lock(mutex_);
      asking_ = false;
    }
    changed_.notify_all();
  }

  void hand_over(PageAhead page) {
    {
      std::lock_guard lock(mutex_);
      pages_.push_back(std::move(page));
    }
    changed_.notify_all();
  }

  // A page's text, read and its records built on a thread of their own.
  void hand_over_text(std::string text, bool full) {
    PageAhead page;
    page.page =
        Workers::shared().run([this, text = std::move(text), full] { return read_page_text(text, full); });
    hand_over(std::move(page));
  }

  // A page's text read and its records built, a long page in pieces on threads of their own: reading
  // a thousand rows and building their records takes about what writing them does, and the writing
  // waits for it at each table's first page. Each row's text is read alone (what reading the whole list
  // would give it); a text that is no list of rows is refused as a whole one is.
  FetchedPage read_page_text(const std::string& text, bool full) const {
    constexpr std::size_t kRowsPerPiece = 250, kPieces = 4;
    const std::optional<std::vector<std::string_view>> texts = rows_in(text);
    if (!texts || texts->size() < 2 * kRowsPerPiece)
      return read_page(std::make_shared<const services::Json>(rows_of(text)), full);
    const std::size_t n = texts->size(), pieces = std::min(kPieces, n / kRowsPerPiece);
    services::Json::array_t rows(n);
    Records built(n);
    const auto read_piece = [&](std::size_t piece) {
      for (std::size_t i = n * piece / pieces; i < n * (piece + 1) / pieces; ++i) {
        const std::string_view row = (*texts)[i];
        try {
          rows[i] = read_row(row);
        } catch (const services::Json::parse_error&) {
          throw services::APIClientError("Unexpected pull response for " + table_);
        }
        built[i] = built_from_row(model_, store_uuid_, rows[i]);
      }
    };
    {
      // Declared after what they fill: should this thread's piece throw, they are waited for first.
      std::vector<Task<void>> others;
      for (std::size_t piece = 1; piece < pieces; ++piece)
        others.push_back(Workers::shared().run_first([&read_piece, piece] { read_piece(piece); }));
      read_piece(0);
      for (auto& other : others) other.get();
    }
    FetchedPage page{std::make_shared<const services::Json>(std::move(rows)), std::move(built), full, {}};
    page.uuids = uuids_of_rows(*page.rows);
    return page;
  }

  // The page asked for beside the next one (ask_pages), handed over when its first row is `last`, the
  // next page's last, with `at` and `more` moved past it. An answer that failed, or does not begin so,
  // is dropped: the page after is then asked for from `at` as it stands.
  void take_ahead(std::future<bool>& ahead, const std::string& text, const std::string& last, Position& at,
                  bool& more) {
    try {
      if (!ahead.get()) return;
    } catch (const std::exception&) {
      return;
    }
    const std::optional<PageOutline> outline = outline_of(text);
    if (!outline || outline->rows == 0 || outline->first != last) return;
    const bool full = outline->rows >= static_cast<std::size_t>(page_size_);
    more = full && next_after(at, outline->last);
    hand_over_text(without_first_row(text, *outline), full);
  }

  // The next page, from the asker (started at this position when none is asking). The open
  // transaction waits for it only while it is young: a cloud that is slow to answer (or retried) must
  // not keep the till's own writes out longer than the time bound, so the pages written so far are
  // committed first.
  FetchedPage next_page() {
    auto since = Clock::now();
    std::unique_lock lock(mutex_);
    // Woken by a page, or by the asker's end (after a page it hands over, which may be taken first).
    const auto changed = [this] { return !pages_.empty() || !asking_; };
    bool young = rows_open_ > 0;
    while (pages_.empty()) {
      if (!asking_) start_asking(lock, position_);
      if (!young) {
        changed_.wait(lock, changed);
        continue;
      }
      const auto left = batching_.open_for - (Clock::now() - opened_);
      if (left > Clock::duration::zero() && changed_.wait_for(lock, left, changed)) continue;
      young = false;
      lock.unlock();
      out_.waiting_seconds += seconds_since(since);
      commit_open();
      since = Clock::now();
      lock.lock();
    }
    PageAhead page = std::move(pages_.front());
    pages_.pop_front();
    lock.unlock();
    changed_.notify_all();
    const auto waited = [&] { out_.waiting_seconds += seconds_since(since); };
    if (page.error) {
      waited();
      std::rethrow_exception(page.error);
    }
    FetchedPage fetched;
    if (page.served) {
      try {
        fetched = page.page.get();
      } catch (...) {
        waited();
        throw;
      }
    }
    waited();
    return fetched;
  }

  // A written page's rows and records are freed on a thread of their own: a thousand of them take a
  // good part of what their write takes, and the next page is waiting.
  void let_go(std::shared_ptr<const services::Json> page, Records written, Records built) {
    if (disposal_.valid()) disposal_.wait();
    disposal_ = Workers::shared().run(
        [page = std::move(page), written = std::move(written), built = std::move(built)]() mutable {
          written.clear();
          built.clear();
          page.reset();
        });
  }

  // Writes the page and its checkpoint as the database's one writer, taken now that the cloud has
  // answered: a transaction that began with the checkpoint read could not write once a till request
  // committed. A page of rows all new to the till goes as apply_new_page writes it; any other goes with
  // its checkpoint in a savepoint of its own. Either way a page that fails part-way leaves the pages
  // before it in the transaction, for the commit on the way out.
  void write_page(const json& page, Records& built, const std::optional<std::vector<std::string>>& uuids,
                  const Key& reached, Records& written) {
    const auto since = Clock::now();
    if (rows_open_ == 0) opened_ = since;
    if (!turn_ || !turn_->open()) {
      if (checkpoints_) checkpoints_->before_transaction();
      turn_.emplace(session_);
    }
    if (!looked_at_indexes_) {
      looked_at_indexes_ = true;
      from_nothing_ = table_is_empty();
      if (from_nothing_ && static_cast<int>(page.size()) >= page_size_) set_indexes_aside();
    }
    const NewPage fast =
        apply_new_page(session_, model_, store_uuid_, page, built, uuids, from_nothing_, remembered_,
                       stock_due_, out_, written, [&] { write_checkpoint(reached); });
    if (fast != NewPage::kWritten) {
      orm::Savepoint whole = session_.begin_nested();
      if (fast == NewPage::kRowFailed ||
          !apply_page_at_once(session_, model_, store_uuid_, page, built, position_, remembered_, stock_due_,
                              out_, written))
        apply_page(session_, model_, store_uuid_, page, position_, deferred_, remembered_, stock_due_, out_);
      write_checkpoint(reached);
      whole.commit();
    }
    out_.applying_seconds += seconds_since(since);
  }

  // A table filled from nothing, page after page, is written without the indexes only reads use
  // (indexes_set_aside.h); they are made again at its end. The first page's transaction drops them.
  void set_indexes_aside() {
    try {
      if (engine::set_indexes_aside(session_.connection(), model_) > 0 && checkpoints_) checkpoints_->start();
    } catch (const std::exception& e) {
      config::get_logger("sync")->warn("The pull of {} keeps its indexes: {}", table_, e.what());
    }
  }
  // Whether the table holds no row as its first page is written (the pull fills it from nothing).
  bool table_is_empty() {
    try {
      return session_.connection()
          .query("SELECT 1 FROM " + orm::quote_identifier(table_) + " LIMIT 1")
          .empty();
    } catch (const std::exception&) {
      return false;  // read as a table that holds rows: each page's rows are looked up first
    }
  }
  // Makes the indexes set aside again, counted with the applying.
  void make_indexes_back() {
    const auto since = Clock::now();
    make_indexes_again(session_);
    out_.applying_seconds += seconds_since(since);
  }

  // The page's checkpoint: the position it reached (never moving back), and the moment it was checked.
  void write_checkpoint(const Key& reached) {
    const std::string meta_key = position_.by_arrival ? arrival_checkpoint_key(table_) : table_;
    if (!position_.held || *position_.held < reached) {
      models::SyncMeta::set_checkpoint(session_, store_uuid_, meta_key, reached.stamp, reached.uuid);
    } else {
      models::SyncMeta::touch_verified(session_, store_uuid_, meta_key);
    }
    if (position_.by_arrival) models::SyncMeta::touch_verified(session_, store_uuid_, table_);
  }

  // The position after a written page; the checkpoint never moves back.
  void move_to(const PageEnd& end) {
    position_.cursor_ts = end.next.cursor_ts;
    position_.cursor_uuid = end.next.cursor_uuid;
    if (!position_.held || *position_.held < end.reached) position_.held = end.reached;
  }

  // Commits the pages written since the last commit. Each lies in the open transaction with the
  // checkpoint of its last row, so whatever commits, commits pages whole with the checkpoint that
  // covers them. The cached stock of the products they moved is set once, just before the commit: a
  // product's movements come spread over many pages, and each setting sums its whole ledger.
  void commit_open() {
    auto since = Clock::now();
    refresh_cached_stock(session_, stock_due_);
    stock_due_.clear();
    out_.applying_seconds += seconds_since(since);
    since = Clock::now();
    session_.commit();
    out_.committing_seconds += seconds_since(since);
    note_pulled_rows(rows_open_);
    rows_open_ = 0;
  }

  // After a failure: the failing page's savepoint is rolled back already; the whole pages before it are
  // good work with their checkpoint, and are kept. Should that commit fail, nothing of them stays. A
  // request still on its way is waited for (when the pull goes): it uses the client, which outlives
  // the pull only as far as the caller knows.
  void keep_written_pages() {
    if (session_.in_transaction()) {
      try {
        commit_open();
      } catch (const std::exception& e) {
        rollback_quietly(session_);
        config::get_logger("sync")->error("Pulled pages of {} could not be committed: {}", table_, e.what());
      }
    }
  }

  services::SupabaseClient& client_;
  orm::Session& session_;
  const orm::Table& model_;
  const std::string& table_;
  const std::string& store_uuid_;
  const int page_size_;
  const bool force_full_;
  const std::chrono::seconds look_back_;
  Deferred* const deferred_;
  const PullBatching& batching_;
  CheckpointsAside* const checkpoints_;  // the whole pull's log copier; none for a table pulled alone
  // Whether pages may be asked for two at a time (ask_pages): in a whole pull. A table pulled alone
  // asks for each page from the last row of the one before.
  const bool two_at_a_time_;
  Position position_;
  std::set<std::string> remembered_;  // the table's rows remembered as not applied
  Task<void> disposal_;               // the freeing of the last written page (let_go)
  bool looked_at_indexes_ = false;    // whether the table's indexes may be set aside was decided
  bool from_nothing_ = false;         // the table held no row as the pull's first page of it came
  std::int64_t rows_open_ = 0;        // rows of the pages written since the last commit
  Clock::time_point opened_{};        // when the first of them was written
  TouchedProducts stock_due_;
  PullResult out_;
  std::optional<services::WriteTurn> turn_;  // the pages' write turn, open across pages until commit_open

  // Moves `at` past the page whose last row is `last` (its text, or the page read whole); false, and
  // `at` unmoved, when that row gives no position: the writing thread refuses the page for it.
  template <class Rows>
  bool next_after(Position& at, const Rows& last) const {
    try {
      if constexpr (std::is_same_v<Rows, std::string_view>) {
        at = page_end(table_, at, services::Json::array({read_row(last)})).next;
      } else {
        at = page_end(table_, at, last).next;
      }
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }
  // Pages asked for ahead of the writing while the table's turn has come; one while tables before it
  // are written. A page's answer and records take about what its write takes, but not evenly: with
  // three ahead the writing of a 30,000-row pull still waited 60-100 ms for pages in bursts, with six
  // 20-40 ms, for some 25 MiB more at a 100,000-row pull's peak (more ahead measured no better).
  static constexpr std::size_t kPagesAhead = 6;
  std::mutex mutex_;  // guards what follows, shared with the asker
  std::condition_variable changed_;
  std::deque<PageAhead> pages_;
  std::size_t depth_ = 1;
  bool asking_ = false;
  bool stop_ = false;
  std::thread asker_;
};

PullResult pull_table_into(services::SupabaseClient& client, orm::Session& session, const orm::Table& model,
                           const std::string& store_uuid, int page_size, bool force_full,
                           std::chrono::seconds look_back, Deferred* deferred, const PullBatching& batching) {
  if (page_size < 1 || page_size > 1000)
    throw std::invalid_argument("page size must lie between 1 and 1000, not " + std::to_string(page_size));
  if (!has_table(session, model.name())) return {};
  return TablePull(client, session, model, store_uuid, page_size, force_full, look_back, deferred, batching)
      .run();
}

// How many tables after the one being written have their first pages asked for already, and how many.
constexpr std::size_t kTablesAsked = 6;
constexpr std::size_t kPrimedPages = 3;

// The tables of a pull of several, each pulled in its turn, the first pages of the next few asked for
// while one is written. A table whose pull cannot be set up early is set up again in its turn, which
// then meets the error where a pull of that table alone would.
class TablesInTurn {
 public:
  TablesInTurn(services::SupabaseClient& client, orm::Session& session,
               const std::vector<const orm::Table*>& models, const std::string& store_uuid, bool force_full,
               Deferred* deferred, const PullBatching& batching, CheckpointsAside& checkpoints)
      : client_(client),
        session_(session),
        models_(models),
        store_uuid_(store_uuid),
        force_full_(force_full),
        deferred_(deferred),
        batching_(batching),
        checkpoints_(checkpoints),
        pulls_(models.size()) {}

  // Pulls table `i` (in the order of the models), after asking for the first pages of the next ones.
  PullResult pull(std::size_t i) {
    for (std::size_t next = i + 1; next < models_.size() && next <= i + kTablesAsked; ++next) {
      try {
        if (!pulls_[next]) pulls_[next] = open(next);
        if (pulls_[next]) pulls_[next]->prime(kPrimedPages);
      } catch (const std::exception&) {
        pulls_[next].reset();
      }
    }
    std::unique_ptr<TablePull> pull = pulls_[i] ? std::move(pulls_[i]) : open(i);
    return pull ? pull->run() : PullResult{};
  }

 private:
  std::unique_ptr<TablePull> open(std::size_t i) {
    if (!has_table(session_, models_[i]->name())) return nullptr;
    return std::make_unique<TablePull>(client_, session_, *models_[i], store_uuid_, kPullAllPageSize,
                                       force_full_, kPullLookBack, deferred_, batching_, &checkpoints_,
                                       /*two_at_a_time=*/true);
  }

  services::SupabaseClient& client_;
  orm::Session& session_;
  const std::vector<const orm::Table*>& models_;
  const std::string& store_uuid_;
  const bool force_full_;
  Deferred* const deferred_;
  const PullBatching& batching_;
  CheckpointsAside& checkpoints_;
  std::vector<std::unique_ptr<TablePull>> pulls_;
};

// The second and last try of the refused rows, in the order they came, in one transaction: by now
// the rows they refer to have been pulled, whatever their table's place in the order. A row refused
// again is remembered for the next cycles.
void apply_deferred(orm::Session& session, const std::string& store_uuid, const Deferred& deferred,
                    PullResult& total) {
  if (deferred.empty()) return;
  auto log = config::get_logger("sync");
  SyncFlag flag(session);
  try {
    services::WriteTurn turn(session);
    RowApplier rows(session, store_uuid, kRowNotApplied, total);
    for (const auto& [model, row] : deferred) {
      const std::optional<std::string> uuid = row_uuid(row);
      try {
        rows.apply(*model, row, uuid);
      } catch (const std::exception& e) {
        rows.failed(*model, row, uuid, e);
      }
    }
    refresh_cached_stock(session, rows.touched());
    session.commit();
  } catch (const std::exception& e) {
    rollback_quietly(session);
    total.failed += static_cast<std::int64_t>(deferred.size());
    log->error("Pulled rows refused for a missing reference could not be written again: {}", e.what());
    // Still remembered, so that a later cycle reads them again.
    try {
      services::WriteTurn turn(session);
      for (const auto& [model, row] : deferred)
        if (auto uuid = row_uuid(row))
          remember_pull_failure(session, store_uuid, model->name(), *uuid, one_line_error(e));
      session.commit();
    } catch (const std::exception& again) {
      rollback_quietly(session);
      log->error("Pulled rows not applied could not be remembered: {}", again.what());
    }
  }
}

// Each remembered row of the store, read again from the cloud by uuid and applied by the pull's rules
// (held back again while a local change of it waits for the push). A row that applies is forgotten, so
// is one the cloud no longer holds; one that fails again counts one more try. Only rows remembered
// before `cycle_start` are tried: those of this cycle have just failed. Never throws: a cloud that
// cannot be read leaves every row remembered for the next cycle.
void retry_remembered(services::SupabaseClient& client, orm::Session& session, const std::string& store_uuid,
                      const std::vector<const orm::Table*>& models, orm::Timestamp cycle_start,
                      PullResult& total) {
  auto log = config::get_logger("sync");
  try {
    std::map<std::string, std::vector<std::string>> due;
    for (const RememberedRow& r : remembered_pull_failures(session, store_uuid))
      if (!r.last_failed_at || *r.last_failed_at < cycle_start) due[r.table_name].push_back(r.record_uuid);
    if (due.empty()) return;
    // Read everything first: the write lock is not held across requests to the cloud.
    std::vector<std::pair<const orm::Table*, services::Json>> fetched;
    for (const orm::Table* model : models) {
      auto it = due.find(model->name());
      if (it == due.end() || !has_table(session, model->name())) continue;
      fetched.emplace_back(model, client.fetch_records_by_uuids(model->name(), it->second));
    }
    SyncFlag flag(session);
    services::WriteTurn turn(session);
    RowApplier apply(session, store_uuid, "Remembered pulled row still not applied", total);
    for (const auto& [model, rows] : fetched) {
      const std::string& table = model->name();
      std::map<std::string, const services::Json*> by_uuid;
      for (const auto& row : rows)
        if (auto uuid = row_uuid(row)) by_uuid[*uuid] = &row;
      const std::vector<std::string>& wanted = due[table];
      const std::set<std::string> pending = pending_local_changes(session, table, wanted);
      for (const std::string& uuid : wanted) {
        auto found = by_uuid.find(uuid);
        if (found == by_uuid.end()) {
          forget_pull_failure(session, store_uuid, table, uuid);
          continue;
        }
        if (pending.count(uuid)) {
          note_held_back(session, *model, *found->second, store_uuid);
          remember_pull_failure(session, store_uuid, table, uuid, kWaitingForOwnChange, false);
          continue;
        }
        try {
          apply.apply(*model, *found->second, uuid);
        } catch (const std::exception& e) {
          apply.failed(*model, *found->second, uuid, e);
        }
      }
    }
    refresh_cached_stock(session, apply.touched());
    session.commit();
  } catch (const std::exception& e) {
    rollback_quietly(session);
    log->warn("Remembered pulled rows not tried again this cycle: {}", e.what());
  }
}

}  // namespace

PullResult pull_table(services::SupabaseClient& client, orm::Session& session, const orm::Table& model,
                      const std::string& store_uuid, int page_size, bool force_full,
                      std::chrono::seconds look_back, const PullBatching& batching) {
  return pull_table_into(client, session, model, store_uuid, page_size, force_full, look_back, nullptr,
                         batching);
}

namespace {

// The sync connection's page cache and checkpoint interval while a pull writes, put back after. A
// first pull writes hundreds of thousands of rows whose indexes (keyed on random uuids) touch pages
// all over the file: with SQLite's 2 MB cache most of them are read and decrypted again on each touch
// (256 MiB keeps most of them for a store of some half a million rows; the cache fills only as far as
// the pull needs it, and shrinks back when it is put back), and a checkpoint after every 200 written
// pages copies and syncs the file after nearly every commit (32,000 pages of log between checkpoints,
// 32 MiB with the file's 1 KiB pages, lets a page written by several transactions be copied once; more
// measured no faster). Both settings belong to this connection
// alone; the till's request connections keep theirs.
class BulkWriteSettings {
 public:
  explicit BulkWriteSettings(orm::Session& session) : conn_(session.connection()) {
    try {
      cache_ = conn_.query("PRAGMA cache_size").at(0).at(0).as_integer();
      checkpoint_ = conn_.query("PRAGMA wal_autocheckpoint").at(0).at(0).as_integer();
      conn_.exec("PRAGMA cache_size=-262144");  // 256 MiB
      conn_.exec("PRAGMA wal_autocheckpoint=" + std::to_string(kPullCheckpointPages));
      set_ = true;
    } catch (const std::exception& e) {
      config::get_logger("sync")->warn("The pull keeps the connection's cache settings: {}", e.what());
    }
  }
  ~BulkWriteSettings() {
    if (!set_) return;
    try {
      conn_.exec("PRAGMA cache_size=" + std::to_string(cache_));
      conn_.exec("PRAGMA wal_autocheckpoint=" + std::to_string(checkpoint_));
    } catch (const std::exception& e) {
      config::get_logger("sync")->warn("The connection's cache settings were not put back: {}", e.what());
    }
  }
  BulkWriteSettings(const BulkWriteSettings&) = delete;
  BulkWriteSettings& operator=(const BulkWriteSettings&) = delete;

 private:
  orm::Connection& conn_;
  std::int64_t cache_ = -2000, checkpoint_ = 1000;
  bool set_ = false;
};

}  // namespace

namespace {

// The figures summed from other rows, worked out again from what the pull brought. Each in a write turn
// of its own, so that one that fails leaves the others' done; while one has failed, the figures stay due
// and the next pull works them all out again.
void refresh_copies(orm::Session& session, const models::derived::PulledTables& pulled) {
  SyncFlag flag(session);
  bool failed = false;
  for (const auto& refresher : models::derived::refreshers()) {
    try {
      services::WriteTurn turn(session);
      refresher.run(session, pulled);
      session.commit();
    } catch (const std::exception& e) {
      rollback_quietly(session);
      failed = true;
      config::get_logger("sync")->warn("{} not worked out again after the pull: {}", refresher.name, e.what());
    }
  }
  if (failed) return;
  try {
    services::WriteTurn turn(session);
    models::derived::figures_worked_out(session);
    session.commit();
  } catch (const std::exception& e) {
    rollback_quietly(session);
    config::get_logger("sync")->warn("Pulled rows' figures not noted as worked out: {}", e.what());
  }
}

}  // namespace

PullResult pull_all(services::SupabaseClient& client, orm::Session& session, const std::string& store_uuid,
                    const std::vector<const orm::Table*>& models, bool force_full,
                    const PullBatching& batching) {
  const orm::Timestamp cycle_start = models::utcnow();
  BulkWriteSettings bulk(session);
  PullProgressScope progress(store_uuid, static_cast<int>(models.size()));
  PullResult total;
  models::derived::PulledTables pulled;
  // Rows of an earlier pull whose figures were never worked out (an error cut it short, or the till
  // stopped): which they were is not known here, so every figure is worked out again.
  if (models::derived::figures_due(session))
    for (const orm::Table* model : models) {
      pulled.tables.insert(model->name());
      pulled.too_many.insert(model->name());
    }
  session.end_read_transaction();
  std::int64_t in_tables = 0;  // rows the tables' pages brought, as against those tried again after them
  Deferred deferred;
  // Indexes an earlier pull set aside and could not make again.
  make_indexes_again(session);
  CheckpointsAside checkpoints(session.connection(), kPullCheckpointPages);
  try {
    TablesInTurn tables(client, session, models, store_uuid, force_full, &deferred, batching, checkpoints);
    for (std::size_t i = 0; i < models.size(); ++i) {
      progress.table_started(models[i]->name());
      const PullResult table = tables.pull(i);
      if (table.pulled > 0) pulled.tables.insert(models[i]->name());
      in_tables += table.pulled;
      total.add(table);
      progress.table_done();
    }
  } catch (...) {
    // The checkpoints have passed these rows: this is their last chance before the table's error ends
    // the pull, and the remembered rows are still worth their try.
    PullResult ignored;
    retry_remembered(client, session, store_uuid, models, cycle_start, ignored);
    apply_deferred(session, store_uuid, deferred, ignored);
    throw;
  }
  // Remembered rows first: a row refused in this cycle may name one of them.
  retry_remembered(client, session, store_uuid, models, cycle_start, total);
  apply_deferred(session, store_uuid, deferred, total);
  // The pulled movements, written outside the session, join the stock's monthly sums once, after every
  // table: a first pull's whole ledger in one pass rather than month after month. A pull that brought
  // nothing takes no write turn for it: a till pulls every few seconds.
  if (total.pulled > 0) {
    try {
      services::WriteTurn turn(session);
      models::stock_totals::fold(session.connection());
      session.commit();
    } catch (const std::exception& e) {
      rollback_quietly(session);
      config::get_logger("sync")->warn("Pulled stock movements not added to their monthly sums: {}",
                                       e.what());
    }
  }
  // Rows applied on a second try are not told by table: every figure is worked out again then.
  if (total.pulled > in_tables)
    for (const orm::Table* model : models) pulled.tables.insert(model->name());
  models::derived::take_pulled_rows(session, pulled);
  if (total.pulled > 0 || !pulled.tables.empty()) refresh_copies(session, pulled);
  // Names two records of the store hold where the cloud keeps no unique key: one stays on every till.
  natural_keys::settle_unkeyed_names(client, session, store_uuid, pulled.tables);
  // A store whose copy could not be written before its owner's row arrived (in a pull a failure cut
  // short) would otherwise name no owner until the store changes in the cloud again.
  if (has_table(session, "store") && has_table(session, "user")) {
    SyncFlag flag(session);
    try {
      services::WriteTurn turn(session);
      session.execute(models::kFillStoreOwnersSql);
      session.commit();
    } catch (const std::exception& e) {
      rollback_quietly(session);
      config::get_logger("sync")->warn("Store owners could not be filled after the pull: {}", e.what());
    }
  }
  return total;
}

}  // namespace kov::sync::engine
