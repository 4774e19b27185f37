// What the portal's route files share: the blueprint's context (the one cloud client), the active
// store, the owned stores, the portal keys, the event log and the small helpers every handler uses.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud_client/supabase_client.h"
#include "models/tenancy.h"
#include "platform/web/blueprint.h"
#include "platform/web/request.h"
#include "platform/web/response.h"
#include "routes/common/named_records.h"
#include "routes/portal/blueprint.h"
#include "services/portal/cloud.h"
#include "services/portal/rows.h"
#include "services/portal/stamps.h"

namespace kov::routes::portal {

using Json = nlohmann::json;
using services::portal::Conditions;
using web::Request;
using web::Response;

// The blueprint's shared state, alive as long as the application.
class Context {
 public:
  explicit Context(PortalOptions options);
  // The shared client; a failure to make it reaches the caller, and the next call tries again.
  cloud_client::SupabaseClient& supabase(web::App& app);
  tz::Timestamp now() const;
  sys::Random& random() const;
  // The moment and identifiers the portal's writes stamp.
  services::portal::Stamps stamps() const;

 private:
  PortalOptions options_;
  std::mutex mutex_;
  std::shared_ptr<cloud_client::SupabaseClient> client_;
};
using ContextPtr = std::shared_ptr<Context>;

// Before every portal handler: the owner, the active store and its key on the request; on a till, a
// browser of another machine is sent to the cloud service's portal (context.cpp).
std::optional<Response> inject_portal_rls_context(Request& req, Context& ctx);
// The portal's values for every page it renders.
Json portal_globals(Request& req, Context& ctx);

// Registering the routes of each page group on the blueprint.
void add_store_routes(web::Blueprint& bp, const ContextPtr& ctx);
void add_branch_routes(web::Blueprint& bp, const ContextPtr& ctx);
void add_device_routes(web::Blueprint& bp, const ContextPtr& ctx);
void add_user_routes(web::Blueprint& bp, const ContextPtr& ctx);
void add_view_routes(web::Blueprint& bp, const ContextPtr& ctx);
void add_finance_routes(web::Blueprint& bp, const ContextPtr& ctx);

// The access wrapper: signed-in owners and admins only; `owner_only` refuses admins the same way.
web::Handler portal_login_required(web::Handler handler, bool owner_only = false);

// The signed-in user (the wrapper has admitted one).
std::shared_ptr<models::User> signed_in(Request& req);
std::string role_of(Request& req);

// Active store and owned stores.
std::optional<std::string> active_store_uuid(Request& req, Context& ctx);
std::optional<Json> get_active_store(Request& req, Context& ctx);
Json owned_stores(Request& req, Context& ctx);
// The portal key of one store: from the session, else fresh from the cloud (which may add keys of the
// owner's other stores to the session too). Never throws.
std::optional<std::string> get_portal_key(Request& req, Context& ctx, const std::string& store_uuid);
// One event row in the cloud log; never throws.
void log_event(Request& req, Context& ctx, const std::string& message,
               const std::optional<std::string>& store_uuid = std::nullopt);

// Helpers.
using services::portal::text_field;
using services::portal::text_of;
using services::portal::utf8_length;
std::string now_iso(const Context& ctx);
Response to(Request& req, const std::string& endpoint, const Json& values = Json::object());
std::optional<std::string> form_field(Request& req, const std::string& name);
// The row of the URL's `path_key` in an undeleted row of `table` of the active store. `answer` is set when
// the action ends here: no active store (to the store list), or no such row (the not-found flash, when
// one is given, and the action's list page).
struct StoreRow {
  std::optional<Json> store, row;
  std::optional<Response> answer;
};
StoreRow find_store_row(Request& req, Context& ctx, const std::string& table, const std::string& path_key,
                        const char* not_found_message, const std::string& list_endpoint);
// The application's logger.
spdlog::logger& app_log();

}  // namespace kov::routes::portal
