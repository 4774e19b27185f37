#include "routes/sync/blueprint.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <exception>
#include <map>
#include <set>
#include <stdexcept>
#include <utility>

#include "app/sync_manager.h"
#include "config/logging_config.h"
#include "config/utils.h"
#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "models/logs.h"
#include "models/registry.h"
#include "models/tenancy.h"
#include "platform/tz/tz.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "platform/web/login.h"
#include "platform/web/routing.h"
#include "sync/engine/pull.h"
#include "sync/engine/pull_failures.h"
#include "sync/guards.h"

namespace kov::routes::sync_route {
namespace {

using std::chrono::hours;
using web::Request;
using web::Response;
using Timestamp = orm::Timestamp;

constexpr const char* RETRY_FAILED_MESSAGE =
    "Failed operations re-queued. Clock-skew records require an intentional re-save after correcting "
    "device time.";
constexpr const char* NO_TENANT_MESSAGE = "Operation blocked: No tenant context established.";

std::shared_ptr<spdlog::logger> app_log() { return config::get_logger("app"); }

orm::Session& db(Request& req) { return decorators::request_session(req); }

// The text an answer may carry of an error: its first line, so that a statement or a value the error
// quotes on later lines stays in the log.
std::string one_line(const std::string& message) {
  const std::string first = message.substr(0, message.find('\n'));
  return first.size() > 300 ? first.substr(0, 300) : first;
}

Json iso(const std::optional<Timestamp>& t) { return t ? Json(tz::format_iso(*t)) : Json(nullptr); }

double hours_between(Timestamp earlier, Timestamp later) {
  return std::chrono::duration<double>(later - earlier).count() / 3600.0;
}

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A JSON value as a whole number, a fraction dropped; null, text and the like count 0.
std::int64_t whole(const Json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number()) return static_cast<std::int64_t>(std::trunc(v.get<double>()));
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  return 0;
}

// The blueprint's shared state: how it finds the sync manager.
struct Context {
  Options options;
  std::shared_ptr<SyncControl> manager(Request& req) const {
    return options.manager ? options.manager(req.app()) : nullptr;
  }
};
using ContextPtr = std::shared_ptr<const Context>;

// The store the sync pages show: the till's store, else the manager's; empty when neither is known
// (then every store's rows count).
std::string store_in_scope(Request& req, const std::shared_ptr<SyncControl>& manager) {
  std::string store = req.app().settings().get_string("STORE_UUID");
  if (store.empty() && manager) store = manager->store_uuid().value_or("");
  return store;
}

// A condition over a table's `store_uuid`: the store's rows when one is known (with `keep_unowned`, rows
// without a store too), every row otherwise.
std::string store_condition(const std::string& store, orm::Params& params, bool keep_unowned = false) {
  if (store.empty()) return "1=1";
  params.emplace_back("scope_store", store);
  return keep_unowned ? "(store_uuid = :scope_store OR store_uuid IS NULL)" : "store_uuid = :scope_store";
}

std::int64_t count_of(orm::Session& session, const std::string& sql, const orm::Params& params) {
  const orm::Rows rows = session.execute(sql, params);
  if (rows.empty() || rows[0][0].is_null()) return 0;
  return rows[0][0].as_integer();
}

// ---- Access ------------------------------------------------------------------------------------------

bool is_manager_role(Request& req) {
  auto user = decorators::current_user_record(req);
  const std::string role = user ? user->role.value_or("") : "";
  return role == "owner" || role == "admin";
}

Response refuse_page(Request& req) {
  web::flash(req, "Insufficient permissions", "error");
  std::string target = "/";
  try {
    target = req.app().url_for("dashboard.dashboard");
  } catch (const web::BuildError&) {
    // Without the sales dashboard the till's front page is the way back.
  }
  return web::redirect(target);
}

// A signed-in user, or a caller presenting the key of an enrolled, active, live device as a bearer token.
web::Handler device_key_auth_or_login(web::Handler handler) {
  return [handler = std::move(handler)](Request& req) -> Response {
    if (web::is_authenticated(req)) return handler(req);
    const std::string header = req.header("Authorization");
    if (header.rfind("Bearer ", 0) != 0) return web::jsonify({{"error", "Authentication required"}}, 401);
    const std::string key = header.substr(7);
    auto device = db(req).query<models::DeviceRegistry>().filter_by("device_key", orm::Value(key)).first();
    // A till of another store holds a valid key too, but not for this till's state.
    const std::string store = req.app().settings().get_string("STORE_UUID");
    if (!device || !device->is_live_and_active() ||
        (!store.empty() && device->store_uuid.value_or("") != store))
      return web::jsonify({{"error", "Invalid or inactive device key"}}, 401);
    return handler(req);
  };
}

// The manual sync runs only while the till holds its store; refused as JSON, since its callers are
// scripts and other tills.
web::Handler tenant_checked(web::Handler handler) {
  return [guarded = sync::require_tenant_context(std::move(handler))](Request& req) -> Response {
    try {
      return guarded(req);
    } catch (const sync::TenantViolationError& e) {
      return web::jsonify({{"success", false}, {"error", e.message()}}, 409);
    }
  };
}

// ---- Sections of the dashboard -------------------------------------------------------------------------

Json short_status_form(const std::string& label, const std::string& error) {
  return {{"is_online", false},      {"is_syncing", false},   {"is_idle", true},
          {"pending_operations", 0}, {"status_label", label}, {"error", error}};
}

Json get_sync_status_safe(const std::shared_ptr<SyncControl>& manager) {
  if (!manager) return short_status_form("Sync manager unavailable", "Sync manager not available");
  try {
    const Json status = manager->get_status();
    if (status.value("status", Json()) == "error") {
      const Json error = status.value("error", Json());
      return short_status_form("Status unavailable", error.is_string() && !error.get<std::string>().empty()
                                                         ? error.get<std::string>()
                                                         : "Sync status error");
    }
    return flatten_status(status);
  } catch (const std::exception& e) {
    app_log()->error("Error getting sync status: {}", e.what());
    return short_status_form("Status unavailable", one_line(e.what()));
  }
}

Json get_device_info(Request& req) {
  const web::Settings& settings = req.app().settings();
  const Json device_uuid =
      settings.contains("DEVICE_UUID") ? settings.get("DEVICE_UUID") : Json("unknown-device");
  try {
    std::shared_ptr<models::DeviceRegistry> device;
    if (device_uuid.is_string()) {
      device = db(req)
                   .query<models::DeviceRegistry>()
                   .where("uuid = :uuid AND deleted IS NOT 1", {{"uuid", device_uuid.get<std::string>()}})
                   .first();
    }
    if (!device) return {{"error", "Device not registered"}, {"device_uuid", device_uuid}};
    Json branch_name = nullptr;
    if (device->branch_uuid) {
      if (auto branch = db(req).get<models::Branch>(orm::Value(*device->branch_uuid)); branch)
        branch_name = text_or_null(branch->name);
    }
    const std::string id = device_uuid.get<std::string>();
    return {{"device_uuid", device_uuid},
            {"device_name", text_or_null(device->device_name)},
            {"short_uuid", id.substr(0, 8)},
            {"last_seen", iso(device->last_seen)},
            {"store_uuid", text_or_null(device->store_uuid)},
            {"branch_uuid", text_or_null(device->branch_uuid)},
            {"branch_name", branch_name},
            {"last_sync_at", iso(device->last_sync_at)}};
  } catch (const std::exception& e) {
    app_log()->error("Error getting device info: {}", e.what());
    return {{"error", one_line(e.what())}, {"device_uuid", device_uuid}};
  }
}

Json get_store_info(Request& req) {
  try {
    orm::Session& session = db(req);
    const std::string configured = req.app().settings().get_string("STORE_UUID");
    auto query = session.query<models::Store>();
    query.where("deleted IS NOT 1");
    // A till's own store, not whichever store the database lists first.
    if (!configured.empty()) query.where("uuid = :uuid", {{"uuid", configured}});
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
  } catch (const std::exception& e) {
    app_log()->error("Error getting store info: {}", e.what());
    return {{"error", one_line(e.what())}};
  }
}

Json get_recent_sync_history(Request& req, const std::string& store) {
  try {
    orm::Params params;
    const std::string where = store_condition(store, params, true);
    const auto logs =
        db(req).query<models::SyncLog>().where(where, params).order_by("start_time DESC").limit(10).all();
    const Timestamp now = orm::utc_now();
    Json entries = Json::array();
    for (const auto& log : logs) {
      Json duration = nullptr;
      if (log->start_time && log->end_time)
        duration = std::chrono::duration<double>(*log->end_time - *log->start_time).count();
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
  } catch (const std::exception& e) {
    app_log()->error("Error getting sync history: {}", e.what());
    return Json::array();
  }
}

Json zero_breakdown() {
  return {{"total", 0},
          {"by_table", Json::object()},
          {"by_operation", Json::object()},
          {"recent", Json::array()},
          {"dead_letter_total", 0},
          {"dead_letter_by_table", Json::object()}};
}

// {group: count} of the outbox rows with `status` under the store condition, grouped by `column`.
Json grouped_outbox_counts(orm::Session& session, const std::string& column, const std::string& status,
                           const std::string& store, std::int64_t* total) {
  orm::Params params{{"status", status}};
  const std::string where = store_condition(store, params);
  Json counts = Json::object();
  for (const orm::Row& row : session.execute("SELECT " + column +
                                                 ", COUNT(uuid) FROM operation_log WHERE status = "
                                                 ":status AND " +
                                                 where + " GROUP BY " + column,
                                             params)) {
    const std::string key = row[0].is_null() ? "None" : row[0].as_text();
    counts[key] = row[1].as_integer();
    if (total) *total += row[1].as_integer();
  }
  return counts;
}

Json get_pending_operations_breakdown(Request& req, const std::string& store) {
  try {
    orm::Session& session = db(req);
    std::int64_t total = 0;
    std::int64_t dead_total = 0;
    Json by_table = grouped_outbox_counts(session, "table_name", "PENDING", store, &total);
    Json by_operation = grouped_outbox_counts(session, "operation", "PENDING", store, nullptr);
    orm::Params params{{"status", "PENDING"}};
    const std::string where = "status = :status AND " + store_condition(store, params);
    Json recent = Json::array();
    for (const auto& op : session.query<models::OperationLog>()
                              .where(where, params)
                              .order_by("timestamp IS NULL, timestamp DESC")
                              .limit(10)
                              .all()) {
      recent.push_back({{"table_name", text_or_null(op->table_name)},
                        {"operation", text_or_null(op->operation)},
                        {"record_uuid", text_or_null(op->record_uuid)},
                        {"timestamp", iso(op->timestamp)}});
    }
    Json dead = grouped_outbox_counts(session, "table_name", "DEAD_LETTER", store, &dead_total);
    return {{"total", total},
            {"by_table", std::move(by_table)},
            {"by_operation", std::move(by_operation)},
            {"recent", std::move(recent)},
            {"dead_letter_total", dead_total},
            {"dead_letter_by_table", std::move(dead)}};
  } catch (const std::exception& e) {
    app_log()->error("Error getting pending breakdown: {}", e.what());
    return zero_breakdown();
  }
}

Json get_recent_operations_log(Request& req, const std::string& store) {
  try {
    orm::Params params;
    const std::string where = store_condition(store, params, true);
    Json entries = Json::array();
    for (const auto& op : db(req)
                              .query<models::OperationLog>()
                              .where(where, params)
                              .order_by("timestamp IS NULL, timestamp DESC")
                              .limit(50)
                              .all()) {
      entries.push_back({{"table_name", text_or_null(op->table_name)},
                         {"operation", text_or_null(op->operation)},
                         {"status", text_or_null(op->status)},
                         {"record_uuid", text_or_null(op->record_uuid)},
                         {"timestamp", iso(op->timestamp)},
                         {"retry_count", op->retry_count},
                         {"last_error", text_or_null(op->last_error)}});
    }
    return entries;
  } catch (const std::exception& e) {
    app_log()->error("Error getting recent operations: {}", e.what());
    return Json::array();
  }
}

// A rate or mean for the page: a whole number stays whole, anything else has one decimal.
Json one_decimal(double value) { return round_half_even(value, 1); }

Json get_sync_statistics(Request& req, const std::string& store) {
  try {
    orm::Session& session = db(req);
    orm::Params params{{"window", orm::format_timestamp(orm::utc_now() - hours(24 * 30))}};
    const std::string window = "start_time >= :window AND " + store_condition(store, params, true);
    const auto count = [&](const std::string& condition) {
      return count_of(session, "SELECT COUNT(*) FROM sync_log WHERE " + window + " AND " + condition, params);
    };
    const std::int64_t successful = count("status = 'success'");
    const std::int64_t failed = count("status NOT IN ('success', 'skipped', 'in_progress')");
    const std::int64_t skipped = count("status = 'skipped'");
    const orm::Rows mean = session.execute(
        "SELECT AVG((julianday(end_time) - julianday(start_time)) * 86400) FROM sync_log WHERE " + window +
            " AND status = 'success' AND end_time IS NOT NULL",
        params);
    const double avg = mean.empty() || mean[0][0].is_null() ? 0.0 : mean[0][0].as_real();
    const orm::Rows sums = session.execute(
        "SELECT COALESCE(SUM(records_pushed), 0), COALESCE(SUM(records_pulled), 0) FROM sync_log WHERE " +
            window,
        params);
    const std::int64_t pushed = sums[0][0].as_integer();
    const std::int64_t pulled = sums[0][1].as_integer();
    const std::int64_t total = successful + failed + skipped;
    Json success_rate = 100;
    Json optimization_rate = 0;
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
  } catch (const std::exception& e) {
    app_log()->error("Error getting sync statistics: {}", e.what());
    return Json::object();
  }
}

Json get_conflict_summary(Request& req, const std::string& store) {
  try {
    orm::Session& session = db(req);
    orm::Params params;
    const std::string where = store_condition(store, params);
    const std::int64_t total = count_of(session, "SELECT COUNT(*) FROM conflict_log WHERE " + where, params);
    orm::Params recent_params = params;
    recent_params.emplace_back("since", orm::format_timestamp(orm::utc_now() - hours(24 * 7)));
    const std::int64_t recent =
        count_of(session, "SELECT COUNT(*) FROM conflict_log WHERE " + where + " AND resolved_at >= :since",
                 recent_params);
    Json list = Json::array();
    for (const auto& c : session.query<models::ConflictLog>()
                             .where(where, params)
                             .order_by("resolved_at DESC")
                             .limit(5)
                             .all()) {
      list.push_back({{"table", text_or_null(c->table_name)},
                      {"resolved_at", iso(c->resolved_at)},
                      {"resolution", text_or_null(c->resolution)}});
    }
    return {{"total", total}, {"recent", recent}, {"legacy", true}, {"recent_list", std::move(list)}};
  } catch (const std::exception& e) {
    app_log()->error("Error getting conflict summary: {}", e.what());
    return {{"total", 0}, {"recent", 0}, {"recent_list", Json::array()}};
  }
}

Json get_system_health(Request& req, const std::string& store) {
  try {
    orm::Session& session = db(req);
    const bool database_ok = !session.execute("SELECT 1").empty();
    orm::Params params;
    const std::string scope = store_condition(store, params, true);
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
    orm::Params log_params;
    const std::string log_scope = store_condition(store, log_params, true);
    auto last = session.query<models::SyncLog>()
                    .where("status = 'success' AND " + log_scope, log_params)
                    .order_by("end_time DESC")
                    .first();
    if (last && last->end_time) {
      const double since = hours_between(*last->end_time, orm::utc_now());
      hours_ago = round_half_even(since, 1);
      freshness = since < 1 ? "fresh" : since < 24 ? "recent" : "stale";
    }
    return {{"database_ok", database_ok},      {"product_count", products},
            {"recent_sales_count", sales},     {"user_count", users},
            {"category_count", categories},    {"data_freshness", freshness},
            {"last_sync_hours_ago", hours_ago}};
  } catch (const std::exception& e) {
    app_log()->error("Error getting system health: {}", e.what());
    return {{"database_ok", false}, {"error", one_line(e.what())}};
  }
}

// ---- Table health --------------------------------------------------------------------------------------

struct HealthStatus {
  const char* name;
  const char* css;
  int severity;
};
constexpr HealthStatus kCritical{"critical", "danger", 4};
constexpr HealthStatus kWarning{"warning", "warning", 2};
constexpr HealthStatus kStale{"stale", "secondary", 1};
constexpr HealthStatus kNever{"never", "dark", 1};
constexpr HealthStatus kRecent{"recent", "info", 0};
constexpr HealthStatus kFresh{"fresh", "success", 0};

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

std::map<std::string, std::int64_t> counts_by_table(orm::Session& session, const std::string& from_where,
                                                    const std::string& store) {
  orm::Params params;
  const std::string where = store_condition(store, params);
  std::map<std::string, std::int64_t> counts;
  for (const orm::Row& row : session.execute(
           "SELECT table_name, COUNT(uuid) FROM " + from_where + " AND " + where + " GROUP BY table_name",
           params)) {
    if (!row[0].is_null()) counts[row[0].as_text()] = row[1].as_integer();
  }
  return counts;
}

std::int64_t value_or_zero(const std::map<std::string, std::int64_t>& counts, const std::string& key) {
  auto it = counts.find(key);
  return it == counts.end() ? 0 : it->second;
}

Json get_table_health(Request& req, const std::string& store) {
  try {
    orm::Session& session = db(req);
    const Timestamp now = orm::utc_now();
    const std::vector<std::string> names = orm::table_names(session);
    const std::set<std::string> present(names.begin(), names.end());
    const auto pending = counts_by_table(session, "operation_log WHERE status = 'PENDING'", store);
    const auto dead = counts_by_table(session, "operation_log WHERE status = 'DEAD_LETTER'", store);
    const auto conflicts = counts_by_table(session, "conflict_log WHERE 1=1", store);

    struct Ranked {
      Json entry;
      int severity;
    };
    std::vector<Ranked> entries;
    std::set<std::string> reported;
    for (const orm::Table* model : models::syncable_models()) {
      const std::string table = model->name();
      reported.insert(table);
      if (!present.count(table)) {
        Json entry = health_entry(table, kCritical, 1);
        entry["error"] = "Table is missing; run database migrations";
        entries.push_back({std::move(entry), kCritical.severity});
        continue;
      }
      auto meta_query = session.query<models::SyncMeta>();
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
        if (auto arrival = models::SyncMeta::get_checkpoint(session, store, sync::engine::arrival_checkpoint_key(table))) checkpoint = arrival;
      }
      const std::int64_t local = count_of(session, "SELECT COUNT(*) FROM \"" + table + "\"", {});
      const std::int64_t pending_n = value_or_zero(pending, table);
      const std::int64_t dead_n = value_or_zero(dead, table);

      const HealthStatus* status = &kFresh;
      std::optional<double> hours_ago;
      std::optional<double> verified_ago;
      if (verified) {
        verified_ago = hours_between(*verified, now);
        status = *verified_ago > 1 ? &kStale : *verified_ago > 0.16 ? &kRecent : &kFresh;
      } else if (checkpoint) {
        hours_ago = hours_between(*checkpoint, now);
        status = *hours_ago > 24 ? &kStale : *hours_ago > 6 ? &kRecent : &kFresh;
      } else {
        status = &kNever;
      }
      if (dead_n > 0) {
        status = &kCritical;
      } else if (pending_n > 0) {
        status = &kWarning;
      }
      if (!hours_ago && checkpoint) hours_ago = hours_between(*checkpoint, now);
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
    std::int64_t unmapped = 0;
    for (const auto& [table, n] : pending)
      if (!reported.count(table)) unmapped += n;
    if (unmapped > 0) {
      Json entry = health_entry("unmapped_queue", kCritical, unmapped);
      entry["pending_count"] = unmapped;
      entry["error"] = "Queued table is not registered in SYNCABLE_MODELS";
      entries.push_back({std::move(entry), kCritical.severity});
    }
    const auto age_key = [](const Json& entry) {
      const Json& h = entry["hours_ago"];
      return h.is_number() ? h.get<double>() : 999.0;
    };
    std::stable_sort(entries.begin(), entries.end(), [&](const Ranked& a, const Ranked& b) {
      if (a.severity != b.severity) return a.severity > b.severity;
      return age_key(a.entry) < age_key(b.entry);
    });
    Json list = Json::array();
    for (auto& r : entries) list.push_back(std::move(r.entry));
    return list;
  } catch (const std::exception& e) {
    app_log()->error("Error getting table health: {}", e.what());
    return Json::array();
  }
}

Json get_dashboard_data(Request& req, const std::shared_ptr<SyncControl>& manager) {
  const std::string store = store_in_scope(req, manager);
  Json data = Json::object();
  data["sync_status"] = safe_db_operation(
      req, [&] { return get_sync_status_safe(manager); },
      {{"is_online", false}, {"is_syncing", false}, {"error", "Status unavailable"}}, "sync status");
  data["device_info"] = safe_db_operation(
      req, [&] { return get_device_info(req); }, {{"error", "Device not registered"}}, "device info");
  data["store_info"] = safe_db_operation(
      req, [&] { return get_store_info(req); }, {{"error", "Store not available"}}, "store info");
  data["recent_syncs"] = safe_db_operation(
      req, [&] { return get_recent_sync_history(req, store); }, Json::array(), "sync history");
  data["pending_breakdown"] = safe_db_operation(
      req, [&] { return get_pending_operations_breakdown(req, store); },
      {{"total", 0},
       {"by_table", Json::object()},
       {"by_operation", Json::object()},
       {"recent", Json::array()}},
      "pending operations");
  data["recent_operations"] = safe_db_operation(
      req, [&] { return get_recent_operations_log(req, store); }, Json::array(), "recent operations log");
  data["sync_stats"] = safe_db_operation(
      req, [&] { return get_sync_statistics(req, store); }, Json::object(), "sync statistics");
  data["conflict_summary"] = safe_db_operation(
      req, [&] { return get_conflict_summary(req, store); }, {{"total", 0}, {"recent", 0}},
      "conflict summary");
  data["system_health"] = safe_db_operation(
      req, [&] { return get_system_health(req, store); },
      {{"database_ok", false}, {"error", "Unable to load health"}}, "system health");
  data["table_health"] = safe_db_operation(
      req, [&] { return get_table_health(req, store); }, Json::array(), "table health");
  return data;
}

// ---- Handlers ------------------------------------------------------------------------------------------

Response failure(int status, const std::string& error) {
  return web::jsonify({{"success", false}, {"error", error}}, status);
}

Response success(const std::string& message) {
  return web::jsonify({{"success", true}, {"message", message}});
}

// Runs one cycle and answers it: 200 when it ran; the clock form (423) when the clock gate holds the
// till back; 500 "Sync failed" when this very attempt failed; 409 "Sync busy" when another cycle held
// the manager.
Response run_cycle(SyncControl& manager, bool manual, bool force_full, const std::string& done) {
  const SyncControl::Facts before = manager.facts();
  if (manager.sync(manual, force_full)) return success(done);
  const Json status = manager.get_status();
  if (status.value("clock_status", Json()) == "blocked") {
    return web::jsonify({{"success", false},
                         {"clock_blocked", true},
                         {"error", status.value("clock_message", Json())},
                         {"clock_offset_seconds", status.value("clock_offset_seconds", Json())}},
                        423);
  }
  const SyncControl::Facts after = manager.facts();
  if (after.last_attempt_status == "failed" && after.last_attempt_at != before.last_attempt_at)
    return failure(500, "Sync failed");
  return failure(409, "Sync busy");
}

// Runs an action endpoint's body; a failure is logged in full and answered with its first line.
template <class Body>
Response answered(const char* what, int failure_status, Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    app_log()->error("{} failed: {}", what, e.what());
    return failure(failure_status, one_line(e.what()));
  }
}

Response trigger_sync(const ContextPtr& ctx, Request& req) {
  return answered("Manual sync", 500, [&] {
    db(req).rollback();
    auto manager = ctx->manager(req);
    if (!manager) return failure(500, "Sync engine unavailable");
    return run_cycle(*manager, true, false, "Bidirectional sync triggered successfully");
  });
}

Response sync_status(const ContextPtr& ctx, Request& req) {
  auto manager = ctx->manager(req);
  return web::jsonify({{"success", true},
                       {"status", safe_db_operation(
                                      req, [&] { return get_sync_status_safe(manager); },
                                      {{"error", "Could not retrieve status"}}, "sync status")}});
}

Response recent_sessions(const ContextPtr& ctx, Request& req) {
  const std::string store = store_in_scope(req, ctx->manager(req));
  return web::jsonify({{"success", true},
                       {"sessions", safe_db_operation(
                                        req, [&] { return get_recent_sync_history(req, store); },
                                        Json::array(), "sync history")}});
}

Response test_connection(const ContextPtr& ctx, Request& req) {
  // Every answer of the connection test is a 200: the page shows its result, whatever it is.
  return answered("Connection test", 200, [&] {
    auto manager = ctx->manager(req);
    if (!manager) return failure(200, "Sync manager unavailable");
    return web::jsonify({{"success", true}, {"connection_ok", manager->test_connection()}});
  });
}

Response force_upsert(const ContextPtr& ctx, Request& req) {
  return answered("Force upsert", 500, [&] {
    auto manager = ctx->manager(req);
    if (!manager) return failure(500, "Sync manager unavailable");
    manager->force_upsert_all();
    return success("Force upsert scheduled");
  });
}

Response force_pull_all(const ContextPtr& ctx, Request& req) {
  return answered("Full reconciliation", 500, [&] {
    auto manager = ctx->manager(req);
    if (!manager) return failure(500, "Sync manager unavailable");
    return run_cycle(*manager, false, true, "Full server reconciliation completed");
  });
}

// The action as the answer names it: a text as it is, none as None, anything else as JSON.
std::string action_text(const Json& action) {
  if (action.is_null()) return "None";
  if (action.is_string()) return action.get<std::string>();
  if (action.is_boolean()) return action.get<bool>() ? "True" : "False";
  return action.dump();
}

bool is_empty_json(const Json& v) {
  return v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0) ||
         ((v.is_string() || v.is_array() || v.is_object()) && v.empty());
}

Response repair(const ContextPtr& ctx, Request& req) {
  try {
    const Json& body = req.json();
    if (!is_empty_json(body) && !body.is_object())
      throw std::invalid_argument("The JSON body has no members");
    const Json action = body.is_object() ? body.value("action", Json()) : Json();
    if (action == "retry_failed") {
      // Only this till's store: the outbox may still hold rows another store left on this till.
      orm::Session& session = db(req);
      session.execute(
          "UPDATE operation_log SET status = 'PENDING', retry_count = 0 WHERE status IN ('ERROR', 'SKIPPED', "
          "'DEAD_LETTER') AND (error_kind IS NULL OR error_kind != 'clock_skew') AND store_uuid = :store",
          {{"store", req.app().settings().get_string("STORE_UUID")}});
      // Changes the cloud refused that are waiting out their back-off go at the next sync; they keep
      // their count, so a refusal that persists still ends as a dead letter.
      session.execute(
          "UPDATE operation_log SET next_retry_at = NULL WHERE status = 'PENDING' AND next_retry_at IS NOT "
          "NULL "
          "AND store_uuid = :store",
          {{"store", req.app().settings().get_string("STORE_UUID")}});
      session.commit();
      return success(RETRY_FAILED_MESSAGE);
    }
    if (action == "cleanup_orphaned") {
      auto manager = ctx->manager(req);
      if (!manager) return failure(500, "Sync manager unavailable");
      const std::int64_t purged = manager->cleanup_orphaned_data();
      return success("Orphaned data cleanup completed: removed " + std::to_string(purged) + " records");
    }
    return failure(400, "Unknown action: " + action_text(action));
  } catch (const std::exception& e) {
    try {
      db(req).rollback();
    } catch (...) {
      // The answer reports the first failure.
    }
    app_log()->error("Sync repair failed: {}", e.what());
    return failure(500, one_line(e.what()));
  }
}

// The pulled rows this till could not apply yet (or holds back for its own change), as the page lists
// them: table, record, error, since when, last try, tries.
Json pull_failures_of(Request& req, const std::string& store) {
  Json out = Json::array();
  for (const auto& r : sync::engine::remembered_pull_failures(db(req), store)) {
    const auto iso = [](const std::optional<Timestamp>& t) { return t ? Json(tz::format_iso(*t)) : Json(nullptr); };
    out.push_back({{"table", r.table_name},
                   {"record", r.record_uuid},
                   {"error", r.error},
                   {"waiting", r.error == sync::engine::kWaitingForOwnChange},
                   {"since", iso(r.first_failed_at)},
                   {"last_try", iso(r.last_failed_at)},
                   {"tries", r.tries}});
  }
  return out;
}

Response dashboard(const ContextPtr& ctx, Request& req) {
  if (!is_manager_role(req)) return refuse_page(req);
  auto manager = ctx->manager(req);
  const Json data = safe_db_operation(
      req, [&] { return get_dashboard_data(req, manager); }, {{"error", "Failed to load dashboard data"}},
      "dashboard data retrieval");
  const Json failures = safe_db_operation(
      req, [&] { return pull_failures_of(req, store_in_scope(req, manager)); }, Json::array(),
      "pulled rows not applied");
  return web::render("sync/dashboard.html", {{"data", data}, {"pull_failures", failures}});
}

Response list_conflicts(const ContextPtr& ctx, Request& req) {
  if (!is_manager_role(req)) return refuse_page(req);
  orm::Params params;
  const std::string where = store_condition(store_in_scope(req, ctx->manager(req)), params, true);
  Json conflicts = Json::array();
  for (const auto& c : db(req)
                           .query<models::ConflictLog>()
                           .where(where, params)
                           .order_by("resolved_at DESC")
                           .limit(100)
                           .all())
    conflicts.push_back(Json::parse(c->to_dict().dump()));
  return web::render("sync/conflicts.html", {{"conflicts", std::move(conflicts)}});
}

std::filesystem::path configured_db_path(Request& req) {
  const std::string uri = req.app().settings().get_string("SQLALCHEMY_DATABASE_URI");
  constexpr std::string_view prefix = "sqlite:///";
  if (uri.rfind(prefix, 0) == 0 && uri.size() > prefix.size()) return uri.substr(prefix.size());
  return config::get_db_path();
}

Response list_backups(Request& req) {
  if (!is_manager_role(req)) return refuse_page(req);
  Json backups = BackupManager(configured_db_path(req)).list_backups();
  // The list names each file's time on the computer's clock; the page shows times on the shop's.
  for (Json& b : backups) {
    try {
      const auto written = tz::parse_iso_datetime(b.value("created_at", std::string()));
      if (written && !written->offset)
        b["written_at"] = tz::format_iso(tz::from_zone(written->local, tz::local_zone_name()));
    } catch (const std::exception&) {
      // A time that names no moment on this computer's clock is shown as the list writes it.
    }
  }
  return web::render("sync/backups.html", {{"backups", std::move(backups)}});
}

// The factory's sync manager, as the pages use it.
class ManagerAdapter : public SyncControl {
 public:
  explicit ManagerAdapter(std::shared_ptr<app::SyncManager> manager) : m_(std::move(manager)) {}
  bool sync(bool manual, bool force_full) override { return m_->sync(manual, force_full); }
  Json get_status() override { return Json::parse(m_->get_status().dump()); }
  bool test_connection() override { return m_->_test_connection(); }
  std::int64_t force_upsert_all() override { return m_->force_upsert_all(); }
  std::int64_t cleanup_orphaned_data() override { return m_->cleanup_orphaned_data(); }
  std::optional<std::string> store_uuid() override { return m_->store_uuid(); }
  Facts facts() override {
    const app::SyncManager::State state = m_->state();
    Facts f;
    f.is_syncing = state.is_syncing;
    f.clock_status = state.clock_status;
    f.consecutive_failures = state.consecutive_failures;
    f.last_attempt_status = state.last_attempt_status;
    if (state.last_attempt_at) f.last_attempt_at = tz::format_iso(*state.last_attempt_at);
    return f;
  }

 private:
  std::shared_ptr<app::SyncManager> m_;
};

// The `sync_badge` value of every page a signed-in user sees; none when it cannot be told.
Json badge_value(const ContextPtr& ctx, Request& req) {
  try {
    if (!web::is_authenticated(req) || !req.app().extension<orm::Database>(decorators::kDatabaseExtension))
      return nullptr;
    auto manager = ctx->manager(req);
    if (!manager) return nullptr;
    Json badge = sync_badge(db(req), manager->facts(), store_in_scope(req, manager));
    if (is_manager_role(req)) {
      try {
        badge["url"] = req.app().url_for("sync.dashboard");
      } catch (const web::BuildError&) {
      }
    }
    return badge;
  } catch (const std::exception& e) {
    app_log()->warn("Sync badge unavailable: {}", e.what());
    return nullptr;
  }
}

template <class F>
web::Handler with(const ContextPtr& ctx, F f) {
  return [ctx, f](Request& req) { return f(ctx, req); };
}

}  // namespace

web::Blueprint bp(Options options) {
  if (!options.manager) options.manager = factory_manager;
  auto ctx = std::make_shared<const Context>(Context{std::move(options)});
  web::Blueprint b("sync", "/sync");
  b.route("/dashboard", {"GET"}, web::login_required(with(ctx, dashboard)), "dashboard");
  b.route("/conflicts", {"GET"}, web::login_required(with(ctx, list_conflicts)), "list_conflicts");
  b.route("/backups", {"GET"}, web::login_required(list_backups), "list_backups");
  b.route("/trigger", {"POST"}, device_key_auth_or_login(tenant_checked(with(ctx, trigger_sync))),
          "trigger_sync");
  b.route("/status", {"GET"}, device_key_auth_or_login(with(ctx, sync_status)), "sync_status");
  b.route("/recent-sessions", {"GET"}, web::login_required(with(ctx, recent_sessions)), "recent_sessions");
  b.route("/test-connection", {"GET"}, web::login_required(with(ctx, test_connection)), "test_connection");
  b.route("/force-upsert", {"POST"}, web::login_required(with(ctx, force_upsert)), "force_upsert");
  b.route("/force-pull-all", {"POST"}, web::login_required(with(ctx, force_pull_all)), "force_pull_all");
  // Re-queueing dead letters and purging tombstones are an administrator's decisions.
  b.route("/repair", {"POST"}, web::login_required(decorators::admin_required(with(ctx, repair))), "repair");
  b.on_register([ctx](web::App& app) {
    app.context_processor([ctx](Request& req) { return Json{{"sync_badge", badge_value(ctx, req)}}; });
  });
  return b;
}

std::shared_ptr<SyncControl> factory_manager(web::App& app) {
  auto manager = app.extension<app::SyncManager>(app::SYNC_MANAGER_EXTENSION);
  if (!manager) return nullptr;
  return std::make_shared<ManagerAdapter>(std::move(manager));
}

// ---- Shared pieces -----------------------------------------------------------------------------------

Json safe_db_operation(Request& req, const std::function<Json()>& operation, Json fallback,
                       const std::string& name) {
  const auto rollback = [&req] {
    try {
      db(req).rollback();
    } catch (...) {
      // The fallback is answered whatever the rollback does.
    }
  };
  try {
    return operation();
  } catch (const orm::OperationalError& e) {
    // SQLite's primary codes of a connection that can no longer reach its file: I/O error, cannot open,
    // not a database (the key or the file went away under it).
    const int primary = e.code() & 0xff;
    if (primary == 10 || primary == 14 || primary == 26) {
      // A connection that went away: start over on a fresh transaction, once.
      app_log()->error("Database disconnection during {}: {}", name, e.what());
      try {
        db(req).rollback();
        return operation();
      } catch (const std::exception& again) {
        app_log()->error("Failed to reconnect during {}: {}", name, again.what());
        rollback();
        return fallback;
      }
    }
    app_log()->error("Error during {}: {}", name, e.what());
  } catch (const std::exception& e) {
    app_log()->error("Error during {}: {}", name, e.what());
  }
  rollback();
  return fallback;
}

std::string present_sync_status(const std::optional<std::string>& status,
                                const std::optional<Timestamp>& start_time, Timestamp now) {
  if (!status || status->empty()) return "unknown";
  if (*status == "in_progress" && start_time && now - *start_time > std::chrono::minutes(15))
    return "stalled";
  return *status;
}

Json flatten_status(const Json& s) {
  const auto copied = [&s](const char* key, Json fallback) {
    auto it = s.find(key);
    return it == s.end() ? fallback : *it;
  };
  Json diagnostics = copied("diagnostics", Json::object());
  if (!diagnostics.is_object() || diagnostics.empty()) diagnostics = Json::object();
  Json dead = diagnostics.value("dead_letters", Json::object());
  std::int64_t dead_total = 0;
  if (dead.is_object()) {
    const Json by_kind = dead.value("by_kind", Json::object());
    if (by_kind.is_object())
      for (const Json& n : by_kind) dead_total += whole(n);
  } else if (dead.is_array()) {
    dead_total = static_cast<std::int64_t>(dead.size());
  }
  const std::int64_t pending = whole(copied("pending_operations", 0));
  const Json given_label = copied("status_label", "Unknown");
  std::string label = given_label.is_string() ? given_label.get<std::string>() : "Unknown";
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
          {"clock_status", copied("clock_status", "unknown")},
          {"clock_offset_seconds", copied("clock_offset_seconds", nullptr)},
          {"clock_checked_at", copied("clock_checked_at", nullptr)},
          {"server_time", copied("server_time", nullptr)},
          {"clock_message", copied("clock_message", nullptr)}};
}

Json sync_badge(orm::Session& session, const std::optional<SyncControl::Facts>& facts,
                const std::string& store) {
  if (!facts) return nullptr;
  orm::Params params;
  const std::string where = store_condition(store, params);
  const orm::Rows rows = session.execute(
      "SELECT COALESCE(SUM(status = 'PENDING'), 0), COALESCE(SUM(status = 'DEAD_LETTER'), 0), "
      "COALESCE(SUM(status = 'PENDING' AND retry_count > 0), 0) FROM "
      "operation_log "
      "WHERE status IN ('PENDING', 'DEAD_LETTER') AND " +
          where,
      params);
  const std::int64_t pending = rows[0][0].as_integer();
  const std::int64_t dead = rows[0][1].as_integer();
  const std::int64_t refused = rows[0][2].as_integer();
  Json badge = {{"pending", pending}, {"dead_letters", dead}};
  const auto set = [&badge](const char* state, const std::string& label, const char* css) {
    badge["state"] = state;
    badge["label"] = label;
    badge["class"] = css;
  };
  if (facts->clock_status == "blocked") {
    set("clock_blocked", "Clock blocked", "danger");
  } else if (facts->consecutive_failures > 0 || facts->last_attempt_status == "failed" || dead > 0 ||
             refused > 0) {
    set("failing", "Sync failing", "danger");
  } else if (pending > 0) {
    set("pending", std::to_string(pending) + " pending", "warning");
  } else {
    set("in_step", "In step", "success");
  }
  return badge;
}

double round_half_even(double value, int places) {
  // Fixed-point text of the exact binary value is correctly rounded, exact ties going to even, which is
  // how the figures are rounded elsewhere in the system (0.25 gives 0.2, 0.35, held as 0.3499..., 0.3).
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, places);
  if (written.ec != std::errc()) return value;
  double rounded = value;
  std::from_chars(text, written.ptr, rounded);
  return rounded == 0.0 ? 0.0 : rounded;
}

}  // namespace kov::routes::sync_route
