// The customer blueprint's handlers, by the file that defines each.
#pragma once

#include "platform/web/request.h"
#include "platform/web/response.h"

namespace kov::routes::customer {

// The handlers' files speak of these alone.
using web::Json;
using web::Request;
using web::Response;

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
