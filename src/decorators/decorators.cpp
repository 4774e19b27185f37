// The access decorators: each makes its own signed-in and blocked tests on the request's current user
// before the rank or sale test, and answers JSON requests with JSON refusals.
#include "decorators/decorators.h"

#include <utility>

#include "decorators/signed_in_user.h"
#include "models/sync_record.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"

namespace kov::decorators {
namespace {

using UserTest = bool (*)(const models::User&);

// The test is a plain function pointer, so only lambdas without captures fit. The texts are kept
// as pointers and must outlive the handler, as string literals do.
struct RoleRule {
  UserTest admits;
  const char* json_error;
  const char* flash_message;
};

// The signed-in, unblocked User of the request, or null.
std::shared_ptr<models::User> admissible_user(web::Request& req) {
  auto user = current_user_record(req);
  if (!user || user->blocked) return nullptr;
  return user;
}

// The returned handler owns its copy of the rule. A request without an admissible user gets the
// same refusal as one of too low a rank: 403 for JSON, otherwise a flash message and the till
// page.
web::Handler role_decorator(web::Handler handler, RoleRule rule) {
  return [handler = std::move(handler), rule](web::Request& req) -> web::Response {
    auto user = admissible_user(req);
    if (user && rule.admits(*user)) return handler(req);
    if (req.is_json()) return web::jsonify(web::Json{{"error", rule.json_error}}, 403);
    web::flash(req, rule.flash_message, "danger");
    return web::redirect(req.app().url_for("pos.pos_page"));
  };
}

// A missing or non-string value becomes empty text, since get<std::string>() throws on another
// JSON type.
std::string text_or_empty(const web::Json& value) {
  return value.is_string() ? value.get<std::string>() : "";
}

// The actor's own account passes before any role is looked at. The blocked flag is not tested
// here: can_reset_password does that before it calls.
bool may_reset(const models::User& actor, const web::Json& target_uuid, const web::Json& target_role) {
  if (target_uuid.is_string() && target_uuid.get<std::string>() == actor.uuid) return true;
  using models::Role;
  if (actor.has_role(Role::owner)) return true;
  return actor.has_role(Role::admin) && models::state_named<Role>(text_or_empty(target_role)) != Role::owner;
}

}  // namespace

// The same can_manage_users test also lifts the own-sales limit in may_open_sale and
// sales_query_filter, so changing it moves all of them.
web::Handler admin_required(web::Handler handler) {
  return role_decorator(std::move(handler),
                        {[](const models::User& u) { return u.can_manage_users(); }, "Admin access required.",
                         "Access Denied! Admin privileges required."});
}

web::Handler owner_required(web::Handler handler) {
  return role_decorator(std::move(handler),
                        {[](const models::User& u) { return u.has_role(models::Role::owner); },
                         "Owner access required.", "Access Denied! Owner privileges required."});
}

web::Handler can_create_admin_required(web::Handler handler) {
  return role_decorator(std::move(handler), {[](const models::User& u) { return u.can_create_admins(); },
                                             "Insufficient privileges to create admin accounts.",
                                             "Access Denied! You cannot create admin accounts."});
}

web::Handler user_sales_access(web::Handler handler) {
  return [handler = std::move(handler)](web::Request& req) -> web::Response {
    auto user = admissible_user(req);
    if (!user) {
      if (req.is_json()) return web::jsonify(web::Json{{"error", "Authentication required."}}, 401);
      return web::redirect(req.app().url_for("auth.login"));
    }
    const web::Json& args = req.view_args();
    const auto found = args.find("sale_uuid");
    // Without a sale_uuid in the route there is no single sale to judge, and being signed in and
    // unblocked is enough.
    if (found == args.end() || !found->is_string() || found->get<std::string>().empty()) return handler(req);
    // Deleted or not; a sale of another store is not there for this user (rows without a store are).
    const auto sale = request_session(req)
                          .query<models::Sale>()
                          .filter_by("uuid", orm::Value(found->get<std::string>()))
                          .first();
    // The store comes before the rank, so a manager is held to it too: a sale of store A gives a
    // user of store B 404, whatever the role.
    if (sale && sale->store_uuid && !sale->store_uuid->empty() && sale->store_uuid != user->store_uuid)
      web::abort(404);
    // A manager passes even when no row was found, so the handler must cope with a missing sale.
    // For others a missing sale and a colleague's sale both end in 403.
    if (user->can_manage_users()) return handler(req);
    if (!sale || !may_open_sale(*user, *sale)) web::abort(403);
    return handler(req);
  };
}

bool may_open_sale(const models::User& user, const models::Sale& sale) {
  return user.can_manage_users() || sale.user_uuid == user.uuid;
}

SalesCondition sales_query_filter(web::Request& req) {
  auto user = admissible_user(req);
  // The condition 1 = 0 matches no row, so a caller can still run its query and gets an empty
  // result.
  if (!user) return {"1 = 0", {}, true, {}, std::nullopt};
  // Live rows (deleted false or null), as every list of the data model reads them.
  const orm::Value store = user->store_uuid ? orm::Value(*user->store_uuid) : orm::Value();
  // The brackets keep an OR inside either part from escaping the AND: without them, a OR b AND c
  // would read as a OR (b AND c).
  std::string sql = "(";
  sql += models::active_condition(models::Sale::orm_table());
  sql += ") AND (store_uuid IS NULL OR store_uuid = :sqf_store)";
  SalesCondition condition{std::move(sql), {{"sqf_store", store}}, false, store, std::nullopt};
  // This is the rule of may_open_sale written as SQL; the two must change together, or a list
  // would show sales that cannot be opened.
  if (!user->can_manage_users()) {
    condition.sql += " AND user_uuid = :sqf_user";
    condition.params.emplace_back("sqf_user", user->uuid);
    condition.user = user->uuid;
  }
  return condition;
}

bool can_reset_password(const models::User* actor, const models::User* target) {
  return actor != nullptr && target != nullptr && actor->may_reset_password_of(*target);
}

bool can_reset_password(const models::User* actor, const web::Json& target) {
  // A blocked actor is refused here even for their own account, because may_reset would let that
  // through.
  if (actor == nullptr || actor->blocked || !target.is_object() || target.empty()) return false;
  // A named null stands in for a missing field; being no string, it can never match the actor's
  // uuid.
  const web::Json none;
  const auto uuid = target.find("uuid");
  const auto role = target.find("role");
  return may_reset(*actor, uuid == target.end() ? none : *uuid, role == target.end() ? none : *role);
}

}  // namespace kov::decorators
