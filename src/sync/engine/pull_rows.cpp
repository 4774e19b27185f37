// The row applier (pull_rows.h): one remote row created or written over its local copy under the sync
// flag, the page's look-ups by uuid (pending outbox rows, rows held), and a failing row's bookkeeping.
#include "sync/engine/pull_rows.h"

#include <exception>
#include <functional>
#include <stdexcept>

#include "config/logging_config.h"
#include "database/turn.h"
#include "models/derived.h"
#include "models/field_marks.h"
#include "models/outbox_states.h"
#include "models/wire.h"
#include "sync/engine/conflict_watch.h"
#include "sync/engine/natural_keys.h"
#include "sync/engine/pull_failures.h"
#include "sync/engine/sync_flag.h"

namespace kov::sync::engine {
namespace pulling {

using nlohmann::json;
namespace wire = models::wire;

namespace {

// Rows without a usable uuid are left out, so the result can be shorter than the page and its
// indexes do not match the page's.
std::vector<std::string> page_uuids(const json& page) {
  std::vector<std::string> uuids;
  for (const auto& row : page)
    if (auto uuid = row_uuid(row)) uuids.push_back(*uuid);
  return uuids;
}

constexpr std::size_t kUuidsPerStatement = 400;  // a statement may bind only so many values

// Calls `read` with the placeholders of kUuidsPerStatement uuids and the values to bind by position:
// `base`, then up to that many uuids at a time. A shorter batch binds null to the rest, so that every
// batch has the same text and `read` keeps one statement prepared (Session::execute_cached).
void in_batches(const std::vector<std::string>& uuids, const std::vector<orm::Value>& base,
                const std::function<void(const std::string&, const std::vector<orm::Value>&)>& read) {
  static const std::string marks = orm::padded_marks(kUuidsPerStatement);
  // 900 uuids make three runs: 400, 400, then 100 with 300 nulls. The nulls add no rows, because
  // in SQL no value equals null inside an IN list.
  for (const orm::KeySlice& slice : orm::key_slices_of(uuids, kUuidsPerStatement))
    read(marks, orm::padded_values(slice, kUuidsPerStatement, base));
}

// The product a movement record names, when it names one.
void add_product_of(const orm::Table& model, const orm::Record& record, TouchedProducts& out) {
  const orm::Value product = model.get(record, "product_uuid");
  if (product.is_text() && !product.as_text().empty()) out.insert(product.as_text());
}

bool is_movement(const orm::Table& model) { return model.name() == "stock_movement"; }

// The row's `last_updated` as the till stores it, which its `last_synced` also takes: the row has now
// been seen as the cloud holds it. An unreadable stamp throws.
orm::Value synced_stamp(const json& remote) {
  const auto stamp_it = remote.find("last_updated");
  return orm::Value(
      orm::format_timestamp(wire::wire_timestamp(stamp_it == remote.end() ? json() : *stamp_it)));
}

}  // namespace

// For log text only. A uuid of another type is shown as its JSON text, such as 42, while row_uuid
// answers nothing for the same row.
std::string row_uuid_text(const json& row) {
  if (!row.is_object()) return "?";
  auto it = row.find("uuid");
  if (it == row.end() || it->is_null()) return "?";
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::optional<std::string> row_uuid(const json& row) {
  if (!row.is_object()) return std::nullopt;
  auto it = row.find("uuid");
  if (it == row.end() || !it->is_string() || it->get<std::string>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::set<std::string> pending_local_changes(orm::Session& session, const std::string& table,
                                            const std::vector<std::string>& uuids) {
  std::set<std::string> out;
  // Most pages meet a table without a single pending change (a first pull always does): one probe
  // of the outbox's index answers for the whole page.
  if (uuids.empty() ||
      session
          .execute_cached(
              "SELECT 1 FROM operation_log WHERE status = :pending AND table_name = :t LIMIT 1",
              orm::Params{{"pending", models::text_of(models::OutboxStatus::pending)}, {"t", table}})
          .empty())
    return out;
  // Bound by position: status and table come first, as in the statement below, and the batch's
  // uuids follow. Changing the order of the conditions means changing this order too.
  const std::vector<orm::Value> base{orm::Value(models::text_of(models::OutboxStatus::pending)),
                                     orm::Value(table)};
  in_batches(uuids, base, [&](const std::string& list, const std::vector<orm::Value>& values) {
    for (const auto& r :
         session.execute_cached("SELECT DISTINCT record_uuid FROM operation_log WHERE status = ? AND "
                                "table_name = ? AND record_uuid IN (" +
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

std::set<std::string> remembered_of(orm::Session& session, const std::string& store_uuid,
                                    const std::string& table) {
  std::set<std::string> out;
  // A database without the table has nothing remembered, and the query below would fail on it.
  if (!has_table(session, "pull_failure")) return out;
  for (const auto& r :
       session.execute("SELECT record_uuid FROM pull_failure WHERE store_uuid = :s AND table_name = :t",
                       {{"s", store_uuid}, {"t", table}}))
    out.insert(r.at(0).as_text());
  return out;
}

std::string one_line_error(const std::exception& error) {
  std::string out = orm::person_text(error);
  if (out.size() > 500) out = out.substr(0, 500) + "…";
  return out;
}

bool refused_for_missing_reference(const std::exception& error) {
  // The pointer form of the cast gives null for any other kind of error, so those answer false
  // instead of throwing.
  const auto* integrity = dynamic_cast<const orm::IntegrityError*>(&error);
  return integrity && integrity->kind() == orm::ConstraintKind::kForeignKey;
}

bool is_product(const orm::Table& model) { return model.name() == "product"; }

void add_touched_products(const orm::Table& model, const orm::Record& record, TouchedProducts& out) {
  if (is_movement(model)) add_product_of(model, record, out);
  if (is_product(model)) {
    const orm::Value key = model.get(record, "uuid");
    if (key.is_text()) out.insert(key.as_text());
  }
}

std::shared_ptr<orm::Record> local_copy(orm::Session& session, const orm::Table& model, const json& remote) {
  if (auto it = remote.find("uuid"); it != remote.end() && it->is_string() && !it->get<std::string>().empty())
    return session.get_record(model, orm::Value(it->get<std::string>()));
  return nullptr;
}

// Works in three steps: gather the marks of all waiting changes, drop the marked fields from a
// copy of the cloud's row, and write what remains over the local record. Each nullptr return comes
// before the record is changed, so a refusal leaves it as it was.
std::shared_ptr<orm::Record> take_unmarked_fields(orm::Session& session, const orm::Table& model,
                                                  const json& remote) {
  const std::optional<std::string> uuid = row_uuid(remote);
  if (!uuid) return nullptr;
  json marks;
  bool first = true;
  for (const auto& r : session.execute_cached(
           "SELECT operation, changed_fields FROM operation_log WHERE status = :pending AND table_name = :t "
           "AND record_uuid = :u",
           orm::Params{{"pending", models::text_of(models::OutboxStatus::pending)},
                       {"t", model.name()},
                       {"u", *uuid}})) {
    // A single waiting INSERT is enough to refuse, whatever the marks of the record's other
    // waiting changes say.
    if (r.at(0).is_text() && r.at(0).as_text() == "INSERT") return nullptr;
    const json these = r.at(1).is_text() ? models::field_marks::from_text(r.at(1).as_text()) : json();
    // Marks that are missing or not an object cannot tell which fields the change touched, so the
    // change counts for every field.
    if (!these.is_object()) return nullptr;
    if (first) {
      marks = these;
      first = false;
    } else {
      // A record can have several waiting changes. Their marks are brought together before any
      // field is dropped, so the result does not rest on one change alone.
      models::field_marks::merge(marks, these);
    }
  }
  // Still null when the query found no waiting change; this function then has nothing to decide
  // by.
  if (!marks.is_object()) return nullptr;
  std::shared_ptr<orm::Record> local = local_copy(session, model, remote);
  if (!local) return nullptr;
  // The cloud's own bookkeeping of the row stays the cloud's; the till's stamp and clock stay the
  // waiting change's.
  json fields = remote;
  // For a row with uuid, name, price and `last_updated`, and a mark on price, this loop drops
  // `last_updated` and the next drops price. Only uuid and name reach update_from_wire.
  for (const char* own : {"last_updated", "vector_clock", "last_synced"}) fields.erase(own);
  for (const auto& [column, mark] : marks.items()) fields.erase(column);
  wire::update_from_wire(*local, fields);
  return local;
}

std::shared_ptr<orm::Record> new_record_of(const orm::Table& model, const json& remote,
                                           const std::string& store_uuid) {
  // Read before the record is built, so an unreadable stamp throws first.
  const orm::Value stamp = synced_stamp(remote);
  auto record = wire::from_wire(model, remote, store_uuid);
  model.set(*record, "last_synced", stamp);
  return record;
}

// Sets `out.record` and `out.relationship` in both branches, and apply_one relies on the record
// being there. `built` and `how` matter only when `local` is null.
void stage_remote(orm::Session& session, const orm::Table& model, const json& remote,
                  const std::string& store_uuid, const std::shared_ptr<orm::Record>& local, ApplyResult& out,
                  std::shared_ptr<orm::Record> built, NewRecord how) {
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
    // Converted before `local` is touched, so a stamp that throws leaves the record with its old
    // values.
    const orm::Value stamp_value = synced_stamp(remote);
    // A movement moved to another product changes the stock of both.
    if (is_movement(model)) add_product_of(model, *local, out.products);
    // The order is fixed: ReplacedEdit is made while `local` still holds the till's values, the
    // next line overwrites them, and settled then gets the record with the cloud's values.
    const ReplacedEdit replaced(model, *local, remote);
    wire::update_from_wire(*local, remote);
    replaced.settled(session, *local, store_uuid);
    // Set after update_from_wire so that these values are the ones that stay. Both columns take
    // the same value, which marks the row as unchanged since it was synced.
    model.set(*local, "last_updated", stamp_value);
    model.set(*local, "last_synced", stamp_value);
    out.relationship = "remote_applied";
    out.record = local;
  }
}

// Applies without committing, so neither the transaction nor the cached stock is finished here.
// The products gathered in `touched_` are for the caller to refresh.
void RowApplier::apply(const orm::Table& model, const json& row, const std::optional<std::string>& uuid,
                       std::set<std::string>* remembered) {
  ApplyResult applied;
  // Only a unique violation gets a second try, made by adopt_pulled through the callback, which
  // fills `applied` anew. Other integrity errors, and a clash adopt_pulled does not resolve, go on
  // to the caller. The counting stands after the block, so a row counts once even when it took two
  // tries.
  try {
    applied = apply_one(session_, model, row, store_uuid_, false);
  } catch (const orm::IntegrityError& e) {
    // A local record of another uuid holding the row's natural key gives way to the store's row.
    if (e.kind() != orm::ConstraintKind::kUnique ||
        !natural_keys::adopt_pulled(session_, model, row, store_uuid_,
                                    [&] { applied = apply_one(session_, model, row, store_uuid_, false); }))
      throw;
  }
  ++out_.pulled;
  touched_.insert(applied.products.begin(), applied.products.end());
  // erase answers 1 only for a uuid the set held. Passing `remembered` therefore spares a
  // forget_pull_failure call for each row that had no failure, while without it every row with a
  // uuid makes one.
  if (uuid && (!remembered || remembered->erase(*uuid)))
    forget_pull_failure(session_, store_uuid_, model.name(), *uuid);
  if (applied.record && session_.contains(*applied.record)) session_.expunge(*applied.record);
}

void RowApplier::failed(const orm::Table& model, const json& row, const std::optional<std::string>& uuid,
                        const std::exception& error) {
  ++out_.failed;
  // The log gets the error's full text, and the remembered failure gets the shortened one from
  // one_line_error.
  config::get_logger("sync")->warn("{} [{}] {}: {}", failure_note_, model.name(), row_uuid_text(row),
                                   error.what());
  // A row without a uuid is counted and logged only, as there is no key to remember it by.
  if (uuid) remember_pull_failure(session_, store_uuid_, model.name(), *uuid, one_line_error(error));
}

}  // namespace pulling

using namespace pulling;

// Writes one row in a savepoint of its own. With `commit` false the caller must still refresh the
// cached stock of `out.products` and commit; with `commit` true both happen here.
ApplyResult apply_one(orm::Session& session, const orm::Table& model, const json& remote,
                       const std::string& store_uuid, bool commit) {
  if (!remote.is_object())
    throw std::invalid_argument("a remote row of " + model.name() + " must be an object");
  std::shared_ptr<orm::Record> local = local_copy(session, model, remote);
  // Parsed only for the exception it may throw; the result is dropped. A bad stamp thus ends the
  // call before the sync flag is set or a savepoint is opened.
  const auto stamp_it = remote.find("last_updated");
  (void)wire::wire_timestamp(stamp_it == remote.end() ? json() : *stamp_it);

  // Declared before the savepoint, so it is destroyed after it: the flag covers the savepoint's
  // whole life, also when an exception leaves the function.
  SyncFlag flag(session);
  orm::Savepoint savepoint = session.begin_nested();
  ApplyResult out;
  stage_remote(session, model, remote, store_uuid, local, out);
  savepoint.commit();
  // Adds the product the record names now to the one stage_remote noted before overwriting. A
  // movement changed from product A to product B ends with both in the set.
  add_touched_products(model, *out.record, out.products);
  models::derived::note_pulled_row(session, *out.record);
  if (commit) {
    // The row's savepoint made the transaction the writer: the turn goes on in it and ends it.
    database::WriteTurn turn(session);
    // Done before the commit, so the row and the stock figures that follow from it become durable
    // together.
    refresh_cached_stock(session, out.products);
    turn.commit();
  }
  return out;
}

// Writes the cloud's row over a record the caller already holds. It opens no savepoint and does
// not commit, so both are left to the caller.
void adopt_cloud_copy(orm::Session& session, orm::Record& record, const json& remote) {
  const orm::Table& model = record.table();
  SyncFlag flag(session);
  TouchedProducts products;
  // Must run before update_from_wire, which may replace the product the movement names. The new
  // product is added further down.
  if (is_movement(model)) add_product_of(model, record, products);
  const auto stamp_it = remote.is_object() ? remote.find("last_updated") : remote.end();
  const bool stamped = remote.is_object() && stamp_it != remote.end() && stamp_it->is_string();
  wire::update_from_wire(record, remote);
  if (stamped) {
    const orm::Value stamp(orm::format_timestamp(wire::wire_timestamp(*stamp_it)));
    model.set(record, "last_updated", stamp);
    model.set(record, "last_synced", stamp);
  } else if (model.find("last_synced")) {
    // Without a text stamp from the cloud, the record's own `last_updated` after the update is
    // used, so the two columns still agree. The check passes over tables that have no
    // `last_synced` column.
    model.set(record, "last_synced", model.get(record, "last_updated"));
  }
  add_touched_products(model, record, products);
  // When no product is touched, the changes stay in the session unflushed.
  if (products.empty()) return;
  // Written out first, so that the stock refresh finds the record's new values in the database.
  session.flush();
  refresh_cached_stock(session, products);
}

}  // namespace kov::sync::engine
