// The supplier page, and the supplier's product lists and links.
#include "services/catalogue/suppliers.h"

#include "models/catalogue.h"
#include "models/sync_record.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "routes/inventory/catalogue.h"
#include "services/catalogue/product_links.h"
#include "services/catalogue/products.h"

namespace kov::routes::inventory {

namespace catalogue = services::catalogue;
using web::Request;
using web::Response;

Response manage_suppliers(Request& req) {
  orm::Session& session = catalogue_db(req);
  const auto store = catalogue_store(req);
  if (req.method() != "POST") {
    Json suppliers = Json::array();
    for (const auto& s : catalogue::live_suppliers(session, store))
      suppliers.push_back(models::record_json(*s));
    return web::render("product/suppliers.html",
                       {{"suppliers", suppliers}, {"products", product_list_json(session, store)}});
  }
  const auto& form = req.form();
  catalogue::SupplierForm input;
  input.supplier_uuid = form.get("supplier_uuid", "");
  input.name = form.get("name");
  input.contact_name = form.get("contact_name");
  input.email = form.get("email");
  input.phone = form.get("phone");
  input.address = form.get("address");
  input.notes = form.get("notes");
  auto saved = catalogue::save_supplier(session, store, input);
  return flashed(req, saved, "inventory.manage_suppliers");
}

Response delete_supplier(Request& req) {
  auto deleted =
      catalogue::delete_supplier(catalogue_db(req), catalogue_store(req), path_arg(req, "supplier_uuid"));
  return flashed(req, deleted, "inventory.manage_suppliers");
}

Response api_supplier_products(Request& req) {
  return link_answer(req, catalogue::LinkOwner::supplier, "supplier_uuid");
}

Response get_supplier_products(Request& req) {
  return linked_answer(req, catalogue::LinkOwner::supplier, "supplier_uuid", "products_from_supplier",
                       "products_not_assigned_to_supplier", "supplier");
}

}  // namespace kov::routes::inventory
