// The sync blueprint's route table, the badge it installs on every page, the adapter of the factory's
// sync manager, and what its route files share (access, the store in scope, the guarded read).
#include "routes/sync/blueprint.h"

#include <exception>
#include <utility>

#include "config/logging_config.h"
#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "platform/orm/errors.h"
#include "platform/orm/result_codes.h"
#include "platform/tz/tz.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "platform/web/login.h"
#include "platform/web/routing.h"
#include "routes/sync/parts.h"
#include "services/sync_admin/device_access.h"
#include "services/transaction.h"
#include "sync/engine/in_request.h"
#include "sync/guards.h"

namespace kov::routes::sync {
namespace {

// The factory's sync manager, as the pages use it.
class ManagerAdapter : public SyncControl {
 public:
  explicit ManagerAdapter(std::shared_ptr<kov::sync::engine::SyncManager> manager) : m_(std::move(manager)) {}
  bool sync(bool manual, bool force_full) override { return m_->sync(manual, force_full); }
  // The reason is copied before the switch, so it travels with every outcome and not only with a
  // failure. A new engine kind needs its own case here, otherwise the result keeps the kind that
  // Waited starts with.
  std::optional<Waited> sync_within(bool manual, bool force_full, std::chrono::milliseconds budget) override {
    using R = kov::sync::engine::CycleReport::Kind;
    const kov::sync::engine::CycleReport report = m_->sync_within(manual, force_full, budget, true);
    Waited w;
    w.reason = report.reason;
    switch (report.kind) {
      case R::kCompleted:
        w.kind = Waited::Kind::completed;
        break;
      case R::kRunning:
        w.kind = Waited::Kind::running;
        break;
      case R::kFailed:
        w.kind = Waited::Kind::failed;
        break;
      case R::kClockBlocked:
        w.kind = Waited::Kind::clock_blocked;
        break;
      case R::kBusy:
        w.kind = Waited::Kind::busy;
        break;
      case R::kNotRun:
        w.kind = Waited::Kind::not_run;
        break;
    }
    return w;
  }
  // The status crosses from the engine's JSON to the pages' Json as text: it is dumped and parsed
  // again.
  Json get_status() override { return Json::parse(m_->get_status().dump()); }
  bool test_connection() override { return m_->probe_connection(); }
  std::int64_t force_upsert_all() override { return m_->force_upsert_all(); }
  std::int64_t cleanup_orphaned_data() override { return m_->cleanup_orphaned_data(); }
  std::optional<std::string> store_uuid() override { return m_->store_uuid(); }
  Facts facts() override {
    // One state() call feeds all the fields, so they describe a single reading instead of several
    // taken at different moments.
    const kov::sync::engine::SyncManager::State state = m_->state();
    Facts f;
    f.is_syncing = state.is_syncing;
    f.clock_status = state.clock_status;
    f.clock_offset_seconds = state.clock_offset_seconds;
    f.consecutive_failures = state.consecutive_failures;
    f.last_attempt_status = state.last_attempt_status;
    // Offline is passed on only together with at least one failure in a row: offline with 0
    // consecutive failures is reported as false, with 1 or more as true.
    f.offline = state.offline && state.consecutive_failures > 0;
    // Without an attempt so far the field is left unset, so readers must allow for a missing time.
    if (state.last_attempt_at) f.last_attempt_at = tz::format_iso(*state.last_attempt_at);
    return f;
  }

 private:
  // Shared ownership keeps the manager alive for as long as a page holds the adapter.
  std::shared_ptr<kov::sync::engine::SyncManager> m_;
};

// Turns a page function that takes the context into a plain handler. The shared pointer is
// captured by value, so the context lives as long as the route does, well past the return of bp().
template <class F>
web::Handler with(const ContextPtr& ctx, F f) {
  return [ctx, f](Request& req) { return f(ctx, req); };
}

}  // namespace

// The default manager lookup has to be filled in before the options are moved into the context,
// because the context is const from then on and shared by the handlers and the badge. Handlers can
// therefore call ctx->manager without testing that the function itself is set; what it returns may
// still be null.
web::Blueprint bp(Options options) {
  if (!options.manager) options.manager = factory_manager;
  auto ctx = std::make_shared<const Context>(Context{std::move(options)});
  web::Blueprint b("sync", "/sync");
  b.route("/dashboard", {"GET"}, web::login_required(with(ctx, dashboard)), "dashboard");
  b.route("/conflicts", {"GET"}, web::login_required(with(ctx, list_conflicts)), "list_conflicts");
  b.route("/backups", {"GET"}, web::login_required(list_backups), "list_backups");
  // The wrappers run from the outside in: sign-in or device key first, then the tenant check, then
  // the sync. A caller who is not admitted gets the 401 before the tenant check is reached.
  b.route("/trigger", {"POST"}, device_key_auth_or_login(tenant_checked(with(ctx, trigger_sync))),
          "trigger_sync");
  b.answers_json("trigger_sync");
  b.route("/status", {"GET"}, device_key_auth_or_login(with(ctx, sync_status)), "sync_status");
  b.answers_json("sync_status");
  b.route("/recent-sessions", {"GET"}, web::login_required(with(ctx, recent_sessions)), "recent_sessions");
  b.answers_json("recent_sessions");
  b.route("/test-connection", {"GET"}, web::login_required(with(ctx, test_connection)), "test_connection");
  b.answers_json("test_connection");
  b.route("/force-upsert", {"POST"}, web::login_required(with(ctx, force_upsert)), "force_upsert");
  b.answers_json("force_upsert");
  b.route("/force-pull-all", {"POST"}, web::login_required(with(ctx, force_pull_all)), "force_pull_all");
  b.answers_json("force_pull_all");
  // Re-queueing dead letters and purging tombstones are an administrator's decisions.
  b.route("/repair", {"POST"}, web::login_required(decorators::admin_required(with(ctx, repair))), "repair");
  b.answers_json("repair");
  // The application is known only at registration, so the page values are hooked in there. Both
  // lambdas copy ctx, since this function has returned by the time they run.
  b.on_register([ctx](web::App& app) {
    app.context_processor([ctx](Request& req) { return sync_page_values(ctx, req); });
  });
  return b;
}

std::shared_ptr<SyncControl> manager_control(std::shared_ptr<kov::sync::engine::SyncManager> manager) {
  return std::make_shared<ManagerAdapter>(std::move(manager));
}

// Looks the manager up on each call and wraps it in a new adapter. Null means that the application
// has no such extension, and callers have to test for it.
std::shared_ptr<SyncControl> factory_manager(web::App& app) {
  auto manager = app.extension<kov::sync::engine::SyncManager>(kov::sync::engine::SYNC_MANAGER_EXTENSION);
  return manager ? manager_control(std::move(manager)) : nullptr;
}

// ---- Shared pieces -----------------------------------------------------------------------------------

std::shared_ptr<spdlog::logger> app_log() { return config::get_logger("app"); }

orm::Session& db(Request& req) { return decorators::request_session(req); }

// Keeps the text before the first newline, and at most 300 bytes of it: a first line of 500 bytes
// comes out as 300. With no newline, find returns npos and substr takes the whole message.
std::string one_line(const std::string& message) {
  const std::string first = message.substr(0, message.find('\n'));
  return first.size() > 300 ? first.substr(0, 300) : first;
}

// The STORE_UUID setting wins, and the manager is asked only when it is empty. The result is an
// empty string when neither knows a store.
std::string store_in_scope(Request& req, const std::shared_ptr<SyncControl>& manager) {
  std::string store = req.app().settings().get_string("STORE_UUID");
  if (store.empty() && manager) store = manager->store_uuid().value_or("");
  return store;
}

// A request without a user record counts as no manager, so callers need no separate null check.
bool is_manager_role(Request& req) {
  auto user = decorators::current_user_record(req);
  return user && (user->has_role(models::Role::owner) || user->has_role(models::Role::admin));
}

Response refuse_page(Request& req) {
  web::flash(req, "Insufficient permissions", "error");
  // The root path stands until url_for succeeds, so a BuildError still leaves a valid target.
  std::string target = "/";
  try {
    target = req.app().url_for("dashboard.dashboard");
  } catch (const web::BuildError&) {
    // Without the sales dashboard the till's front page is the way back.
  }
  return web::redirect(target);
}

// A signed-in session is tried first, and then the Authorization header is not looked at.
// Otherwise the header must start with exactly "Bearer ", seven characters including the space,
// and the rest is the key: "Bearer abc" checks "abc" against the configured store. Both refusals
// are JSON with status 401, not a redirect to a login page.
web::Handler device_key_auth_or_login(web::Handler handler) {
  return [handler = std::move(handler)](Request& req) -> Response {
    if (web::is_authenticated(req)) return handler(req);
    const std::string header = req.header("Authorization");
    if (header.rfind("Bearer ", 0) != 0) return web::jsonify({{"error", "Authentication required"}}, 401);
    if (!services::sync_admin::device_key_admits(db(req), header.substr(7),
                                                 req.app().settings().get_string("STORE_UUID")))
      return web::jsonify({{"error", "Invalid or inactive device key"}}, 401);
    return handler(req);
  };
}

// The guard is built once, when the route is set up, and reused for each request. Only a tenant
// violation becomes a 409 here; any other exception passes through to the caller.
web::Handler tenant_checked(web::Handler handler) {
  return [guarded = kov::sync::require_tenant_context(std::move(handler))](Request& req) -> Response {
    try {
      return guarded(req);
    } catch (const kov::sync::TenantViolationError& e) {
      return web::jsonify({{"success", false}, {"error", e.message()}}, 409);
    }
  };
}

// A lost database file gets one new attempt, any other exception derived from std::exception goes
// straight to the fallback. The operation can therefore run twice in one request and must bear
// being repeated.
Json safe_db_operation(Request& req, const std::function<Json()>& operation, Json fallback,
                       const std::string& name) {
  const auto rollback = [&req] {
    try {
      services::end_reads(db(req));
    } catch (...) {
      // The fallback is answered whatever the rollback does.
    }
  };
  try {
    return operation();
  } catch (const orm::OperationalError& e) {
    // A connection that can no longer reach its file: the disk failed, the file cannot be opened, or it
    // is no database any more (the key or the file went away under it).
    namespace code = orm::sqlite_result;
    // SQLite's extended codes carry the primary code in their low byte, for example 266 (a failed
    // read) is 256 + 10, the I/O error. Comparing primary codes covers each such family with one
    // test.
    const int primary = orm::primary_result(e.code());
    if (primary == code::kIoErr || primary == code::kCantOpen || primary == code::kNotADb) {
      // A connection that went away: start over on a fresh transaction, once.
      app_log()->error("Database disconnection during {}: {}", name, e.what());
      try {
        // The old transaction has to end before the retry, or the operation would go on in the one
        // that just failed. If ending it throws, the catch below answers with the fallback too.
        services::end_reads(db(req));
        return operation();
      } catch (const std::exception& again) {
        app_log()->error("Failed to reconnect during {}: {}", name, again.what());
        rollback();
        return fallback;
      }
    }
    // Other operational errors, such as a locked database, are logged and not retried.
    app_log()->error("Error during {}: {}", name, e.what());
  } catch (const std::exception& e) {
    app_log()->error("Error during {}: {}", name, e.what());
  }
  // Reached after a failure without a retry. Ending the transaction lets the next guarded read of
  // the same request start afresh.
  rollback();
  return fallback;
}

}  // namespace kov::routes::sync
