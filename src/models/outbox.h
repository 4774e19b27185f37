// The outbox writer behind the session hooks: one pending outbox row per record and kind of change,
// renewed rather than repeated while it waits to be pushed.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "models/registry.h"

namespace kov::models {

// Renews the newest pending row of (table, record, operation) — time, device and store when given,
// last error cleared, `marks` added to the fields it marks (models/field_marks.h) — or adds a new one
// to `session` marking them (null marks: every field, as an INSERT sends); then notes (record,
// operation) in `pending_ops`.
// Called by the before-flush hook only. An error is logged and raised, so that the flush fails.
void create_operation_log(orm::Session& session, const std::string& table_name,
                           const std::string& record_uuid, const std::string& operation,
                           const std::string& device_uuid, const std::string& store_uuid,
                           PendingOperations& pending_ops, const nlohmann::json& marks = nullptr);

// Where the outbox rows of a session's changes go: the store and this till. None while no change is
// queued: the sync engine's own writes, testing mode, a till not enrolled yet.
struct OutboxTenant {
  std::string store, device;
};
std::optional<OutboxTenant> outbox_tenant(const orm::Session& session);

// A change of a record written with a plain statement rather than by a flush, and the fields it marks
// (their text as field_marks::to_text stores it; none: every field).
struct PlainChange {
  std::string record_uuid;
  std::optional<std::string> marks;
};

// The outbox rows of such changes of one table's records, in the writer's transaction: each renews the
// record's newest waiting row of `operation`, or adds one, as create_operation_log does, with plain
// statements too, so that a writer of many records holds none of them in the session. Call it with the
// session flushed; a waiting row the session holds is expired.
void queue_plain_changes(orm::Session& session, const std::string& table_name, const std::string& operation,
                         const std::vector<PlainChange>& changes, const OutboxTenant& tenant);

}  // namespace kov::models
