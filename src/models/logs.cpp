// The till's own log and bookkeeping tables: their declarations, row forms and look-ups. The
// checkpoint operations, the outbox hooks and the status reports live in their own files.
#include "models/logs.h"

#include <cmath>
#include <cstdio>

namespace kov::models {

using nlohmann::ordered_json;
using orm::OnDelete;

// Turns a UTC time into ISO text with a fixed "+00:00": a quarter second past 14:07:09 gives
// "2025-03-05T14:07:09.250000+00:00". ReconciliationLog::repr cuts this text by position, so its
// layout can't change alone.
std::string log_iso_text(orm::Timestamp t) {
  // Floor, not truncation towards zero, keeps the remainder `t - day` non-negative for times
  // before 1970 as well.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss<std::chrono::microseconds> hms{t - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  // The fraction is left out at exactly zero microseconds, so the text has two possible lengths,
  // 25 or 32 characters for a four-digit year. Comparing such texts as strings is therefore not a
  // reliable time order within one second.
  if (const auto micros = hms.subseconds().count(); micros != 0) {
    // Padding to six digits matters: 250 microseconds must read ".000250", not ".250".
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(micros));
    out += buf;
  }
  return out + "+00:00";
}

// The argument's value is unused; its type picks the overload, one for each enum. A new status
// needs its entry here to have a text.
std::span<const StateName<CycleStatus>> state_names(CycleStatus) {
  // The returned span doesn't own its elements, so the array has to be static: a local one would
  // be gone once the function returns.
  static constexpr StateName<CycleStatus> names[] = {
      {CycleStatus::in_progress, "in_progress"}, {CycleStatus::success, "success"},
      {CycleStatus::partial, "partial"},         {CycleStatus::failed, "failed"},
      {CycleStatus::stalled, "stalled"},         {CycleStatus::clock_blocked, "clock_blocked"},
      {CycleStatus::skipped, "skipped"}};
  return names;
}

// Works as the CycleStatus overload does, with a static array behind the span.
std::span<const StateName<CycleType>> state_names(CycleType) {
  static constexpr StateName<CycleType> names[] = {{CycleType::scheduled, "scheduled"},
                                                   {CycleType::manual, "manual"},
                                                   {CycleType::reconcile, "reconcile"},
                                                   {CycleType::clock_check, "clock_check"}};
  return names;
}

namespace {

// A missing time becomes JSON null rather than a missing key, so the row forms keep the same keys
// whatever is filled in.
ordered_json when(const std::optional<orm::Timestamp>& t) {
  return t ? ordered_json(log_iso_text(*t)) : ordered_json(nullptr);
}

// For values that JSON takes directly. Timestamps go through `when`, which turns them into text
// first.
template <class T>
ordered_json opt(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// The two JSON types order object keys differently, so the value is carried over as text. Keys
// come out in the sorted order of nlohmann::json, and an empty value stays null. dump() throws on
// text that isn't valid UTF-8, which would make the whole to_dict call fail.
ordered_json doc(const nlohmann::json& j) { return ordered_json::parse(j.dump()); }

}  // namespace

// ---- Row forms -------------------------------------------------------------------------------------

ordered_json Log::to_dict() const {
  // The braces become a JSON object because every element is a pair that starts with a string; one
  // element of another shape would turn the whole result into an array. A missing message is given
  // as "" here, where the other missing fields become null. The vector clock and deletion time are
  // left out.
  return {{"uuid", uuid},
          {"timestamp", when(timestamp)},
          {"message", message.value_or("")},
          {"store_uuid", opt(store_uuid)},
          {"last_updated", when(last_updated)},
          {"last_synced", when(last_synced)},
          {"deleted", opt(deleted)}};
}

// Computed on demand from the two times, with no column of its own, so it can't disagree with
// them.
std::optional<double> SyncLog::duration_s() const {
  // A run that is still open has no duration; it isn't measured up to the present.
  if (!start_time || !end_time) return std::nullopt;
  const double seconds = std::chrono::duration<double>(*end_time - *start_time).count();
  // Rounds to hundredths of a second: 12.3456 becomes 1234.56, then 1235, then 12.35.
  return std::round(seconds * 100.0) / 100.0;
}

ordered_json SyncLog::to_dict() const {
  // Under "duration" goes the computed value, null while either time is missing. The device uuid
  // and the sync type are columns of the table but not part of this form.
  return {{"uuid", uuid},
          {"start_time", when(start_time)},
          {"end_time", when(end_time)},
          {"status", opt(status)},
          {"direction", opt(direction)},
          {"records_pushed", opt(records_pushed)},
          {"records_pulled", opt(records_pulled)},
          {"error_message", opt(error_message)},
          {"duration", opt(duration_s())},
          {"store_uuid", opt(store_uuid)},
          {"current_phase", opt(current_phase)},
          {"current_table", opt(current_table)}};
}

// Adds and commits in one step, so the caller needs no commit of its own for the new row. The
// write turn is taken before the row joins the session.
std::shared_ptr<SyncLog> SyncLog::create_log(orm::Session& session, const SyncLog& fields) {
  database::WriteTurn turn(session);
  // The session gets a copy. Later changes, such as the end time or status, belong on the returned
  // row; changing `fields` has no effect on it.
  auto row = std::make_shared<SyncLog>(fields);
  session.add(row);
  turn.commit();
  return row;
}

// Returns null when no run has succeeded yet.
std::shared_ptr<SyncLog> SyncLog::get_last_sync_log(orm::Session& session) {
  // The latest end first, read from the end of the state's entries; a success never closed only when
  // no success has an end.
  const orm::Params success = {{"s", text_of(CycleStatus::success)}};
  // The end-time condition keeps an unclosed success from being chosen while a closed one exists.
  auto ended = session.query<SyncLog>()
                   .where("status = :s AND end_time IS NOT NULL", success)
                   .order_by("end_time DESC")
                   .first();
  // Reached without a closed success, so whatever this finds has no end time, and with several of
  // them no order decides which comes first. Callers must expect an empty end time and thus no
  // duration.
  return ended ? ended : session.query<SyncLog>().where("status = :s", success).first();
}

ordered_json OperationLog::to_dict() const {
  // The retry count is written directly because it is a plain number, not an optional. The changed
  // fields stay out of this form, although the table stores them.
  return {{"uuid", uuid},
          {"table_name", opt(table_name)},
          {"record_uuid", opt(record_uuid)},
          {"operation", opt(operation)},
          {"timestamp", when(timestamp)},
          {"status", opt(status)},
          {"device_uuid", opt(device_uuid)},
          {"store_uuid", opt(store_uuid)},
          {"branch_uuid", opt(branch_uuid)},
          {"retry_count", retry_count},
          {"last_error", opt(last_error)},
          {"error_kind", opt(error_kind)},
          {"attempted_at", when(attempted_at)},
          {"next_retry_at", when(next_retry_at)}};
}

// Counts the rows still waiting in the outbox. With `eligible_only`, rows whose retry time lies
// ahead are left out: one due at 10:05 isn't counted at 10:00, but is without the flag.
std::int64_t OperationLog::get_pending_operations_count(orm::Session& session,
                                                        const std::optional<std::string>& store_uuid,
                                                        bool eligible_only) {
  // The conditions that follow narrow this same query object in place, which is why their results
  // aren't assigned. A null or empty store uuid adds no condition and counts across stores.
  auto q = session.query<OperationLog>().where("status = :s", {{"s", text_of(OutboxStatus::pending)}});
  // The caller names the store whose queue it means: a database can be re-linked to another store.
  if (store_uuid && !store_uuid->empty()) q.where("store_uuid = :store", {{"store", *store_uuid}});
  // An empty retry time means the row may go at once, so a row that has not been postponed counts
  // too. The parentheses hold the OR together beside the status and store conditions; without them
  // a due row of another status could match.
  if (eligible_only)
    q.where("(next_retry_at IS NULL OR next_retry_at <= :now)", {{"now", orm::format_timestamp(utcnow())}});
  return q.count();
}

// Shows the run as "2025-03-05 14:07:09", built from the ISO text by position, or "None" when the
// time is missing. A fraction of a second, if there is one, stays in.
std::string ReconciliationLog::repr() const {
  std::string run = last_run ? log_iso_text(*last_run) : "None";
  if (last_run) {
    // Six is the length of "+00:00", the suffix log_iso_text puts on each result.
    run.resize(run.size() - 6);  // the text form carries no offset
    // Index 10 holds the "T" after the ten characters of "2025-03-05".
    run[10] = ' ';
  }
  return "<ReconciliationLog " + run + " - " + status.value_or("None") + ">";
}

// Null when no live successful run exists. Unlike SyncLog::get_last_sync_log it needs no second
// query, since the run time it sorts by is a not-null column.
std::shared_ptr<ReconciliationLog> ReconciliationLog::get_last_successful(orm::Session& session) {
  // `IS NOT 1` also accepts a NULL deletion flag, so a row whose flag was never set counts as
  // live; `= 0` would drop it.
  return session.query<ReconciliationLog>()
      .where("status = :s AND deleted IS NOT 1", {{"s", "success"}})
      .order_by("last_run DESC")
      .first();
}

ordered_json ConflictLog::to_dict() const {
  // Both versions of the record go out as stored, from long-text columns, not as nested JSON
  // through `doc`. A reader that wants their fields has to parse them itself.
  return {{"uuid", uuid},
          {"store_uuid", opt(store_uuid)},
          {"table_name", opt(table_name)},
          {"record_uuid", opt(record_uuid)},
          {"local_data", opt(local_data)},
          {"remote_data", opt(remote_data)},
          {"resolution", opt(resolution)},
          {"resolved_at", when(resolved_at)}};
}

ordered_json AuditLog::to_dict() const {
  // The before and after data are stored in the table but not given out here; a reader of this
  // form sees `details` alone. That value passes through `doc`, so text that isn't valid UTF-8 in
  // it makes the call throw.
  return {{"uuid", uuid},
          {"timestamp", when(timestamp)},
          {"operation", opt(operation)},
          {"resource_type", opt(resource_type)},
          {"resource_id", opt(resource_id)},
          {"store_uuid", opt(store_uuid)},
          {"device_uuid", opt(device_uuid)},
          {"user_id", opt(user_id)},
          {"ip_address", opt(ip_address)},
          {"user_agent", opt(user_agent)},
          {"success", opt(success)},
          {"details", doc(details)}};
}

ordered_json SecurityLog::to_dict() const {
  // The same shape as the audit form for who and where, with event type and severity in place of
  // operation and resource.
  return {{"uuid", uuid},
          {"timestamp", when(timestamp)},
          {"event_type", opt(event_type)},
          {"severity", opt(severity)},
          {"store_uuid", opt(store_uuid)},
          {"device_uuid", opt(device_uuid)},
          {"user_id", opt(user_id)},
          {"ip_address", opt(ip_address)},
          {"user_agent", opt(user_agent)},
          {"details", doc(details)}};
}

ordered_json TenantViolationLog::to_dict() const {
  // Gives the row's own store next to the expected and the actual one; they are three separate
  // values, and any of them may be null.
  return {{"uuid", uuid},
          {"timestamp", when(timestamp)},
          {"store_uuid", opt(store_uuid)},
          {"device_uuid", opt(device_uuid)},
          {"user_id", opt(user_id)},
          {"ip_address", opt(ip_address)},
          {"violation_type", opt(violation_type)},
          {"record_uuid", opt(record_uuid)},
          {"expected_store", opt(expected_store)},
          {"actual_store", opt(actual_store)},
          {"details", doc(details)}};
}

// ---- Tables ----------------------------------------------------------------------------------------

const orm::Table& Log::orm_table() {
  // The description is built on the first call and shared from then on; C++ makes that first
  // initialisation thread-safe. Each column ties a name in the database to a member, so renaming a
  // member leaves the stored name alone, while a changed string means a different column. The same
  // pattern serves the tables below. Time defaults are passed as a function, not a value: a value
  // would freeze the moment at which the table was built.
  static const orm::Table t =
      orm::Table::builder<Log>("log")
          .mixin(soft_delete_mixin<Log>())
          .column("uuid", &Log::uuid, own_uuid_key())
          .column("timestamp", &Log::timestamp, orm::col().default_with(now_value))
          .column("message", &Log::message, text(255))
          .column("store_uuid", &Log::store_uuid, text(36))
          .column("last_updated", &Log::last_updated, orm::col().default_with(now_value).index())
          .column("last_synced", &Log::last_synced, orm::col().index())
          .column("deleted", &Log::deleted, orm::col().default_value(false))
          .column("deleted_at", &Log::deleted_at)
          .column("vector_clock", &Log::vector_clock, orm::col().not_null().default_with(empty_object_value))
          .build();
  return t;
}

// The device uuid is required and has no default in this chain, so whoever fills the fields for
// create_log has to set it. The sync type is required too, but falls back to kUnnamedCycleType.
const orm::Table& SyncLog::orm_table() {
  // The start time has a default and the end time has none: a run begins open, and duration_s
  // gives nothing until the end is written. The store is declared through uuid_ref, unlike the
  // plain text store columns of the other log tables here.
  static const orm::Table t =
      orm::Table::builder<SyncLog>("sync_log")
          .mixin(soft_delete_mixin<SyncLog>())
          .column("uuid", &SyncLog::uuid, own_uuid_key())
          .column("device_uuid", &SyncLog::device_uuid, text(36).not_null())
          .column("start_time", &SyncLog::start_time, orm::col().default_with(now_value))
          .column("end_time", &SyncLog::end_time)
          .column("status", &SyncLog::status, text(20))
          .column("direction", &SyncLog::direction, text(20))
          .column("records_pushed", &SyncLog::records_pushed, orm::col().default_value(0))
          .column("records_pulled", &SyncLog::records_pulled, orm::col().default_value(0))
          .column("error_message", &SyncLog::error_message, long_text())
          .column("store_uuid", &SyncLog::store_uuid, uuid_ref("store"))
          .column("sync_type", &SyncLog::sync_type, text(50).not_null().default_value(kUnnamedCycleType))
          .column("current_phase", &SyncLog::current_phase, text(50))
          .column("current_table", &SyncLog::current_table, text(100))
          .build();
  return t;
}

// A row saved with just its table, record and operation becomes a pending entry with zero retries
// and no retry time, which get_pending_operations_count treats as due at once.
const orm::Table& OperationLog::orm_table() {
  // Device, store and branch default through lambdas, so the settings are read when a default is
  // needed. Reading them while the table is built would stamp later rows with old values after a
  // database is linked to another store. The retry time is indexed because the count of eligible
  // rows filters on it.
  static const orm::Table t =
      orm::Table::builder<OperationLog>("operation_log")
          .mixin(soft_delete_mixin<OperationLog>())
          .column("uuid", &OperationLog::uuid, own_uuid_key())
          .column("table_name", &OperationLog::table_name, text(120).not_null())
          // The outbox writer looks up the waiting row of a record at every flush.
          .column("record_uuid", &OperationLog::record_uuid, text(36).not_null().index())
          .column("operation", &OperationLog::operation, text(10).not_null())
          .column("timestamp", &OperationLog::timestamp, orm::col().default_with(now_value))
          .column("status", &OperationLog::status, text(20).default_value(text_of(OutboxStatus::pending)))
          .column("device_uuid", &OperationLog::device_uuid,
                  text(36).default_with([] { return setting_value("DEVICE_UUID"); }))
          .column("store_uuid", &OperationLog::store_uuid,
                  text(36).default_with([] { return setting_value("STORE_UUID"); }))
          .column("branch_uuid", &OperationLog::branch_uuid,
                  text(36).default_with([] { return setting_value("BRANCH_UUID"); }))
          .column("retry_count", &OperationLog::retry_count, orm::col().not_null().default_value(0))
          .column("last_error", &OperationLog::last_error, long_text())
          .column("error_kind", &OperationLog::error_kind, text(48))
          .column("attempted_at", &OperationLog::attempted_at)
          .column("next_retry_at", &OperationLog::next_retry_at, orm::col().index())
          .column("changed_fields", &OperationLog::changed_fields, long_text())
          .build();
  return t;
}

// No uuid, store or deletion column is listed, because the tenant mixin brings them;
// get_last_successful relies on its `deleted` column.
const orm::Table& ReconciliationLog::orm_table() {
  // Run time and status are required without a default, so a row can't be saved before both are
  // set. The two product counts start at 0.
  static const orm::Table t =
      orm::Table::builder<ReconciliationLog>("reconciliation_log")
          .mixin(tenant_mixin<ReconciliationLog>())
          .column("last_run", &ReconciliationLog::last_run, orm::col().not_null())
          .column("status", &ReconciliationLog::status, text(20).not_null())
          .column("products_checked", &ReconciliationLog::products_checked, orm::col().default_value(0))
          .column("products_fixed", &ReconciliationLog::products_fixed, orm::col().default_value(0))
          .column("details", &ReconciliationLog::details)
          .column("error_message", &ReconciliationLog::error_message, long_text())
          .build();
  return t;
}

// Store, table and record are required, as a conflict can't be traced to its row without them.
// Both data columns may stay empty.
const orm::Table& ConflictLog::orm_table() {
  // Resolution time and creation time both default to the present, so a row saved without an
  // explicit resolution time looks resolved at the moment it was written, even if `resolution` is
  // empty.
  static const orm::Table t =
      orm::Table::builder<ConflictLog>("conflict_log")
          .mixin(soft_delete_mixin<ConflictLog>())
          .column("uuid", &ConflictLog::uuid, own_uuid_key())
          .column("store_uuid", &ConflictLog::store_uuid, text(36).not_null().index())
          .column("table_name", &ConflictLog::table_name, text(64).not_null())
          .column("record_uuid", &ConflictLog::record_uuid, text(36).not_null().index())
          .column("local_data", &ConflictLog::local_data, long_text())
          .column("remote_data", &ConflictLog::remote_data, long_text())
          .column("resolution", &ConflictLog::resolution, text(32))
          .column("resolved_at", &ConflictLog::resolved_at, orm::col().default_with(now_value))
          .column("created_at", &ConflictLog::created_at, orm::col().default_with(now_value))
          .column("deleted", &ConflictLog::deleted, orm::col().default_value(false))
          .build();
  return t;
}

// Records which of two rows stayed and which gave way, with the data of both as long text. The
// data may be missing; the two uuids may not.
const orm::Table& RecordMerge::orm_table() {
  // An empty uuid is treated as null and then meets the not-null rule, so "" can't pass for a real
  // uuid. Of the two device columns just the kept one is indexed, so a search by the device that
  // gave way has no index to use.
  static const orm::Table t =
      orm::Table::builder<RecordMerge>("record_merge")
          .mixin(tenant_mixin<RecordMerge>())
          .column("table_name", &RecordMerge::table_name, text(64).not_null())
          .column("kept_uuid", &RecordMerge::kept_uuid, text(36).not_null().empty_is_null())
          .column("gave_way_uuid", &RecordMerge::gave_way_uuid, text(36).not_null().empty_is_null())
          .column("kept_device_uuid", &RecordMerge::kept_device_uuid, text(36).index())
          .column("gave_way_device_uuid", &RecordMerge::gave_way_device_uuid, text(36))
          .column("kept_data", &RecordMerge::kept_data, long_text())
          .column("gave_way_data", &RecordMerge::gave_way_data, long_text())
          .build();
  return t;
}

// The unique pair allows one row per store and table. Moving a checkpoint therefore means updating
// the existing row; a second insert for the same pair fails.
const orm::Table& SyncMeta::orm_table() {
  // Without a mixin there is no soft deletion, so no hidden row can hold on to a store and table
  // pair. The checkpoint columns may be null, and a reader has to handle a row that has none yet.
  static const orm::Table t = orm::Table::builder<SyncMeta>("sync_meta")
                                  .column("id", &SyncMeta::id, orm::col().primary_key())
                                  .column("store_uuid", &SyncMeta::store_uuid, text(36).not_null())
                                  .column("table_name", &SyncMeta::table_name, text(64).not_null())
                                  .column("checkpoint", &SyncMeta::checkpoint)
                                  .column("checkpoint_uuid", &SyncMeta::checkpoint_uuid, text(36))
                                  .column("last_verified_at", &SyncMeta::last_verified_at)
                                  .unique("uq_sync_meta_store_table", {"store_uuid", "table_name"})
                                  .build();
  return t;
}

// One row stands for one record of one table in one store. A repeated failure has to update that
// row, since a second insert breaks the unique rule; the try count and the first and last failure
// times exist for this.
const orm::Table& PullFailure::orm_table() {
  // The try count starts at 0, so the code that writes the first failure must set or raise it
  // itself. Neither failure time has a default.
  static const orm::Table t = orm::Table::builder<PullFailure>("pull_failure")
                                  .column("id", &PullFailure::id, orm::col().primary_key())
                                  .column("store_uuid", &PullFailure::store_uuid, text(36).not_null())
                                  .column("table_name", &PullFailure::table_name, text(64).not_null())
                                  .column("record_uuid", &PullFailure::record_uuid, text(36).not_null())
                                  .column("error", &PullFailure::error, long_text())
                                  .column("first_failed_at", &PullFailure::first_failed_at)
                                  .column("last_failed_at", &PullFailure::last_failed_at)
                                  .column("tries", &PullFailure::tries, orm::col().not_null().default_value(0))
                                  .unique("uq_pull_failure_record", {"store_uuid", "table_name", "record_uuid"})
                                  .build();
  return t;
}

// The user uuid is the primary key, so a user has at most one row and further failures add to its
// count.
const orm::Table& TotpAttempt::orm_table() {
  // The lock time has no default: a new row is not locked until a time is written. The first
  // failure time is likewise left to the writer.
  static const orm::Table t =
      orm::Table::builder<TotpAttempt>("totp_attempt")
          .column("user_uuid", &TotpAttempt::user_uuid, text(36).primary_key())
          .column("failures", &TotpAttempt::failures, orm::col().not_null().default_value(0))
          .column("first_failed_at", &TotpAttempt::first_failed_at)
          .column("locked_until", &TotpAttempt::locked_until)
          .build();
  return t;
}

// The shift may be missing, so sums by shift must allow for refunds that belong to none. Sale,
// user, amount and creation time are required.
const orm::Table& ShiftRefund::orm_table() {
  // No column here has a default, not even the creation time, which most other tables in this file
  // fill with the present; a writer that leaves it out gets a refused row. There is no soft-delete
  // mixin either.
  static const orm::Table t =
      orm::Table::builder<ShiftRefund>("shift_refund")
          .column("uuid", &ShiftRefund::uuid, text(36).primary_key())
          .column("sale_uuid", &ShiftRefund::sale_uuid, text(36).not_null())
          .column("shift_uuid", &ShiftRefund::shift_uuid, text(36))
          .column("user_uuid", &ShiftRefund::user_uuid, text(36).not_null())
          .column("payment_mode", &ShiftRefund::payment_mode, text(50))
          .column("amount", &ShiftRefund::amount, orm::col().not_null())
          .column("created_at", &ShiftRefund::created_at, orm::col().not_null())
          .column("store_uuid", &ShiftRefund::store_uuid, text(36))
          .build();
  return t;
}

// Operation and resource type are required. The resource id may be empty, for actions that don't
// concern a single record.
const orm::Table& AuditLog::orm_table() {
  // Success defaults to true, so a failed action has to be stored with an explicit false or it
  // reads as having worked. The before and after data are kept in this table even though to_dict
  // leaves them out.
  static const orm::Table t =
      orm::Table::builder<AuditLog>("audit_log")
          .mixin(soft_delete_mixin<AuditLog>())
          .column("uuid", &AuditLog::uuid, own_uuid_key())
          .column("timestamp", &AuditLog::timestamp, orm::col().default_with(now_value))
          .column("operation", &AuditLog::operation, text(20).not_null())
          .column("resource_type", &AuditLog::resource_type, text(50).not_null())
          .column("resource_id", &AuditLog::resource_id, text(36))
          .column("store_uuid", &AuditLog::store_uuid, text(36))
          .column("device_uuid", &AuditLog::device_uuid, text(36))
          .column("user_id", &AuditLog::user_id, text(36))
          .column("ip_address", &AuditLog::ip_address, text(45))
          .column("user_agent", &AuditLog::user_agent, long_text())
          .column("before_data", &AuditLog::before_data)
          .column("after_data", &AuditLog::after_data)
          .column("details", &AuditLog::details)
          .column("success", &AuditLog::success, orm::col().default_value(true))
          .build();
  return t;
}

// The event type is the one required fact about the event; user, device and store may be empty, so
// an event can be kept when none of them is known.
const orm::Table& SecurityLog::orm_table() {
  // Severity falls back to "INFO", so a graver event has to name its level itself.
  static const orm::Table t =
      orm::Table::builder<SecurityLog>("security_log")
          .mixin(soft_delete_mixin<SecurityLog>())
          .column("uuid", &SecurityLog::uuid, own_uuid_key())
          .column("timestamp", &SecurityLog::timestamp, orm::col().default_with(now_value))
          .column("event_type", &SecurityLog::event_type, text(50).not_null())
          .column("severity", &SecurityLog::severity, text(20).default_value("INFO"))
          .column("store_uuid", &SecurityLog::store_uuid, text(36))
          .column("device_uuid", &SecurityLog::device_uuid, text(36))
          .column("user_id", &SecurityLog::user_id, text(36))
          .column("ip_address", &SecurityLog::ip_address, text(45))
          .column("user_agent", &SecurityLog::user_agent, long_text())
          .column("details", &SecurityLog::details)
          .build();
  return t;
}

// Just the violation type is required, so a row can be written even when the user or the record
// isn't known.
const orm::Table& TenantViolationLog::orm_table() {
  // The store columns are plain text, not declared through uuid_ref, so expected and actual store
  // can hold a uuid with no matching row in the store table.
  static const orm::Table t =
      orm::Table::builder<TenantViolationLog>("tenant_violation_log")
          .mixin(soft_delete_mixin<TenantViolationLog>())
          .column("uuid", &TenantViolationLog::uuid, own_uuid_key())
          .column("timestamp", &TenantViolationLog::timestamp, orm::col().default_with(now_value))
          .column("store_uuid", &TenantViolationLog::store_uuid, text(36))
          .column("device_uuid", &TenantViolationLog::device_uuid, text(36))
          .column("user_id", &TenantViolationLog::user_id, text(36))
          .column("ip_address", &TenantViolationLog::ip_address, text(45))
          .column("violation_type", &TenantViolationLog::violation_type, text(100).not_null())
          .column("record_uuid", &TenantViolationLog::record_uuid, text(36))
          .column("expected_store", &TenantViolationLog::expected_store, text(36))
          .column("actual_store", &TenantViolationLog::actual_store, text(36))
          .column("details", &TenantViolationLog::details)
          .build();
  return t;
}

}  // namespace kov::models
