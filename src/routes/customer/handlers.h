// The customer blueprint's handlers, by the file that defines each.
#pragma once

#include "platform/web/request.h"
#include "platform/web/response.h"

namespace kov::routes::customer {

// The handlers' files speak of these alone.
using web::Json;
using web::Request;
using web::Response;

// A customer the user's store does not hold (another store's, or none): the pages' flash, with the
// list of customers; the JSON answers' refusal; the store credit dialog's, which reads `message`.
inline constexpr const char* CUSTOMER_NOT_FOUND = "Customer not found.";
inline Json customer_not_found_json() { return {{"error", "Customer not found"}}; }
inline Json credit_customer_not_found_json() { return {{"success", false}, {"message", CUSTOMER_NOT_FOUND}}; }
// The pages' answer: the flash on the list of customers.
web::Response customer_not_found_page(web::Request& req);

// records.cpp
web::Response list_customers(web::Request& req);
web::Response add_customer(web::Request& req);
web::Response ajax_add_customer(web::Request& req);
web::Response edit_customer(web::Request& req);
web::Response delete_customer(web::Request& req);
web::Response ajax_list_customers(web::Request& req);
// search.cpp
web::Response ajax_search_customer(web::Request& req);
// details.cpp
web::Response get_customer_details(web::Request& req);
web::Response customer_profile(web::Request& req);
web::Response get_customer_financial_summary(web::Request& req);
// credit.cpp
web::Response adjust_credit(web::Request& req);
web::Response update_customer_sale(web::Request& req);
// rfm.cpp
web::Response calculate_rfm(web::Request& req);
web::Response update_customer_rfm(web::Request& req);
web::Response rfm_settings(web::Request& req);
web::Response rfm_dashboard(web::Request& req);

}  // namespace kov::routes::customer
