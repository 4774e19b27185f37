// The sync JSON endpoints: the manual sync and the full reconciliation (told apart by how the cycle
// ended), the status and recent cycles, the connection test, the forced upsert and the repair actions.
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include "platform/web/app.h"
#include "platform/web/routing.h"
#include "routes/common/shown_text.h"
#include "routes/sync/parts.h"
#include "services/sync_admin/cycle.h"
#include "services/sync_admin/repair.h"
#include "sync/engine/in_request.h"

namespace kov::routes::sync {
namespace {

namespace admin = services::sync_admin;

constexpr const char* RETRY_FAILED_MESSAGE =
    "Failed operations re-queued. Changes refused because this till's clock ran ahead need no re-save: they "
    "are kept and sent by themselves once the cloud's time reaches them.";

constexpr const char* RUNNING_MESSAGE =
    "The sync is still running: the cloud is slow to answer. It goes on in the background; the status "
    "here shows when it has finished.";
constexpr const char* BUSY_MESSAGE =
    "Another sync is running and goes on in the background; press Sync now again once it has ended.";

Response failure(int status, const std::string& error) {
  return web::jsonify({{"success", false}, {"error", error}}, status);
}

Response success(const std::string& message) {
  return web::jsonify({{"success", true}, {"message", message}});
}

// "done" for a cycle that ran; while changes made with the clock ahead wait for the cloud's time, the
// answer says so instead of plain success, and names how many and until when.
Response ran(const std::string& done, const admin::ClockHeld& held) {
  if (held.count == 0) return success(done);
  const std::string changes = held.count == 1 ? "1 change" : std::to_string(held.count) + " changes";
  return web::jsonify(
      {{"success", true},
       {"message", done + ", but " + changes + " made while this till's clock ran ahead " +
                       (held.count == 1 ? "waits" : "wait") + " for the cloud's time to reach " +
                       (held.count == 1 ? "it" : "them") + ". They are kept and sent by themselves."},
       {"waiting_for_clock", held.count},
       {"waiting_until", held.last_due ? Json(*held.last_due) : Json(nullptr)}});
}

// Runs one cycle and answers it: 200 when it ran (saying so when changes wait for the clock); 202 when
// it was still running once the wait ended (it goes on in the background); the clock form (423) when
// the clock gate holds the till back; 500 "Sync failed", with the reason when the manager gives one,
// when this very attempt failed; 409 "Sync busy", with what it means, when another cycle held the
// manager.
Response run_cycle(Request& req, SyncControl& manager, bool manual, bool force_full, const std::string& done,
                   std::optional<std::chrono::milliseconds> budget = std::nullopt) {
  const admin::CycleResult cycle = admin::run_cycle(db(req), manager, manual, force_full, budget);
  switch (cycle.kind) {
    case admin::CycleResult::Kind::ran:
      return ran(done, cycle.held_for_clock);
    case admin::CycleResult::Kind::running:
      return web::jsonify({{"success", true}, {"running", true}, {"message", RUNNING_MESSAGE}}, 202);
    case admin::CycleResult::Kind::clock_blocked:
      return web::jsonify({{"success", false},
                           {"clock_blocked", true},
                           {"error", cycle.clock_message},
                           {"clock_offset_seconds", cycle.clock_offset_seconds}},
                          423);
    case admin::CycleResult::Kind::failed: {
      Json body{{"success", false}, {"error", "Sync failed"}};
      if (!cycle.reason.empty()) body["reason"] = one_line(cycle.reason);
      return web::jsonify(body, 500);
    }
    case admin::CycleResult::Kind::busy:
      break;
  }
  return web::jsonify({{"success", false}, {"error", "Sync busy"}, {"reason", BUSY_MESSAGE}}, 409);
}

// Runs an action endpoint's body; a failure is logged in full and answered with our sentence.
template <class Body>
Response answered(const char* what, int failure_status, Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    app_log()->error("{} failed: {}", what, e.what());
    return failure(failure_status, one_line(common::shown_text(e, std::string(what) + " could not be completed.")));
  }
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

}  // namespace

Response trigger_sync(const ContextPtr& ctx, Request& req) {
  return answered("Manual sync", 500, [&] {
    auto manager = ctx->manager(req);
    if (!manager) return failure(500, "Sync engine unavailable");
    return run_cycle(req, *manager, true, false, "Bidirectional sync triggered successfully",
                     kov::sync::engine::wait_setting(req.app().settings(), "SYNC_NOW_WAIT_SECONDS",
                                                kov::sync::engine::kSyncNowWait));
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
                                        req, [&] { return recent_sync_history_or_none(req, store); },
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
    return run_cycle(req, *manager, false, true, "Full server reconciliation completed");
  });
}

Response repair(const ContextPtr& ctx, Request& req) {
  try {
    const Json& body = req.json();
    if (!is_empty_json(body) && !body.is_object())
      throw text::InputError("The JSON body has no members");
    const Json action = body.is_object() ? body.value("action", Json()) : Json();
    if (action == "retry_failed") {
      admin::requeue_failed(db(req), req.app().settings().get_string("STORE_UUID"));
      return success(RETRY_FAILED_MESSAGE);
    }
    if (action == "cleanup_orphaned") {
      auto manager = ctx->manager(req);
      if (!manager) return failure(500, "Sync manager unavailable");
      const std::int64_t purged = manager->cleanup_orphaned_data();
      return success("Orphaned data cleanup completed: removed " + std::to_string(purged) + " records");
    }
    return failure(400, "Unknown action: " + action_text(action));
  } catch (const web::HTTPException&) {
    // No body, or one that is not JSON: the sender's to mend.
    return failure(400, "The request body must be a JSON object naming an action.");
  } catch (const std::invalid_argument& e) {
    app_log()->error("Sync repair refused: {}", e.what());
    return failure(400, one_line(common::shown_text(e, "The repair could not be done; nothing was changed.")));
  } catch (const std::exception& e) {
    app_log()->error("Sync repair failed: {}", e.what());
    return failure(500, one_line(common::shown_text(e, "The repair could not be done; nothing was changed.")));
  }
}

}  // namespace kov::routes::sync
