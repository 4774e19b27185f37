// The pos blueprint's handlers, each in the file named for what it serves, and the request helpers
// they share: the request's database session and cashier, the active cart kept in the browser
// session, and the answers the till's script and pages expect.
#pragma once

#include <memory>
#include <string>

#include "platform/orm/session.h"
#include "platform/tz/tz.h"
#include "platform/web/request.h"
#include "platform/web/response.h"
#include "routes/pos/blueprint.h"

namespace kov::models {
struct User;
}  // namespace kov::models

namespace kov::routes::pos {

using web::Request;
using web::Response;

// till_page.cpp
Response pos_page(Request& req);
Response product_list(Request& req);

// carts.cpp
Response new_cart(Request& req);
Response rename_cart(Request& req);
Response switch_cart(Request& req);
Response close_cart(Request& req);
Response get_cart_data(Request& req);
Response add_to_cart(Request& req);
Response update_cart_item(Request& req);
Response remove_from_cart(Request& req);

// checkout.cpp
Response checkout(Request& req);

// receipts.cpp
Response print_receipt(Request& req);

// shifts.cpp
Response shift_status(Request& req);
Response open_shift(Request& req);
Response shift_summary(Request& req);
Response close_shift(Request& req);
Response record_payout(Request& req);

// ---- Shared by the handlers --------------------------------------------------------------------------

// The session's note of the last checkout's tender, for the receipt printed right after it.
inline constexpr const char* LAST_TENDER_KEY = "last_tender";

orm::Session& db(Request& req);
std::shared_ptr<models::User> user_of(Request& req);
// A request of the page's script (it answers JSON) rather than a form post (it flashes and redirects).
bool scripted(const Request& req);
std::optional<std::string> form_value(Request& req, const std::string& name);

std::string active_cart_name(Request& req);
Json carts_of(Request& req);
// The active cart's lines; none when the cart was already sold (its checkout committed but the session
// that held it could not be saved), and the cart then starts afresh under a new identity.
Json active_lines(Request& req);
// The active cart's lines as the session holds them, sold or not, and the cart's identity (made now
// when it has none).
Json stored_active_lines(Request& req);
std::string active_cart_id(Request& req);
// The identity of the active cart, empty while it has none (it is given one with its first line).
std::string active_cart_id_if_any(Request& req);
void store_active_lines(Request& req, Json lines);
// Empties the active cart and gives it a new identity: the next lines make another sale.
void start_new_active_cart(Request& req);

Response flash_to_pos(Request& req, const std::string& message, const std::string& category);
// The JSON a refused request of the till's script answers: `success` false and the message.
Json refusal(const std::string& message);

// The shop's wall clock now: the clock sale dates are written in.
tz::LocalTime shop_clock_now(Request& req);

}  // namespace kov::routes::pos
