// The category page, and the category's product lists and links.
#include "services/catalogue/categories.h"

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

// Any method but POST lists the categories; a POST saves one and redirects back to that list.
Response manage_categories(Request& req) {
  orm::Session& session = catalogue_db(req);
  const auto store = catalogue_store(req);
  if (req.method() != "POST") {
    Json list = Json::array();
    for (const auto& row : catalogue::category_list(session, store)) {
      Json j = models::record_json(*row.category);
      // The record holds the parent's uuid, so the parent's name from the list row is added for
      // display.
      j["parent_name"] = row.parent_name;
      list.push_back(j);
    }
    return web::render("product/categories.html",
                       {{"categories", list}, {"products", product_list_json(session, store)}});
  }
  const auto& form = req.form();
  catalogue::CategoryForm input;
  // A form without this field gives empty text, not an absent value as for the other three.
  input.category_uuid = form.get("category_uuid", "");
  input.name = form.get("name");
  input.description = form.get("description");
  input.parent_uuid = form.get("parent_uuid");
  const auto saved = catalogue::save_category(session, store, input);
  // An edited category that is not there is flashed like a failed save, on the page, not as a 404.
  if (!saved && saved.refusal().kind == services::RefusalKind::not_found) {
    web::flash(req, "An error occurred: " + saved.refusal().message, "danger");
    return redirect_to(req, "inventory.manage_categories");
  }
  // The missing category has to be dealt with before this call, because flashed() would turn that
  // refusal into a 404. What reaches it is a success or another refusal, both shown as a message
  // on the list.
  return flashed(req, saved, "inventory.manage_categories");
}

// Unlike the save above, a category that is not found does become a 404 here, through flashed();
// other refusals return to the list with a message.
Response delete_category(Request& req) {
  auto deleted =
      catalogue::delete_category(catalogue_db(req), catalogue_store(req), path_arg(req, "category_uuid"));
  return flashed(req, deleted, "inventory.manage_categories");
}

// Shares its logic with the supplier endpoint; the owner kind and the name of the field holding
// its uuid are what differ.
Response api_category_products(Request& req) {
  return link_answer(req, catalogue::LinkOwner::category, "category_uuid");
}

// The two names are the keys given for the products inside and outside the category, so scripts
// reading the answer depend on them.
Response get_category_products(Request& req) {
  return linked_answer(req, catalogue::LinkOwner::category, "category_uuid", "products_in_category",
                       "products_not_in_category", "category");
}

}  // namespace kov::routes::inventory
