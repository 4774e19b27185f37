// The sales blueprint's handlers and what they share: the request's session, user, sale key, the store
// they scope by and the sales the user may see.
#pragma once

#include <memory>
#include <string>

#include "config/logging_config.h"
#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "models/tenancy.h"
#include "platform/web/request.h"
#include "platform/web/response.h"
#include "services/sales/sale_records.h"
#include "services/sales/sales_list.h"

namespace kov::routes::sales {

// The history, its charts and its export (history.cpp).
web::Response list_sales(web::Request& req);
// Editing a sale: the link to it, its details and catalogue for the dialog, and the edit (edit.cpp).
web::Response get_sale_edit_redirect(web::Request& req);
web::Response get_sale_details_for_edit(web::Request& req);
web::Response all_products_and_customers(web::Request& req);
web::Response edit_sale(web::Request& req);
// Deleting a sale (deletion.cpp).
web::Response delete_sale(web::Request& req);
// The receipt reprint and one sale's financial effect (receipts.cpp).
web::Response receipt(web::Request& req);
web::Response get_sale_financial_impact(web::Request& req);
// The summaries (summaries.cpp).
web::Response sales_summary(web::Request& req);
web::Response sales_financial_summary(web::Request& req);

inline std::shared_ptr<spdlog::logger> app_log() { return config::get_logger("app"); }
inline orm::Session& db(web::Request& req) { return decorators::request_session(req); }
inline std::shared_ptr<models::User> user_of(web::Request& req) {
  return decorators::current_user_record(req);
}
inline web::Json error_json(const std::string& message) { return {{"error", message}}; }
// What the JSON answers say of a sale the user's store does not hold, and the pages' flash.
inline constexpr const char* SALE_NOT_FOUND = "Sale not found";
inline constexpr const char* SALE_NOT_FOUND_SENTENCE = "Sale not found.";
inline std::string sale_key(web::Request& req) { return req.view_args().value("sale_uuid", ""); }
inline bool is_manager(const models::User& user) {
  return user.has_role(models::Role::owner) || user.has_role(models::Role::admin);
}
inline orm::Value store_of(const models::User& user) { return services::sales::store_value(user.store_uuid); }

// The sale the request names in the signed-in user's store, deleted or not.
inline std::shared_ptr<models::Sale> find_sale(web::Request& req) {
  auto user = user_of(req);
  if (!user) return nullptr;
  return services::sales::store_sale(db(req), store_of(*user), sale_key(req));
}

// The sales the signed-in user may see.
inline services::sales::Visible visible_sales(web::Request& req) {
  auto condition = decorators::sales_query_filter(req);
  return {std::move(condition.sql), std::move(condition.params), condition.none, std::move(condition.store),
          std::move(condition.user)};
}

}  // namespace kov::routes::sales
