// The `sync` blueprint: the sync dashboard, conflicts and backups pages for owners and admins, the JSON
// endpoints that start, force and repair synchronisation, the device-key access of the two endpoints
// another till calls, and the top bar's sync badge on every page.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "migrations/backup_manager.h"
#include "platform/orm/orm.h"
#include "platform/web/blueprint.h"
#include "platform/web/request.h"
#include "platform/web/response.h"
#include "services/sync_admin/badge.h"
#include "services/sync_admin/control.h"
#include "services/sync_admin/status.h"

namespace kov::sync::engine {
class SyncManager;
}

namespace kov::routes::sync {

using web::Json;

// What the pages use of the application's sync manager. The default adapter wraps the manager the
// factory keeps as the "sync_manager" extension; tests give their own.
using services::sync_admin::SyncControl;

struct Options {
  // The sync manager of the application, or null when it has none. Default: the factory's manager.
  std::function<std::shared_ptr<SyncControl>(web::App&)> manager;
};

// A sync manager as the pages use it.
std::shared_ptr<SyncControl> manager_control(std::shared_ptr<kov::sync::engine::SyncManager> manager);
// The factory's sync manager (the application's "sync_manager" extension) as the pages use it; null when
// the application has none. The default of Options::manager.
std::shared_ptr<SyncControl> factory_manager(web::App& app);

// The blueprint `sync`, prefix /sync, with its ten routes; registering it also installs the `sync_badge`
// and `clock_notice` template values.
web::Blueprint bp(Options options = {});

// Runs `operation` and returns its result, or `fallback` after logging the failure under `name` and
// rolling the request's session back. A database that went away is retried once.
Json safe_db_operation(web::Request& req, const std::function<Json()>& operation, Json fallback,
                       const std::string& name = "database operation");

// The rules the pages apply, kept by the sync service: the shown status of a cycle record, the
// manager's status flattened for display, the top bar's badge and the rounding of ages and rates.
using services::sync_admin::flatten_status;
using services::sync_admin::present_sync_status;
using services::sync_admin::round_half_even;
using services::sync_admin::sync_badge;

// Backups of one database file: the `pos_*.db` files of the `backups` folder beside it.
using BackupManager = migrations::BackupManager;

}  // namespace kov::routes::sync
