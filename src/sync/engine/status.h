// Read-only reports on the change outbox: counts by status and table, the oldest pending rows, the
// dead letters by kind, child records queued while their parent is neither queued nor synchronised,
// and the whole report as one mapping or as text for an operator. Nothing here writes or commits.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/orm/orm.h"

namespace kov::sync::engine {

using Report = nlohmann::ordered_json;
using StoreScope = std::optional<std::string>;  // none or empty text: every store

// Key of `by_kind` for dead letters without an error kind (how a JSON rendering writes a missing key).
inline constexpr const char* kNoKind = "null";

// Child table -> its (parent table, foreign-key column of the child) pairs, in order.
using FkRelationships = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;
const FkRelationships& known_fk_relationships();
// Table name -> descriptor over the synchronised tables.
const std::map<std::string, const orm::Table*>& model_by_table();

// {by_status: {status: n}, pending_by_table: {table: n}, largest first}.
Report queue_status(orm::Session& session, const StoreScope& store_uuid = std::nullopt);
// The `limit` longest-waiting pending rows, oldest first (rows without a time first): table_name,
// retry_count, age_seconds (null without a time; negative when stamped ahead of the clock),
// error_kind, last_error.
Report oldest_pending(orm::Session& session, const StoreScope& store_uuid = std::nullopt,
                      std::int64_t limit = 10);
// {by_kind: {kind: n}, sample: [{table_name, record_uuid, retry_count, last_error (first 200
// characters, "" when none)}]}, the sample latest attempt first and never-attempted rows last.
Report dead_letter_summary(orm::Session& session, const StoreScope& store_uuid = std::nullopt,
                           std::int64_t sample_limit = 10);
// "child -> parent" -> the store's pending child rows whose parent is neither synchronised nor has a
// pending row; relationships without risk are left out. Without a store only rows without one count.
Report fk_orphan_risk(orm::Session& session, const StoreScope& store_uuid);
// {generated_at, queue, oldest_pending, dead_letters, fk_orphan_risk ({} when left out)}.
Report full_report(orm::Session& session, const StoreScope& store_uuid, bool include_fk_risk = true);
// The full report (orphan risk included) as the operator's fixed-layout text, every line ended by "\n".
std::string format_report(const Report& report);
// Builds the whole report first, then writes it: a failed read writes nothing.
void print_report(orm::Session& session, const StoreScope& store_uuid, std::ostream& out);
// The same to standard output, for operators' scripts.
void print_report(orm::Session& session, const StoreScope& store_uuid);

}  // namespace kov::sync::engine
