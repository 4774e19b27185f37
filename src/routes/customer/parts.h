// What the customer blueprint's source files share: the handlers each file defines, the request's
// session and user, store scoping of customers and number parsing of posted amounts.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>

#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "platform/web/request.h"
#include "platform/web/response.h"

namespace kov::routes::customer {

// customer_credit.cpp
web::Response adjust_credit(web::Request& req);
web::Response update_customer_sale(web::Request& req);
// customer_rfm.cpp
web::Response calculate_rfm(web::Request& req);
web::Response update_customer_rfm(web::Request& req);
web::Response rfm_settings(web::Request& req);
web::Response rfm_dashboard(web::Request& req);

namespace parts {

orm::Session& db(web::Request& req);
std::shared_ptr<models::User> user_of(web::Request& req);
std::string username_of(web::Request& req, const std::string& fallback);
void mark_activity();
std::shared_ptr<spdlog::logger> app_log();
// The error's one-line message, without the statement the data layer appends in brackets: no SQL
// belongs in an answer.
std::string one_line(const std::string& text);
// Rolls the session back; a failure of the rollback itself is logged, not raised.
void roll_back(orm::Session& session);

// The SQL condition that keeps rows of the signed-in user's store and rows without a store, with its
// parameter under `param`.
std::string store_scope(const char* param);
orm::Value store_of(web::Request& req);
// The store whose customers the signed-in user works with (none for a user without one).
std::optional<std::string> store_uuid_of(web::Request& req);

// The customer that the URL's `customer_uuid` names, deleted or not, within the user's store;
// nullptr when there is none (another store's customer is not there for this user).
std::shared_ptr<models::Customer> find_customer(web::Request& req);

// A posted number: none when it is no finite decimal number ("abc", "inf", "nan", "1e999").
std::optional<double> finite_number(const std::string& text);

// "Now" on the clock sale dates are written in: UTC moved by the till's APP_TIMEZONE_OFFSET.
orm::Timestamp sale_clock_now(web::Request& req);

}  // namespace parts
}  // namespace kov::routes::customer
