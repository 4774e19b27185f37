/*
 * Builds the JSON of the sync pages from the till's own tables: the outbox, the log of cycles, the
 * conflict notes and the per-table checkpoints. Most readers first ask `store_condition` or
 * `cycle_scope` for a piece of SQL; the same call adds the store to the parameters, so text and
 * parameters must go into the same statement. Times leave as ISO text and missing values mostly as
 * null. `flatten_status` differs in that it reshapes the manager's status object and reads no
 * table.
 */
#include "services/sync_admin/status.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <set>
#include <vector>

#include "models/cycle_states.h"
#include "models/logs.h"
#include "models/registry.h"
#include "models/tenancy.h"
#include "models/wire.h"
#include "platform/tz/tz.h"
#include "services/sync_admin/conflict_words.h"

namespace kov::services::sync_admin {
namespace {

using std::chrono::hours;
using Timestamp = orm::Timestamp;

Json iso(const std::optional<Timestamp>& t) { return t ? Json(tz::format_iso(*t)) : Json(nullptr); }

// Fractional hours: 90 minutes give 1.5. The result is negative when `earlier` lies ahead of
// `later`, and the age thresholds below then take it as fresh.
double hours_between(Timestamp earlier, Timestamp later) {
  return std::chrono::duration<double>(later - earlier).count() / 3600.0;
}

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A JSON value as a whole number, a fraction dropped; null, text and the like count 0.
std::int64_t whole(const Json& v) {
  // Tested before the general number case, because a large integer taken through a double would
  // lose digits.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  // Cuts towards zero: 2.9 gives 2 and -2.9 gives -2.
  if (v.is_number()) return static_cast<std::int64_t>(std::trunc(v.get<double>()));
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return 0;
}

// Reads the first column of the first row; no row or a NULL counts 0, so callers need no check of
// their own.
std::int64_t count_of(orm::Session& session, const std::string& sql, const orm::Params& params) {
  const orm::Rows rows = session.execute(sql, params);
  if (rows.empty() || rows[0][0].is_null()) return 0;
  return rows[0][0].as_integer();
}

// {group: count} of the outbox rows with `status` under the store condition, grouped by `column`.
Json grouped_outbox_counts(orm::Session& session, const std::string& column, models::OutboxStatus status,
                           const std::string& store, std::int64_t* total) {
  orm::Params params{{"status", models::text_of(status)}};
  // Adds the store to `params`, so it has to run before the statement is executed. `column` goes
  // into the SQL as it stands and must therefore be a fixed column name, not outside text.
  const std::string where = store_condition(store, params);
  Json counts = Json::object();
  for (const orm::Row& row : session.execute("SELECT " + column +
                                                 ", COUNT(*) FROM operation_log WHERE status = "
                                                 ":status AND " +
                                                 where + " GROUP BY " + column,
                                             params)) {
    // JSON keys are text, so the NULL group goes under "None"; `pending_breakdown` turns that key
    // back into an IS NULL test.
    const std::string key = row[0].is_null() ? "None" : row[0].as_text();
    counts[key] = row[1].as_integer();
    // Adds to what `total` already holds: the caller starts it at zero, or passes null when it
    // needs no sum.
    if (total) *total += row[1].as_integer();
  }
  return counts;
}

// How far a table is from the cloud, worst first.
struct HealthStatus {
  // Goes out as `status`.
  const char* name;
  // Goes out as `status_class`, which styles the row.
  const char* css;
  // Orders the rows in `table_health`, higher first; it is not sent to the page.
  int severity;
};
// Stale and never share severity 1, and recent and fresh share 0, so within these pairs the age of
// the checkpoint decides the order.
constexpr HealthStatus kCritical{"critical", "danger", 4};
constexpr HealthStatus kWarning{"warning", "warning", 2};
constexpr HealthStatus kStale{"stale", "secondary", 1};
constexpr HealthStatus kNever{"never", "dark", 1};
constexpr HealthStatus kRecent{"recent", "info", 0};
constexpr HealthStatus kFresh{"fresh", "success", 0};

// A row for what has no figures of its own: a missing table or the unmapped queue. It carries the
// same keys as the full rows in `table_health`, and `hours_ago` must be among them, since the sort
// there reads it from a const object, where a missing key is undefined behaviour.
Json health_entry(const std::string& table, const HealthStatus& status, std::int64_t issues) {
  return {{"table", table},
          {"status", status.name},
          {"status_class", status.css},
          {"issue_count", issues},
          {"hours_ago", nullptr},
          {"last_sync", "Unavailable"},
          {"last_verified", "Unavailable"},
          {"verified_ago", nullptr},
          {"local_count", 0},
          {"pending_count", 0},
          {"dead_letter_count", 0},
          {"conflicts_count", 0}};
}

// `from_where` must already hold a WHERE, because the store condition is joined on with AND; a
// caller without a condition passes "WHERE 1=1". `params` is taken by value, so the store added
// here does not reach the caller's list.
std::map<std::string, std::int64_t> counts_by_table(orm::Session& session, const std::string& from_where,
                                                    const std::string& store, orm::Params params = {}) {
  const std::string where = store_condition(store, params);
  std::map<std::string, std::int64_t> counts;
  for (const orm::Row& row : session.execute(
           "SELECT table_name, COUNT(*) FROM " + from_where + " AND " + where + " GROUP BY table_name",
           params)) {
    // Rows that name no table have no key to go under and are left out.
    if (!row[0].is_null()) counts[row[0].as_text()] = row[1].as_integer();
  }
  return counts;
}

// A table without rows in the grouped result has no entry, which means a count of 0.
std::int64_t value_or_zero(const std::map<std::string, std::int64_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

// A rate or mean for the page: a whole number stays whole, anything else has one decimal.
Json one_decimal(double value) { return round_half_even(value, 1); }

}  // namespace

// For an empty store the condition is true for every row and no parameter is added. Otherwise
// `:scope_store` is added to `params`, a name of its own so that it does not clash with a `:store`
// or `:status` of the caller. Without `keep_unowned`, rows whose store is NULL drop out, since
// NULL equals nothing.
std::string store_condition(const std::string& store, orm::Params& params, bool keep_unowned) {
  if (store.empty()) return "1=1";
  params.emplace_back("scope_store", store);
  return keep_unowned ? "(store_uuid = :scope_store OR store_uuid IS NULL)" : "store_uuid = :scope_store";
}

std::string cycle_scope(const std::string& store, orm::Params& params) {
  if (store.empty()) return "1=1";
  params.emplace_back("scope_store", store);
  // The unary plus changes no value but keeps SQLite from using an index on `store_uuid` for these
  // terms, which leaves the choice to the other conditions, such as the start time. Rows without a
  // store are kept here without being asked for.
  return "(+store_uuid = :scope_store OR +store_uuid IS NULL)";
}

// Anything but a text as `device_uuid`, null included, skips the query and gives the same error
// object as an unknown device, with the value handed back.
Json device_info(orm::Session& session, const Json& device_uuid) {
  std::shared_ptr<models::DeviceRegistry> device;
  if (device_uuid.is_string()) {
    // IS NOT 1 also keeps rows whose `deleted` is NULL, which a plain inequality would drop.
    device = session.query<models::DeviceRegistry>()
                 .where("uuid = :uuid AND deleted IS NOT 1", {{"uuid", device_uuid.get<std::string>()}})
                 .first();
  }
  if (!device) return {{"error", "Device not registered"}, {"device_uuid", device_uuid}};
  // Stays null when the device has no branch or its branch is not found.
  Json branch_name = nullptr;
  if (device->branch_uuid) {
    if (auto branch = session.get<models::Branch>(orm::Value(*device->branch_uuid)); branch)
      branch_name = text_or_null(branch->name);
  }
  // Cannot fail on the type: a device was found, and that happens only when `device_uuid` is a
  // text. An id shorter than eight characters is given whole.
  const std::string id = device_uuid.get<std::string>();
  return {{"device_uuid", device_uuid},
          {"device_name", text_or_null(device->device_name)},
          {"short_uuid", id.substr(0, 8)},
          {"last_seen", iso(device->last_seen)},
          {"store_uuid", text_or_null(device->store_uuid)},
          {"branch_uuid", text_or_null(device->branch_uuid)},
          {"branch_name", branch_name},
          {"last_sync_at", iso(device->last_sync_at)}};
}

Json store_info(orm::Session& session, const std::string& configured) {
  auto query = session.query<models::Store>();
  query.where("deleted IS NOT 1");
  // A till's own store, not whichever store the database lists first.
  if (!configured.empty()) query.where("uuid = :uuid", {{"uuid", configured}});
  // With no store configured, this is the first one the database returns, with no order asked for.
  auto store = query.first();
  if (!store) return {{"error", "No store found"}};
  const std::int64_t devices =
      session.query<models::DeviceRegistry>()
          .where("store_uuid = :store AND deleted IS NOT 1", {{"store", store->uuid}})
          .count();
  const std::int64_t branches =
      session.query<models::Branch>().where("store_uuid = :store", {{"store", store->uuid}}).count();
  return {{"store_uuid", store->uuid},
          {"name", text_or_null(store->name)},
          {"location", text_or_null(store->location)},
          {"device_count", devices},
          {"branch_count", branches},
          {"created_at", iso(store->created_at)}};
}

Json recent_sync_history(orm::Session& session, const std::string& store) {
  orm::Params params;
  const std::string where = cycle_scope(store, params);
  const auto logs =
      session.query<models::SyncLog>().where(where, params).order_by("start_time DESC").limit(10).all();
  // One `now` for the whole list, so that all entries are judged against the same moment.
  const Timestamp now = orm::utc_now();
  Json entries = Json::array();
  for (const auto& log : logs) {
    // Stays null unless both ends are known; a cycle still running therefore has no duration.
    Json duration = nullptr;
    if (log->start_time && log->end_time)
      duration = std::chrono::duration<double>(*log->end_time - *log->start_time).count();
    // The status passes through `present_sync_status`, so a run left in progress shows as stalled
    // here while its row stays unchanged.
    entries.push_back({{"uuid", log->uuid},
                       {"start_time", iso(log->start_time)},
                       {"end_time", iso(log->end_time)},
                       {"status", present_sync_status(log->status, log->start_time, now)},
                       {"sync_type", log->sync_type},
                       {"records_pushed", log->records_pushed.value_or(0)},
                       {"records_pulled", log->records_pulled.value_or(0)},
                       {"duration", duration},
                       {"error_message", text_or_null(log->error_message)}});
  }
  return entries;
}

// Makes two groupings of the waiting changes, a list of the newest ten, and a separate count of
// dead letters, which are not part of `total`.
Json pending_breakdown(orm::Session& session, const std::string& store) {
  std::int64_t total = 0;
  std::int64_t dead_total = 0;
  // Only this grouping feeds `total`; the one by operation covers the same rows and would count
  // them twice.
  Json by_table = grouped_outbox_counts(session, "table_name", models::OutboxStatus::pending, store, &total);
  Json by_operation =
      grouped_outbox_counts(session, "operation", models::OutboxStatus::pending, store, nullptr);
  // The newest ten, read newest first from each table's waiting changes in their index (a long queue is
  // never sorted whole); unstamped ones after them, as the sort by stamp puts them.
  std::vector<std::shared_ptr<models::OperationLog>> newest, unstamped;
  // Ten per table are enough: a change among the newest ten of all is also among the newest ten of
  // its own table. With three tables at most 30 stamped rows are read, however long the queue.
  for (const auto& [table, n] : by_table.items()) {
    (void)n;
    // Stamped and unstamped rows are read by separate queries, so that the sort below meets only
    // rows with a stamp.
    for (const bool stamped : {true, false}) {
      orm::Params params{{"status", models::text_of(models::OutboxStatus::pending)}};
      std::string where = "status = :status AND " + store_condition(store, params);
      // The key "None" stands for the NULL group of the count above, which an equality test would
      // not find.
      if (table == "None") {
        where += " AND table_name IS NULL";
      } else {
        where += " AND table_name = :table";
        params.emplace_back("table", table);
      }
      where += stamped ? " AND timestamp IS NOT NULL" : " AND timestamp IS NULL";
      auto q = session.query<models::OperationLog>().where(where, params);
      if (stamped) q.order_by("timestamp DESC");
      for (auto& op : q.limit(10).all()) (stamped ? newest : unstamped).push_back(std::move(op));
    }
  }
  // Merges the per-table lists. The dereference relies on the IS NOT NULL condition of the query
  // that filled `newest`. Equal stamps keep the order of the tables.
  std::stable_sort(newest.begin(), newest.end(),
                   [](const auto& a, const auto& b) { return *a->timestamp > *b->timestamp; });
  newest.insert(newest.end(), unstamped.begin(), unstamped.end());
  // Cut after the unstamped rows are joined on: 7 stamped and 5 unstamped leave the 7 and the
  // first 3 unstamped.
  if (newest.size() > 10) newest.resize(10);
  Json recent = Json::array();
  for (const auto& op : newest) {
    recent.push_back({{"table_name", text_or_null(op->table_name)},
                      {"operation", text_or_null(op->operation)},
                      {"record_uuid", text_or_null(op->record_uuid)},
                      {"timestamp", iso(op->timestamp)}});
  }
  Json dead =
      grouped_outbox_counts(session, "table_name", models::OutboxStatus::dead_letter, store, &dead_total);
  return {{"total", total},
          {"by_table", std::move(by_table)},
          {"by_operation", std::move(by_operation)},
          {"recent", std::move(recent)},
          {"dead_letter_total", dead_total},
          {"dead_letter_by_table", std::move(dead)}};
}

// Lists changes of whatever status, at most 50, and includes those that belong to no store.
Json recent_operations(orm::Session& session, const std::string& store) {
  // The newest by stamp, read from the end of the index of stamps, then the unstamped ones, which the
  // sort by stamp puts last.
  std::vector<std::shared_ptr<models::OperationLog>> ops;
  for (const bool stamped : {true, false}) {
    // With 50 stamped rows found the second query is not needed.
    if (ops.size() >= 50) break;
    orm::Params params;
    const std::string where = store_condition(store, params, true) +
                              (stamped ? " AND timestamp IS NOT NULL" : " AND timestamp IS NULL");
    auto q = session.query<models::OperationLog>().where(where, params);
    if (stamped) q.order_by("timestamp DESC");
    // The limit is what is still missing: after 48 stamped rows at most 2 unstamped ones are read.
    for (auto& op : q.limit(static_cast<std::int64_t>(50 - ops.size())).all()) ops.push_back(std::move(op));
  }
  Json entries = Json::array();
  for (const auto& op : ops) {
    entries.push_back({{"table_name", text_or_null(op->table_name)},
                       {"operation", text_or_null(op->operation)},
                       {"status", text_or_null(op->status)},
                       {"record_uuid", text_or_null(op->record_uuid)},
                       {"timestamp", iso(op->timestamp)},
                       {"retry_count", op->retry_count},
                       {"last_error", text_or_null(op->last_error)}});
  }
  return entries;
}

// Lists changes that carry an error and are waiting or given up, the latest tried first, at most
// 50.
Json refused_changes(orm::Session& session, const std::string& store) {
  orm::Params params{{"pending", models::text_of(models::OutboxStatus::pending)},
                     {"dead", models::text_of(models::OutboxStatus::dead_letter)}};
  // The plus before `status` keeps SQLite from choosing an index on that column. The condition is
  // built in a statement of its own because it also adds the store to `params`, which the query
  // below passes on.
  const std::string where =
      // Found among the few rows with an error (their partial index), not among every waiting row.
      "last_error IS NOT NULL AND +status IN (:pending, :dead) AND " + store_condition(store, params, true);
  // Only tables found in this map are looked up by name, so the table name of an outbox row does
  // not itself reach the SQL.
  std::map<std::string, const orm::Table*> models_by_name;
  for (const orm::Table* t : models::syncable_models()) models_by_name[t->name()] = t;
  // The record's own name tells a person which one it is; a NUL in it would vanish from the page.
  const auto name_of = [&](const std::optional<std::string>& table, const std::optional<std::string>& uuid) {
    if (!table || !uuid) return Json(nullptr);
    auto model = models_by_name.find(*table);
    // A table that is not synced or has no `name` column gives null instead of a failing
    // statement.
    if (model == models_by_name.end() || !model->second->find("name")) return Json(nullptr);
    // One small query for each listed change, so the limit of 50 below also bounds these.
    const orm::Rows rows = session.execute(
        "SELECT name FROM " + orm::quote_identifier(model->second->name()) + " WHERE uuid = :u",
        {{"u", *uuid}});
    if (rows.empty() || rows[0][0].is_null()) return Json(nullptr);
    std::string name = rows[0][0].as_text();
    // The text put in holds no NUL, so searching on from the same position finds the next one and
    // the loop ends.
    for (std::size_t at = name.find('\0'); at != std::string::npos; at = name.find('\0', at))
      name.replace(at, 1, "\xE2\x90\x80");
    return Json(name);
  };
  Json entries = Json::array();
  // `attempted_at IS NULL` is 0 for a tried change and 1 for an untried one, which puts the
  // untried last; they are then ordered by stamp.
  for (const auto& op : session.query<models::OperationLog>()
                            .where(where, params)
                            .order_by("attempted_at IS NULL, attempted_at DESC, timestamp DESC")
                            .limit(50)
                            .all()) {
    entries.push_back({{"table_name", text_or_null(op->table_name)},
                       {"record_uuid", text_or_null(op->record_uuid)},
                       {"record_name", name_of(op->table_name, op->record_uuid)},
                       {"operation", text_or_null(op->operation)},
                       {"status", text_or_null(op->status)},
                       {"error_kind", text_or_null(op->error_kind)},
                       {"reason", text_or_null(op->last_error)},
                       {"retry_count", op->retry_count},
                       {"attempted_at", iso(op->attempted_at)},
                       {"next_retry_at", iso(op->next_retry_at)}});
  }
  return entries;
}

// Covers the cycles started in the last 30 days. Cycles still running are left out of the counts
// and rates, but what they have recorded as pushed and pulled is in the sums.
Json sync_statistics(orm::Session& session, const std::string& store) {
  orm::Params params{{"window", orm::format_timestamp(orm::utc_now() - hours(24 * 30))},
                     {"success", models::text_of(models::CycleStatus::success)},
                     {"skipped", models::text_of(models::CycleStatus::skipped)},
                     {"running", models::text_of(models::CycleStatus::in_progress)}};
  // `params` must be complete here, since the counts and both statements below share it.
  const std::string window = "start_time >= :window AND " + cycle_scope(store, params);
  const auto count = [&](const std::string& condition) {
    return count_of(session, "SELECT COUNT(*) FROM sync_log WHERE " + window + " AND " + condition, params);
  };
  const std::int64_t successful = count("status = :success");
  // Every status other than the three named counts as failed, so a state added later lands here by
  // itself. A NULL status satisfies none of the three counts.
  const std::int64_t failed = count("status NOT IN (:success, :skipped, :running)");
  const std::int64_t skipped = count("status = :skipped");
  // The mean duration of successful cycles that have an end. `julianday` gives days, hence the
  // factor 86400 for seconds.
  const orm::Rows mean = session.execute(
      "SELECT AVG((julianday(end_time) - julianday(start_time)) * 86400) FROM sync_log WHERE " + window +
          " AND status = :success AND end_time IS NOT NULL",
      params);
  const double avg = mean.empty() || mean[0][0].is_null() ? 0.0 : mean[0][0].as_real();
  // SUM over no rows is NULL, which COALESCE makes 0. An aggregate without GROUP BY yields one
  // row, so the first row can be read without a check.
  const orm::Rows sums = session.execute(
      "SELECT COALESCE(SUM(records_pushed), 0), COALESCE(SUM(records_pulled), 0) FROM sync_log WHERE " +
          window,
      params);
  const std::int64_t pushed = sums[0][0].as_integer();
  const std::int64_t pulled = sums[0][1].as_integer();
  const std::int64_t total = successful + failed + skipped;
  // These stand when the window holds no finished cycle, and avoid a division by zero.
  Json success_rate = 100;
  Json optimization_rate = 0;
  // Skipped cycles are part of the total and so lower the success rate: 27 successful, 1 failed
  // and 2 skipped make 30, which gives 90 and 6.7.
  if (total > 0) {
    success_rate = one_decimal(static_cast<double>(successful) / static_cast<double>(total) * 100.0);
    optimization_rate = one_decimal(static_cast<double>(skipped) / static_cast<double>(total) * 100.0);
  }
  return {{"successful_syncs_30d", successful},
          {"failed_syncs_30d", failed},
          {"skipped_syncs_30d", skipped},
          {"total_syncs_30d", total},
          {"success_rate", success_rate},
          {"optimization_rate", optimization_rate},
          {"avg_duration_seconds", avg == 0.0 ? Json(0) : one_decimal(avg)},
          {"total_records_pushed", pushed},
          {"total_records_pulled", pulled},
          {"total_records_synced", pushed + pulled}};
}

namespace {

// Two lists of notes as one, newest first (by `resolved_at`), at most `limit`.
Json newest_first(Json notes, const Json& more, std::size_t limit) {
  // Appended behind the others, so the stable sort keeps `notes` ahead of `more` where the times
  // are equal.
  for (const Json& n : more) notes.push_back(n);
  const auto at = [](const Json& n) {
    const auto it = n.find("resolved_at");
    return it != n.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Compares the times as text, which follows the order of time as long as both lists write them
  // in one ISO form. A note without a time counts as empty text and goes to the end.
  std::stable_sort(notes.begin(), notes.end(), [&](const Json& a, const Json& b) { return at(a) > at(b); });
  if (notes.size() > limit) notes.erase(notes.begin() + static_cast<std::ptrdiff_t>(limit), notes.end());
  return notes;
}

}  // namespace

// Counts all notes and those of the last seven days, and lists the five newest. Merges seen only
// in the stock ledger are added to each of the three figures.
Json conflict_summary(orm::Session& session, const std::string& store) {
  orm::Params params;
  const std::string where = store_condition(store, params);
  std::int64_t total = count_of(session, "SELECT COUNT(*) FROM conflict_log WHERE " + where, params);
  // A copy takes `:since`, so that `params` still fits the statements that have no such parameter.
  orm::Params recent_params = params;
  const Timestamp since = orm::utc_now() - hours(24 * 7);
  recent_params.emplace_back("since", orm::format_timestamp(since));
  std::int64_t recent =
      count_of(session, "SELECT COUNT(*) FROM conflict_log WHERE " + where + " AND resolved_at >= :since",
               recent_params);
  // The merges another till settled that this till's ledger shows count as this till's notes do.
  Json seen = Json::array();
  for (const Json& n : merges_seen_in_stock(session, store, models::tenant_setting("DEVICE_UUID").value_or(""))) {
    ++total;
    // A merge whose time cannot be read stays in the total but is not counted as recent; the error
    // must not cost the page its other figures.
    try {
      if (models::wire::wire_timestamp(n["resolved_at"]) >= since) ++recent;
    } catch (const std::exception&) {
    }
    // Cut down to the five keys the logged notes get below, so that both kinds can share one list.
    seen.push_back({{"table", n["table_name"]},
                    {"resolved_at", n["resolved_at"]},
                    {"resolution", n["resolution"]},
                    {"record", n["record"]},
                    {"summary", n["summary"]}});
  }
  Json list = Json::array();
  // Five logged notes are enough, because the joined list is cut to five anyway.
  for (const auto& c : session.query<models::ConflictLog>()
                           .where(where, params)
                           .order_by("resolved_at DESC")
                           .limit(5)
                           .all()) {
    Json note = Json::parse(c->to_dict().dump());
    // Has to come before the entry is built, which takes `record` and `summary` from the note.
    put_in_words(session, note, models::tenant_setting("DEVICE_UUID").value_or(""));
    list.push_back({{"table", text_or_null(c->table_name)},
                    {"resolved_at", iso(c->resolved_at)},
                    {"resolution", text_or_null(c->resolution)},
                    {"record", note["record"]},
                    {"summary", note["summary"]}});
  }
  return {{"total", total}, {"recent", recent}, {"recent_list", newest_first(std::move(list), seen, 5)}};
}

Json system_health(orm::Session& session, const std::string& store) {
  // False only when the statement returns no row; a database that throws ends the whole call
  // instead.
  const bool database_ok = !session.execute("SELECT 1").empty();
  orm::Params params;
  // The store's rows whatever index serves the rest: the week's sales are read by their creation.
  const std::string scope = cycle_scope(store, params);
  // Holds `params` by reference, so each call binds what the list contains at that moment: the
  // first three counts run with the store alone, and the sales count also gets `:since`, which is
  // added just before it.
  const auto live = [&](const std::string& table, const std::string& extra = "") {
    return count_of(session,
                    "SELECT COUNT(*) FROM \"" + table + "\" WHERE deleted IS NOT 1 AND " + scope + extra,
                    params);
  };
  const std::int64_t products = live("product");
  const std::int64_t users = live("user");
  const std::int64_t categories = live("category");
  params.emplace_back("since", orm::format_timestamp(orm::utc_now() - hours(24 * 7)));
  const std::int64_t sales = live("sale", " AND created_at >= :since");
  std::string freshness = "never_synced";
  Json hours_ago = nullptr;
  orm::Params log_params = {{"succeeded", models::text_of(models::CycleStatus::success)}};
  // Called in a statement of its own, because it adds to `log_params`. Inside the call below, the
  // order in which the arguments are evaluated would decide whether the store is bound.
  const std::string log_scope = cycle_scope(store, log_params);
  auto last = session.query<models::SyncLog>()
                  .where("status = :succeeded AND " + log_scope, log_params)
                  .order_by("end_time DESC")
                  .first();
  if (last && last->end_time) {
    // The freshness is judged on the unrounded hours: 0.97 is shown as 1.0 yet counts as fresh, 5
    // hours are recent, and 24 or more are stale. Without a successful cycle that has an end, it
    // stays "never_synced" with null hours.
    const double since = hours_between(*last->end_time, orm::utc_now());
    hours_ago = round_half_even(since, 1);
    freshness = since < 1 ? "fresh" : since < 24 ? "recent" : "stale";
  }
  return {{"database_ok", database_ok},      {"product_count", products},
          {"recent_sales_count", sales},     {"user_count", users},
          {"category_count", categories},    {"data_freshness", freshness},
          {"last_sync_hours_ago", hours_ago}};
}

// Gives one row per synced table, the worst first, and one more for waiting changes of tables that
// are not synced. A row's status comes from its age and is then overruled by waiting or given-up
// changes.
Json table_health(orm::Session& session, const std::string& store) {
  const Timestamp now = orm::utc_now();
  const std::vector<std::string> names = orm::table_names(session);
  // Checked before a table is counted, because a SELECT on a missing table would fail and take the
  // whole list with it.
  const std::set<std::string> present(names.begin(), names.end());
  // Each of these three is grouped once ahead of the loop, which then looks its figures up instead
  // of querying per table.
  const auto pending = counts_by_table(session, "operation_log WHERE status = :status", store,
                                       {{"status", models::text_of(models::OutboxStatus::pending)}});
  const auto dead = counts_by_table(session, "operation_log WHERE status = :status", store,
                                    {{"status", models::text_of(models::OutboxStatus::dead_letter)}});
  const auto conflicts = counts_by_table(session, "conflict_log WHERE 1=1", store);

  // Keeps the sort rank beside the entry, so that it does not appear in the JSON.
  struct Ranked {
    Json entry;
    int severity;
  };
  std::vector<Ranked> entries;
  std::set<std::string> reported;
  for (const orm::Table* model : models::syncable_models()) {
    const std::string table = model->name();
    // Noted before the presence check, so that waiting changes of a missing table are not counted
    // again as unmapped.
    reported.insert(table);
    if (!present.count(table)) {
      Json entry = health_entry(table, kCritical, 1);
      entry["error"] = "Table is missing; run database migrations";
      entries.push_back({std::move(entry), kCritical.severity});
      continue;
    }
    auto meta_query = session.query<models::SyncMeta>();
    // An equality with NULL matches nothing, so the rows without a store need their own condition.
    if (store.empty()) {
      meta_query.where("store_uuid IS NULL AND table_name = :table", {{"table", table}});
    } else {
      meta_query.where("store_uuid = :store AND table_name = :table", {{"store", store}, {"table", table}});
    }
    auto meta = meta_query.first();
    std::optional<Timestamp> checkpoint;
    std::optional<Timestamp> verified;
    if (meta) {
      checkpoint = meta->last_pull_checkpoint();
      verified = meta->last_verified_at;
    }
    // A table paged on the cloud's arrival stamp keeps that checkpoint under its own key: the
    // cloud's time of the newest row it pulled.
    if (!store.empty()) {
      // When present, this replaces the checkpoint from the table's own row, and both the age and
      // `last_sync` follow it.
      if (auto arrival =
              models::SyncMeta::get_checkpoint(session, store, models::arrival_checkpoint_key(table)))
        checkpoint = arrival;
    }
    // Counts the rows of every store and the deleted ones too, as no condition is set.
    const std::int64_t local = count_of(session, "SELECT COUNT(*) FROM \"" + table + "\"", {});
    const std::int64_t pending_n = value_or_zero(pending, table);
    const std::int64_t dead_n = value_or_zero(dead, table);

    const HealthStatus* status = &kFresh;
    std::optional<double> hours_ago;
    std::optional<double> verified_ago;
    if (verified) {
      verified_ago = hours_between(*verified, now);
      // A verification outweighs the checkpoint and has tighter bounds: 0.16 hours is 9.6 minutes,
      // so 0.1 is fresh, 0.5 recent and 2 stale.
      status = *verified_ago > 1 ? &kStale : *verified_ago > 0.16 ? &kRecent : &kFresh;
    } else if (checkpoint) {
      hours_ago = hours_between(*checkpoint, now);
      // Without a verification the checkpoint's age decides: 3 hours are fresh, 10 recent and 30
      // stale.
      status = *hours_ago > 24 ? &kStale : *hours_ago > 6 ? &kRecent : &kFresh;
    } else {
      status = &kNever;
    }
    // Overrules the age: a table verified five minutes ago with one waiting change is a warning,
    // and with one dead letter critical, whatever else waits.
    if (dead_n > 0) {
      status = &kCritical;
    } else if (pending_n > 0) {
      status = &kWarning;
    }
    // The verified branch above leaves this unset, but the page and the sort still need the
    // checkpoint's age.
    if (!hours_ago && checkpoint) hours_ago = hours_between(*checkpoint, now);
    // A missing age becomes null. `verified_ago` is given two places because its bounds lie within
    // the hour; with one place, 0.16 would read 0.2.
    const auto rounded = [](const std::optional<double>& v, int places) {
      return v ? Json(round_half_even(*v, places)) : Json(nullptr);
    };
    entries.push_back({{{"table", table},
                        {"status", status->name},
                        {"status_class", status->css},
                        {"issue_count", pending_n + dead_n},
                        {"hours_ago", rounded(hours_ago, 1)},
                        {"last_sync", checkpoint ? Json(tz::format_iso(*checkpoint)) : Json("Never")},
                        {"last_verified", verified ? Json(tz::format_iso(*verified)) : Json("Never")},
                        {"verified_ago", rounded(verified_ago, 2)},
                        {"local_count", local},
                        {"pending_count", pending_n},
                        {"dead_letter_count", dead_n},
                        {"conflicts_count", value_or_zero(conflicts, table)}},
                       status->severity});
  }
  // Waiting changes whose table is not among the synced models would show in no row, so they are
  // summed into a critical row of their own.
  std::int64_t unmapped = 0;
  for (const auto& [table, n] : pending)
    if (!reported.count(table)) unmapped += n;
  if (unmapped > 0) {
    Json entry = health_entry("unmapped_queue", kCritical, unmapped);
    entry["pending_count"] = unmapped;
    entry["error"] = "Queued table is not registered in SYNCABLE_MODELS";
    entries.push_back({std::move(entry), kCritical.severity});
  }
  // An entry without a checkpoint sorts as 999 hours old, about 41 days.
  const auto age_key = [](const Json& entry) {
    const Json& h = entry["hours_ago"];
    return h.is_number() ? h.get<double>() : 999.0;
  };
  // Higher severity first, then the younger checkpoint: of two stale tables, the one at 30 hours
  // stands before the one at 50. Full ties keep the order of the models.
  std::stable_sort(entries.begin(), entries.end(), [&](const Ranked& a, const Ranked& b) {
    if (a.severity != b.severity) return a.severity > b.severity;
    return age_key(a.entry) < age_key(b.entry);
  });
  Json list = Json::array();
  // The entries are moved out, so `entries` must not be read after this.
  for (auto& r : entries) list.push_back(std::move(r.entry));
  return list;
}

// Gives the full notes where `conflict_summary` gives a few keys, and includes notes that belong
// to no store.
Json latest_conflicts(orm::Session& session, const std::string& store) {
  orm::Params params;
  const std::string where = store_condition(store, params, true);
  Json conflicts = Json::array();
  // Read once for the whole list; an unset device becomes an empty text.
  const std::string device = models::tenant_setting("DEVICE_UUID").value_or("");
  for (const auto& c : session.query<models::ConflictLog>()
                           .where(where, params)
                           .order_by("resolved_at DESC")
                           .limit(100)
                           .all()) {
    Json note = Json::parse(c->to_dict().dump());
    put_in_words(session, note, device);
    conflicts.push_back(std::move(note));
  }
  // Each source gives at most 100, so up to 200 are joined before the newest 100 are kept.
  return newest_first(std::move(conflicts), merges_seen_in_stock(session, store, device), 100);
}

// Changes only what is shown. A cycle in progress for more than 15 minutes reads as stalled: one
// started 20 minutes ago does, one at exactly 15 does not, and one without a start time keeps its
// status. Other texts pass through as they are.
std::string present_sync_status(const std::optional<std::string>& status,
                                const std::optional<Timestamp>& start_time, Timestamp now) {
  if (!status || status->empty()) return "unknown";
  if (models::state_named<models::CycleStatus>(*status) == models::CycleStatus::in_progress && start_time &&
      now - *start_time > std::chrono::minutes(15))
    return models::text_of(models::CycleStatus::stalled);
  return *status;
}

// Gives the page one flat object with a fixed set of keys, whatever the manager's status left out.
Json flatten_status(const Json& s) {
  // The fallback serves a missing key only; a key present with null is copied as null.
  const auto copied = [&s](const char* key, Json fallback) {
    auto it = s.find(key);
    return it == s.end() ? fallback : *it;
  };
  Json diagnostics = copied("diagnostics", Json::object());
  // Must be an object before the next step, since `value` throws on any other JSON type, null
  // included.
  if (!diagnostics.is_object() || diagnostics.empty()) diagnostics = Json::object();
  Json dead = diagnostics.value("dead_letters", Json::object());
  // Dead letters come in two forms: an object with counts by kind, where 2 and 1 make 3, or a
  // list, whose length counts. Any other form leaves 0.
  std::int64_t dead_total = 0;
  if (dead.is_object()) {
    const Json by_kind = dead.value("by_kind", Json::object());
    if (by_kind.is_object())
      for (const Json& n : by_kind) dead_total += whole(n);
  } else if (dead.is_array()) {
    dead_total = static_cast<std::int64_t>(dead.size());
  }
  // Passed through `whole`, so a null or a text becomes 0 and the comparison below works on a
  // number.
  const std::int64_t pending = whole(copied("pending_operations", 0));
  const Json given_label = copied("status_label", "Unknown");
  std::string label = given_label.is_string() ? given_label.get<std::string>() : "Unknown";
  // Dead letters replace whatever label was given: 1 reads "1 dead letter", 3 "3 dead letters".
  // Waiting changes replace only the two neutral labels, so any more telling label stays.
  if (dead_total > 0) {
    label = std::to_string(dead_total) + " dead letter" + (dead_total == 1 ? "" : "s");
  } else if (pending > 0 && (label == "Up to date" || label == "Unknown")) {
    label = std::to_string(pending) + " pending";
  }
  return {{"is_online", copied("is_online", false)},
          {"is_syncing", copied("is_syncing", false)},
          {"is_idle", copied("is_idle", false)},
          {"pending_operations", pending},
          {"dead_letter_operations", dead_total},
          {"consecutive_failures", copied("consecutive_failures", 0)},
          {"last_synced", copied("last_synced", nullptr)},
          {"last_sync_hours_ago", copied("last_sync_hours_ago", nullptr)},
          {"last_attempt_at", copied("last_attempt_at", nullptr)},
          {"last_attempt_status", copied("last_attempt_status", nullptr)},
          {"last_attempt_sync_type", copied("last_attempt_sync_type", nullptr)},
          {"last_error", copied("last_error", nullptr)},
          {"last_activity", copied("last_activity", nullptr)},
          {"store_configured", copied("store_configured", false)},
          {"last_cycle", copied("last_cycle", Json::object())},
          {"scheduler_running", copied("scheduler_running", false)},
          {"sync_intervals", copied("sync_intervals", Json::object())},
          {"scheduled_jobs", copied("scheduled_jobs", Json::array())},
          {"next_sync_at", copied("next_sync_at", nullptr)},
          {"connectivity_checked_at", copied("connectivity_checked_at", nullptr)},
          {"status_label", label},
          {"diagnostics", diagnostics},
          {"status", copied("status", "ready")},
          {"clock_status", copied("clock_status", models::text_of(models::ClockStatus::unknown))},
          {"clock_offset_seconds", copied("clock_offset_seconds", nullptr)},
          {"clock_checked_at", copied("clock_checked_at", nullptr)},
          {"server_time", copied("server_time", nullptr)},
          {"clock_message", copied("clock_message", nullptr)}};
}

double round_half_even(double value, int places) {
  // Fixed-point text of the exact binary value is correctly rounded, exact ties going to even, which is
  // how the figures are rounded elsewhere in the system (0.25 gives 0.2, 0.35, held as 0.3499..., 0.3).
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, places);
  // A value whose text does not fit the buffer, such as 1e300, is returned unrounded.
  if (written.ec != std::errc()) return value;
  double rounded = value;
  // Reads the rounded text back as the nearest double; `rounded` starts as `value`, so it holds a
  // number in any case.
  std::from_chars(text, written.ptr, rounded);
  // Turns a negative zero into a plain one: -0.04 at one place is written "-0.0", which equals 0.0
  // and would otherwise show its sign on the page.
  return rounded == 0.0 ? 0.0 : rounded;
}

}  // namespace kov::services::sync_admin
