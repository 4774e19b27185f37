// What the sync blueprint's route files share: how the blueprint finds the sync manager, the store its
// pages show, the access wrappers, and the handlers the route table names.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>
#include <string>

#include "platform/web/blueprint.h"
#include "platform/web/request.h"
#include "platform/web/response.h"
#include "routes/sync/blueprint.h"

namespace kov::routes::sync {

using web::Request;
using web::Response;

// The blueprint's shared state: how it finds the sync manager.
struct Context {
  Options options;
  std::shared_ptr<SyncControl> manager(Request& req) const {
    return options.manager ? options.manager(req.app()) : nullptr;
  }
};
using ContextPtr = std::shared_ptr<const Context>;

std::shared_ptr<spdlog::logger> app_log();
orm::Session& db(Request& req);
// The text an answer may carry of an error: its first line, so that a statement or a value the error
// quotes on later lines stays in the log.
std::string one_line(const std::string& message);
// The store the sync pages show: the till's store, else the manager's; empty when neither is known
// (then every store's rows count).
std::string store_in_scope(Request& req, const std::shared_ptr<SyncControl>& manager);

// Access: the pages are for owners and admins; a refused user is sent back to the sales dashboard.
bool is_manager_role(Request& req);
Response refuse_page(Request& req);
// A signed-in user, or a caller presenting the key of an enrolled, active, live device of this till's
// store as a bearer token.
web::Handler device_key_auth_or_login(web::Handler handler);
// The manual sync runs only while the till holds its store; refused as JSON, since its callers are
// scripts and other tills.
web::Handler tenant_checked(web::Handler handler);

// Pages (pages.cpp).
Response dashboard(const ContextPtr& ctx, Request& req);
Response list_conflicts(const ContextPtr& ctx, Request& req);
Response list_backups(Request& req);
// The `sync_badge` and `clock_notice` values of every page, from one read of the outbox. The badge is
// for a signed-in user; the notice for every page, signed in or not (a cashier at the sign-in page is
// told too): services::sync_admin::clock_notice from the manager's last clock check and the changes
// held for the clock. Each is none when there is nothing to tell or it cannot be told.
Json sync_page_values(const ContextPtr& ctx, Request& req);

// JSON endpoints (endpoints.cpp).
Response trigger_sync(const ContextPtr& ctx, Request& req);
Response sync_status(const ContextPtr& ctx, Request& req);
Response recent_sessions(const ContextPtr& ctx, Request& req);
Response test_connection(const ContextPtr& ctx, Request& req);
Response force_upsert(const ContextPtr& ctx, Request& req);
Response force_pull_all(const ContextPtr& ctx, Request& req);
Response repair(const ContextPtr& ctx, Request& req);

// The status section of the dashboard and of the status endpoint: the manager's status flattened, or
// its short form when there is no manager or it fails.
Json get_sync_status_safe(const std::shared_ptr<SyncControl>& manager);
// The ten latest cycles, or none after a logged failure.
Json recent_sync_history_or_none(Request& req, const std::string& store);

}  // namespace kov::routes::sync
