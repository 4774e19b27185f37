// The page writers (pull_pages.h): a page of rows all new to the till, a page at once in one savepoint,
// and a page row by row, each way falling back on the next when a row fails.
#include "sync/engine/pull_pages.h"

#include <sqlcipher/sqlite3.h>

#include <exception>
#include <iterator>
#include <stdexcept>

#include "cloud_client/supabase_client.h"
#include "config/logging_config.h"
#include "models/derived.h"
#include "sync/engine/conflict_watch.h"
#include "sync/engine/pull_failures.h"

namespace kov::sync::engine::pulling {

using nlohmann::json;

namespace {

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

// Inserts every row of the page by its INSERT, noting each row's rowid and record. A row that fails
// takes the rows inserted before it away again and answers how the page fared: kNotAllNew when a table
// filled from nothing meets a row it holds already, else kRowFailed. A failure that ended the
// transaction propagates.
std::optional<NewPage> insert_rows(orm::Session& session, const orm::Table& model,
                                   const std::string& store_uuid, const json& page, Records& built,
                                   bool from_nothing, std::vector<std::int64_t>& rowids, Records& records) {
  rowids.reserve(page.size());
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
  return std::nullopt;
}

}  // namespace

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
  Records records;
  if (const std::optional<NewPage> refused =
          insert_rows(session, model, store_uuid, page, built, from_nothing, rowids, records))
    return *refused;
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

namespace {

// What staging a page at once made of it: the records staged, the remembered rows it applies (to be
// forgotten), and the table's remembered rows as they stand after it.
struct StagedPage {
  std::vector<ApplyResult> staged;
  std::vector<std::string> forgotten;
  std::set<std::string> now_remembered;
  std::int64_t pulled = 0;
};

// Stages the page's rows in the session without flushing: rows read again that the till holds are
// skipped, rows whose local change waits for the push held back and remembered, the rest created (at
// once, by their INSERT) or overwritten. A row that is no object throws.
void stage_page(orm::Session& session, const orm::Table& model, const std::string& store_uuid,
                const json& page, Records& built, const Position& position, StagedPage& out) {
  const std::string& table = model.name();
  const char* key_column = position.by_arrival ? cloud_client::SupabaseClient::ARRIVAL_COLUMN : "last_updated";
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
  auto no_flush = session.no_autoflush();
  for (std::size_t i = 0; i < page.size(); ++i) {
    const json& row = page[i];
    // Refused by the row-by-row application, which counts and remembers it.
    if (!row.is_object()) throw std::invalid_argument("a remote row must be an object");
    const std::optional<std::string>& uuid = row_uuids[i];
    if (position.held && already_held(session, model, row, *position.held, key_column)) continue;
    if (uuid && pending.count(*uuid)) {
      if (auto taken = take_unmarked_fields(session, model, row)) {
        ApplyResult merged;
        merged.relationship = "merged_into_waiting";
        merged.record = std::move(taken);
        out.staged.push_back(std::move(merged));
      }
      remember_pull_failure(session, store_uuid, table, *uuid, kWaitingForOwnChange, false);
      out.now_remembered.insert(*uuid);
      continue;
    }
    ApplyResult applied;
    const bool local = uuid && held.count(*uuid);
    stage_remote(session, model, row, store_uuid, local ? local_copy(session, model, row) : nullptr, applied,
                 local || i >= built.size() ? nullptr : std::move(built[i]), NewRecord::kWrittenNow);
    out.staged.push_back(std::move(applied));
    ++out.pulled;
    if (uuid && out.now_remembered.erase(*uuid)) out.forgotten.push_back(*uuid);
  }
}

// The staged records once flushed: each noted as pulled and let go of by the session, and moved to
// `written`. Answers the products whose cached stock they move.
TouchedProducts settle_staged(orm::Session& session, const orm::Table& model,
                              std::vector<ApplyResult>& staged, Records& written) {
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
  return touched;
}

}  // namespace

bool apply_page_at_once(orm::Session& session, const orm::Table& model, const std::string& store_uuid,
                        const json& page, Records& built, const Position& position,
                        std::set<std::string>& remembered, TouchedProducts& stock_due, PullResult& out,
                        Records& written) {
  StagedPage staged;
  staged.now_remembered = remembered;
  std::optional<orm::Savepoint> savepoint;
  try {
    savepoint.emplace(session.begin_nested());
    stage_page(session, model, store_uuid, page, built, position, staged);
    session.flush();
    const TouchedProducts touched = settle_staged(session, model, staged.staged, written);
    for (const std::string& uuid : staged.forgotten)
      forget_pull_failure(session, store_uuid, model.name(), uuid);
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
  out.pulled += staged.pulled;
  remembered.swap(staged.now_remembered);
  return true;
}

namespace {

// The fields of a row whose own change waits that the change leaves alone, written at once.
void take_waiting(orm::Session& session, const orm::Table& model, const json& row) {
  orm::Savepoint savepoint = session.begin_nested();
  if (auto taken = take_unmarked_fields(session, model, row)) {
    session.flush();
    models::derived::note_pulled_row(session, *taken);
    if (session.contains(*taken)) session.expunge(*taken);
  }
  savepoint.commit();
}

}  // namespace

void apply_page(orm::Session& session, const orm::Table& model, const std::string& store_uuid,
                const json& page, const Position& position, Deferred* deferred,
                std::set<std::string>& remembered, TouchedProducts& stock_due, PullResult& out) {
  const std::string& table = model.name();
  const char* key_column = position.by_arrival ? cloud_client::SupabaseClient::ARRIVAL_COLUMN : "last_updated";
  const std::set<std::string> pending = pending_local_changes(session, table, page);
  RowApplier rows(session, store_uuid, kRowNotApplied, out);
  for (const auto& row : page) {
    const std::optional<std::string> uuid = row_uuid(row);
    try {
      if (position.held && already_held(session, model, row, *position.held, key_column)) continue;
      if (uuid && pending.count(*uuid)) {
        // The push settles this change first: the cloud merges its fields, and the next pull brings the
        // merged row (or the push takes the cloud's copy when the change brought nothing); meanwhile the
        // till takes the fields its change leaves alone. Remembered, so that a change the push gives
        // up on still gets the cloud copy.
        take_waiting(session, model, row);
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

}  // namespace kov::sync::engine::pulling
