// The outbox writer behind the session hooks: one pending outbox row per record and kind of change,
// renewed rather than repeated while it waits to be pushed.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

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

}  // namespace kov::models
