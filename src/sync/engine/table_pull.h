// The table pull: one table's pages asked for, each written with its checkpoint and committed by the
// batching rule; after a failure, the whole pages written before it are kept.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud_client/supabase_client.h"
#include "database/turn.h"
#include "platform/orm/orm.h"
#include "sync/engine/checkpoints_aside.h"
#include "sync/engine/page_asker.h"
#include "sync/engine/pull.h"
#include "sync/engine/pull_position.h"
#include "sync/engine/pull_rows.h"
#include "sync/engine/stock_cache.h"
#include "sync/engine/workers.h"

namespace kov::sync::engine::pulling {

// One table's pull, as its steps: ask for a page (the next one while this one is written), write it
// with its checkpoint, commit by the batching rule; after a failure, keep the whole pages written
// before it. The caller has checked the page size and that the local table exists.
class TablePull {
 public:
  TablePull(cloud_client::SupabaseClient& client, orm::Session& session, const orm::Table& model,
            const std::string& store_uuid, int page_size, bool force_full, std::chrono::seconds look_back,
            Deferred* deferred, const PullBatching& batching, CheckpointsAside* checkpoints = nullptr,
            bool two_at_a_time = false);
  TablePull(const TablePull&) = delete;
  TablePull& operator=(const TablePull&) = delete;

  // Asks for the table's first `pages` pages now, while the tables before it are written: most tables
  // of a store have a page or none, and a till waiting for each answer in turn waits for them all. The
  // next table's second page too: a page is read and its records built some while after the cloud
  // answers, which the writing would otherwise wait for after the first.
  void prime(std::size_t pages) { asker_.prime(pages, position_); }

  PullResult run();

 private:
  // Takes the next page and writes it, committing by the batching rule; false once the table has
  // ended (its last page written and committed, its indexes made again).
  bool pull_next_page();
  // The next page from the asker. The open transaction waits for it only while it is young: a cloud
  // that is slow to answer (or retried) must not keep the till's own writes out longer than the time
  // bound, so the pages written so far are committed first.
  FetchedPage next_page();
  // A written page's rows and records are freed on a thread of their own: a thousand of them take a
  // good part of what their write takes, and the next page is waiting.
  void let_go(std::shared_ptr<const nlohmann::json> page, Records written, Records built);
  // Writes the page and its checkpoint as the database's one writer, taken now that the cloud has
  // answered: a transaction that began with the checkpoint read could not write once a till request
  // committed. A page of rows all new to the till goes as apply_new_page writes it; any other goes with
  // its checkpoint in a savepoint of its own. Either way a page that fails part-way leaves the pages
  // before it in the transaction, for the commit on the way out.
  void write_page(const nlohmann::json& page, Records& built,
                  const std::optional<std::vector<std::string>>& uuids, const Key& reached, Records& written);
  // The write turn the pages share, taken when none is open (after the log copier has caught up).
  void take_write_turn();
  // Once per table, at its first page: whether the pull fills it from nothing, and if a full page
  // comes so, its indexes set aside.
  void look_at_indexes(const nlohmann::json& page);
  // A page written in a savepoint with its checkpoint: at once, or row by row when that fails.
  void write_page_in_savepoint(const nlohmann::json& page, Records& built, const Key& reached,
                               Records& written, bool row_by_row);
  // A table filled from nothing, page after page, is written without the indexes only reads use
  // (indexes_set_aside.h); they are made again at its end. The first page's transaction drops them.
  void set_indexes_aside();
  // Whether the table holds no row as its first page is written (the pull fills it from nothing).
  bool table_is_empty();
  // Makes the indexes set aside again, counted with the applying.
  void make_indexes_back();
  // Whether the pages written since the last commit are to be committed now: the last page, or the
  // batching's bound on rows or on time reached.
  bool commit_due(bool more) const;
  // Commits the pages written since the last commit. Each lies in the open transaction with the
  // checkpoint of its last row, so whatever commits, commits pages whole with the checkpoint that
  // covers them. The cached stock of the products they moved is set once, just before the commit: a
  // product's movements come spread over many pages, and each setting sums its whole ledger.
  void commit_open();
  // After a failure: the failing page's savepoint is rolled back already; the whole pages before it are
  // good work with their checkpoint, and are kept. Should that commit fail, nothing of them stays. A
  // request still on its way is waited for (when the pull goes): it uses the client, which outlives
  // the pull only as far as the caller knows.
  void keep_written_pages();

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
  Position position_;
  std::set<std::string> remembered_;  // the table's rows remembered as not applied
  Task<void> disposal_;               // the freeing of the last written page (let_go)
  bool looked_at_indexes_ = false;    // whether the table's indexes may be set aside was decided
  bool from_nothing_ = false;         // the table held no row as the pull's first page of it came
  std::int64_t rows_open_ = 0;        // rows of the pages written since the last commit
  Clock::time_point opened_{};        // when the first of them was written
  TouchedProducts stock_due_;
  PullResult out_;
  std::optional<database::WriteTurn> turn_;  // the pages' write turn, open across pages until commit_open
  // Last, so that it goes first: its requests and page readers stop before anything else of the pull.
  PageAsker asker_;
};

// Pulls one table after checking the page size (1 to 1000); a table the local database lacks gives
// zeros. Rows refused for a foreign key go to `deferred` when given.
PullResult pull_table_into(cloud_client::SupabaseClient& client, orm::Session& session, const orm::Table& model,
                           const std::string& store_uuid, int page_size, bool force_full,
                           std::chrono::seconds look_back, Deferred* deferred, const PullBatching& batching);

}  // namespace kov::sync::engine::pulling
