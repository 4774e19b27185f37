// The portal blueprint's route table, its front page, the store switch and the access wrapper, and the
// small helpers every portal handler uses.
#include "routes/portal/blueprint.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include "config/logging_config.h"
#include "decorators/signed_in_user.h"
#include "platform/crypto/crypto.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/login.h"
#include "platform/web/routing.h"
#include "routes/portal/parts.h"
#include "services/portal/owner_context.h"

namespace kov::routes::portal {
namespace {

constexpr const char* OWNER_ACCESS_REQUIRED = "Owner access required.";

// A page the cloud does not serve: a till whose internet is down gets a sentence that says so, never a
// bare server error.
constexpr const char* PAGE_CLOUD_UNREACHABLE =
    "The cloud cannot be reached, so this page cannot be shown now. It can be opened again once the "
    "cloud answers.";
constexpr const char* PAGE_CLOUD_REFUSED =
    "The cloud refused to give what this page shows, so it cannot be shown now. It can be opened again "
    "once the cloud answers.";
constexpr const char* CHANGE_CLOUD_UNREACHABLE =
    "The cloud cannot be reached, so this change could not be made now. It can be made once the cloud "
    "answers.";
constexpr const char* CHANGE_CLOUD_REFUSED =
    "The cloud refused what this change needs to read, so it could not be made now. It can be made once "
    "the cloud answers.";

Response cloud_unavailable(Request& req, const cloud_client::CloudError& error) {
  app_log().warn("{} {}: the cloud did not serve the page: {}", req.method(), req.path(), error.what());
  const bool unreachable = error.kind() == cloud_client::CloudFailureKind::kNoAnswer;
  const bool change = req.method() == "POST";
  const char* sentence = change ? (unreachable ? CHANGE_CLOUD_UNREACHABLE : CHANGE_CLOUD_REFUSED)
                                : (unreachable ? PAGE_CLOUD_UNREACHABLE : PAGE_CLOUD_REFUSED);
  Response page = web::render("portal/cloud_unavailable.html", {{"sentence", sentence}});
  page.status = 503;
  return page;
}

// A till that was never given the cloud's address has no portal to show: that is how it is set up,
// not an outage of the cloud, so the page says so as a state of this till (409) rather than as a
// service that is down; the till's browser is sent nowhere else (other pages lead owners back here).
constexpr const char* NO_CLOUD_SET_UP =
    "This till is not connected to the cloud, so the owner portal cannot be shown here.";

Response no_cloud_set_up(Request& req, const cloud_client::SupabaseConfigError& error) {
  app_log().warn("{} {}: no cloud is set up: {}", req.method(), req.path(), error.what());
  constexpr int kTillState = 409;
  if (req.app().answers_json(req.endpoint())) return web::jsonify({{"error", NO_CLOUD_SET_UP}}, kTillState);
  Response page = web::render("portal/cloud_unavailable.html", {{"sentence", NO_CLOUD_SET_UP}});
  page.status = kTillState;
  return page;
}

Response index(Request& req, Context& ctx) {
  if (owned_stores(req, ctx).empty()) return to(req, "portal.stores");
  return to(req, "portal.dashboard");
}

Response switch_store(Request& req, Context& ctx) {
  const std::string store_uuid = req.view_args().value("store_uuid", "");
  try {
    const std::optional<Json> store =
        services::portal::owned_store(ctx.supabase(req.app()), store_uuid, signed_in(req)->uuid, "uuid,name");
    if (!store) {
      web::flash(req, "Store not found.", "danger");
      return to(req, "portal.stores");
    }
    req.session().set("active_store_uuid", store_uuid);
    web::flash(req, "Switched to " + text_field(*store, "name") + ".", "success");
    return to(req, "portal.dashboard");
  } catch (const std::exception&) {
    web::flash(req, "Error switching store.", "danger");
    return to(req, "portal.dashboard");
  }
}

Response trigger_sync(Request&) {
  return web::jsonify({{"success", true}, {"message", "Owner portal runs online — no sync needed."}});
}

}  // namespace

// ---- Shared helpers -------------------------------------------------------------------------------

spdlog::logger& app_log() {
  static const std::shared_ptr<spdlog::logger> log = config::get_logger("app");
  return *log;
}

std::string now_iso(const Context& ctx) { return tz::format_iso(ctx.now()); }

Response to(Request& req, const std::string& endpoint, const Json& values) {
  return web::redirect(req.app().url_for(endpoint, values));
}

std::optional<std::string> form_field(Request& req, const std::string& name) { return req.form().get(name); }

std::shared_ptr<models::User> signed_in(Request& req) { return decorators::current_user_record(req); }

std::string role_of(Request& req) {
  auto user = signed_in(req);
  return user ? user->role.value_or("") : std::string();
}

web::Handler portal_login_required(web::Handler handler, bool owner_only) {
  return [handler = std::move(handler), owner_only](Request& req) -> Response {
    auto user = web::current_user(req);
    if (!user || !user->is_authenticated())
      return web::redirect(req.app().url_for("auth.login", {{"next", req.url()}}));
    const auto role = models::state_named<models::Role>(role_of(req));
    if (role != models::Role::owner && (owner_only || role != models::Role::admin)) {
      web::flash(req, OWNER_ACCESS_REQUIRED, "danger");
      return web::redirect(req.app().url_for("auth.login"));
    }
    // A cloud failure a page does not answer itself.
    try {
      return handler(req);
    } catch (const cloud_client::CloudError& error) {
      return cloud_unavailable(req, error);
    } catch (const cloud_client::SupabaseConfigError& error) {
      return no_cloud_set_up(req, error);
    }
  };
}

// ---- The blueprint --------------------------------------------------------------------------------

web::Blueprint bp(PortalOptions options) {
  auto ctx = std::make_shared<Context>(std::move(options));
  web::Blueprint bp("portal", "/portal");
  bp.before_request([ctx](Request& req) { return inject_portal_rls_context(req, *ctx); });
  bp.context_processor([ctx](Request& req) { return portal_globals(req, *ctx); });

  const auto route = [&bp](const std::string& rule, std::vector<std::string> methods, web::Handler handler,
                           const std::string& name) {
    bp.route(rule, std::move(methods), portal_login_required(std::move(handler)), name);
  };
  route(
      "/", {"GET"}, [ctx](Request& req) { return index(req, *ctx); }, "index");
  add_view_routes(bp, ctx);
  add_finance_routes(bp, ctx);
  add_store_routes(bp, ctx);
  route(
      "/stores/<store_uuid>/switch", {"GET"}, [ctx](Request& req) { return switch_store(req, *ctx); },
      "switch_store");
  bp.names("switch_store", web::Place::path, "store_uuid", common::kinds::cloud_store);
  add_branch_routes(bp, ctx);
  add_device_routes(bp, ctx);
  add_user_routes(bp, ctx);
  route("/api/sync", {"POST"}, trigger_sync, "trigger_sync");
  bp.answers_json("trigger_sync");
  return bp;
}

}  // namespace kov::routes::portal
