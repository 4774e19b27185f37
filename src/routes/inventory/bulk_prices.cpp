// A product's bulk price page: the list of its units, adding or editing one, activation and deletion.
#include "services/catalogue/bulk_prices.h"

#include "models/catalogue.h"
#include "models/sync_record.h"
#include "platform/web/flash.h"
#include "platform/web/http_error.h"
#include "routes/inventory/catalogue.h"

namespace kov::routes::inventory {
namespace {

namespace catalogue = services::catalogue;
using web::Request;
using web::Response;

// Changes answer with a redirect to the GET page, so reloading the browser does not send the form
// again.
Response bulk_page(Request& req, const std::string& product_uuid) {
  return redirect_to(req, "inventory.view_bulk_prices", {{"product_uuid", product_uuid}});
}

// The product's page after a change of one of its units, or 404 for a unit not found.
Response changed(Request& req, const services::Outcome<catalogue::BulkPriceChange>& change,
                 const std::string& category) {
  // The lines below read the change's value, so they rely on abort not returning.
  if (!change) web::abort(404, change.refusal().message);
  web::flash(req, change->message, category);
  return bulk_page(req, change->product_uuid);
}

}  // namespace

// Looks the product up within the user's store, so a product of another store is answered with the
// same 404 as one that does not exist.
Response view_bulk_prices(Request& req) {
  orm::Session& session = catalogue_db(req);
  auto p = catalogue::find<models::Product>(session, path_arg(req, "product_uuid"), catalogue_store(req));
  if (!p) web::abort(404, catalogue::kProductNotFound);
  Json list = Json::array();
  for (const auto& b : catalogue::live_bulk_prices(session, p->uuid)) {
    Json j = models::record_json(*b);
    // A unit without a quantity is shown as 0, so the page receives a number and not a null.
    j["quantity_per_unit"] = b->quantity_per_unit.value_or(0.0);
    list.push_back(j);
  }
  return web::render("product/bulk_prices.html",
                     {{"product", models::record_json(*p)}, {"bulk_prices", list}});
}

Response manage_bulk_prices(Request& req) {
  const auto& form = req.form();
  catalogue::BulkPriceForm input;
  // A missing uuid becomes empty text, while the fields below stay absent when the form lacks
  // them, so the save can tell absent from empty.
  input.bulk_price_uuid = form.get("bulk_price_uuid", "");
  input.unit_name = form.get("unit_name");
  input.quantity_per_unit = form.get("quantity_per_unit");
  input.selling_price = form.get("selling_price");
  input.cost_price = form.get("cost_price");
  const std::string product_uuid = path_arg(req, "product_uuid");
  auto saved = catalogue::save_bulk_price(catalogue_db(req), catalogue_store(req), product_uuid, input);
  // Only a missing record becomes a 404. Other refusals, such as a bad value, are flashed on the
  // product's page below.
  if (!saved && saved.refusal().kind == services::RefusalKind::not_found)
    web::abort(404, saved.refusal().message);
  if (saved) {
    web::flash(req, saved.value(), "success");
  } else {
    web::flash(req, saved.refusal().message, "danger");
  }
  // Success and refusal both end in the redirect, so what was typed is not shown again after a
  // refusal.
  return bulk_page(req, product_uuid);
}

// The refusal and the redirect are handled by changed(); "info" is only the style of the message.
Response toggle_bulk_price(Request& req) {
  return changed(
      req,
      catalogue::toggle_bulk_price(catalogue_db(req), catalogue_store(req), path_arg(req, "bulk_price_uuid")),
      "info");
}

// A successful deletion is flashed in the "danger" style too, so that style alone does not mean
// failure.
Response delete_bulk_price(Request& req) {
  return changed(
      req,
      catalogue::delete_bulk_price(catalogue_db(req), catalogue_store(req), path_arg(req, "bulk_price_uuid")),
      "danger");
}

}  // namespace kov::routes::inventory
