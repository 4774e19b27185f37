// The pull's entry points: one table alone, or every synchronised table of the store in turn with the
// second tries and the figures worked out again after them. The pieces are described in pull.h.
//
// Every write of the pull runs under the session's sync flag, so the data model's listeners queue no
// outbox rows, keep the stamps and clocks the cloud sent, and run no rule that creates records. The
// pieces, one file each: the row applier (pull_rows), the page writers (pull_pages), where a table's
// pull stands (pull_position), the page asker (page_asker), the table pull (table_pull), the tables in
// turn and their second tries (tables_in_turn), the log copier (checkpoints_aside) and the connection's
// bulk write settings (bulk_write_settings).
#include "sync/engine/pull.h"

#include <cstddef>
#include <exception>

#include "config/logging_config.h"
#include "database/turn.h"
#include "models/base.h"
#include "models/derived.h"
#include "models/stock_totals.h"
#include "models/tenancy.h"
#include "sync/engine/bulk_write_settings.h"
#include "sync/engine/checkpoints_aside.h"
#include "sync/engine/indexes_set_aside.h"
#include "sync/engine/natural_keys.h"
#include "sync/engine/pull_progress.h"
#include "sync/engine/pull_rows.h"
#include "sync/engine/sync_flag.h"
#include "sync/engine/table_pull.h"
#include "sync/engine/tables_in_turn.h"

namespace kov::sync::engine {

using namespace pulling;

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

PullResult pull_table(cloud_client::SupabaseClient& client, orm::Session& session, const orm::Table& model,
                      const std::string& store_uuid, int page_size, bool force_full,
                      std::chrono::seconds look_back, const PullBatching& batching) {
  return pull_table_into(client, session, model, store_uuid, page_size, force_full, look_back, nullptr,
                         batching);
}

namespace {

// Rows of an earlier pull whose figures were never worked out (an error cut it short, or the till
// stopped): which they were is not known here, so every figure is worked out again.
models::derived::PulledTables figures_still_due(orm::Session& session,
                                                const std::vector<const orm::Table*>& models) {
  models::derived::PulledTables pulled;
  if (models::derived::figures_due(session))
    for (const orm::Table* model : models) {
      pulled.tables.insert(model->name());
      pulled.too_many.insert(model->name());
    }
  return pulled;
}

// Every table in turn, each added to `total` and, when it brought rows, to `pulled`. Answers the rows
// the tables' pages brought, as against those tried again after them. The first table that fails
// ends it: the second tries still run, and its error propagates.
std::int64_t pull_tables_in_turn(cloud_client::SupabaseClient& client, orm::Session& session,
                                 const std::string& store_uuid, const std::vector<const orm::Table*>& models,
                                 bool force_full, const PullBatching& batching, orm::Timestamp cycle_start,
                                 CheckpointsAside& checkpoints, PullProgressScope& progress,
                                 Deferred& deferred, PullResult& total,
                                 models::derived::PulledTables& pulled) {
  std::int64_t in_tables = 0;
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
  return in_tables;
}

// The pulled movements, written outside the session, join the stock's monthly sums once, after every
// table: a first pull's whole ledger in one pass rather than month after month.
void fold_pulled_movements(orm::Session& session) {
  try {
    database::WriteTurn turn(session);
    models::stock_totals::fold(session.connection());
    turn.commit();
  } catch (const std::exception& e) {
    config::get_logger("sync")->warn("Pulled stock movements not added to their monthly sums: {}", e.what());
  }
}

// The figures summed from other rows, worked out again from what the pull brought. Each in a write turn
// of its own, so that one that fails leaves the others' done; while one has failed, the figures stay due
// and the next pull works them all out again.
void refresh_copies(orm::Session& session, const models::derived::PulledTables& pulled) {
  SyncFlag flag(session);
  bool failed = false;
  for (const auto& refresher : models::derived::refreshers()) {
    try {
      database::WriteTurn turn(session);
      refresher.run(session, pulled);
      turn.commit();
    } catch (const std::exception& e) {
      failed = true;
      config::get_logger("sync")->warn("{} not worked out again after the pull: {}", refresher.name,
                                       e.what());
    }
  }
  if (failed) return;
  try {
    database::WriteTurn turn(session);
    models::derived::figures_worked_out(session);
    turn.commit();
  } catch (const std::exception& e) {
    config::get_logger("sync")->warn("Pulled rows' figures not noted as worked out: {}", e.what());
  }
}

// A store whose copy could not be written before its owner's row arrived (in a pull a failure cut
// short) would otherwise name no owner until the store changes in the cloud again.
void fill_store_owners(orm::Session& session) {
  if (!has_table(session, "store") || !has_table(session, "user")) return;
  SyncFlag flag(session);
  try {
    database::WriteTurn turn(session);
    session.execute(models::kFillStoreOwnersSql, models::fill_store_owners_params());
    turn.commit();
  } catch (const std::exception& e) {
    config::get_logger("sync")->warn("Store owners could not be filled after the pull: {}", e.what());
  }
}

}  // namespace

PullResult pull_all(cloud_client::SupabaseClient& client, orm::Session& session, const std::string& store_uuid,
                    const std::vector<const orm::Table*>& models, bool force_full,
                    const PullBatching& batching) {
  const orm::Timestamp cycle_start = models::utcnow();
  BulkWriteSettings bulk(session);
  PullProgressScope progress(store_uuid, static_cast<int>(models.size()));
  PullResult total;
  models::derived::PulledTables pulled = figures_still_due(session, models);
  session.end_read_transaction();
  Deferred deferred;
  // Indexes an earlier pull set aside and could not make again.
  make_indexes_again(session);
  CheckpointsAside checkpoints(session.connection(), kPullCheckpointPages);
  const std::int64_t in_tables =
      pull_tables_in_turn(client, session, store_uuid, models, force_full, batching, cycle_start, checkpoints,
                          progress, deferred, total, pulled);
  // Remembered rows first: a row refused in this cycle may name one of them.
  retry_remembered(client, session, store_uuid, models, cycle_start, total);
  apply_deferred(session, store_uuid, deferred, total);
  // A pull that brought nothing takes no write turn for the monthly sums: a till pulls every few seconds.
  if (total.pulled > 0) fold_pulled_movements(session);
  // Rows applied on a second try are not told by table: every figure is worked out again then.
  if (total.pulled > in_tables)
    for (const orm::Table* model : models) pulled.tables.insert(model->name());
  models::derived::take_pulled_rows(session, pulled);
  if (total.pulled > 0 || !pulled.tables.empty()) refresh_copies(session, pulled);
  // Names two records of the store hold where the cloud keeps no unique key: one stays on every till.
  natural_keys::settle_unkeyed_names(client, session, store_uuid, pulled.tables);
  // Merges other tills made into this till's records: told here too.
  natural_keys::note_kept_merges(session, store_uuid);
  fill_store_owners(session);
  return total;
}

}  // namespace kov::sync::engine
