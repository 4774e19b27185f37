// The change outbox hooks: every flush writes one pending outbox row per changed synchronised record
// and kind of change, in the flush's own transaction, and turns deletes into soft deletes.
#include "models/outbox.h"

#include <cctype>
#include <exception>
#include <string>
#include <unordered_map>

#include "config/logging_config.h"
#include "models/derived.h"
#include "models/field_marks.h"
#include "models/outbox_states.h"
#include "models/sync_record.h"
#include "platform/orm/key_slices.h"
#include "platform/text/text.h"

namespace kov::models {
namespace {

bool is_true(const std::optional<std::string>& v) {
  if (!v) return false;
  const std::string t = text::lower(*v);
  return t == "true" || t == "1" || t == "yes" || t == "on";
}

bool empty_value(const orm::Value& v) { return v.is_null() || (v.is_text() && v.as_text_ref().empty()); }

bool has(const orm::Record& r, std::string_view column) { return r.table().find(column) != nullptr; }

orm::Value value_of(const orm::Record& r, std::string_view column) {
  return has(r, column) ? r.table().get(r, column) : orm::Value();
}

bool flag_set(const orm::Record& r, std::string_view column) {
  const orm::Value v = value_of(r, column);
  return !v.is_null() && v.as_bool();
}

// Outbox rows are never about outbox rows, and only the synchronised types have any.
bool outboxed(const orm::Record& r) {
  return &r.table() != &OperationLog::orm_table() && is_syncable(r.table());
}

PendingOperations& pending_set(orm::Session& session) {
  auto& slot = session.info()[kPendingOperations];
  if (auto* set = std::any_cast<PendingOperations>(&slot)) return *set;
  slot = PendingOperations{};
  return *std::any_cast<PendingOperations>(&slot);
}

void queue(orm::Session& session, const orm::Record& r, const std::string& uuid, const char* operation,
           const OutboxTenant& tenant, PendingOperations& pending, const nlohmann::json& marks = nullptr) {
  if (pending.count({uuid, operation})) return;
  create_operation_log(session, r.table().name(), uuid, operation, tenant.device, tenant.store, pending, marks);
}

std::string now_text() { return iso_timestamp(orm::format_timestamp(utcnow())); }

// The fields the flush's change of the record marks, with those its stamping listeners set beside them
// (a person's cost price and when it was set; the time of a delete or restore).
nlohmann::json marks_of_change(orm::Session& session, orm::Record& r) {
  const auto changes = session.history(r);
  derived::keep_person_figures(session, r, &changes);
  const std::string at = now_text();
  nlohmann::json marks = field_marks::of_changes(session, r, session.history(r), at);
  if (marks.contains("deleted") && has(r, "deleted_at") && !marks.contains("deleted_at"))
    marks["deleted_at"] = {{"at", at}, {"from", nullptr}};
  return marks;
}

void complete_new_record(orm::Record& r, const OutboxTenant& tenant) {
  const orm::Table& t = r.table();
  if (has(r, "store_uuid") && empty_value(t.get(r, "store_uuid"))) t.set(r, "store_uuid", tenant.store);
  if (has(r, "device_uuid") && empty_value(t.get(r, "device_uuid"))) t.set(r, "device_uuid", tenant.device);
  if (has(r, "uuid") && empty_value(t.get(r, "uuid"))) t.set(r, "uuid", new_uuid());
  if (has(r, "created_at") && empty_value(t.get(r, "created_at")))
    t.set(r, "created_at", orm::format_timestamp(utcnow()));
  // A record written here has never been pushed in this state, whatever its writer copied in.
  if (has(r, "last_synced")) t.set(r, "last_synced", orm::Value());
}

void write_outbox_rows(orm::Session& session, const OutboxTenant& tenant) {
  PendingOperations& pending = pending_set(session);

  for (const auto& r : session.new_objects()) {
    if (!outboxed(*r)) continue;
    complete_new_record(*r, tenant);
    if (flag_set(*r, "deleted")) continue;  // born deleted: nothing for the cloud to learn
    const orm::Value uuid = value_of(*r, "uuid");
    if (empty_value(uuid)) continue;
    queue(session, *r, uuid.as_text(), "INSERT", tenant, pending);
  }

  for (const auto& r : session.dirty_objects()) {
    if (!outboxed(*r)) continue;
    const orm::Value uuid = value_of(*r, "uuid");
    if (empty_value(uuid)) continue;
    bool soft_deleted_now = false;
    for (const auto& change : session.history(*r))
      if (change.name == "deleted")
        soft_deleted_now = !change.new_value.is_null() && change.new_value.as_bool();
    if (!soft_deleted_now &&
        derived::only_copies_changed(session, *r, session.history(*r), derived::bookkeeping_columns()))
      continue;  // a new copy of a figure summed from other rows: every till and the cloud work it out
    nlohmann::json marks = marks_of_change(session, *r);
    if (soft_deleted_now) {
      DeviceDeletionTracker::mark_deleted(uuid.as_text());
      if (has(*r, "last_synced")) r->table().set(*r, "last_synced", orm::Value());
      queue(session, *r, uuid.as_text(), "DELETE", tenant, pending, marks);
      continue;
    }
    queue(session, *r, uuid.as_text(), "UPDATE", tenant, pending, marks);
  }

  for (const auto& r : session.deleted_objects()) {
    if (!outboxed(*r)) continue;
    const orm::Value uuid = value_of(*r, "uuid");
    if (empty_value(uuid)) continue;
    if (has(*r, "deleted")) {
      if (flag_set(*r, "deleted")) continue;  // a tombstone deleted again leaves the table for good
      const orm::Table& t = r->table();
      t.set(*r, "deleted", orm::Value(true));
      if (has(*r, "deleted_at")) t.set(*r, "deleted_at", orm::format_timestamp(utcnow()));
      if (has(*r, "last_synced")) t.set(*r, "last_synced", orm::Value());
      session.cancel_delete(*r);  // the same flush writes it as an update of its row
      DeviceDeletionTracker::mark_deleted(uuid.as_text());
      const std::string at = now_text();
      queue(session, *r, uuid.as_text(), "DELETE", tenant, pending,
            {{"deleted", {{"at", at}, {"from", false}}}, {"deleted_at", {{"at", at}, {"from", nullptr}}}});
      continue;
    }
    queue(session, *r, uuid.as_text(), "DELETE", tenant, pending);
  }
}

// What a new change of a record does to its waiting row: sent at the next round, marking the fields
// of both changes. A row that counts every field (marks none) keeps counting so.
void renew(OperationLog& row, const std::string& device_uuid, const std::string& store_uuid,
           const nlohmann::json& marks) {
  row.timestamp = utcnow();
  if (!device_uuid.empty()) row.device_uuid = device_uuid;
  if (!store_uuid.empty()) row.store_uuid = store_uuid;
  row.last_error.reset();
  if (row.changed_fields && !row.changed_fields->empty()) {
    nlohmann::json held = field_marks::from_text(row.changed_fields);
    field_marks::merge(held, marks);
    row.changed_fields = held.is_object() ? std::optional(field_marks::to_text(held)) : std::nullopt;
  }
  // The refusal that put the row on hold was of the record as it was.
  row.next_retry_at.reset();
}

// The columns renew() writes.
constexpr std::string_view kRenewedColumns[] = {"timestamp",  "device_uuid",    "store_uuid",
                                                "last_error", "changed_fields", "next_retry_at"};

// `marks`: their stored text (field_marks::to_text), none for every field.
std::shared_ptr<OperationLog> new_row(const std::string& table_name, const std::string& record_uuid,
                                      const std::string& operation, const std::string& device_uuid,
                                      const std::string& store_uuid, std::optional<std::string> marks) {
  auto row = std::make_shared<OperationLog>();
  row->table_name = table_name;
  row->record_uuid = record_uuid;
  row->operation = operation;
  row->timestamp = utcnow();
  row->status = text_of(OutboxStatus::pending);
  row->device_uuid = device_uuid;
  row->store_uuid = store_uuid;
  row->changed_fields = std::move(marks);
  return row;
}

}  // namespace

void create_operation_log(orm::Session& session, const std::string& table_name,
                           const std::string& record_uuid, const std::string& operation,
                           const std::string& device_uuid, const std::string& store_uuid,
                           PendingOperations& pending_ops, const nlohmann::json& marks) {
  try {
    std::shared_ptr<OperationLog> row;
    // The session lets go of the rows this hook writes once the flush has written them, so that a job
    // writing many records does not hold one more per record (each statement's autoflush compares
    // every held object): a later change finds its row again by this query. A row the session held
    // already is someone's (a caller's) and stays.
    bool ours = true;
    {
      auto no_flush = session.no_autoflush();  // a query must not start a flush inside this one
      static const std::string kNewestPending =
          "SELECT uuid FROM " + orm::quote_identifier(OperationLog::orm_table().name()) +
          " WHERE table_name = ? AND record_uuid = ? AND operation = ? AND status = ? ORDER BY \"timestamp\" "
          "DESC, uuid DESC LIMIT 1";
      const orm::Rows keys = session.execute_cached(
          kNewestPending, std::vector<orm::Value>{orm::Value(table_name), orm::Value(record_uuid),
                                                  orm::Value(operation), orm::Value(text_of(OutboxStatus::pending))});
      if (!keys.empty()) {
        ours = !session.held(OperationLog::orm_table(), keys[0][0]);
        row = session.get<OperationLog>(keys[0][0]);
      }
    }
    if (row) {
      renew(*row, device_uuid, store_uuid, marks);
    } else {
      row = new_row(table_name, record_uuid, operation, device_uuid, store_uuid,
                    marks.is_object() ? std::optional(field_marks::to_text(marks)) : std::nullopt);
      session.add(row);
    }
    if (ours) session.release_after_flush(row);
    pending_ops.insert({record_uuid, operation});
  } catch (const std::exception& e) {
    config::get_logger("app")->error("Failed to create operation log: {}", e.what());
    throw;  // a change without its outbox row must not commit
  }
}

namespace {

// The row as an INSERT of the session writes it: a null column that has a default takes it.
std::vector<orm::Value> insert_values(const OperationLog& row) {
  const auto& columns = OperationLog::orm_table().columns();
  std::vector<orm::Value> out;
  out.reserve(columns.size());
  for (const orm::Column& c : columns) {
    orm::Value v = c.get(row);
    out.push_back(v.is_null() && c.has_default() ? c.make_default() : std::move(v));
  }
  return out;
}

// OR FAIL, as for one row at a time a failure leaves nothing of the statement to undo: the engine then
// keeps no undo copy of the pages it touches, each of which it would encrypt.
std::string insert_sql() {
  std::string names, marks;
  for (const orm::Column& c : OperationLog::orm_table().columns()) {
    names += (names.empty() ? "" : ", ") + orm::quote_identifier(c.name());
    marks += marks.empty() ? "?" : ", ?";
  }
  return "INSERT OR FAIL INTO " + orm::quote_identifier(OperationLog::orm_table().name()) + " (" + names +
         ") VALUES (" + marks + ")";
}

std::string renew_sql() {
  std::string sets;
  for (std::string_view c : kRenewedColumns)
    sets += (sets.empty() ? "" : ", ") + orm::quote_identifier(std::string(c)) + " = ?";
  return "UPDATE OR FAIL " + orm::quote_identifier(OperationLog::orm_table().name()) + " SET " + sets +
         " WHERE uuid = ?";
}

}  // namespace

void queue_plain_changes(orm::Session& session, const std::string& table_name, const std::string& operation,
                         const std::vector<PlainChange>& changes, const OutboxTenant& tenant) {
  if (changes.empty()) return;
  try {
    const orm::Table& t = OperationLog::orm_table();
    auto no_flush = session.no_autoflush();
    // The newest waiting row of each record, as create_operation_log finds it. The `+` keeps the lookup
    // on the index of the record: the indexes that lead with the status hold every waiting row.
    static const std::vector<std::string> kRead = {"record_uuid", "uuid",       "timestamp",     "device_uuid",
                                                   "store_uuid",  "last_error", "changed_fields", "next_retry_at"};
    std::string columns;
    for (const std::string& c : kRead) columns += (columns.empty() ? "" : ", ") + orm::quote_identifier(c);
    const std::vector<orm::Value> fixed = {orm::Value(table_name), orm::Value(operation),
                                           orm::Value(text_of(OutboxStatus::pending))};
    const std::size_t width = orm::room_for_keys(fixed.size());
    const std::string select = "SELECT " + columns + " FROM " + orm::quote_identifier(t.name()) +
                               " WHERE +table_name = ? AND +operation = ? AND +status = ? AND record_uuid IN (" +
                               orm::padded_marks(width) + ") ORDER BY record_uuid, \"timestamp\" DESC, uuid DESC";
    std::vector<std::string> records;
    records.reserve(changes.size());
    for (const PlainChange& c : changes) records.push_back(c.record_uuid);
    std::unordered_map<std::string, std::shared_ptr<OperationLog>> waiting;
    for (const orm::KeySlice& slice : orm::key_slices_of(records, width)) {
      for (const orm::Row& r : session.execute_cached(select, orm::padded_values(slice, width, fixed))) {
        const std::string record = r[0].as_text();
        if (waiting.count(record)) continue;  // an older row of the record
        auto row = std::make_shared<OperationLog>();
        for (std::size_t i = 1; i < kRead.size(); ++i) t.column(kRead[i]).set(*row, r[i]);
        waiting.emplace(record, std::move(row));
      }
    }

    static const std::string kInsert = insert_sql(), kRenew = renew_sql();
    for (const PlainChange& c : changes) {
      auto it = waiting.find(c.record_uuid);
      if (it != waiting.end()) {
        OperationLog& row = *it->second;
        renew(row, tenant.device, tenant.store, field_marks::from_text(c.marks));
        std::vector<orm::Value> values;
        for (std::string_view column : kRenewedColumns) values.push_back(t.column(column).get(row));
        values.emplace_back(row.uuid);
        session.execute_cached(kRenew, values);
        // A row the session holds is read again when next asked for.
        if (auto held = session.held(t, orm::Value(row.uuid))) session.expire(*held);
        continue;
      }
      auto row = new_row(table_name, c.record_uuid, operation, tenant.device, tenant.store, c.marks);
      session.execute_cached(kInsert, insert_values(*row));
      waiting.emplace(c.record_uuid, std::move(row));  // the same record again renews this row
    }
  } catch (const std::exception& e) {
    config::get_logger("app")->error("Failed to create operation log: {}", e.what());
    throw;
  }
}

std::optional<OutboxTenant> outbox_tenant(const orm::Session& session) {
  if (sync_silenced(session)) return std::nullopt;
  if (is_true(tenant_setting("TESTING"))) return std::nullopt;
  OutboxTenant tenant{tenant_setting("STORE_UUID").value_or(""), tenant_setting("DEVICE_UUID").value_or("")};
  if (tenant.store.empty() || tenant.device.empty()) return std::nullopt;  // not enrolled: nothing is queued yet
  return tenant;
}

void enhanced_before_flush_handler(orm::Session& session) {
  try {
    const std::optional<OutboxTenant> tenant = outbox_tenant(session);
    if (!tenant) return;
    write_outbox_rows(session, *tenant);
  } catch (const std::exception& e) {
    config::get_logger("app")->error("Error in enhanced_before_flush_handler: {}", e.what());
    throw;  // fails the flush, and with it the commit: a change is never committed without its row
  }
}

namespace {

// The keys queued in this flush are spent once it is written or rolled back.
void clear_pending_operations(orm::Session& session) {
  derived::clear_marks(session);
  auto it = session.info().find(kPendingOperations);
  if (it == session.info().end()) return;
  if (auto* set = std::any_cast<PendingOperations>(&it->second)) {
    set->clear();
  } else {
    it->second = PendingOperations{};
  }
}

}  // namespace

void enhanced_after_flush_handler(orm::Session& session, const orm::FlushResult&) {
  try {
    clear_pending_operations(session);
  } catch (const std::exception& e) {
    config::get_logger("app")->error("Error in enhanced_after_flush_handler: {}", e.what());
    throw;
  }
}

void enhanced_after_rollback_handler(orm::Session& session) {
  try {
    clear_pending_operations(session);
  } catch (const std::exception& e) {
    // A rollback is already the way out of a failure; its listener must not hide that failure.
    config::get_logger("app")->error("Error in enhanced_after_rollback_handler: {}", e.what());
  }
}

}  // namespace kov::models
