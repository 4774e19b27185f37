// The sync pages: the dashboard (each section read by the sync service, a failed section shown in its
// empty form and logged), the conflicts and backups lists, and the top bar's badge.
#include <exception>
#include <functional>
#include <vector>

#include "config/utils.h"
#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "platform/tz/tz.h"
#include "platform/web/app.h"
#include "platform/web/http_error.h"
#include "platform/web/login.h"
#include "platform/web/routing.h"
#include "routes/common/shown_text.h"
#include "routes/sync/parts.h"
#include "models/outbox_states.h"
#include "services/sync_admin/clock_notice.h"
#include "services/sync_admin/failure_words.h"
#include "services/sync_admin/outbox_counts.h"
#include "sync/engine/natural_keys.h"
#include "sync/engine/pull_failures.h"

namespace kov::routes::sync {
namespace {

namespace admin = services::sync_admin;

// Reads one section; a failure is logged as "Error getting <what>" and the section shows `fallback`,
// made from our sentence that the section could not be read.
Json section(const char* what, const std::function<Json()>& read,
             const std::function<Json(const std::string&)>& fallback) {
  // The log gets the exception's full text, while the page gets only the first line of what
  // shown_text makes of it. The fallback receives that sentence and decides whether to show it.
  try {
    return read();
  } catch (const std::exception& e) {
    app_log()->error("Error getting {}: {}", what, e.what());
    return fallback(one_line(common::shown_text(e, "The " + std::string(what) + " could not be read.")));
  }
}

// Makes a fallback that ignores the error sentence. The value is kept inside the returned function
// and copied out at each call, so it can be used more than once.
std::function<Json(const std::string&)> fixed(Json value) {
  return [value = std::move(value)](const std::string&) { return value; };
}

// Maps are empty objects and lists are empty arrays, so a reader can loop over either kind without
// first testing for null.
Json zero_breakdown() {
  return {{"total", 0},
          {"by_table", Json::object()},
          {"by_operation", Json::object()},
          {"recent", Json::array()},
          {"dead_letter_total", 0},
          {"dead_letter_by_table", Json::object()}};
}

// One section of the dashboard: its key, what its failure is logged as (inside the section and by the
// guard around it), its read, its value after a failed read, and the guard's fallback.
struct Section {
  const char* key;
  const char* what;
  const char* guard_name;
  // Both functions may hold references to the locals of get_dashboard_data, so a Section must not
  // outlive that call.
  std::function<Json()> read;
  std::function<Json(const std::string&)> on_error;
  Json fallback;
};

// Fills one object, one key per section, with the sync status first and the others in the order of
// the list. Each read is guarded by itself, so a failed section shows its empty form while the
// others keep their data.
Json get_dashboard_data(Request& req, const std::shared_ptr<SyncControl>& manager) {
  const std::string store = store_in_scope(req, manager);
  orm::Session& session = db(req);
  const web::Settings& settings = req.app().settings();
  const Json device_uuid =
      settings.contains("DEVICE_UUID") ? settings.get("DEVICE_UUID") : Json("unknown-device");
  // This is the setting alone, while `store` may come from the manager. With an empty setting and
  // a manager that reports "S1", the history and counts are read for "S1" but store_info is asked
  // for an empty string.
  const std::string configured_store = settings.get_string("STORE_UUID");
  Json data = Json::object();
  data["sync_status"] = safe_db_operation(
      req, [&] { return get_sync_status_safe(manager); },
      {{"is_online", false}, {"is_syncing", false}, {"error", "Status unavailable"}}, "sync status");
  // The lambdas capture by reference and run in the loop below, inside this function. The list
  // must not be stored or handed to other work that outlives the call.
  const std::vector<Section> sections = {
      {"device_info",
       "device info",
       "device info",
       [&] { return admin::device_info(session, device_uuid); },
       [&](const std::string& error) {
         // The device's identifier stays on the page even when its record could not be read.
         return Json{{"error", error}, {"device_uuid", device_uuid}};
       },
       {{"error", "Device not registered"}}},
      {"store_info",
       "store info",
       "store info",
       [&] { return admin::store_info(session, configured_store); },
       [](const std::string& error) {
         return Json{{"error", error}};
       },
       {{"error", "Store not available"}}},
      {"recent_syncs", "sync history", "sync history",
       [&] { return admin::recent_sync_history(session, store); }, fixed(Json::array()), Json::array()},
      {"pending_breakdown",
       "pending breakdown",
       "pending operations",
       [&] { return admin::pending_breakdown(session, store); },
       fixed(zero_breakdown()),
       {{"total", 0},
        {"by_table", Json::object()},
        {"by_operation", Json::object()},
        {"recent", Json::array()}}},
      {"refused_changes", "refused changes", "refused changes",
       [&] { return admin::refused_changes(session, store); }, fixed(Json::array()), Json::array()},
      {"recent_operations", "recent operations", "recent operations log",
       [&] { return admin::recent_operations(session, store); }, fixed(Json::array()), Json::array()},
      {"sync_stats", "sync statistics", "sync statistics",
       [&] { return admin::sync_statistics(session, store); }, fixed(Json::object()), Json::object()},
      {"conflict_summary",
       "conflict summary",
       "conflict summary",
       [&] { return admin::conflict_summary(session, store); },
       fixed({{"total", 0}, {"recent", 0}, {"recent_list", Json::array()}}),
       {{"total", 0}, {"recent", 0}}},
      {"system_health",
       "system health",
       "system health",
       [&] { return admin::system_health(session, store); },
       [](const std::string& error) {
         return Json{{"database_ok", false}, {"error", error}};
       },
       {{"database_ok", false}, {"error", "Unable to load health"}}},
      {"table_health", "table health", "table health", [&] { return admin::table_health(session, store); },
       fixed(Json::array()), Json::array()},
  };
  // Two layers of protection: section() turns a failed read into on_error's value, and the guard
  // around it answers s.fallback for an exception that gets past section().
  for (const Section& s : sections)
    data[s.key] = safe_db_operation(
        req, [&] { return section(s.what, s.read, s.on_error); }, s.fallback, s.guard_name);
  return data;
}

// The pulled rows this till could not apply yet (or holds back for its own change), as the page lists
// them: table, record, error, since when, last try, tries.
Json pull_failures_of(Request& req, const std::string& store) {
  Json out = Json::array();
  const auto iso = [](const std::optional<orm::Timestamp>& t) {
    return t ? Json(tz::format_iso(*t)) : Json(nullptr);
  };
  for (const auto& r : kov::sync::engine::remembered_pull_failures(db(req), store)) {
    // `waiting` is derived by comparing the error with the engine's constant, so it has to be set
    // while the stored text is still there. in_shop_words later relies on the flag to decide which
    // errors it replaces.
    out.push_back({{"table", r.table_name},
                   {"record", r.record_uuid},
                   {"error", r.error},
                   {"waiting", r.error == kov::sync::engine::kWaitingForOwnChange},
                   {"since", iso(r.first_failed_at)},
                   {"last_try", iso(r.last_failed_at)},
                   {"tries", r.tries}});
  }
  return out;
}

std::filesystem::path configured_db_path(Request& req) {
  const std::string uri = req.app().settings().get_string("SQLALCHEMY_DATABASE_URI");
  constexpr std::string_view prefix = "sqlite:///";
  if (uri.rfind(prefix, 0) == 0 && uri.size() > prefix.size()) return uri.substr(prefix.size());
  return config::get_db_path();
}

}  // namespace

// Three failures end in the same short form: no manager, a status that reports an error itself,
// and an exception. The form counts as offline, idle and with 0 pending operations, so a caller
// can read those keys without knowing that the read failed; the label and the error tell the cases
// apart.
Json get_sync_status_safe(const std::shared_ptr<SyncControl>& manager) {
  const auto short_form = [](const std::string& label, const std::string& error) {
    return Json{{"is_online", false},      {"is_syncing", false},   {"is_idle", true},
                {"pending_operations", 0}, {"status_label", label}, {"error", error}};
  };
  if (!manager) return short_form("Sync manager unavailable", "Sync manager not available");
  try {
    const Json status = manager->get_status();
    // The manager can report a failure as a value instead of throwing, so this test is needed
    // besides the catch. A missing "status" compares as null and goes on to flatten_status.
    if (status.value("status", Json()) == "error") {
      const Json error = status.value("error", Json());
      // An error that is missing, empty or not a string is replaced by a general sentence, so the
      // short form has something to show.
      return short_form("Status unavailable", error.is_string() && !error.get<std::string>().empty()
                                                  ? error.get<std::string>()
                                                  : "Sync status error");
    }
    return flatten_status(status);
  } catch (const std::exception& e) {
    app_log()->error("Error getting sync status: {}", e.what());
    return short_form("Status unavailable", one_line(common::shown_text(e, "The sync status could not be read.")));
  }
}

// Because section() handles a failed read, the JSON endpoint gets an empty list for it, just as
// the dashboard does.
Json recent_sync_history_or_none(Request& req, const std::string& store) {
  return section(
      "sync history", [&] { return services::sync_admin::recent_sync_history(db(req), store); },
      fixed(Json::array()));
}

namespace {

// A missing key, a null and a value of another type all give an empty string, where a plain
// get<std::string>() would throw on the wrong type.
std::string text_at(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Every error of a change the page lists, in the till's words: what stands in the outbox and the
// cycle rows is what the cloud answered, for the log and the support engineer, not for the shop.
void words_for_changes(Json& list, const char* key, bool given_up, const std::string& own_device) {
  // Rows are rewritten in place. Anything that is not a list is left alone, which lets callers
  // pass a value without knowing its shape.
  if (!list.is_array()) return;
  for (Json& row : list) {
    // A row with no error text has nothing to translate and keeps its null or empty value, so a
    // change that did not fail is not given a failure sentence.
    if (!row.is_object() || !row.contains(key) || !row[key].is_string() || row[key].get<std::string>().empty())
      continue;
    admin::RefusedChange change;
    change.table_name = text_at(row, "table_name");
    change.error_kind = models::state_in<models::OutboxErrorKind>(row, "error_kind");
    // The raw text is copied before row[key] is overwritten at the end of the loop. Both
    // taken_column and change_failure_words work from this copy, so the replacement has to stay
    // the last step.
    change.last_error = row[key].get<std::string>();
    // The flag covers a list made up of dead letters, whose rows then need no status of their own.
    // In the other lists each row's status decides.
    change.given_up = given_up || models::state_in<models::OutboxStatus>(row, "status") ==
                                      models::OutboxStatus::dead_letter;
    // The test for an empty own_device matters: without it, a row with no record_uuid would match
    // an unset device setting, since both are empty strings.
    change.own_device = !own_device.empty() && text_at(row, "record_uuid") == own_device;
    // The column another record holds, so that the page links to the form that changes it.
    if (change.error_kind == models::OutboxErrorKind::name_taken) {
      const auto column = kov::sync::engine::natural_keys::taken_column(change.table_name, change.last_error);
      // When the error text yields no column, "username" is taken as the default, so `taken` is
      // filled for each name_taken row.
      row["taken"] = column ? Json(*column) : Json("username");
    }
    row[key] = admin::change_failure_words(change);
  }
}

// Each level is tested before it is entered, because a failed read leaves shorter forms behind:
// data may hold nothing but an "error" key, and the status may lack "diagnostics". operator[] on a
// missing key would add it to the data.
void in_shop_words(Json& data, Json& failures, const std::string& own_device) {
  if (data.contains("refused_changes")) words_for_changes(data["refused_changes"], "reason", false, own_device);
  if (data.contains("recent_operations"))
    words_for_changes(data["recent_operations"], "last_error", false, own_device);
  if (data.contains("sync_status") && data["sync_status"].is_object()) {
    Json& status = data["sync_status"];
    if (status.contains("diagnostics") && status["diagnostics"].is_object()) {
      Json& diagnostics = status["diagnostics"];
      if (diagnostics.contains("oldest_pending"))
        words_for_changes(diagnostics["oldest_pending"], "last_error", false, own_device);
      // These rows are passed with given_up true, since they come from the dead letters; the other
      // three lists pass false and rely on the row's status.
      if (diagnostics.contains("dead_letters") && diagnostics["dead_letters"].is_object() &&
          diagnostics["dead_letters"].contains("sample"))
        words_for_changes(diagnostics["dead_letters"]["sample"], "last_error", true, own_device);
    }
  }
  // A row that waits for the till's own change keeps its stored text; the others get a sentence
  // chosen by table name, and the original error is dropped from the page.
  for (Json& f : failures)
    if (f.is_object() && !f.value("waiting", false)) f["error"] = admin::pull_failure_words(text_at(f, "table"));
}

}  // namespace

// The role is checked before anything is read. The two reads follow, and in_shop_words must come
// after both and before the rendering, because it rewrites their results in place.
Response dashboard(const ContextPtr& ctx, Request& req) {
  if (!is_manager_role(req)) return refuse_page(req);
  auto manager = ctx->manager(req);
  // This outer guard covers what the guards of the single sections do not, such as finding the
  // store or opening the session. Its fallback has only an "error" key.
  Json data = safe_db_operation(
      req, [&] { return get_dashboard_data(req, manager); }, {{"error", "Failed to load dashboard data"}},
      "dashboard data retrieval");
  // Read apart from the dashboard data, so a failure here empties this list and leaves the rest of
  // the page standing.
  Json failures = safe_db_operation(
      req, [&] { return pull_failures_of(req, store_in_scope(req, manager)); }, Json::array(),
      "pulled rows not applied");
  in_shop_words(data, failures, req.app().settings().get_string("DEVICE_UUID"));
  return web::render("sync/dashboard.html", {{"data", data}, {"pull_failures", failures}});
}

Response list_conflicts(const ContextPtr& ctx, Request& req) {
  if (!is_manager_role(req)) return refuse_page(req);
  return web::render("sync/conflicts.html",
                     {{"conflicts", services::sync_admin::latest_conflicts(
                                        db(req), store_in_scope(req, ctx->manager(req)))}});
}

Response list_backups(Request& req) {
  if (!is_manager_role(req)) return refuse_page(req);
  Json backups = BackupManager(configured_db_path(req)).list_backups();
  // The list names each file's time on the computer's clock; the page shows times on the shop's.
  for (Json& b : backups) {
    try {
      // Only a time without an offset is taken as the computer's wall clock and converted. A time
      // that has an offset, or that cannot be parsed, gets no "written_at", and "created_at" is
      // never changed.
      const auto written = tz::parse_iso_datetime(b.value("created_at", std::string()));
      if (written && !written->offset)
        b["written_at"] = tz::format_iso(tz::from_zone(written->local, tz::local_zone_name()));
    } catch (const std::exception&) {
      // A time that names no moment on this computer's clock is shown as the list writes it.
    }
  }
  return web::render("sync/backups.html", {{"backups", std::move(backups)}});
}

// Runs while a page is being rendered, so failures are logged as warnings and leave a null value
// instead of breaking the page. The facts and the outbox counts are read once and serve both the
// notice and the badge; if that first step fails, both stay null.
Json sync_page_values(const ContextPtr& ctx, Request& req) {
  Json values = {{"sync_badge", nullptr}, {"clock_notice", nullptr}};
  SyncControl::Facts facts;
  services::sync_admin::OutboxCounts outbox;
  try {
    // Tested before the first use of db(req), so an application without a database still renders
    // its pages.
    if (!req.app().extension<orm::Database>(decorators::kDatabaseExtension)) return values;
    auto manager = ctx->manager(req);
    if (!manager) return values;
    facts = manager->facts();
    outbox = services::sync_admin::count_outbox(db(req), store_in_scope(req, manager));
  } catch (const std::exception& e) {
    app_log()->warn("Sync badge and clock notice unavailable: {}", e.what());
    return values;
  }
  // The notice is made before the sign-in test, so a visitor who is not signed in can see it too.
  // Its own try block keeps a failure here from costing the page its badge.
  try {
    values["clock_notice"] = services::sync_admin::clock_notice(
        facts.clock_status, facts.clock_offset_seconds, outbox.held_for_clock);
  } catch (const std::exception& e) {
    app_log()->warn("Clock notice unavailable: {}", e.what());
  }
  if (!web::is_authenticated(req)) return values;
  try {
    Json badge = sync_badge(outbox, facts);
    // Only owners and admins get the link, matching the role test that dashboard() applies. If the
    // route cannot be built, the badge is shown without a link.
    if (is_manager_role(req)) {
      try {
        badge["url"] = req.app().url_for("sync.dashboard");
      } catch (const web::BuildError&) {
      }
    }
    // Stored only once it is complete, so an exception on the way leaves the badge null and not
    // half filled.
    values["sync_badge"] = std::move(badge);
  } catch (const std::exception& e) {
    app_log()->warn("Sync badge unavailable: {}", e.what());
  }
  return values;
}

}  // namespace kov::routes::sync
