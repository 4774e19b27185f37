// The records a request names: the kinds of record a route's path, query, form or JSON value may name,
// the check that every such value names a record of the signed-in user's store before the handler runs,
// and the answers routes give when one does not. Each blueprint declares its values beside its rules
// (web::Blueprint::names); the application's table of them is what the check and the tests walk.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

#include "platform/orm/orm.h"
#include "platform/web/hooks.h"
#include "platform/web/request.h"
#include "platform/web/response.h"
#include "platform/web/routing.h"

namespace kov::routes::common {

// The kinds of record a request value names. Rows of the till's database, looked up within the store:
namespace kinds {
inline constexpr const char* product = "product";
inline constexpr const char* category = "category";
inline constexpr const char* supplier = "supplier";
inline constexpr const char* bulk_price = "bulk_price";
inline constexpr const char* stock_movement = "stock_movement";
inline constexpr const char* missing_stock = "missing_stock";
inline constexpr const char* customer = "customer";
inline constexpr const char* sale = "sale";
inline constexpr const char* sale_item = "sale_item";
inline constexpr const char* shift = "shift";
inline constexpr const char* expense_category = "expense_category";
inline constexpr const char* expense = "expense";
inline constexpr const char* asset = "asset";
inline constexpr const char* purchase = "purchase";
inline constexpr const char* purchase_item = "purchase_item";
inline constexpr const char* financial_instrument = "financial_instrument";
inline constexpr const char* equity_transaction = "equity_transaction";
inline constexpr const char* branch = "branch";
inline constexpr const char* user = "user";
inline constexpr const char* device = "device";
inline constexpr const char* store = "store";
// Named by what the route itself holds, and checked there: the carts of the browser session and
// their lines, a password-reset token, and the cloud's records that the owner portal reads with the
// store's own key (the cloud answers only the store's rows).
inline constexpr const char* cart = "cart";
inline constexpr const char* cart_line = "cart_line";
inline constexpr const char* reset_token = "reset_token";
inline constexpr const char* cloud_store = "cloud_store";
inline constexpr const char* cloud_branch = "cloud_branch";
inline constexpr const char* cloud_device = "cloud_device";
inline constexpr const char* cloud_user = "cloud_user";
inline constexpr const char* cloud_shift = "cloud_shift";
}  // namespace kinds

// Whether the check looks the kind up itself (a row of the till's database), rather than the route.
bool checked_by_lookup(const std::string& kind);

// The table the check looks a kind up in; empty for a kind the route checks itself.
std::string table_of_kind(const std::string& kind);

// Whether `uuid` names a row of that kind that the store sees: a row of the store, or a local row that
// carries no store; deleted rows included (each route answers those as it always has). No store (a
// till not yet enrolled) sees every row. False for a kind that is not looked up.
bool names_record(orm::Session& session, const std::string& kind, const std::string& uuid,
                  const std::optional<std::string>& store);

// The before-request step: for a signed-in user, each declared value of the request's route that is
// present (not missing, empty or JSON null) must be a text naming a record of its kind in the user's
// store; the first that does not is answered with its route's not-found answer, before any write.
// Values the route checks itself, and requests of nobody signed in, go on to the route.
web::BeforeRequestHook named_record_check();

// Route answers for a value that names no record:
// JSON `body` with `status`.
web::Handler json_answer(int status, web::Json body);
// A flash (`category`) and a redirect to `endpoint`, built with the request's rule arguments named in
// `args` (those the endpoint's rule takes).
web::Handler flash_answer(std::string message, std::string endpoint,
                          std::initializer_list<const char*> args = {}, std::string category = "danger");
// The not-found page (404) saying `sentence` ("Product not found."), not the web layer's own words.
web::Handler not_found_page(std::string sentence);

}  // namespace kov::routes::common
