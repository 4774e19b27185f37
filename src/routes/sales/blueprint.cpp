#include "routes/sales/blueprint.h"

#include "decorators/decorators.h"
#include "platform/web/http_error.h"
#include "platform/web/login.h"
#include "routes/common/named_records.h"
#include "routes/sales/handlers.h"

namespace kov::routes::sales {
namespace {

// The not-found answer of a route behind the sale rule (user_sales_access): a user who may open only
// their own sales is refused a sale that is not there as any sale not theirs (403), so that the answer
// tells nothing of which sales exist; owners and admins get the route's own answer.
web::Handler behind_sale_rule(web::Handler not_found) {
  return [not_found = std::move(not_found)](web::Request& req) -> web::Response {
    const auto user = user_of(req);
    if (user && !user->can_manage_users()) web::abort(403);
    return not_found(req);
  };
}

}  // namespace

web::Blueprint bp() {
  using common::flash_answer;
  using common::json_answer;
  using decorators::admin_required;
  using decorators::user_sales_access;
  using web::login_required;
  using web::Place;
  namespace kinds = common::kinds;
  // A sale the user's store does not hold (another store's, or none) is answered in each route's words,
  // to those the route admits, before the route's own checks run: for the routes behind the sale rule,
  // before user_sales_access, which would answer another store's sale with the bare 404 page.
  const auto sale_not_found_json = json_answer(404, error_json(SALE_NOT_FOUND));
  web::Blueprint b("sales", "/sales");
  b.route("/", {"GET"}, login_required(list_sales), "list_sales");
  // A filter of the list: a seller of no sale shows none.
  b.names("list_sales", Place::query, "user_uuid", kinds::user);
  b.route("/<string:sale_uuid>/view", {"GET"}, login_required(get_sale_edit_redirect),
          "get_sale_edit_redirect");
  b.names("get_sale_edit_redirect", Place::path, "sale_uuid", kinds::sale,
          flash_answer(SALE_NOT_FOUND_SENTENCE, "sales.list_sales"));
  b.route("/<string:sale_uuid>/edit", {"POST"}, admin_required(edit_sale), "edit_sale");
  b.names("edit_sale", Place::path, "sale_uuid", kinds::sale, admin_required(sale_not_found_json));
  b.names("edit_sale", Place::json, "customer_uuid", kinds::customer,
          admin_required(json_answer(400, error_json("Customer not found."))));
  b.names("edit_sale", Place::json, "items[].product_uuid", kinds::product,
          admin_required(json_answer(400, error_json("Product not found."))));
  b.names("edit_sale", Place::json, "items[].sale_item_uuid", kinds::sale_item,
          admin_required(json_answer(400, error_json("Unknown sale item."))));
  b.answers_json("edit_sale");
  b.route("/<string:sale_uuid>/edit_details", {"GET"}, user_sales_access(get_sale_details_for_edit),
          "get_sale_details_for_edit");
  b.names("get_sale_details_for_edit", Place::path, "sale_uuid", kinds::sale,
          behind_sale_rule(sale_not_found_json));
  b.answers_json("get_sale_details_for_edit");
  b.route("/<string:sale_uuid>/delete", {"POST"}, admin_required(delete_sale), "delete_sale");
  b.names("delete_sale", Place::path, "sale_uuid", kinds::sale, admin_required(sale_not_found_json));
  b.answers_json("delete_sale");
  b.route("/all_products_and_customers", {"GET"}, login_required(all_products_and_customers),
          "all_products_and_customers");
  b.answers_json("all_products_and_customers");
  b.route("/receipt/<string:sale_uuid>", {"GET"}, user_sales_access(receipt), "receipt");
  b.names("receipt", Place::path, "sale_uuid", kinds::sale,
          behind_sale_rule(flash_answer(SALE_NOT_FOUND_SENTENCE, "sales.list_sales")));
  b.route("/summary", {"GET"}, login_required(sales_summary), "sales_summary");
  b.answers_json("sales_summary");
  // Behind the sale rule, like the receipt: the answer carries the receivable's notes and amounts.
  b.route("/<string:sale_uuid>/financial_impact", {"GET"}, user_sales_access(get_sale_financial_impact),
          "get_sale_financial_impact");
  b.names("get_sale_financial_impact", Place::path, "sale_uuid", kinds::sale,
          behind_sale_rule(sale_not_found_json));
  b.answers_json("get_sale_financial_impact");
  b.route("/financial_summary", {"GET"}, user_sales_access(sales_financial_summary),
          "sales_financial_summary");
  b.answers_json("sales_financial_summary");
  return b;
}

}  // namespace kov::routes::sales
