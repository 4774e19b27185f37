// What a till keeps about its own work: the event log, sync cycles, the outbox of local changes, pull
// checkpoints, reconciliation runs, sync conflicts and three security logs. None is synchronised.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "models/base.h"

namespace kov::models {

// `log`: one line per noteworthy action. Its last columns look like the synchronised ones but are
// its own; the key has no extra index.
struct Log : orm::Model<Log> {
  std::string uuid;
  std::optional<orm::Timestamp> timestamp;
  std::optional<std::string> message;
  std::optional<std::string> store_uuid;
  std::optional<orm::Timestamp> last_updated;
  std::optional<orm::Timestamp> last_synced;
  std::optional<bool> deleted;
  std::optional<orm::Timestamp> deleted_at;
  MutableJSONDict vector_clock;

  static const orm::Table& orm_table();
};

// `sync_log`: one row per sync cycle. `status`: "in_progress", "success", "partial", "failed",
// "stalled", "clock_blocked"; `sync_type`: "scheduled", "manual", "reconcile", "clock_check".
struct SyncLog : orm::Model<SyncLog> {
  std::string uuid;
  std::optional<std::string> device_uuid;
  std::optional<orm::Timestamp> start_time;
  std::optional<orm::Timestamp> end_time;
  std::optional<std::string> status;
  std::optional<std::string> direction;
  std::optional<int> records_pushed;
  std::optional<int> records_pulled;
  std::optional<std::string> error_message;
  std::optional<std::string> store_uuid;
  std::string sync_type = "regular";
  std::optional<std::string> current_phase;
  std::optional<std::string> current_table;

  static const orm::Table& orm_table();
};

// `operation_log`: the outbox. `status` "PENDING" or "DEAD_LETTER"; `error_kind` "serialization",
// "clock_skew", "foreign_key" or "transport".
struct OperationLog : orm::Model<OperationLog> {
  std::string uuid;
  std::optional<std::string> table_name;
  std::optional<std::string> record_uuid;
  std::optional<std::string> operation;  // "INSERT", "UPDATE" or "DELETE"
  std::optional<orm::Timestamp> timestamp;
  std::optional<std::string> status;
  std::optional<std::string> device_uuid;
  std::optional<std::string> store_uuid;
  std::optional<std::string> branch_uuid;
  int retry_count = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> error_kind;
  std::optional<orm::Timestamp> attempted_at;
  std::optional<orm::Timestamp> next_retry_at;

  static const orm::Table& orm_table();
};

// `reconciliation_log`: stock reconciliation runs; a tenant table that the tenant listener skips.
struct ReconciliationLog : orm::Model<ReconciliationLog>, SyncFields, TenantFields {
  std::optional<orm::Timestamp> last_run;
  std::optional<std::string> status;
  std::optional<int> products_checked;
  std::optional<int> products_fixed;
  nlohmann::json details;
  std::optional<std::string> error_message;

  static const orm::Table& orm_table();
};

// `conflict_log`: a conflict between a local and a remote copy of a record.
struct ConflictLog : orm::Model<ConflictLog> {
  std::string uuid;
  std::optional<std::string> store_uuid;
  std::optional<std::string> table_name;
  std::optional<std::string> record_uuid;
  std::optional<std::string> local_data;
  std::optional<std::string> remote_data;
  std::optional<std::string> resolution;
  std::optional<orm::Timestamp> resolved_at;
  std::optional<orm::Timestamp> created_at;
  std::optional<bool> deleted;

  static const orm::Table& orm_table();
};

// `sync_meta`: the pull checkpoint of one store and table, one row per pair.
struct SyncMeta : orm::Model<SyncMeta> {
  // The marker row of a store's completed one-time full re-pull.
  static constexpr const char* kReconciliationMarker = "__lww_reconciliation_v2__";

  std::optional<std::int64_t> id;
  std::optional<std::string> store_uuid;
  std::optional<std::string> table_name;
  std::optional<orm::Timestamp> checkpoint;
  std::optional<std::string> checkpoint_uuid;
  std::optional<orm::Timestamp> last_verified_at;

  static const orm::Table& orm_table();
};

// `audit_log`: data operations kept for security monitoring.
struct AuditLog : orm::Model<AuditLog> {
  std::string uuid;
  std::optional<orm::Timestamp> timestamp;
  std::optional<std::string> operation;
  std::optional<std::string> resource_type;
  std::optional<std::string> resource_id;
  std::optional<std::string> store_uuid;
  std::optional<std::string> device_uuid;
  std::optional<std::string> user_id;
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
  nlohmann::json before_data;
  nlohmann::json after_data;
  nlohmann::json details;
  std::optional<bool> success;

  static const orm::Table& orm_table();
};

// `security_log`: sign-in attempts and other security-relevant events.
struct SecurityLog : orm::Model<SecurityLog> {
  std::string uuid;
  std::optional<orm::Timestamp> timestamp;
  std::optional<std::string> event_type;
  std::optional<std::string> severity;
  std::optional<std::string> store_uuid;
  std::optional<std::string> device_uuid;
  std::optional<std::string> user_id;
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
  nlohmann::json details;

  static const orm::Table& orm_table();
};

// `tenant_violation_log`: attempted access to another tenant's data.
struct TenantViolationLog : orm::Model<TenantViolationLog> {
  std::string uuid;
  std::optional<orm::Timestamp> timestamp;
  std::optional<std::string> store_uuid;
  std::optional<std::string> device_uuid;
  std::optional<std::string> user_id;
  std::optional<std::string> ip_address;
  std::optional<std::string> violation_type;
  std::optional<std::string> record_uuid;
  std::optional<std::string> expected_store;
  std::optional<std::string> actual_store;
  nlohmann::json details;

  static const orm::Table& orm_table();
};

// Status queries over the outbox and the cycle log (no table); they come with the sync bookkeeping.
class SyncStatusTracker {};

}  // namespace kov::models
