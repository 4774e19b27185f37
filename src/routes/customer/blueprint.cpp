// The customer blueprint's rules: the customer records, the scored search and quick add of the till,
// one customer's details and financial summary, store credit and payments on credit sales, and the
// customer scoring with its settings and dashboard.
#include "routes/customer/blueprint.h"

#include "decorators/decorators.h"
#include "platform/web/login.h"
#include "routes/customer/handlers.h"

namespace kov::routes::customer {

web::Blueprint bp() {
  using decorators::admin_required;
  using web::login_required;
  web::Blueprint b("customer", "/customer");
  b.route("/", {"GET"}, login_required(list_customers), "list_customers");
  b.route("/add", {"GET", "POST"}, login_required(add_customer), "add_customer");
  b.route("/ajax/add", {"POST"}, login_required(ajax_add_customer), "ajax_add_customer");
  b.route("/edit/<string:customer_uuid>", {"GET", "POST"}, login_required(edit_customer), "edit_customer");
  b.route("/delete/<string:customer_uuid>", {"POST"}, admin_required(delete_customer), "delete_customer");
  // Store credit is money: only those who manage the store may hand it out, as for sale payments.
  b.route("/<string:customer_uuid>/adjust_credit", {"POST"}, admin_required(adjust_credit), "adjust_credit");
  b.route("/ajax/search_customer", {"GET"}, login_required(ajax_search_customer), "ajax_search_customer");
  b.route("/ajax/list", {"GET"}, login_required(ajax_list_customers), "ajax_list_customers");
  b.route("/analytics/rfm/calculate", {"POST"}, login_required(calculate_rfm), "calculate_rfm");
  b.route("/<string:customer_uuid>/sales/<string:sale_uuid>/update", {"POST"},
          admin_required(update_customer_sale), "update_customer_sale");
  b.route("/update_rfm/<string:customer_uuid>", {"POST"}, login_required(update_customer_rfm),
          "update_customer_rfm");
  b.route("/analytics/rfm/settings", {"GET", "POST"}, login_required(rfm_settings), "rfm_settings");
  b.route("/<string:customer_uuid>/details", {"GET"}, login_required(get_customer_details),
          "get_customer_details");
  b.route("/profile/<string:customer_uuid>", {"GET"}, login_required(customer_profile), "customer_profile");
  b.route("/<string:customer_uuid>/financial_summary", {"GET"},
          login_required(get_customer_financial_summary), "get_customer_financial_summary");
  b.route("/analytics/rfm", {"GET"}, login_required(rfm_dashboard), "rfm_dashboard");
  return b;
}

}  // namespace kov::routes::customer
