/*
 * Thin adapters between a web request and the customer handlers: they look up what they need on
 * each call and keep no state of their own. The customer lookup is built from the others, joining
 * the request's session, the id from the URL and the signed-in user's store, so a handler that
 * goes through it gets the store limit without applying it itself.
 */
#include "routes/customer/request.h"

#include "config/logging_config.h"
#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "filters/filters.h"
#include "platform/text/text.h"
#include "platform/web/app.h"
#include "services/customers/scope.h"

namespace kov::routes::customer::request {

orm::Session& db(web::Request& req) { return decorators::request_session(req); }
std::shared_ptr<models::User> user_of(web::Request& req) { return decorators::current_user_record(req); }

std::string username_of(web::Request& req, const std::string& fallback) {
  auto user = user_of(req);
  // A user without a username gets the fallback, just as a request without a user does.
  return user && user->username ? *user->username : fallback;
}

std::shared_ptr<spdlog::logger> app_log() { return config::get_logger("app"); }

std::optional<std::string> store_uuid_of(web::Request& req) {
  auto user = user_of(req);
  if (!user) return std::nullopt;
  return user->store_uuid;
}

std::string customer_uuid_of(web::Request& req) { return req.view_args().value("customer_uuid", ""); }

std::shared_ptr<models::Customer> find_customer(web::Request& req) {
  return services::customers::find_customer(db(req), customer_uuid_of(req), store_uuid_of(req));
}

std::optional<double> finite_number(const std::string& text) { return text::parse_decimal(text); }

orm::Timestamp sale_clock_now(web::Request& req) {
  // The result is a shifted wall-clock time, so compare it with sale dates and not with plain UTC
  // times.
  return orm::utc_now() + kov::filters::shop_offset(req.app().settings().get("APP_TIMEZONE_OFFSET"));
}

}  // namespace kov::routes::customer::request
