// What the customer handlers read from a request: its session and signed-in user, the store whose
// customers the user works with, and posted numbers.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>

#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "platform/web/request.h"

namespace kov::routes::customer::request {

orm::Session& db(web::Request& req);
std::shared_ptr<models::User> user_of(web::Request& req);
std::string username_of(web::Request& req, const std::string& fallback);
std::shared_ptr<spdlog::logger> app_log();

// The store whose customers the signed-in user works with (none for a user without one).
std::optional<std::string> store_uuid_of(web::Request& req);
// The URL's `customer_uuid`.
std::string customer_uuid_of(web::Request& req);
// The customer that the URL's `customer_uuid` names, deleted or not, within the user's store;
// nullptr when there is none (another store's customer is not there for this user).
std::shared_ptr<models::Customer> find_customer(web::Request& req);

// A posted number: none when it is no finite decimal number ("abc", "inf", "nan", "1e999").
std::optional<double> finite_number(const std::string& text);

// "Now" on the clock sale dates are written in: UTC moved by the till's APP_TIMEZONE_OFFSET.
orm::Timestamp sale_clock_now(web::Request& req);

}  // namespace kov::routes::customer::request
