// The `pos` blueprint: the till's selling page, the named carts kept in the browser session, adding
// and editing lines, checkout in one transaction, receipts, cashier shifts and payouts. The handlers
// (handlers.h, one file for each of these) parse the request and answer; what they do is an operation
// of services/sales/.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/orm/orm.h"
#include "platform/text/text.h"
#include "platform/web/blueprint.h"
#include "platform/web/request.h"
#include "platform/web/response.h"

namespace kov::models {
struct Product;
struct Sale;
}  // namespace kov::models

namespace kov::routes::pos {

using web::Json;

// Session keys of the cart store: cart name -> list of lines, and the name of the active cart.
inline constexpr const char* CARTS_KEY = "carts";
inline constexpr const char* ACTIVE_CART_KEY = "active_cart_uuid";
inline constexpr const char* FIRST_CART = "Cart 1";
// Cart name -> the identity of the cart's current contents. A checkout records it with the sale, in the
// sale's transaction; a cart whose identity is sold reads as empty and gets a new one.
inline constexpr const char* CART_IDS_KEY = "cart_ids";

// The blueprint `pos`, prefix /pos, with its route table, its write-gate hooks and the application-wide
// carts initialiser.
web::Blueprint bp();

// The carts initialiser: one empty "Cart 1" for a session without carts; the first cart by name as the
// active one when the active name is missing or names no cart.
void initialize_carts(web::Session& session);

// The JSON answer of a priced cart (`success`, `message`, `cart_items`, `total`), over the lines given.
web::Response get_cart_response(web::Request& req, const Json& cart_items_data,
                                const std::string& message = "Success");

// A decimal number as the till's forms give it: blanks around it allowed, exponents allowed; none for
// anything else, and for NaN and infinities.
inline constexpr auto& parse_number = text::parse_decimal;

// The cart line rules of services/sales/carts.h, for the pages that still reach them here: the amount
// of a line, and the base units in one `unit_name` of the product.
double line_total(double unit_price, double discount, double quantity);
std::optional<double> base_units_per(orm::Session& session, models::Product& product,
                                     const std::string& unit_name);

// The values pos/receipt.html renders one sale with (`sale` with its user and shift, `items` with
// their products, `customer`, `total`, `settings`, `current_user`, `now`; `is_reprint` false).
Json receipt_values(web::Request& req, const models::Sale& sale);

}  // namespace kov::routes::pos
