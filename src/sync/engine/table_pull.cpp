// The table pull (table_pull.h): the loop over one table's pages, each written the cheapest way its rows
// allow, the write turn the pages share, the indexes set aside for a table filled from nothing, and
// the commits by the batching rule.
#include "sync/engine/table_pull.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "config/logging_config.h"
#include "models/logs.h"
#include "models/sync_record.h"
#include "sync/engine/indexes_set_aside.h"
#include "sync/engine/pull_pages.h"
#include "sync/engine/pull_progress.h"
#include "sync/engine/sync_flag.h"

namespace kov::sync::engine::pulling {

using nlohmann::json;

// Members are built in the order the header declares them, not the order listed here: `table_`
// comes before `position_` and `remembered_`, whose initialisers read it. `store_uuid_`,
// `batching_`, `model_` and `session_` are references, so the caller's objects must outlive the
// pull.
TablePull::TablePull(cloud_client::SupabaseClient& client, orm::Session& session, const orm::Table& model,
                     const std::string& store_uuid, int page_size, bool force_full,
                     std::chrono::seconds look_back, Deferred* deferred, const PullBatching& batching,
                     CheckpointsAside* checkpoints, bool two_at_a_time)
    : session_(session),
      model_(model),
      table_(model.name()),
      store_uuid_(store_uuid),
      page_size_(page_size),
      force_full_(force_full),
      look_back_(look_back),
      deferred_(deferred),
      batching_(batching),
      checkpoints_(checkpoints),
      position_(start_position(session, store_uuid, table_, client.arrival_stamp_served(table_), force_full,
                               look_back)),
      remembered_(remembered_of(session, store_uuid, table_)),
      asker_(client, model, store_uuid, page_size, two_at_a_time) {}

PullResult TablePull::run() {
  SyncFlag flag(session_);
  asker_.ask_ahead(PageAsker::kPagesAhead);
  // Pages already written are committed before the indexes are made again, and the error that
  // ended the pull is then raised to the caller. A failed commit is only logged inside
  // keep_written_pages, so it doesn't replace that error.
  try {
    while (pull_next_page()) {
    }
  } catch (...) {
    keep_written_pages();
    make_indexes_back();
    throw;
  }
  return out_;
}

bool TablePull::pull_next_page() {
  FetchedPage fetched = next_page();
  if (!fetched.rows) {
    // This cloud's table has no arrival stamp: the table is read again by the look-back rule.
    // Pages written before stay; the `last_updated` checkpoint was never moved by them.
    position_ = start_position(session_, store_uuid_, table_, false, force_full_, look_back_);
    return true;
  }
  const json& page = *fetched.rows;
  if (!page.is_array()) throw cloud_client::APIClientError("Unexpected pull response for " + table_);
  // An empty page comes when the table has nothing past the position, or when the page before it
  // was full and also the last. The verified mark is a write, so it needs the turn; the commit
  // also takes along pages still open from before.
  if (page.empty()) {
    take_write_turn();
    models::SyncMeta::touch_verified(session_, store_uuid_, table_);
    commit_open();
    make_indexes_back();
    return false;
  }
  const PageEnd end = page_end(table_, position_, page);
  // The row count and `more` are taken before let_go, which gives the page away: `page` must not
  // be read after that call.
  const auto rows = static_cast<std::int64_t>(page.size());
  const bool more = fetched.full;
  Records written;
  write_page(page, fetched.built, fetched.uuids, end.reached, written);
  // `page` is freed with the records from here on.
  let_go(std::move(fetched.rows), std::move(written), std::move(fetched.built));
  // Moved only once the page is written: write_page still needs the old position, and a page that
  // throws leaves both it and `rows_open_` unchanged.
  move_past(position_, end);
  rows_open_ += rows;
  if (batching_.on_page_written) batching_.on_page_written();
  if (commit_due(more)) commit_open();
  if (!more) {
    make_indexes_back();
    return false;
  }
  return true;
}

FetchedPage TablePull::next_page() {
  return asker_.next_page(position_, rows_open_ > 0, opened_, batching_.open_for, out_.waiting_seconds,
                          [this] { commit_open(); });
}

// Waiting for the previous disposal before queueing this one keeps at most one written page
// waiting to be freed, so memory doesn't pile up when writing outruns freeing.
void TablePull::let_go(std::shared_ptr<const nlohmann::json> page, Records written, Records built) {
  if (disposal_.valid()) disposal_.wait();
  disposal_ = Workers::shared().run(
      [page = std::move(page), written = std::move(written), built = std::move(built)]() mutable {
        written.clear();
        built.clear();
        page.reset();
      });
}

void TablePull::write_page(const json& page, Records& built,
                           const std::optional<std::vector<std::string>>& uuids, const Key& reached,
                           Records& written) {
  const auto since = Clock::now();
  // The clock starts before the write turn is taken, so time spent waiting for the turn counts
  // towards `open_for` and towards the applying seconds.
  if (rows_open_ == 0) opened_ = since;
  take_write_turn();
  // Must come before apply_new_page, which is given `from_nothing_`, and after the turn is taken,
  // so that dropping the indexes belongs to the page's transaction.
  look_at_indexes(page);
  const NewPage fast = apply_new_page(
      session_, model_, store_uuid_, page, built, uuids, from_nothing_, remembered_, stock_due_, out_,
      written, [&] { write_checkpoint(session_, store_uuid_, table_, position_, reached); });
  if (fast != NewPage::kWritten)
    write_page_in_savepoint(page, built, reached, written, fast == NewPage::kRowFailed);
  out_.applying_seconds += seconds_since(since);
}

// After a commit `turn_` still holds a value but is no longer open; emplace then replaces it with
// a fresh turn.
void TablePull::take_write_turn() {
  if (turn_ && turn_->open()) return;
  if (checkpoints_) checkpoints_->before_transaction();
  turn_.emplace(session_);
}

// With a page size of 1000, an empty table whose first page has 1000 rows loses its indexes, while
// one with 999 keeps them. `from_nothing_` stays true for later pages, though the table holds rows
// by then.
void TablePull::look_at_indexes(const json& page) {
  if (looked_at_indexes_) return;
  looked_at_indexes_ = true;
  from_nothing_ = table_is_empty();
  if (from_nothing_ && static_cast<int>(page.size()) >= page_size_) set_indexes_aside();
}

// Leaving by an exception skips the commit, so rows and checkpoint go together. Only the
// row-by-row way is given `deferred_`, so only there can a refused row be put off for a later try.
void TablePull::write_page_in_savepoint(const json& page, Records& built, const Key& reached,
                                        Records& written, bool row_by_row) {
  orm::Savepoint whole = session_.begin_nested();
  if (row_by_row || !apply_page_at_once(session_, model_, store_uuid_, page, built, position_, remembered_,
                                        stock_due_, out_, written))
    apply_page(session_, model_, store_uuid_, page, position_, deferred_, remembered_, stock_due_, out_);
  write_checkpoint(session_, store_uuid_, table_, position_, reached);
  whole.commit();
}

void TablePull::set_indexes_aside() {
  try {
    // The `engine::` is needed: the member of the same name would otherwise hide the free
    // function. The log copier starts only if at least one index was set aside.
    if (engine::set_indexes_aside(session_.connection(), model_) > 0 && checkpoints_) checkpoints_->start();
  } catch (const std::exception& e) {
    config::get_logger("sync")->warn("The pull of {} keeps its indexes: {}", table_, e.what());
  }
}

bool TablePull::table_is_empty() {
  try {
    return session_.connection().query("SELECT 1 FROM " + orm::quote_identifier(table_) + " LIMIT 1").empty();
  } catch (const std::exception&) {
    return false;  // read as a table that holds rows: each page's rows are looked up first
  }
}

void TablePull::make_indexes_back() {
  const auto since = Clock::now();
  make_indexes_again(session_);
  out_.applying_seconds += seconds_since(since);
}

// With `rows` at 5000 and pages of 1000, the fifth page brings the commit, or an earlier one if
// `open_for` has passed. The last page always commits, so no pulled rows are left open when the
// indexes are made again.
bool TablePull::commit_due(bool more) const {
  return !more || rows_open_ >= batching_.rows || Clock::now() - opened_ >= batching_.open_for;
}

void TablePull::commit_open() {
  take_write_turn();
  auto since = Clock::now();
  // Done inside the turn, so the stock figures commit together with the movements they sum.
  refresh_cached_stock(session_, stock_due_);
  stock_due_.clear();
  out_.applying_seconds += seconds_since(since);
  since = Clock::now();
  turn_->commit();
  out_.committing_seconds += seconds_since(since);
  // Counted after the commit, so rows that were rolled back are never noted. Zeroing `rows_open_`
  // makes the next page restart the batch's clock.
  note_pulled_rows(rows_open_);
  rows_open_ = 0;
}

void TablePull::keep_written_pages() {
  if (turn_ && turn_->open()) {
    try {
      commit_open();
    } catch (const std::exception& e) {
      config::get_logger("sync")->error("Pulled pages of {} could not be committed: {}", table_, e.what());
    }
  }
}

// A bad page size throws before the database is touched. No log copier is passed, and pages are
// not asked for two at a time.
PullResult pull_table_into(cloud_client::SupabaseClient& client, orm::Session& session, const orm::Table& model,
                           const std::string& store_uuid, int page_size, bool force_full,
                           std::chrono::seconds look_back, Deferred* deferred, const PullBatching& batching) {
  if (page_size < 1 || page_size > 1000)
    throw std::invalid_argument("page size must lie between 1 and 1000, not " + std::to_string(page_size));
  if (!has_table(session, model.name())) return {};
  return TablePull(client, session, model, store_uuid, page_size, force_full, look_back, deferred, batching)
      .run();
}

}  // namespace kov::sync::engine::pulling
