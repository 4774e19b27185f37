// The customer blueprint's rules: the customer records, the scored search and quick add of the till,
// one customer's details and financial summary, store credit and payments on credit sales, and the
// customer scoring with its settings and dashboard.
#include "routes/customer/blueprint.h"

#include "decorators/decorators.h"
#include "platform/web/login.h"
#include "routes/common/named_records.h"
#include "routes/customer/handlers.h"

namespace kov::routes::customer {

web::Blueprint bp() {
  using common::json_answer;
  using decorators::admin_required;
  using web::login_required;
  using web::Place;
  namespace kinds = common::kinds;
  // A customer the user's store does not hold (another store's, or none) is answered in each route's
  // words, to those the route admits: the JSON routes' refusal, or the list of customers with a flash.
  const auto not_found_json = json_answer(404, customer_not_found_json());
  const web::Handler not_found_flash = customer_not_found_page;
  web::Blueprint b("customer", "/customer");
  b.route("/", {"GET"}, login_required(list_customers), "list_customers");
  b.route("/add", {"GET", "POST"}, login_required(add_customer), "add_customer");
  b.route("/ajax/add", {"POST"}, login_required(ajax_add_customer), "ajax_add_customer");
  b.answers_json("ajax_add_customer");
  b.route("/edit/<string:customer_uuid>", {"GET", "POST"}, login_required(edit_customer), "edit_customer");
  b.names("edit_customer", Place::path, "customer_uuid", kinds::customer, not_found_flash);
  b.route("/delete/<string:customer_uuid>", {"POST"}, admin_required(delete_customer), "delete_customer");
  b.names("delete_customer", Place::path, "customer_uuid", kinds::customer, admin_required(not_found_json));
  b.answers_json("delete_customer");
  // Store credit is money: only those who manage the store may hand it out, as for sale payments.
  b.route("/<string:customer_uuid>/adjust_credit", {"POST"}, admin_required(adjust_credit), "adjust_credit");
  b.names("adjust_credit", Place::path, "customer_uuid", kinds::customer,
          admin_required(json_answer(404, credit_customer_not_found_json())));
  b.answers_json("adjust_credit");
  b.route("/ajax/search_customer", {"GET"}, login_required(ajax_search_customer), "ajax_search_customer");
  b.answers_json("ajax_search_customer");
  b.route("/ajax/list", {"GET"}, login_required(ajax_list_customers), "ajax_list_customers");
  b.answers_json("ajax_list_customers");
  b.route("/analytics/rfm/calculate", {"POST"}, login_required(calculate_rfm), "calculate_rfm");
  b.route("/<string:customer_uuid>/sales/<string:sale_uuid>/update", {"POST"},
          admin_required(update_customer_sale), "update_customer_sale");
  b.names("update_customer_sale", Place::path, "customer_uuid", kinds::customer,
          admin_required(not_found_json));
  b.names("update_customer_sale", Place::path, "sale_uuid", kinds::sale,
          admin_required(json_answer(404, {{"error", "Sale not found"}})));
  b.answers_json("update_customer_sale");
  b.route("/update_rfm/<string:customer_uuid>", {"POST"}, login_required(update_customer_rfm),
          "update_customer_rfm");
  b.names("update_customer_rfm", Place::path, "customer_uuid", kinds::customer, not_found_flash);
  b.route("/analytics/rfm/settings", {"GET", "POST"}, login_required(rfm_settings), "rfm_settings");
  b.route("/<string:customer_uuid>/details", {"GET"}, login_required(get_customer_details),
          "get_customer_details");
  b.names("get_customer_details", Place::path, "customer_uuid", kinds::customer, not_found_json);
  b.answers_json("get_customer_details");
  b.route("/profile/<string:customer_uuid>", {"GET"}, login_required(customer_profile), "customer_profile");
  b.names("customer_profile", Place::path, "customer_uuid", kinds::customer, not_found_json);
  b.answers_json("customer_profile");
  b.route("/<string:customer_uuid>/financial_summary", {"GET"},
          login_required(get_customer_financial_summary), "get_customer_financial_summary");
  b.names("get_customer_financial_summary", Place::path, "customer_uuid", kinds::customer, not_found_json);
  b.answers_json("get_customer_financial_summary");
  b.route("/analytics/rfm", {"GET"}, login_required(rfm_dashboard), "rfm_dashboard");
  return b;
}

}  // namespace kov::routes::customer
