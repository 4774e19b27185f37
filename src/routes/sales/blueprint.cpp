#include "routes/sales/blueprint.h"

#include "decorators/decorators.h"
#include "platform/web/login.h"
#include "routes/sales/handlers.h"

namespace kov::routes::sales {

web::Blueprint bp() {
  using decorators::admin_required;
  using decorators::user_sales_access;
  using web::login_required;
  web::Blueprint b("sales", "/sales");
  b.route("/", {"GET"}, login_required(list_sales), "list_sales");
  b.route("/<string:sale_uuid>/view", {"GET"}, login_required(get_sale_edit_redirect),
          "get_sale_edit_redirect");
  b.route("/<string:sale_uuid>/edit", {"POST"}, admin_required(edit_sale), "edit_sale");
  b.route("/<string:sale_uuid>/edit_details", {"GET"}, user_sales_access(get_sale_details_for_edit),
          "get_sale_details_for_edit");
  b.route("/<string:sale_uuid>/delete", {"POST"}, admin_required(delete_sale), "delete_sale");
  b.route("/all_products_and_customers", {"GET"}, login_required(all_products_and_customers),
          "all_products_and_customers");
  b.route("/receipt/<string:sale_uuid>", {"GET"}, user_sales_access(receipt), "receipt");
  b.route("/summary", {"GET"}, login_required(sales_summary), "sales_summary");
  // Behind the sale rule, like the receipt: the answer carries the receivable's notes and amounts.
  b.route("/<string:sale_uuid>/financial_impact", {"GET"}, user_sales_access(get_sale_financial_impact),
          "get_sale_financial_impact");
  b.route("/financial_summary", {"GET"}, user_sales_access(sales_financial_summary),
          "sales_financial_summary");
  return b;
}

}  // namespace kov::routes::sales
