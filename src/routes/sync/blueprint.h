// The `sync` blueprint: the sync dashboard, conflicts and backups pages for owners and admins, the JSON
// endpoints that start, force and repair synchronisation, the device-key access of the two endpoints
// another till calls, and the top bar's sync badge on every page.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "migrations/backup_manager.h"
#include "platform/orm/orm.h"
#include "platform/web/blueprint.h"
#include "platform/web/request.h"
#include "platform/web/response.h"

namespace kov::routes::sync_route {

using web::Json;

// What the pages use of the application's sync manager. The default adapter wraps the manager the
// factory keeps as the "sync_manager" extension; tests give their own.
class SyncControl {
 public:
  virtual ~SyncControl() = default;
  // One cycle in the calling thread; false when it did not run (busy, clock block, failure, no store).
  virtual bool sync(bool manual, bool force_full) = 0;
  // The manager's status object, or its error form {status: "error", error}.
  virtual Json get_status() = 0;
  // Probes the cloud and records whether the till is online; a failure reaches the caller.
  virtual bool test_connection() = 0;
  // Queues every record of the store again; returns the number of outbox rows added.
  virtual std::int64_t force_upsert_all() = 0;
  // Purges old synchronised tombstones; returns the number purged.
  virtual std::int64_t cleanup_orphaned_data() = 0;
  virtual std::optional<std::string> store_uuid() = 0;

  // The manager's own state as it stands, read without touching the database: what the badge and the
  // endpoints' answers need to tell a clock block, a failure and a busy manager apart.
  struct Facts {
    bool is_syncing = false;
    std::string clock_status = "unknown";
    int consecutive_failures = 0;
    std::optional<std::string> last_attempt_status;
    std::optional<std::string> last_attempt_at;  // ISO text
  };
  virtual Facts facts() = 0;
};

struct Options {
  // The sync manager of the application, or null when it has none. Default: the factory's manager.
  std::function<std::shared_ptr<SyncControl>(web::App&)> manager;
};

// The factory's sync manager (the application's "sync_manager" extension) as the pages use it; null when
// the application has none. The default of Options::manager.
std::shared_ptr<SyncControl> factory_manager(web::App& app);

// The blueprint `sync`, prefix /sync, with its ten routes; registering it also installs the `sync_badge`
// template value.
web::Blueprint bp(Options options = {});

// Runs `operation` and returns its result, or `fallback` after logging the failure under `name` and
// rolling the request's session back. A database that went away is retried once.
Json safe_db_operation(web::Request& req, const std::function<Json()>& operation, Json fallback,
                       const std::string& name = "database operation");

// The status shown for one cycle record: "stalled" for a cycle in progress for more than 15 minutes,
// "unknown" without a status, else its own.
std::string present_sync_status(const std::optional<std::string>& status,
                                const std::optional<orm::Timestamp>& start_time, orm::Timestamp now);

// The manager's status object flattened for display (28 keys), from get_status's answer.
Json flatten_status(const Json& manager_status);

// The top bar's badge: {state, label, class, pending, dead_letters} or null when the till has no sync
// manager. `state` is "clock_blocked", "failing", "pending" or "in_step", decided in that order.
Json sync_badge(orm::Session& session, const std::optional<SyncControl::Facts>& facts,
                const std::string& store_uuid);

// Rounds halves to even at `places` decimals, as the pages' ages and rates are rounded.
double round_half_even(double value, int places);

// Backups of one database file: the `pos_*.db` files of the `backups` folder beside it.
using BackupManager = migrations::BackupManager;

}  // namespace kov::routes::sync_route
