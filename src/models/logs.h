// What a till keeps about its own work: the event log, sync cycles, the outbox of local changes, pull
// checkpoints, reconciliation runs, sync conflicts and three security logs. None is synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "models/base.h"
#include "models/outbox_states.h"
#include "models/state_text.h"

namespace kov::models {

// The ISO 8601 text of a stored time as the log records give it: date, "T", time to the second, a
// six-digit fraction only when the microseconds are not zero, then "+00:00".
std::string log_iso_text(orm::Timestamp t);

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

  // uuid, timestamp, message ("" when empty), store_uuid, last_updated, last_synced, deleted.
  nlohmann::ordered_json to_dict() const;
  static const orm::Table& orm_table();
};

// `sync_log.status`: how one cycle stands or ended. Stored and shown as is.
enum class CycleStatus {
  in_progress,  // running
  success,      // ran to its end, nothing left queued
  partial,      // ran to its end, changes still queued
  failed,
  stalled,        // left in progress by a process that ended mid-cycle
  clock_blocked,  // the clock check held the till back
  // A cycle that had nothing to do: counted apart on the sync page, though no cycle is recorded so now.
  skipped,
};
std::span<const StateName<CycleStatus>> state_names(CycleStatus);

// `sync_log.sync_type`: what started the cycle, or what it was.
enum class CycleType {
  scheduled,    // the background loop
  manual,       // a person (Sync now, the sign-in's sync)
  reconcile,    // a forced full re-pull of the store
  clock_check,  // the row of a clock block
};
std::span<const StateName<CycleType>> state_names(CycleType);
// The type a row gets when its writer names none: no cycle type, kept and shown as it is.
inline constexpr const char* kUnnamedCycleType = "regular";

// `sync_log`: one row per sync cycle; `status` holds the text of a CycleStatus, `sync_type` of a
// CycleType, each as stored (a text of no known state is kept as it is).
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
  std::string sync_type = kUnnamedCycleType;
  std::optional<std::string> current_phase;
  std::optional<std::string> current_table;

  // Seconds from start to end rounded to two decimals; none while either end is empty.
  std::optional<double> duration_s() const;
  // The 12 keys of the cycle's report form, `duration` among them.
  nlohmann::ordered_json to_dict() const;
  // Adds a copy of `fields` (its unset columns take their defaults) and commits. Errors reach the caller.
  static std::shared_ptr<SyncLog> create_log(orm::Session& session, const SyncLog& fields);
  // The successful cycle that ended last, over every device and store; none when there is none.
  static std::shared_ptr<SyncLog> get_last_sync_log(orm::Session& session);
  static const orm::Table& orm_table();
};

// `operation_log`: the outbox. `status` and `error_kind` hold the texts of outbox_states.h
// (OutboxStatus, OutboxErrorKind) as stored; conflict and name_taken rows wait uncounted. A clock_skew
// row stays pending: its record was stamped ahead of the cloud's clock, and it is sent once the cloud's
// time reaches the stamp; kClockHoldMessage is its last error.
inline constexpr const char* kClockHoldMessage =
    "Record timestamp is ahead of Supabase time. The change is kept and sent by itself once the cloud's time "
    "reaches it; if this till's clock is still off, correct Windows date, time, and timezone.";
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
  // The fields the waiting change marks (models/field_marks.h), as JSON text; none: every field (an
  // INSERT, or a change queued by an earlier version).
  std::optional<std::string> changed_fields;

  // The states the texts name; none for a text of no known state, which the row keeps and which
  // equals no state.
  std::optional<OutboxStatus> status_named() const { return state_held<OutboxStatus>(status); }
  std::optional<OutboxErrorKind> error_kind_named() const { return state_held<OutboxErrorKind>(error_kind); }
  // The 14 columns in declaration order, times as ISO text.
  nlohmann::ordered_json to_dict() const;
  // Pending rows, of one store when `store_uuid` is given and not empty, and only those due now
  // (no `next_retry_at`, or one not later than now) when `eligible_only`.
  static std::int64_t get_pending_operations_count(
      orm::Session& session, const std::optional<std::string>& store_uuid = std::nullopt,
      bool eligible_only = false);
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

  // "<ReconciliationLog 2024-05-01 10:00:00 - success>"
  std::string repr() const;
  // The undeleted "success" run with the latest `last_run`; none when there is none.
  static std::shared_ptr<ReconciliationLog> get_last_successful(orm::Session& session);
  static const orm::Table& orm_table();
};

// `record_merge`: two records of one natural key (a SKU, a phone, a name, ...) made on two tills apart
// that became one, written by the till whose record gave way. It is synchronised so that the till
// whose record was kept learns of the merge too and lists it on its sync page.
struct RecordMerge : orm::Model<RecordMerge>, SyncFields, TenantFields {
  std::string table_name;
  std::string kept_uuid;      // the store's record, which stands
  std::string gave_way_uuid;  // the record that gave way to it
  std::optional<std::string> kept_device_uuid;      // the till that made the kept record
  std::optional<std::string> gave_way_device_uuid;  // the till that made the record that gave way
  std::optional<std::string> kept_data;      // both records as the merge found them, without secrets
  std::optional<std::string> gave_way_data;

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

  // Every column but `created_at` and `deleted`.
  nlohmann::ordered_json to_dict() const;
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

  std::optional<orm::Timestamp> last_pull_checkpoint() const { return checkpoint; }

  // None of these commits: rows they create are added to `session`, and the caller commits.
  using Cursor = std::pair<std::optional<orm::Timestamp>, std::optional<std::string>>;
  // The stored checkpoint of the pair; none when there is no row (a first pull).
  static std::optional<orm::Timestamp> get_checkpoint(orm::Session& session, const std::string& store_uuid,
                                                      const std::string& table_name);
  // (checkpoint, checkpoint_uuid); both none when there is no row.
  static Cursor get_cursor(orm::Session& session, const std::string& store_uuid,
                           const std::string& table_name);
  // Moves the pair's position to (ts, cursor_uuid), creating the row when needed, and stamps
  // `last_verified_at`. No `ts` empties the checkpoint; no `cursor_uuid` empties the stored uuid.
  static void set_checkpoint(orm::Session& session, const std::string& store_uuid,
                             const std::string& table_name, std::optional<orm::Timestamp> ts,
                             std::optional<std::string> cursor_uuid = std::nullopt);
  // As above from ISO 8601 text ("Z" or an offset, or none for UTC; blanks around it ignored). Text that
  // is no time is refused with std::invalid_argument and leaves the stored checkpoint as it was: taking
  // "now" instead would make the next pull skip every remote row in between.
  static void set_checkpoint(orm::Session& session, const std::string& store_uuid,
                             const std::string& table_name, std::string_view ts_text,
                             std::optional<std::string> cursor_uuid = std::nullopt);
  // Stamps `last_verified_at` of the pair, creating a row without checkpoint when there is none.
  static void touch_verified(orm::Session& session, const std::string& store_uuid,
                             const std::string& table_name);

  static const orm::Table& orm_table();
};

// The sync_meta key of a table's arrival checkpoint, kept apart from its `last_updated` checkpoint.
inline std::string arrival_checkpoint_key(const std::string& table) { return "arrival:" + table; }

// `pull_failure`: a pulled row that could not be applied, kept on this till only (never synchronised).
// The pull's checkpoint may pass such a row; this record is what keeps it from being passed over: the
// pull reads it again by uuid at each later cycle until it applies, and forgets it then, or when the
// cloud no longer holds it. One row per store, table and record.
struct PullFailure : orm::Model<PullFailure> {
  std::optional<std::int64_t> id;
  std::optional<std::string> store_uuid;
  std::optional<std::string> table_name;
  std::optional<std::string> record_uuid;
  std::optional<std::string> error;
  std::optional<orm::Timestamp> first_failed_at;
  std::optional<orm::Timestamp> last_failed_at;
  std::int64_t tries = 0;

  static const orm::Table& orm_table();
};

// `totp_attempt`: the wrong authenticator codes of a user, kept on this till only (never synchronised,
// so a restart or a pull does not reset them). Guessing the 6-digit code of the current 30 seconds is
// what the count stops: after too many wrong codes within a window the user is locked out for a while,
// whatever code comes next. One row per user who got a code wrong; a right code removes it.
struct TotpAttempt : orm::Model<TotpAttempt> {
  std::string user_uuid;
  std::int64_t failures = 0;
  std::optional<orm::Timestamp> first_failed_at;  // start of the current counting window
  std::optional<orm::Timestamp> locked_until;

  static const orm::Table& orm_table();
};

// `shift_refund`: cash or other money handed back for returned goods, counted in the shift of the user
// who handed it back. Kept on this till only: the drawer it comes out of is this till's, and the sale
// itself carries the lower amount paid to every till and the cloud.
struct ShiftRefund : orm::Model<ShiftRefund> {
  std::string uuid;
  std::string sale_uuid;
  std::optional<std::string> shift_uuid;
  std::string user_uuid;
  std::optional<std::string> payment_mode;
  double amount = 0.0;
  orm::Timestamp created_at;
  std::optional<std::string> store_uuid;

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

  // Every column but `before_data` and `after_data`, with `success` before `details`.
  nlohmann::ordered_json to_dict() const;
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

  nlohmann::ordered_json to_dict() const;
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

  nlohmann::ordered_json to_dict() const;
  static const orm::Table& orm_table();
};

// Read-only reports over the outbox and the cycle log of the whole local database (every store).
class SyncStatusTracker {
 public:
  // Table name -> number of its pending outbox rows; tables without any are absent. {} after a
  // logged error.
  static std::map<std::string, std::int64_t> get_pending_operations_summary(orm::Session& session);
  // health_status ("unknown", "healthy" under 1 h since the last successful cycle ended, "warning"
  // under 6 h, else "critical"), total_pending_operations, pending_by_table, last_successful_sync,
  // staleness_hours, recent_failures_24h; {"health_status":"error","error":text} after a logged error.
  static nlohmann::ordered_json get_sync_health(orm::Session& session);
};

}  // namespace kov::models
