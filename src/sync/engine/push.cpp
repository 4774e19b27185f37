#include "sync/engine/push.h"

#include <algorithm>
#include <future>
#include <map>
#include <set>
#include <utility>

#include "config/logging_config.h"
#include "database/sync_turn.h"
#include "models/catalogue.h"
#include "models/field_marks.h"
#include "models/registry.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "sync/engine/conflict_watch.h"
#include "sync/engine/natural_keys.h"
#include "sync/engine/pull.h"
#include "sync/engine/pull_failures.h"
#include "sync/engine/pull_rows.h"
#include "sync/engine/queue.h"
#include "sync/engine/sync_flag.h"

namespace kov::sync::engine {

namespace {

using models::OutboxErrorKind;
using models::OutboxStatus;

// Adds the seconds of its scope to one figure of the push's timings.
class Stopwatch {
 public:
  explicit Stopwatch(double& into) : into_(into), start_(std::chrono::steady_clock::now()) {}
  ~Stopwatch() { into_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
  Stopwatch(const Stopwatch&) = delete;
  Stopwatch& operator=(const Stopwatch&) = delete;

 private:
  double& into_;
  std::chrono::steady_clock::time_point start_;
};

constexpr const char* kStaleNotFetched = "Stale write acknowledged but server record could not be fetched";
constexpr const char* kNotAccepted = "Not accepted";
constexpr const char* kMissingLocally = "Record missing locally";
constexpr const char* kSerializationFailed = "Record serialization failed";

// The first `limit` characters of UTF-8 text (continuation bytes do not count).
std::string first_characters(const std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == limit) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

bool text_holds_nul(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>().find('\0') != std::string::npos;
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it)
      if (it.key().find('\0') != std::string::npos || text_holds_nul(it.value())) return true;
  } else if (value.is_array()) {
    for (const Json& member : value)
      if (text_holds_nul(member)) return true;
  }
  return false;
}

// Tells the log about a refused change once, not at every round: when it is first refused and when it
// is given up.
void log_refusal(const std::string& table_name, const std::string& record_uuid,
                 const models::OperationLog& op) {
  const std::string reason = op.last_error.value_or("");
  if (op.status_named() == OutboxStatus::dead_letter) {
    config::get_logger("sync")->warn("Change to {} {} given up after {} tries: {}", table_name, record_uuid,
                                     op.retry_count, reason);
  } else if (op.retry_count == 1) {
    config::get_logger("sync")->warn("Change to {} {} not accepted; it is tried again later: {}", table_name,
                                     record_uuid, reason);
  }
}

// This table's part of a bulk-upsert answer. An answer that is not an object, and missing parts, count
// as empty; parts of another shape are an error.
struct TableAnswer {
  std::set<std::string> accepted, stale, clock_skew;
  std::optional<cloud_client::BatchError> table_error;  // none: no error entry names the table
};

std::set<std::string> keys_of(const Json& batch, const char* name) {
  std::set<std::string> out;
  for (const Json& key : cloud_client::bulk_answer_list(batch, name)) {
    if (!key.is_string())
      throw std::runtime_error(std::string("sync_bulk_upsert answer: a key of '") + name + "' is not text");
    out.insert(key.get<std::string>());
  }
  return out;
}

TableAnswer read_answer(const Json& answer, const std::string& table_name) {
  TableAnswer out;
  if (!answer.is_object()) return out;
  for (const Json& batch : cloud_client::bulk_answer_list(answer, "batches")) {
    if (!batch.is_object()) throw std::runtime_error("sync_bulk_upsert answer: a batch is not a mapping");
    if (batch.value("table", Json()) != table_name) continue;
    out.accepted = keys_of(batch, "accepted");
    out.stale = keys_of(batch, "stale");
    out.clock_skew = keys_of(batch, "clock_skew");
    break;
  }
  out.table_error = cloud_client::table_error(answer, table_name);
  return out;
}

// What the cloud's answers decided for one outbox row, applied in the write phase.
struct Outcome {
  // kClash: refused for a natural key the store's record `remote` holds, which the till adopts.
  enum class Kind { kNone, kAccepted, kStale, kClash } kind = Kind::kNone;
  std::vector<std::pair<std::string, OutboxErrorKind>> charges;  // message, error kind
  Json remote;                                               // the cloud's copy, for kStale and kClash
  std::string clashed_constraint;  // the unique constraint a conflict charge's table error names
  bool settled() const { return kind != Kind::kNone; }
  void charge(std::string message, OutboxErrorKind kind = OutboxErrorKind::transport) {
    charges.emplace_back(std::move(message), kind);
  }
  void charge(const cloud_client::BatchError& table_error);
};

// One selected record: the last of its outbox rows in the selection, as read at selection time.
struct Entry {
  std::string op_uuid;
  orm::Value op_timestamp;  // as stored: the row is settled only while it still holds this value
  std::string record_uuid;
  std::shared_ptr<orm::Record> record;
  std::optional<Json> payload;
  std::optional<orm::Timestamp> sent_last_updated;
  // The fields its waiting changes mark (models/field_marks.h); null: the record goes whole (its
  // INSERT waits, or a change was queued by an earlier version).
  Json marks;
  bool marks_read = false;
  Outcome outcome;
  // The records it names, as (table, uuid), that the cloud did not hold when the batch was read: each
  // never stamped synchronised and waiting in the outbox.
  std::vector<std::pair<std::string, std::string>> unsent_parents;
};

// Whose failure a failed request is. The cloud's: it gave no answer (no connection, a time-out, rate
// limited to the last attempt, a 408), or it failed with 5xx on every attempt. The data's: it refused
// the request (any other 4xx, a missing parent, an answer that cannot be read for these rows).
enum class FailureOf { kNoAnswer, kServer, kData };

FailureOf failure_of(const std::exception& error) {
  if (gave_no_answer(error)) return FailureOf::kNoAnswer;
  const auto* cloud = dynamic_cast<const cloud_client::CloudError*>(&error);
  if (cloud && cloud->kind() == cloud_client::CloudFailureKind::kServerFailed) return FailureOf::kServer;
  if (cloud && cloud->kind() == cloud_client::CloudFailureKind::kRefused && cloud->status() == 408)
    return FailureOf::kNoAnswer;
  return FailureOf::kData;
}

// Whether the cloud refused the request with a status of its own, as opposed to an answer the push
// could not read or a call it does not offer.
bool refused_by_status(const std::exception& error) {
  const auto* cloud = dynamic_cast<const cloud_client::CloudError*>(&error);
  return cloud && (cloud->kind() == cloud_client::CloudFailureKind::kRefused ||
                   cloud->kind() == cloud_client::CloudFailureKind::kMissingParent);
}

// A request that got no answer: the cycle asks nothing more, and nothing is charged.
void note_no_answer(PushContext& context, const std::exception& error) {
  context.cloud_unreachable = true;
  if (dynamic_cast<const cloud_client::DeadlineExceededError*>(&error) != nullptr) context.ran_out_of_time = true;
  context.round.failure = error.what();
}

// A request that got only 5xx: its rows are charged at the end of the round if another batch went
// through, else left as they are.
void defer_charges(PushContext& context, const std::vector<const Entry*>& entries,
                   const std::string& message) {
  ++context.round.server_failures;
  context.round.failure = message;
  for (const Entry* e : entries) context.round.deferred.push_back({e->op_uuid, e->op_timestamp, message});
}

// The error kind charged for a refusal: a natural key's clash, a missing parent, or any other. The bulk
// answer's table error says it by its SQL state; a failed request says it by type.
OutboxErrorKind kind_of(const cloud_client::BatchError& table_error) {
  if (table_error.sql_state == cloud_client::sql_state::kUniqueViolation) return OutboxErrorKind::conflict;
  return table_error.sql_state == cloud_client::sql_state::kForeignKeyViolation ? OutboxErrorKind::foreign_key
                                                                            : OutboxErrorKind::transport;
}

void Outcome::charge(const cloud_client::BatchError& table_error) {
  charge(table_error.text, kind_of(table_error));
  if (table_error.sql_state == cloud_client::sql_state::kUniqueViolation)
    clashed_constraint = table_error.constraint;
}
OutboxErrorKind kind_of(const std::exception& error) {
  const auto* cloud = dynamic_cast<const cloud_client::CloudError*>(&error);
  return cloud && cloud->kind() == cloud_client::CloudFailureKind::kMissingParent ? OutboxErrorKind::foreign_key
                                                                              : OutboxErrorKind::transport;
}

struct Copies {
  std::map<std::string, Json> rows;
  bool unread = false;  // the read failed on the cloud's side: no verdict on any of these records
};

// The cloud's copies of these records by uuid. A read the cloud refused gives none (the rows are
// charged as not fetched); one that got no answer or 5xx leaves them unread (uncharged).
Copies fetch_copies(PushContext& context, const std::string& table_name,
                    const std::vector<std::string>& uuids) {
  Copies out;
  if (uuids.empty()) return out;
  Json rows;
  try {
    rows = context.client.fetch_records_by_uuids(table_name, uuids);
  } catch (const cloud_client::CloudError& error) {
    switch (failure_of(error)) {
      case FailureOf::kNoAnswer:
        note_no_answer(context, error);
        out.unread = true;
        break;
      case FailureOf::kServer:
        context.round.failure = error.what();
        out.unread = true;
        break;
      case FailureOf::kData:
        break;
    }
    return out;
  }
  if (!rows.is_array()) return out;
  for (const Json& row : rows)
    if (row.is_object() && row.contains("uuid") && row["uuid"].is_string())
      out.rows[row["uuid"].get<std::string>()] = row;
  return out;
}

// The record pushed on its own, after a missing-parent error of its table's batch or a refusal of the
// whole batch that named no record. A failure that is the cloud's leaves the outcome empty.
Outcome push_one_record(PushContext& context, const std::string& table_name, const Entry& entry) {
  Outcome outcome;
  if (!entry.payload) {
    outcome.charge(kSerializationFailed, OutboxErrorKind::serialization);
    return outcome;
  }
  Json answer;
  TableAnswer a;
  try {
    answer = call_rpc(context, table_name, Json::array({*entry.payload}));
    context.round.answered = true;
    a = read_answer(answer, table_name);
  } catch (const std::exception& e) {
    switch (failure_of(e)) {
      case FailureOf::kNoAnswer:
        note_no_answer(context, e);
        break;
      case FailureOf::kServer:
        defer_charges(context, {&entry}, e.what());
        break;
      case FailureOf::kData:
        context.round.answered = true;
        outcome.charge(e.what(), kind_of(e));
        break;
    }
    return outcome;
  }
  const std::string& uuid = entry.record_uuid;
  if (a.clock_skew.count(uuid)) {
    outcome.charge(kClockSkewMessage, OutboxErrorKind::clock_skew);
  } else if (a.stale.count(uuid)) {
    Copies copies = fetch_copies(context, table_name, {uuid});
    auto it = copies.rows.find(uuid);
    if (it != copies.rows.end()) {
      outcome.kind = Outcome::Kind::kStale;
      outcome.remote = it->second;
    } else if (!copies.unread) {
      outcome.charge(kStaleNotFetched);
    }
  } else if (a.accepted.count(uuid)) {
    outcome.kind = Outcome::Kind::kAccepted;
  } else {
    if (a.table_error) {
      outcome.charge(*a.table_error);
    } else {
      outcome.charge(kNotAccepted);
    }
  }
  return outcome;
}

// Sends the batch and decides every entry from the answers; writes nothing locally.
void decide_answers(PushContext& context, const std::string& table_name, std::vector<Entry>& entries) {
  std::vector<Entry*> sendable;
  Json payloads = Json::array();
  for (Entry& e : entries) {
    if (!e.payload) continue;
    sendable.push_back(&e);
    payloads.push_back(*e.payload);
  }
  if (sendable.empty()) return;
  TableAnswer a;
  try {
    const Json answer = call_rpc(context, table_name, payloads);
    context.round.answered = true;
    a = read_answer(answer, table_name);
  } catch (const std::exception& ex) {
    switch (failure_of(ex)) {
      case FailureOf::kNoAnswer:
        note_no_answer(context, ex);
        return;
      case FailureOf::kServer:
        defer_charges(context, {sendable.begin(), sendable.end()}, ex.what());
        return;
      case FailureOf::kData:
        break;
    }
    context.round.answered = true;
    const std::string message = ex.what();
    if (sendable.size() == 1 || !refused_by_status(ex)) {
      // A refusal that names its record (the batch held one), or an answer that cannot be read for
      // any of them.
      for (Entry* e : sendable) e->outcome.charge(message, kind_of(ex));
      return;
    }
    // The cloud refused a batch of several records without saying which one it minds: each goes on
    // its own, so that only the refused ones are charged.
    for (Entry* e : sendable) {
      if (context.cloud_unreachable) break;
      e->outcome = push_one_record(context, table_name, *e);
    }
    return;
  }
  std::vector<std::string> stale_keys;
  for (Entry* e : sendable)
    if (a.stale.count(e->record_uuid)) stale_keys.push_back(e->record_uuid);
  const Copies copies = fetch_copies(context, table_name, stale_keys);
  std::vector<Entry*> still_pending;
  for (Entry* e : sendable) {
    const std::string& uuid = e->record_uuid;
    const bool stale = a.stale.count(uuid) > 0;
    if (stale && copies.rows.count(uuid)) {
      e->outcome.kind = Outcome::Kind::kStale;
      e->outcome.remote = copies.rows.at(uuid);
    } else if (stale && copies.unread) {
      // The cloud holds a newer copy we could not read now; the next round reads it.
    } else if (!stale && a.accepted.count(uuid)) {
      e->outcome.kind = Outcome::Kind::kAccepted;
    } else if (a.clock_skew.count(uuid)) {
      e->outcome.charge(kClockSkewMessage, OutboxErrorKind::clock_skew);
    } else {
      still_pending.push_back(e);
    }
  }
  // The cloud writes a table's batch whole or not at all: its error may be of any one record. With
  // several records left, each goes on its own, so that only the one the cloud refuses is charged.
  const bool table_failed = a.table_error && !a.table_error->text.empty();
  const bool one_by_one =
      table_failed &&
      (a.table_error->sql_state == cloud_client::sql_state::kForeignKeyViolation || still_pending.size() > 1);
  for (Entry* e : still_pending) {
    // The records not yet tried alone stay queued as they are for the next cycle.
    if (context.cloud_unreachable) break;
    if (table_failed) {
      if (one_by_one) {
        e->outcome = push_one_record(context, table_name, *e);
      } else {
        e->outcome.charge(*a.table_error);
      }
    } else if (!a.table_error) {
      // Named neither accepted nor clock-skewed, with no error: left alone it would stay at the head
      // of the queue for ever.
      e->outcome.charge(a.stale.count(e->record_uuid) ? kStaleNotFetched : kNotAccepted);
    }
  }
}

// The store a payload names.
std::string store_of(const Json& payload) {
  auto it = payload.find("store_uuid");
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A record the cloud refused for a natural key: the store's record that holds the key is read, and the
// till adopts it when the round is settled. A user name no row of this store holds is another store's:
// the account waits for a new name.
void find_clashes(PushContext& context, const std::string& table_name, std::vector<Entry>& entries) {
  for (Entry& e : entries) {
    if (context.cloud_unreachable) return;
    if (!e.payload || e.outcome.settled()) continue;
    const auto clash = std::find_if(e.outcome.charges.begin(), e.outcome.charges.end(),
                                    [](const auto& c) { return c.second == OutboxErrorKind::conflict; });
    if (clash == e.outcome.charges.end()) continue;
    // A value that names no record (a staff e-mail) is no merge: the record waits for the owner.
    if (auto column = natural_keys::clashed_value_column(table_name, e.outcome.clashed_constraint)) {
      e.outcome.charges = {
          {natural_keys::value_taken_message(table_name, *column), OutboxErrorKind::name_taken}};
      continue;
    }
    const natural_keys::StoreRow found =
        natural_keys::find_store_row(context.client, table_name, *e.payload, store_of(*e.payload));
    if (found.found == natural_keys::StoreRow::Found::kRow) {
      e.outcome.kind = Outcome::Kind::kClash;
      e.outcome.remote = found.row;
      e.outcome.charges.clear();
    } else if (found.found == natural_keys::StoreRow::Found::kElsewhere && table_name == "user") {
      e.outcome.charges = {{natural_keys::kNameTakenMessage, OutboxErrorKind::name_taken}};
    }
  }
}

void decide(PushContext& context, const std::string& table_name, std::vector<Entry>& entries) {
  decide_answers(context, table_name, entries);
  find_clashes(context, table_name, entries);
}

// A record accepted by the cloud, to be stamped with the `last_updated` it was sent with.
struct Stamp {
  std::string record_uuid;
  std::string sent;  // as stored
};

// Most records one stamping statement names: each takes two bound values, and SQLite binds at most 999.
constexpr std::size_t kStampsPerStatement = 400;

// Stamps the records with what was sent, in one statement per few hundred records, keeping a later
// stamp a record holds already. Stored time stamps all have one fixed-width form, so the later text is
// the later time. A direct statement: the push's bookkeeping is no change of the record for the
// outbox to queue or to stamp.
void stamp_synced(orm::Session& session, const orm::Table& model, const std::vector<Stamp>& stamps) {
  if (!model.find("last_synced")) return;
  for (std::size_t first = 0; first < stamps.size(); first += kStampsPerStatement) {
    const std::size_t last = std::min(stamps.size(), first + kStampsPerStatement);
    orm::Params params;
    std::string cases, keys;
    for (std::size_t i = first; i < last; ++i) {
      const std::string k = "k" + std::to_string(i - first), v = "v" + std::to_string(i - first);
      cases += " WHEN :" + k + " THEN :" + v;
      keys += (i == first ? ":" : ",:") + k;
      params.emplace_back(k, orm::Value(stamps[i].record_uuid));
      params.emplace_back(v, orm::Value(stamps[i].sent));
    }
    auto suspended = session.no_autoflush();
    session.execute("UPDATE " + orm::quote_identifier(model.name()) +
                        " SET last_synced = max(coalesce(last_synced, ''), CASE uuid" + cases +
                        " END) WHERE uuid IN (" + keys + ")",
                    params);
  }
}

// The cloud's copy of a stale record replaces the till's by the pull's rules: never the record's key,
// `id`, `created_at` or its stock (a cache of this till's ledger, brought back to it here).
void apply_cloud_copy(orm::Session& session, orm::Record& record, const Json& remote) {
  adopt_cloud_copy(session, record, remote);
}

// The cloud's copy of a record whose change brought nothing replaces the till's, with a note of this
// till's edits that gave way. A copy that names a record this till does not hold yet (another till's,
// not pulled so far) cannot be written now: the till keeps its own copy, and the cloud's is remembered
// for the pull, which reads it again and takes it once the record it names is here. The change is
// settled either way; were it kept, each push would meet the same copy again, and the pull that brings
// the missing record would never come.
void adopt_stale_copy(orm::Session& session, const orm::Table& model, orm::Record& record, const Json& remote,
                      const std::string& store_uuid, const std::string& record_uuid) {
  try {
    orm::Savepoint adoption = session.begin_nested();
    const ReplacedEdit replaced(model, record, remote);
    apply_cloud_copy(session, record, remote);
    replaced.settled(session, record, "");
    adoption.commit();
  } catch (const std::exception& error) {
    if (!pulling::refused_for_missing_reference(error)) throw;
    config::get_logger("sync")->info("The cloud's copy of {} {} names a record not here yet; the pull takes it",
                                     model.name(), record_uuid);
    remember_pull_failure(session, store_uuid, model.name(), record_uuid, pulling::one_line_error(error));
  }
}

// Most keys one statement binds (SQLite binds at most 999 values to a statement).
constexpr std::size_t kKeysPerRead = 500;

// One statement per few hundred acknowledged rows, with autoflush suspended; the loaded rows leave the
// session.
void delete_outbox_rows(orm::Session& session,
                        const std::vector<std::shared_ptr<models::OperationLog>>& ops) {
  for (std::size_t first = 0; first < ops.size(); first += kKeysPerRead) {
    std::vector<std::string> uuids;
    for (std::size_t i = first; i < std::min(ops.size(), first + kKeysPerRead); ++i)
      uuids.push_back(ops[i]->uuid);
    orm::Params params;
    const std::string list = bind_list(params, "u", uuids.begin(), uuids.end());
    auto suspended = session.no_autoflush();
    session.execute("DELETE FROM operation_log WHERE uuid IN (" + list + ")", params);
  }
  for (const auto& op : ops)
    if (session.contains(*op)) session.expunge(*op);
}

struct Settled {
  std::int64_t pushed = 0;
  std::int64_t settled = 0;
};

// The till adopts the store's record that refused its own, in a write turn of its own: the records
// that named its own are moved and queued, so the next round pushes them with the store's key.
void adopt_store_record(orm::Session& session, const orm::Table& model, const Entry& e) {
  const std::string store = e.payload ? store_of(*e.payload) : std::string();
  try {
    database::WriteTurn turn(session);
    natural_keys::adopt(session, model, e.record_uuid, e.outcome.remote, store);
    turn.commit();
  } catch (const std::exception& error) {
    config::get_logger("sync")->warn("{} {} not merged with the store's record now: {}", model.name(),
                                     e.record_uuid, error.what());
  }
}

// The outbox rows of these keys as they are now, in a few reads, keyed by uuid.
std::map<std::string, std::shared_ptr<models::OperationLog>> outbox_rows(
    orm::Session& session, const std::vector<std::string>& uuids) {
  std::map<std::string, std::shared_ptr<models::OperationLog>> out;
  for (const orm::KeySlice& slice : orm::key_slices_of(uuids, kKeysPerRead)) {
    orm::Params params;
    const std::string list = orm::bind_slice(slice, "u", params);
    for (auto& op :
         session.query<models::OperationLog>().where("uuid IN (" + list + ")", std::move(params)).all())
      out[op->uuid] = op;
  }
  return out;
}

// Settles the rows in one write transaction, re-reading them first: a row changed since selection
// belongs to a newer change and is left for the next push. The accepted records are stamped, and the
// settled rows deleted, by a statement or two for the whole batch.
Settled settle(orm::Session& session, const orm::Table& model, const std::string& store_uuid,
               std::vector<Entry>& entries, orm::Timestamp now, std::optional<double> clock_offset) {
  const orm::Column& timestamp = models::OperationLog::orm_table().column("timestamp");
  // The write turn of the settling step: its reads see the newest rows.
  database::SyncTurn turn(session);
  Settled out;
  std::vector<std::string> wanted;
  for (const Entry& e : entries)
    if (e.outcome.settled() || !e.outcome.charges.empty()) wanted.push_back(e.op_uuid);
  const auto rows = outbox_rows(session, wanted);
  std::vector<std::shared_ptr<models::OperationLog>> acknowledged;
  std::vector<Stamp> stamps;
  std::vector<const Entry*> clashes;
  for (Entry& e : entries) {
    Outcome& o = e.outcome;
    if (!o.settled() && o.charges.empty()) continue;
    if (o.kind == Outcome::Kind::kAccepted) ++out.pushed;
    auto found = rows.find(e.op_uuid);
    if (found == rows.end()) continue;
    const auto& op = found->second;
    if (op->status_named() != OutboxStatus::pending) continue;
    const bool unchanged = timestamp.get(*op) == e.op_timestamp;
    if (o.kind == Outcome::Kind::kAccepted) {
      if (e.sent_last_updated) stamps.push_back({e.record_uuid, orm::format_timestamp(*e.sent_last_updated)});
      if (unchanged) acknowledged.push_back(op);
      ++out.settled;
    } else if (o.kind == Outcome::Kind::kStale) {
      if (!unchanged) continue;  // the local change since wins; it is pushed next
      if (auto record = session.get_record(model, orm::Value(e.record_uuid)))
        adopt_stale_copy(session, model, *record, o.remote, store_uuid, e.record_uuid);
      acknowledged.push_back(op);
      ++out.settled;
    } else if (o.kind == Outcome::Kind::kClash) {
      // Adopted after this turn; the adoption drops the record's outbox rows. Should it fail, the row
      // waits for the next round, uncharged.
      if (unchanged) clashes.push_back(&e);
      ++out.settled;
    } else if (unchanged) {
      const bool held_before =
          op->error_kind_named() == OutboxErrorKind::clock_skew && op->last_error.has_value();
      for (const auto& [message, kind] : o.charges) {
        // A clash waits for its settlement, and a record refused for a parent that waits so waits with
        // it: neither is a fault of the change, nor counted toward giving it up.
        std::optional<OutboxErrorKind> waits;
        if (kind == OutboxErrorKind::conflict || kind == OutboxErrorKind::name_taken)
          waits = kind;
        else if (kind == OutboxErrorKind::foreign_key)
          waits = natural_keys::held_parent_kind(session, model, e.record_uuid);
        if (waits) {
          natural_keys::hold(*op, message, *waits, now, kind == OutboxErrorKind::foreign_key);
          if (kind == OutboxErrorKind::name_taken && e.payload)
            natural_keys::note_taken(session, store_of(*e.payload), model.name(), e.record_uuid, message,
                                     *e.payload);
        } else if (kind == OutboxErrorKind::clock_skew) {
          hold_for_clock(*op, e.sent_last_updated, clock_offset, now);
        } else {
          record_failure(*op, message, kind, now);
        }
      }
      const std::optional<OutboxErrorKind> held_kind = op->error_kind_named();
      if (models::one_of(held_kind, models::kWaitingErrorKinds)) {
        config::get_logger("sync")->info("Change to {} {} waits for a clash to be settled: {}", model.name(),
                                         e.record_uuid, op->last_error.value_or(""));
      } else if (held_kind == OutboxErrorKind::clock_skew) {
        if (!held_before)
          config::get_logger("sync")->warn(
              "Change to {} {} is ahead of the cloud's clock; it waits and is sent from {}", model.name(),
              e.record_uuid, orm::format_timestamp(op->next_retry_at.value_or(now)));
      } else {
        log_refusal(model.name(), e.record_uuid, *op);
      }
      ++out.settled;
    }
  }
  stamp_synced(session, model, stamps);
  delete_outbox_rows(session, acknowledged);
  std::vector<std::string> delivered;
  for (const Entry& e : entries)
    if (e.outcome.kind == Outcome::Kind::kAccepted || e.outcome.kind == Outcome::Kind::kStale)
      delivered.push_back(e.record_uuid);
  natural_keys::release_held_dependants(session, store_uuid, model.name(), delivered);
  turn.commit();
  for (const auto& [uuid, op] : rows)
    if (session.contains(*op)) session.expunge(*op);
  for (const Entry* e : clashes) adopt_store_record(session, model, *e);
  return out;
}

// Charges the rows of the round's 5xx batches, each once, if it is still the row that was sent.
std::int64_t charge_deferred(orm::Session& session, PushContext& context) {
  if (context.round.deferred.empty()) return 0;
  const orm::Column& timestamp = models::OperationLog::orm_table().column("timestamp");
  const orm::Timestamp now = push_now(context);
  database::SyncTurn turn(session);
  std::int64_t charged = 0;
  std::set<std::string> seen;
  std::vector<std::shared_ptr<models::OperationLog>> touched;
  for (const DeferredCharge& d : context.round.deferred) {
    if (!seen.insert(d.op_uuid).second) continue;
    auto op = session.get<models::OperationLog>(d.op_uuid);
    if (!op || op->status_named() != OutboxStatus::pending || !(timestamp.get(*op) == d.op_timestamp))
      continue;
    record_failure(*op, d.message, OutboxErrorKind::transport, now);
    touched.push_back(op);
    ++charged;
  }
  turn.commit();
  for (const auto& op : touched)
    if (session.contains(*op)) session.expunge(*op);
  context.round.deferred.clear();
  return charged;
}

std::int64_t table_remaining(orm::Session& session, const std::string& table_name,
                             const std::string& store_uuid) {
  return session
      .execute(
          "SELECT COUNT(*) FROM operation_log WHERE status = :pending AND store_uuid = :store "
          "AND table_name = :table",
          {{"pending", text_of(OutboxStatus::pending)}, {"store", store_uuid}, {"table", table_name}})
      .at(0)[0]
      .as_integer();
}

}  // namespace

const std::vector<std::string>& table_order() { return models::syncable_table_names(); }

const orm::Table* model_by_table(const std::string& table_name) {
  static const std::map<std::string, const orm::Table*> by_name = [] {
    std::map<std::string, const orm::Table*> out;
    for (const orm::Table* t : models::syncable_models()) out[t->name()] = t;
    return out;
  }();
  auto it = by_name.find(table_name);
  return it == by_name.end() ? nullptr : it->second;
}

std::vector<std::string> nul_text_fields(const Json& payload) {
  std::vector<std::string> out;
  if (!payload.is_object()) return out;
  for (auto it = payload.begin(); it != payload.end(); ++it)
    if (it.key().find('\0') != std::string::npos || text_holds_nul(it.value())) out.push_back(it.key());
  return out;
}

std::string nul_text_reason(const std::vector<std::string>& fields) {
  std::string named;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string field = fields[i];
    std::replace(field.begin(), field.end(), '\0', '?');
    named += (i == 0 ? "" : i + 1 == fields.size() ? " and " : ", ") + field;
  }
  return "Text cannot contain a NUL character, and this record's " + named + " " +
         (fields.size() == 1 ? "holds" : "hold") +
         " one, which the cloud cannot store. Edit the record, remove the character (a form shows it as "
         "\xEF\xBF\xBD) and save it again.";
}

std::chrono::seconds retry_delay(int retry_count) {
  constexpr std::chrono::seconds first{30}, longest{3600};
  std::chrono::seconds delay = first;
  for (int i = 1; i < retry_count && delay < longest; ++i) delay *= 2;
  return std::min(delay, longest);
}

void record_failure(models::OperationLog& op, const std::string& message, OutboxErrorKind kind,
                    std::optional<orm::Timestamp> now) {
  const orm::Timestamp at = now ? *now : models::utcnow();
  if (kind == OutboxErrorKind::clock_skew) {
    hold_for_clock(op, std::nullopt, std::nullopt, at);
    op.last_error = first_characters(message, 500);
    return;
  }
  op.retry_count += 1;
  op.error_kind = text_of(kind);
  op.last_error = first_characters(message, 500);
  op.attempted_at = at;
  if (op.retry_count >= MAX_RETRY_ATTEMPTS) {
    op.status = text_of(OutboxStatus::dead_letter);
    op.next_retry_at.reset();
  } else {
    op.next_retry_at = at + retry_delay(op.retry_count);
  }
}

orm::Timestamp clock_hold_until(orm::Timestamp stamp, std::optional<double> offset_seconds,
                                orm::Timestamp now, orm::Timestamp last_try) {
  // A few seconds past the estimate: the clock check's own request took some time either way.
  constexpr std::chrono::seconds kMargin{5};
  const auto offset = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::duration<double>(offset_seconds.value_or(0.0)));
  const orm::Timestamp estimate =
      stamp + offset - std::chrono::seconds(kCloudClockAllowanceSeconds) + kMargin;
  const orm::Timestamp floor = std::min(last_try, now) + kClockHoldRecheck;
  return std::max(estimate, floor);
}

void hold_for_clock(models::OperationLog& op, std::optional<orm::Timestamp> stamp,
                    std::optional<double> offset_seconds, orm::Timestamp now) {
  op.status = text_of(OutboxStatus::pending);
  op.error_kind = text_of(OutboxErrorKind::clock_skew);
  op.last_error = kClockSkewMessage;
  op.attempted_at = now;
  op.next_retry_at = clock_hold_until(stamp.value_or(now), offset_seconds, now, now);
}

std::int64_t reschedule_clock_holds(orm::Session& session, const std::string& store_uuid,
                                    std::optional<double> offset_seconds, orm::Timestamp now) {
  const orm::Rows held = session.execute(
      "SELECT uuid, table_name, record_uuid, attempted_at, next_retry_at FROM operation_log WHERE status = "
      ":pending AND error_kind = :clock AND last_error IS NOT NULL AND store_uuid = :store",
      {{"pending", text_of(OutboxStatus::pending)},
       {"clock", text_of(OutboxErrorKind::clock_skew)},
       {"store", store_uuid}});
  // Worked out from the read, then written in one sync turn: a till pulls and pushes every few seconds,
  // and most ticks have nothing to move.
  struct Move {
    orm::Value uuid;
    std::string due, tried;
  };
  std::vector<Move> moves;
  for (const orm::Row& row : held) {
    const orm::Table* model = model_by_table(row[1].is_null() ? "" : row[1].as_text());
    if (!model || !model->find("last_updated") || !has_table(session, model->name())) continue;
    const orm::Rows stamp_rows = session.execute(
        "SELECT last_updated FROM " + orm::quote_identifier(model->name()) + " WHERE uuid = :u",
        {{"u", row[2]}});
    if (stamp_rows.empty() || stamp_rows[0][0].is_null()) continue;
    const auto stamp = orm::parse_timestamp(stamp_rows[0][0].as_text());
    if (!stamp) continue;
    std::optional<orm::Timestamp> last_try;
    if (!row[3].is_null()) last_try = orm::parse_timestamp(row[3].as_text());
    // The till's clock was put back since the last try: that try's time is no longer a time to come
    // back to, and now takes its place.
    const bool put_back = last_try && *last_try > now;
    if (!last_try || put_back) last_try = now;
    const std::string due = orm::format_timestamp(clock_hold_until(*stamp, offset_seconds, now, *last_try));
    if (!put_back && !row[4].is_null() && row[4].as_text() == due) continue;
    moves.push_back({row[0], due, orm::format_timestamp(*last_try)});
  }
  if (!moves.empty()) {
    database::SyncTurn turn(session);
    for (const Move& move : moves)
      session.execute("UPDATE operation_log SET next_retry_at = :due, attempted_at = :tried WHERE uuid = :u",
                      {{"due", move.due}, {"tried", move.tried}, {"u", move.uuid}});
    turn.commit();
  }
  session.end_read_transaction();
  return static_cast<std::int64_t>(moves.size());
}

std::int64_t revive_clock_skew_dead_letters(orm::Session& session, const std::string& store_uuid) {
  database::SyncTurn turn(session);
  session.execute(
      "UPDATE operation_log SET status = :pending, next_retry_at = NULL, last_error = :message, "
      "retry_count = MAX(retry_count - 1, 0) WHERE status = :dead AND error_kind = :clock AND "
      "store_uuid = :store",
      {{"pending", text_of(OutboxStatus::pending)},
       {"message", kClockSkewMessage},
       {"dead", text_of(OutboxStatus::dead_letter)},
       {"clock", text_of(OutboxErrorKind::clock_skew)},
       {"store", store_uuid}});
  const std::int64_t revived = session.connection().changes();
  if (revived) {
    turn.commit();
    config::get_logger("sync")->info(
        "{} changes given up earlier for a clock ahead of the cloud's are queued again", revived);
  }
  return revived;
}

ClockHolds clock_holds(orm::Session& session, const std::string& store_uuid) {
  const orm::Rows rows = session.execute(
      "SELECT COUNT(*), MAX(next_retry_at) FROM operation_log WHERE status = :pending AND error_kind = "
      ":clock AND last_error IS NOT NULL AND store_uuid = :store",
      {{"pending", text_of(OutboxStatus::pending)},
       {"clock", text_of(OutboxErrorKind::clock_skew)},
       {"store", store_uuid}});
  ClockHolds out;
  out.count = rows.at(0)[0].as_integer();
  if (!rows[0][1].is_null()) out.last_due = orm::parse_timestamp(rows[0][1].as_text());
  return out;
}

orm::Timestamp push_now(const PushContext& context) {
  const auto now = context.retry.clock ? context.retry.clock->now() : std::chrono::system_clock::now();
  return std::chrono::floor<std::chrono::microseconds>(now);
}

bool gave_no_answer(const std::exception& error) {
  return dynamic_cast<const cloud_client::APIConnectionError*>(&error) != nullptr;
}

Json call_rpc(PushContext& context, const std::string& table_name, const Json& payloads) {
  if (context.cloud_unreachable) throw CloudUnreachableError(std::nullopt, context.ran_out_of_time);
  Stopwatch watch(context.timings.calling);
  ++context.timings.requests;
  return context.client.rpc_bulk_upsert(Json::array({Json{{"table", table_name}, {"records", payloads}}}));
}

namespace {

// One table's batch: the selected rows, their records' payloads, and what the cloud's answers decide
// for them. Read and settled on the main thread; in between only the cloud is asked.
struct Batch {
  std::string table_name;
  std::string store_uuid;
  const orm::Table* model = nullptr;
  orm::Timestamp now;
  std::vector<Entry> entries;
};

// Notes on each entry the records it names that have not reached the cloud: never stamped
// synchronised, with a change waiting in the store's outbox. A parent held for a clash is left out: its
// children are sent and wait with it when refused, as a clash's do. The store itself is the cloud's
// before any till has its rows.
void note_unsent_parents(orm::Session& session, const orm::Table& model, const std::string& store_uuid,
                         std::vector<Entry>& entries) {
  for (const orm::Column& column : model.columns()) {
    const auto& fk = column.foreign_key();
    if (!fk || fk->column != "uuid" || fk->table == "store") continue;
    const orm::Table* parent = model_by_table(fk->table);
    if (!parent || !parent->find("last_synced") || !has_table(session, fk->table)) continue;
    std::map<std::string, std::vector<Entry*>> naming;
    for (Entry& e : entries) {
      if (!e.record || !e.payload) continue;
      const orm::Value named = model.get(*e.record, column.name());
      if (named.is_text() && !named.as_text_ref().empty() && named.as_text_ref() != e.record_uuid)
        naming[named.as_text()].push_back(&e);
    }
    std::vector<std::string> keys;
    for (const auto& [uuid, _] : naming) keys.push_back(uuid);
    for (const orm::KeySlice& slice : orm::key_slices_of(keys, kKeysPerRead)) {
      orm::Params params{{"table", fk->table},
                         {"store", store_uuid},
                         {"pending", text_of(OutboxStatus::pending)},
                         {"conflict", text_of(OutboxErrorKind::conflict)},
                         {"taken", text_of(OutboxErrorKind::name_taken)}};
      const std::string list = orm::bind_slice(slice, "k", params);
      const orm::Rows unsent = session.execute(
          "SELECT p.uuid FROM " + orm::quote_identifier(fk->table) + " p WHERE p.uuid IN (" + list +
              ") AND p.last_synced IS NULL AND EXISTS (SELECT 1 FROM operation_log o WHERE o.status = "
              ":pending AND o.store_uuid = :store AND o.table_name = :table AND o.record_uuid = p.uuid AND "
              "(o.error_kind IS NULL OR o.error_kind NOT IN (:conflict, :taken)))",
          std::move(params));
      for (const orm::Row& row : unsent)
        for (Entry* e : naming[row[0].as_text()]) e->unsent_parents.emplace_back(fk->table, row[0].as_text());
    }
  }
}

// Selects at most `limit` of the table's oldest due rows and builds their payloads. Touches only the
// session and the context's clock and read/build timings, so it may run while another batch's call is
// on its way. The objects it loads leave the session again: nothing of a batch stays in the session
// while its call is in flight.
//
// `chosen`, when given, holds the outbox rows the round may send of this table (round_selection): a row
// committed since the round began is left for the next round, with its parents.
Batch read_batch(orm::Session& session, PushContext& context, const orm::Table& model,
                 const std::string& table_name, const std::string& store_uuid, std::int64_t limit,
                 const std::set<std::string>* chosen = nullptr) {
  Batch batch;
  batch.table_name = table_name;
  batch.store_uuid = store_uuid;
  batch.model = &model;
  // Fresh reads: another session may have renewed these rows since this session last saw them.
  session.expire_all();
  session.end_read_transaction();
  std::optional<Stopwatch> reading(std::in_place, context.timings.reading);
  const orm::Column& timestamp = models::OperationLog::orm_table().column("timestamp");
  batch.now = push_now(context);
  // A row charged for a refusal waits out its back-off; the rest of the table goes ahead of it.
  auto ops = session.query<models::OperationLog>()
                 .where(
                     "status = :pending AND store_uuid = :store AND table_name = :table AND "
                     "(next_retry_at IS NULL OR next_retry_at <= :now)",
                     {{"pending", text_of(OutboxStatus::pending)},
                      {"store", store_uuid},
                      {"table", table_name},
                      {"now", orm::format_timestamp(batch.now)}})
                 .order_by("timestamp ASC")
                 .limit(std::max<std::int64_t>(limit, 0))
                 .all();
  if (chosen)
    std::erase_if(ops, [&](const std::shared_ptr<models::OperationLog>& op) {
      if (chosen->count(op->uuid)) return false;
      if (session.contains(*op)) session.expunge(*op);
      return true;
    });
  if (ops.empty()) {
    session.end_read_transaction();
    return batch;
  }
  std::vector<Entry>& entries = batch.entries;
  std::map<std::string, std::size_t> index;
  for (const auto& op : ops) {
    const std::string record_uuid = op->record_uuid.value_or("");
    auto [it, fresh] = index.emplace(record_uuid, entries.size());
    if (fresh) entries.emplace_back();
    Entry& e = entries[it->second];
    e.op_uuid = op->uuid;
    e.op_timestamp = timestamp.get(*op);
    e.record_uuid = record_uuid;
    const Json marks = op->operation.value_or("") == "INSERT" ? Json() : models::field_marks::from_text(op->changed_fields);
    if (!e.marks_read) {
      e.marks = marks;
      e.marks_read = true;
    } else if (op->operation.value_or("") == "INSERT") {
      e.marks = nullptr;
    } else {
      models::field_marks::merge(e.marks, marks);
    }
  }
  // In slices: SQLite binds at most 999 values to a statement, and a batch may hold more records.
  std::vector<orm::Value> record_keys;
  for (const Entry& e : entries) record_keys.emplace_back(e.record_uuid);
  for (const orm::KeySlice& slice : orm::key_slices(record_keys, kKeysPerRead)) {
    orm::QueryCore records(session, model);
    orm::Params params;
    const std::string list = orm::bind_slice(slice, "k", params);
    records.where("uuid IN (" + list + ")", std::move(params));
    for (auto& record : records.all()) {
      auto* sync = dynamic_cast<models::SyncFields*>(record.get());
      if (!sync) continue;
      auto it = index.find(sync->uuid);
      if (it != index.end()) entries[it->second].record = record;
    }
  }
  reading.reset();
  {
    Stopwatch building(context.timings.building);
    for (Entry& e : entries) {
      if (!e.record) {
        e.outcome.charge(kMissingLocally, OutboxErrorKind::serialization);
        continue;
      }
      e.payload = prepare_payload(session, *e.record);
      if (!e.payload) {
        e.outcome.charge(kSerializationFailed, OutboxErrorKind::serialization);
        continue;
      }
      // The cloud cannot store such a text and would refuse the whole batch for it; the record waits
      // for an edit instead, named on the sync page, and the rest of the batch goes.
      if (const std::vector<std::string> fields = nul_text_fields(*e.payload); !fields.empty()) {
        e.outcome.charge(nul_text_reason(fields), OutboxErrorKind::invalid_text);
        e.payload.reset();
        continue;
      }
      models::field_marks::put(*e.payload, e.marks);
      if ((*e.payload)["last_updated"].is_string())
        e.sent_last_updated = orm::parse_timestamp((*e.payload)["last_updated"].get<std::string>());
    }
  }
  {
    Stopwatch again(context.timings.reading);
    note_unsent_parents(session, model, store_uuid, entries);
  }
  // No transaction stays open while the cloud is asked: a read snapshot held across the request would
  // refuse the write phase once another connection has committed.
  session.end_read_transaction();
  // The push's objects are of no further use to this session; a long-lived sync session would
  // otherwise compare every record it ever pushed at each flush.
  for (const auto& op : ops)
    if (session.contains(*op)) session.expunge(*op);
  for (Entry& e : entries)
    if (e.record && session.contains(*e.record)) session.expunge(*e.record);
  return batch;
}

// The due outbox rows of every table, by table, as one read of the database shows them when a round
// begins. The round reads each table's batch later, while the batch before it is on its way, and a
// request of the till may commit in between: a product with its opening movement, say, after the
// products were read and before the movements are. Sent alone, such a movement is refused for its
// missing product and waits out a back-off, while the product, pushed next round, reaches the other
// tills with no stock. A row outside this selection waits for the next round with the rows it names.
using Selection = std::map<std::string, std::set<std::string>>;

Selection round_selection(orm::Session& session, PushContext& context, const std::string& store_uuid,
                          std::int64_t limit) {
  Stopwatch reading(context.timings.reading);
  session.expire_all();
  session.end_read_transaction();
  const std::string now = orm::format_timestamp(push_now(context));
  Selection out;
  for (const std::string& table_name : table_order()) {
    if (!model_by_table(table_name) || !has_table(session, table_name)) continue;
    std::set<std::string>& chosen = out[table_name];
    for (const orm::Row& row :
         session.execute("SELECT uuid FROM operation_log WHERE status = :pending AND store_uuid = :store "
                         "AND table_name = :table AND (next_retry_at IS NULL OR next_retry_at <= :now) "
                         "ORDER BY timestamp ASC LIMIT :limit",
                         {{"pending", text_of(OutboxStatus::pending)},
                          {"store", store_uuid},
                          {"table", table_name},
                          {"now", now},
                          {"limit", std::max<std::int64_t>(limit, 0)}}))
      if (!row[0].is_null()) chosen.insert(row[0].as_text());
  }
  session.end_read_transaction();
  return out;
}

// The batch's answers, noted for the batches after it: the records the cloud now holds.
void note_delivered(PushContext& context, const Batch& batch) {
  std::set<std::string>& delivered = context.round.delivered[batch.table_name];
  for (const Entry& e : batch.entries)
    if (e.outcome.kind == Outcome::Kind::kAccepted || e.outcome.kind == Outcome::Kind::kStale)
      delivered.insert(e.record_uuid);
}

// Keeps back, unsent and uncharged, the records of the batch that name a record the cloud does not
// hold yet and that no earlier batch of the round delivered (its batch failed, or it waits out a
// back-off); a parent in the same batch goes with it. Sent, such a record would be refused for its
// missing parent, tried alone and charged, and wait out a back-off of its own after its parent went.
void hold_back_orphans(PushContext& context, Batch& batch) {
  std::set<std::string> own;
  for (const Entry& e : batch.entries)
    if (e.payload) own.insert(e.record_uuid);
  std::int64_t held = 0;
  for (Entry& e : batch.entries) {
    if (!e.payload) continue;
    const bool waits = std::any_of(e.unsent_parents.begin(), e.unsent_parents.end(), [&](const auto& p) {
      if (p.first == batch.table_name && own.count(p.second)) return false;
      const auto delivered = context.round.delivered.find(p.first);
      return delivered == context.round.delivered.end() || !delivered->second.count(p.second);
    });
    if (!waits) continue;
    e.payload.reset();
    ++held;
  }
  if (held == 0) return;
  context.round.held += held;
  if (held == 1)
    config::get_logger("sync")->info("1 change to {} waits for a record it names to reach the cloud",
                                     batch.table_name);
  else
    config::get_logger("sync")->info("{} changes to {} wait for records they name to reach the cloud", held,
                                     batch.table_name);
}

Settled settle_batch(orm::Session& session, PushContext& context, Batch& batch) {
  Stopwatch settling(context.timings.settling);
  return settle(session, *batch.model, batch.store_uuid, batch.entries, batch.now, context.clock_offset_seconds);
}

}  // namespace

TablePushResult push_table(orm::Session& session, PushContext& context, const std::string& table_name,
                           const std::string& store_uuid, std::int64_t limit) {
  const orm::Table* model = model_by_table(table_name);
  if (!model || !has_table(session, table_name)) return {};
  TablePushResult out;
  if (!context.cloud_unreachable) {
    Batch batch = read_batch(session, context, *model, table_name, store_uuid, limit);
    if (!batch.entries.empty()) {
      {
        Stopwatch waiting(context.timings.waiting);
        decide(context, table_name, batch.entries);
      }
      if (context.after_answer) context.after_answer(table_name);
      const Settled settled = settle_batch(session, context, batch);
      out.pushed = settled.pushed;
      out.settled = settled.settled;
    }
  }
  Stopwatch counting(context.timings.counting);
  out.remaining = table_remaining(session, table_name, store_uuid);
  return out;
}

// The round goes through the tables in push order with one batch in flight while the main thread
// works: the next table's batch is read and built while the cloud answers this one, and this one is
// settled while the cloud answers the next. The calls themselves stay one after the other, in push
// order, so the cloud has every parent batch's answer written before a child batch arrives; only the
// main thread touches the database, and the context's round is read only while no call runs.
PushAllResult push_all(orm::Session& session, PushContext& context, const std::string& store_uuid,
                       std::int64_t limit_per_table) {
  context.round = {};
  PushAllResult result;
  std::unique_ptr<Batch> flying;  // asked, its answer not yet settled
  std::future<void> answered;     // its call, while one runs
  auto land = [&] {
    if (answered.valid()) {
      Stopwatch waiting(context.timings.waiting);
      answered.get();
    }
    note_delivered(context, *flying);
    if (context.after_answer) context.after_answer(flying->table_name);
  };
  auto settle_flying = [&] {
    const Settled settled = settle_batch(session, context, *flying);
    result.pushed += settled.pushed;
    result.settled += settled.settled;
    flying.reset();
  };
  auto stopped = [&] {
    return context.cloud_unreachable ||
           (!context.round.answered && context.round.server_failures >= kMaxServerFailuresWithoutAnswer);
  };
  try {
    const Selection selection = round_selection(session, context, store_uuid, limit_per_table);
    for (const std::string& table_name : table_order()) {
      const orm::Table* model = model_by_table(table_name);
      std::unique_ptr<Batch> next;
      const auto chosen = selection.find(table_name);
      // A table present in the database has its entry, empty or not.
      if (model && chosen != selection.end() && !chosen->second.empty())
        next = std::make_unique<Batch>(
            read_batch(session, context, *model, table_name, store_uuid, limit_per_table, &chosen->second));
      // Tables with nothing due are passed over while the batch before is still on its way.
      if (!next || next->entries.empty()) continue;
      if (flying) land();
      if (stopped()) {
        // The batch read for a round that has stopped is dropped as it is: reading it changed nothing.
        if (flying) settle_flying();
        break;
      }
      hold_back_orphans(context, *next);
      Batch* b = next.get();
      std::future<void> call =
          std::async(std::launch::async, [&context, b, deadline = cloud_client::thread_deadline()] {
            cloud_client::DeadlineScope scope(deadline);  // the cycle's deadline holds on this thread too
            decide(context, b->table_name, b->entries);
          });
      if (flying) settle_flying();
      flying = std::move(next);
      answered = std::move(call);
    }
    if (flying) {
      land();
      settle_flying();
    }
  } catch (...) {
    // A call still on its way is waited for: it uses the client and the context. Its batch settles
    // nothing and keeps its rows pending for the next round.
    if (answered.valid()) answered.wait();
    throw;
  }
  // A batch that got only 5xx while another went through is refused for what it holds; while nothing
  // went through, the cloud is failing and nobody's rows are charged.
  if (context.round.answered) {
    Stopwatch settling(context.timings.settling);
    result.settled += charge_deferred(session, context);
  }
  context.round.deferred.clear();
  result.failure = context.round.failure;
  result.answered = context.round.answered;
  result.held = context.round.held;
  Stopwatch counting(context.timings.counting);
  result.remaining = pending_count(session, store_uuid);
  result.has_more = result.remaining > 0;
  return result;
}

}  // namespace kov::sync::engine
