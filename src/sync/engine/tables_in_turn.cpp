// Tables in turn (tables_in_turn.h): the early asking for the next tables' first pages, and the second
// tries of a whole pull, each in a write turn of its own that logs and remembers what still fails.
#include "sync/engine/tables_in_turn.h"

#include <exception>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "config/logging_config.h"
#include "database/sync_turn.h"
#include "sync/engine/conflict_watch.h"
#include "sync/engine/pull_failures.h"
#include "sync/engine/stock_cache.h"
#include "sync/engine/sync_flag.h"

namespace kov::sync::engine::pulling {

PullResult TablesInTurn::pull(std::size_t i) {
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

std::unique_ptr<TablePull> TablesInTurn::open(std::size_t i) {
  if (!has_table(session_, models_[i]->name())) return nullptr;
  return std::make_unique<TablePull>(client_, session_, *models_[i], store_uuid_, kPullAllPageSize,
                                     force_full_, kPullLookBack, deferred_, batching_, &checkpoints_,
                                     /*two_at_a_time=*/true);
}

void apply_deferred(orm::Session& session, const std::string& store_uuid, const Deferred& deferred,
                    PullResult& total) {
  if (deferred.empty()) return;
  auto log = config::get_logger("sync");
  SyncFlag flag(session);
  try {
    database::WriteTurn turn(session);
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
    turn.commit();
  } catch (const std::exception& e) {
    total.failed += static_cast<std::int64_t>(deferred.size());
    log->error("Pulled rows refused for a missing reference could not be written again: {}", e.what());
    // Still remembered, so that a later cycle reads them again.
    try {
      database::WriteTurn turn(session);
      for (const auto& [model, row] : deferred)
        if (auto uuid = row_uuid(row))
          remember_pull_failure(session, store_uuid, model->name(), *uuid, one_line_error(e));
      turn.commit();
    } catch (const std::exception& again) {
      log->error("Pulled rows not applied could not be remembered: {}", again.what());
    }
  }
}

namespace {

using DueRows = std::map<std::string, std::vector<std::string>>;

// The store's remembered rows due for another try, by table: those remembered before `cycle_start`.
DueRows remembered_due(orm::Session& session, const std::string& store_uuid, orm::Timestamp cycle_start) {
  DueRows due;
  for (const RememberedRow& r : remembered_pull_failures(session, store_uuid))
    if (!r.last_failed_at || *r.last_failed_at < cycle_start) due[r.table_name].push_back(r.record_uuid);
  return due;
}

// The cloud's copies of the due rows, table by table in the order of the models, for the tables the
// till holds.
std::vector<std::pair<const orm::Table*, nlohmann::json>> fetch_due(
    cloud_client::SupabaseClient& client, orm::Session& session, const std::vector<const orm::Table*>& models,
    const DueRows& due) {
  std::vector<std::pair<const orm::Table*, nlohmann::json>> fetched;
  for (const orm::Table* model : models) {
    auto it = due.find(model->name());
    if (it == due.end() || !has_table(session, model->name())) continue;
    fetched.emplace_back(model, client.fetch_records_by_uuids(model->name(), it->second));
  }
  return fetched;
}

// One table's due rows tried again from the cloud's copies `rows`: one the cloud no longer holds is
// forgotten, one whose local change waits for the push is held back again.
void retry_table(orm::Session& session, const std::string& store_uuid, const orm::Table& model,
                 const nlohmann::json& rows, const std::vector<std::string>& wanted, RowApplier& apply) {
  const std::string& table = model.name();
  std::map<std::string, const nlohmann::json*> by_uuid;
  for (const auto& row : rows)
    if (auto uuid = row_uuid(row)) by_uuid[*uuid] = &row;
  const std::set<std::string> pending = pending_local_changes(session, table, wanted);
  for (const std::string& uuid : wanted) {
    auto found = by_uuid.find(uuid);
    if (found == by_uuid.end()) {
      forget_pull_failure(session, store_uuid, table, uuid);
      continue;
    }
    if (pending.count(uuid)) {
      remember_pull_failure(session, store_uuid, table, uuid, kWaitingForOwnChange, false);
      continue;
    }
    try {
      apply.apply(model, *found->second, uuid);
    } catch (const std::exception& e) {
      apply.failed(model, *found->second, uuid, e);
    }
  }
}

}  // namespace

void retry_remembered(cloud_client::SupabaseClient& client, orm::Session& session, const std::string& store_uuid,
                      const std::vector<const orm::Table*>& models, orm::Timestamp cycle_start,
                      PullResult& total) {
  auto log = config::get_logger("sync");
  try {
    DueRows due = remembered_due(session, store_uuid, cycle_start);
    if (due.empty()) return;
    // Read everything first: the write lock is not held across requests to the cloud.
    const auto fetched = fetch_due(client, session, models, due);
    database::SyncTurn turn(session);
    RowApplier apply(session, store_uuid, "Remembered pulled row still not applied", total);
    for (const auto& [model, rows] : fetched)
      retry_table(session, store_uuid, *model, rows, due[model->name()], apply);
    refresh_cached_stock(session, apply.touched());
    turn.commit();
  } catch (const std::exception& e) {
    log->warn("Remembered pulled rows not tried again this cycle: {}", e.what());
  }
}

}  // namespace kov::sync::engine::pulling
