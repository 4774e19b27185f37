// What the sync dashboard shows of the till's own records: the device and store, recent cycles, the
// outbox, cycle statistics, conflicts, the data's health and each synchronised table's health, plus
// the rules the page applies to the manager's status (flattening, stalled cycles, rounding).
// Every read answers its section or throws; the page decides what a failed section shows.
#pragma once

#include <optional>
#include <string>

#include "platform/orm/orm.h"

namespace kov::services::sync_admin {

using Json = nlohmann::json;

// A condition over a table's `store_uuid`: the store's rows when one is known (with `keep_unowned`, rows
// without a store too), every row when `store` is empty. Adds its parameter to `params`.
std::string store_condition(const std::string& store, orm::Params& params, bool keep_unowned = false);
// The store's rows and those of no store, as store_condition keeps them, read by an index of the moment
// or state a read asks for (the cycles', the week's sales') that carries the store, rather than by the
// store's index, which holds every row of a one-store till.
std::string cycle_scope(const std::string& store, orm::Params& params);

// The till's device row: name, short uuid, last seen, store, branch and its name, last sync; the
// error form {error: "Device not registered", device_uuid} when no live row has that uuid.
Json device_info(orm::Session& session, const Json& device_uuid);
// The till's store (`configured`, else the first live one) with its device and branch counts; the
// error form {error: "No store found"} without one.
Json store_info(orm::Session& session, const std::string& configured);
// The ten latest cycles, newest first, with their shown status and duration.
Json recent_sync_history(orm::Session& session, const std::string& store);
// The pending outbox by table and by operation, its ten newest rows, and the dead letters by table.
Json pending_breakdown(orm::Session& session, const std::string& store);
// The fifty newest outbox rows whatever their status.
Json recent_operations(orm::Session& session, const std::string& store);
// The changes the cloud has not taken, newest try first (at most fifty): each outbox row with a
// refusal on it, waiting out its back-off or given up, with its table, record, the record's name where
// it has one (a NUL character in it shown as U+2400), the reason, tries, status and when it is tried
// again.
Json refused_changes(orm::Session& session, const std::string& store);
// Cycles of the last 30 days: counts by outcome, rates, mean duration and records moved.
Json sync_statistics(orm::Session& session, const std::string& store);
// Conflicts: their total, those of the last 7 days, and the five latest, each with its record and a
// sentence of what happened (conflict_words.h).
Json conflict_summary(orm::Session& session, const std::string& store);
// Whether the database answers, live row counts, last week's sales and how fresh the data is.
Json system_health(orm::Session& session, const std::string& store);
// One entry per synchronised table (missing tables and queued rows of unknown tables first, then by
// severity and age): its freshness, local rows, pending changes, dead letters and conflicts.
Json table_health(orm::Session& session, const std::string& store);
// The latest hundred conflicts of the store (and of no store), newest first, in their report form with
// the page's words for each (conflict_words.h).
Json latest_conflicts(orm::Session& session, const std::string& store);

// The status shown for one cycle record: "stalled" for a cycle in progress for more than 15 minutes,
// "unknown" without a status, else its own.
std::string present_sync_status(const std::optional<std::string>& status,
                                const std::optional<orm::Timestamp>& start_time, orm::Timestamp now);
// The manager's status object flattened for display (28 keys), from get_status's answer.
Json flatten_status(const Json& manager_status);
// Rounds halves to even at `places` decimals, as the pages' ages and rates are rounded.
double round_half_even(double value, int places);

}  // namespace kov::services::sync_admin
