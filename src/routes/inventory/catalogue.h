// The catalogue pages of the `inventory` blueprint, which its route table (blueprint.cpp) registers:
// products (products.cpp), categories (categories.cpp), suppliers (suppliers.cpp), the products of
// either (product_links.cpp), bulk prices (bulk_prices.cpp) and the CSV files (upload.cpp). Each parses its
// request, calls one catalogue operation (services/catalogue/) and answers.
#pragma once

#include <string>

#include "decorators/decorators.h"
#include "decorators/signed_in_user.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "platform/web/request.h"
#include "platform/web/response.h"
#include "routes/common/actor.h"
#include "services/catalogue/product_links.h"
#include "services/catalogue/store_scope.h"
#include "services/outcome.h"

namespace kov::routes::inventory {

using web::Json;

// ---- What the catalogue pages share --------------------------------------------------------------

inline orm::Session& catalogue_db(web::Request& req) { return decorators::request_session(req); }
// The store the signed-in user works in (the till's store on an enrolled till).
inline services::catalogue::Store catalogue_store(web::Request& req) { return common::actor_of(req).store_uuid; }
inline std::string path_arg(web::Request& req, const std::string& name) {
  return req.view_args().value(name, "");
}
inline web::Response redirect_to(web::Request& req, const std::string& endpoint,
                                 const web::Json& values = web::Json::object()) {
  return web::redirect(req.app().url_for(endpoint, values));
}

// The redirect to `endpoint` after a change, with what the change says (or why it was refused)
// flashed; the 404 page saying so when what the change names is not in the store.
inline web::Response flashed(web::Request& req, const services::Outcome<std::string>& outcome,
                             const std::string& endpoint) {
  if (!outcome && outcome.refusal().kind == services::RefusalKind::not_found)
    web::abort(404, outcome.refusal().message);
  if (outcome)
    web::flash(req, outcome.value(), "success");
  else
    web::flash(req, outcome.refusal().message, "danger");
  return redirect_to(req, endpoint);
}

// Live products of the store by name, as the category and supplier pages list them.
web::Json product_list_json(orm::Session& session, const services::catalogue::Store& store);
// A category's or supplier's product links: the answer of a change, and the lists of its products.
web::Response link_answer(web::Request& req, services::catalogue::LinkOwner owner,
                          const std::string& owner_key);
web::Response linked_answer(web::Request& req, services::catalogue::LinkOwner owner,
                            const std::string& owner_key, const std::string& in_name,
                            const std::string& out_name, const std::string& kind);

// ---- Products ------------------------------------------------------------------------------------
web::Response list_products(web::Request& req);
web::Response add_product(web::Request& req);
web::Response edit_product(web::Request& req);
web::Response toggle_product_active(web::Request& req);
web::Response delete_product(web::Request& req);
web::Response hard_delete_product(web::Request& req);
web::Response api_list_products(web::Request& req);
// The add form again, with what was typed and `message` flashed: the answer of a form naming a
// category or supplier the store does not have. Writes nothing.
web::Handler refused_new_product(std::string message);

// ---- Categories and suppliers --------------------------------------------------------------------
web::Response manage_categories(web::Request& req);
web::Response delete_category(web::Request& req);
web::Response api_category_products(web::Request& req);
web::Response get_category_products(web::Request& req);
web::Response manage_suppliers(web::Request& req);
web::Response delete_supplier(web::Request& req);
web::Response api_supplier_products(web::Request& req);
web::Response get_supplier_products(web::Request& req);

// ---- Bulk prices ---------------------------------------------------------------------------------
web::Response view_bulk_prices(web::Request& req);
web::Response manage_bulk_prices(web::Request& req);
web::Response toggle_bulk_price(web::Request& req);
web::Response delete_bulk_price(web::Request& req);

// ---- CSV files -----------------------------------------------------------------------------------
web::Response export_products(web::Request& req);
web::Response download_product_template(web::Request& req);
web::Response upload_products(web::Request& req);

}  // namespace kov::routes::inventory
