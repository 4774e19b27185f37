// Per-handler access rules: the role decorators, the sale-access decorator, the sale visibility
// condition for lists of sales and the password-reset rule.
#pragma once

#include <optional>
#include <string>

#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "platform/web/request.h"
#include "platform/web/response.h"
#include "platform/web/routing.h"

namespace kov::decorators {

// Admit a signed-in, unblocked user manager (owner or admin). JSON requests are refused with 403
// {"error": "Admin access required."}; others get a "danger" flash and a redirect to pos.pos_page.
web::Handler admin_required(web::Handler handler);
// Admit a signed-in, unblocked user whose role is exactly "owner".
web::Handler owner_required(web::Handler handler);
// Admit a signed-in, unblocked admin creator (owner or admin).
web::Handler can_create_admin_required(web::Handler handler);

// Admit owners and admins to any sale of their store and other users to their own sales. The sale is
// the URL parameter `sale_uuid`; a handler whose URL names none is admitted. Signed out or blocked:
// 401 {"error": "Authentication required."} for JSON, else a redirect to auth.login. A sale of another
// store: the standard 404, as if it were not there (a sale without a store belongs to every store).
// For other users, someone else's sale or none of that identifier: the standard 403.
web::Handler user_sales_access(web::Handler handler);

// Whether the user's sale rule admits the sale of the user's store: owners and admins any, other users
// the sales they recorded. The rule of user_sales_access, for pages that link to a sale.
bool may_open_sale(const models::User& user, const models::Sale& sale);

// A condition over `sale` rows for the caller's own query: live rows (`deleted false or null`) of the
// signed-in user's store (rows without a store stay visible), and for users other than owners and
// admins only their own; nothing for a signed-out or blocked user.
struct SalesCondition {
  std::string sql;
  orm::Params params;
  // The same condition as parts, for reads of the sales' day totals: nothing at all, or the store
  // (null: rows without a store only) and, for users other than owners and admins, the user.
  bool none = false;
  orm::Value store;
  std::optional<std::string> user;
};
SalesCondition sales_query_filter(web::Request& req);
inline orm::Query<models::Sale>& apply(orm::Query<models::Sale>& query, const SalesCondition& condition) {
  return query.where(condition.sql, condition.params);
}

// Whether actor may reset the target's password: never for a missing or blocked actor or a missing
// target; always for the actor's own password; an owner for any user of the same store; an admin for
// a non-owner of the same store. A mapping target (a portal row with "uuid" and "role", already of
// the active store) is not tested for the store.
bool can_reset_password(const models::User* actor, const models::User* target);
bool can_reset_password(const models::User* actor, const web::Json& target);

}  // namespace kov::decorators
