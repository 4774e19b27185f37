// The till's sync bookkeeping rows as the sync tests write them: an outbox change, a sync cycle and a
// resolved conflict of a store, each made whole from the few fields a test names.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "models/logs.h"

namespace kov::testing::sync_rows {

struct Outbox {
  std::string table = "product";
  std::string status = "PENDING";
  std::string store = "";  // none: the fixture's own
  std::optional<std::string> kind = std::nullopt;
  std::optional<std::string> error = std::nullopt;
  int retries = 0;
  std::string operation = "INSERT";
};
// The `serial`-th change: its record is "rec-<serial>", queued `serial` seconds ago.
inline std::shared_ptr<models::OperationLog> outbox(const Outbox& spec, const std::string& default_store,
                                                    int serial) {
  auto op = std::make_shared<models::OperationLog>();
  op->table_name = spec.table;
  op->record_uuid = "rec-" + std::to_string(serial);
  op->operation = spec.operation;
  op->timestamp = orm::utc_now() - std::chrono::seconds(serial);
  op->status = spec.status;
  op->store_uuid = spec.store.empty() ? default_store : spec.store;
  op->error_kind = spec.kind;
  op->last_error = spec.error;
  op->retry_count = spec.retries;
  return op;
}

// A manual cycle of the device that started `ago` and ran `seconds` (none: still running).
inline std::shared_ptr<models::SyncLog> cycle(const std::string& status, std::chrono::minutes ago,
                                              std::optional<double> seconds, int pushed, int pulled,
                                              const std::string& store, const std::string& device) {
  auto log = std::make_shared<models::SyncLog>();
  log->status = status;
  log->start_time = orm::utc_now() - ago;
  if (seconds)
    log->end_time = *log->start_time + std::chrono::milliseconds(static_cast<int>(*seconds * 1000));
  log->records_pushed = pushed;
  log->records_pulled = pulled;
  log->store_uuid = store;
  log->sync_type = "manual";
  log->device_uuid = device;
  return log;
}

// A conflict of the table the cloud's copy won, resolved at `resolved_at`.
inline std::shared_ptr<models::ConflictLog> conflict(const std::string& table,
                                                     std::optional<orm::Timestamp> resolved_at,
                                                     const std::string& store, int serial) {
  auto c = std::make_shared<models::ConflictLog>();
  c->store_uuid = store;
  c->table_name = table;
  c->record_uuid = "conflict-" + std::to_string(serial);
  c->resolution = "remote_wins";
  c->resolved_at = resolved_at;
  return c;
}

}  // namespace kov::testing::sync_rows
