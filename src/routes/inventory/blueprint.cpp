/*
 * Builds the route table of the inventory pages on one blueprint. A route call ties a path and its
 * methods to a handler wrapped in admin_required and gives it an endpoint name; the names calls
 * after it say which path, query or form value holds the uuid of which kind of record, and may
 * give the answer for a record the store does not have. The calls are linked only by the endpoint
 * string, so a renamed endpoint must change in each of them and in the redirects that use it. The
 * stock, purchase, missing stock and report groups are added last.
 */
#include "routes/inventory/blueprint.h"

#include "decorators/decorators.h"
#include "routes/inventory/catalogue.h"
#include "routes/inventory/missing.h"
#include "routes/inventory/named.h"
#include "routes/inventory/purchases.h"
#include "routes/inventory/reports.h"

namespace kov::routes::inventory {

web::Blueprint bp(InventoryOptions options) {
  web::Blueprint b("inventory", "/inventory");
  add_write_gate_hooks(b);
  using decorators::admin_required;
  using web::Place;
  namespace kinds = common::kinds;
  // Redirects elsewhere refer to this endpoint as "inventory.list_products", with the blueprint's
  // name in front.
  b.route("/", {"GET"}, admin_required(list_products), "list_products");
  // The list's filters: a category or supplier the store does not have simply lists no product.
  b.names("list_products", Place::query, "category_uuid", kinds::category);
  b.names("list_products", Place::query, "supplier_uuid", kinds::supplier);
  b.route("/toggle_active/<string:product_uuid>", {"POST"}, admin_required(toggle_product_active),
          "toggle_product_active");
  // The last argument is the answer for an unknown product. It is JSON here because the endpoint
  // answers JSON, so a script calling it never has to read a page.
  b.names("toggle_product_active", Place::path, "product_uuid", kinds::product,
          json_refusal(404, "Error toggling product status: Product not found."));
  b.answers_json("toggle_product_active");
  b.route("/api/products", {"GET"}, admin_required(api_list_products), "api_list_products");
  b.answers_json("api_list_products");
  // One handler serves both the empty form and its submission, so the form checks below matter to
  // the POST.
  b.route("/add", {"GET", "POST"}, admin_required(add_product), "add_product");
  // The refusal is a handler of its own, outside the admin_required that wraps add_product, so it
  // gets its own wrapper. It shows the form again with what was typed.
  b.names("add_product", Place::form, "category_uuid", kinds::category,
          for_admins(refused_new_product("Error adding product: The chosen category no longer exists.")));
  b.names("add_product", Place::form, "supplier_uuid", kinds::supplier,
          for_admins(refused_new_product("Error adding product: The chosen supplier no longer exists.")));
  b.route("/edit/<string:product_uuid>", {"GET", "POST"}, admin_required(edit_product), "edit_product");
  // An unknown product ends the request here, since there is nothing to edit, while an unknown
  // category or supplier is left to the route.
  b.names("edit_product", Place::path, "product_uuid", kinds::product, missing_page("Product not found."));
  // An edit naming a category or supplier the store does not have keeps the product's own, says so in a
  // warning and saves the rest: the route answers these itself.
  b.names("edit_product", Place::form, "category_uuid", kinds::category);
  b.names("edit_product", Place::form, "supplier_uuid", kinds::supplier);
  b.route("/delete/<string:product_uuid>", {"POST"}, admin_required(delete_product), "delete_product");
  // The refusal goes back to the product list with a message, whereas the hard delete below shows
  // a missing page for the same case.
  b.names("delete_product", Place::path, "product_uuid", kinds::product,
          flash_refusal("Error deleting product: Product not found.", "inventory.list_products"));
  b.route("/hard-delete/<string:product_uuid>", {"POST"}, admin_required(hard_delete_product),
          "hard_delete_product");
  b.names("hard_delete_product", Place::path, "product_uuid", kinds::product,
          missing_page("Product not found."));
  b.route("/export", {"GET"}, admin_required(export_products), "export_products");
  // No refusal is given for either filter, the same as for the product list, so the two treat an
  // unknown category or supplier alike.
  b.names("export_products", Place::query, "category_uuid", kinds::category);
  b.names("export_products", Place::query, "supplier_uuid", kinds::supplier);
  b.route("/upload_products", {"GET", "POST"}, admin_required(upload_products), "upload_products");
  b.route("/download_template", {"GET"}, admin_required(download_product_template),
          "download_product_template");
  // The same endpoint lists the categories and saves one; the form's category_uuid tells an edit
  // from a new category.
  b.route("/categories", {"GET", "POST"}, admin_required(manage_categories), "manage_categories");
  // The wording matches what manage_categories flashes for a category its own save does not find,
  // prefix included; keep the two alike.
  b.names("manage_categories", Place::form, "category_uuid", kinds::category,
          flash_refusal("An error occurred: Category not found.", "inventory.manage_categories"));
  // The parent is itself a category, so it is looked up as the same kind under another field name,
  // with a message that tells the two apart.
  b.names("manage_categories", Place::form, "parent_uuid", kinds::category,
          flash_refusal("An error occurred: The chosen parent category no longer exists.",
                        "inventory.manage_categories"));
  b.route("/categories/delete/<string:category_uuid>", {"POST"}, admin_required(delete_category),
          "delete_category");
  b.names("delete_category", Place::path, "category_uuid", kinds::category,
          missing_page("Category not found."));
  // The POST takes both uuids from the form and changes a link; the GET further down takes the
  // category from the path and reads the lists. They are separate endpoints, each with its own
  // checks.
  b.route("/api/category_products", {"POST"}, admin_required(api_category_products), "api_category_products");
  // Both fields give the same message, so the caller learns that one of the two is unknown but not
  // which.
  b.names("api_category_products", Place::form, "category_uuid", kinds::category,
          json_refusal(404, "Category or product not found."));
  b.names("api_category_products", Place::form, "product_uuid", kinds::product,
          json_refusal(404, "Category or product not found."));
  b.answers_json("api_category_products");
  b.route("/api/category_products/<string:category_uuid>", {"GET"}, admin_required(get_category_products),
          "get_category_products");
  b.names("get_category_products", Place::path, "category_uuid", kinds::category,
          json_refusal(404, "Failed to fetch products: Category not found."));
  b.answers_json("get_category_products");
  b.route("/suppliers", {"GET", "POST"}, admin_required(manage_suppliers), "manage_suppliers");
  // An unknown supplier gets a missing page, unlike an unknown category on the category page,
  // which is flashed.
  b.names("manage_suppliers", Place::form, "supplier_uuid", kinds::supplier,
          missing_page("Supplier not found."));
  b.route("/suppliers/delete/<string:supplier_uuid>", {"POST"}, admin_required(delete_supplier),
          "delete_supplier");
  b.names("delete_supplier", Place::path, "supplier_uuid", kinds::supplier,
          missing_page("Supplier not found."));
  // Mirrors the category link endpoints: a POST with both uuids in the form, and a GET with the
  // supplier in the path.
  b.route("/api/supplier_products", {"POST"}, admin_required(api_supplier_products), "api_supplier_products");
  b.names("api_supplier_products", Place::form, "supplier_uuid", kinds::supplier,
          json_refusal(404, "Supplier or product not found."));
  b.names("api_supplier_products", Place::form, "product_uuid", kinds::product,
          json_refusal(404, "Supplier or product not found."));
  b.answers_json("api_supplier_products");
  b.route("/api/supplier_products/<string:supplier_uuid>", {"GET"}, admin_required(get_supplier_products),
          "get_supplier_products");
  b.names("get_supplier_products", Place::path, "supplier_uuid", kinds::supplier,
          json_refusal(404, "Failed to fetch products: Supplier not found."));
  b.answers_json("get_supplier_products");
  // This path is registered twice, once for POST and once for GET, under different endpoint names.
  // Each needs its own product check, and redirects after a change must name view_bulk_prices to
  // reach the page.
  b.route("/products/<string:product_uuid>/bulk-prices", {"POST"}, admin_required(manage_bulk_prices),
          "manage_bulk_prices");
  b.names("manage_bulk_prices", Place::path, "product_uuid", kinds::product,
          missing_page("Product not found."));
  // The field says which unit is edited; the handler reads it as empty when the form leaves it
  // out.
  b.names("manage_bulk_prices", Place::form, "bulk_price_uuid", kinds::bulk_price,
          missing_page("Bulk price not found."));
  b.route("/products/<string:product_uuid>/bulk-prices", {"GET"}, admin_required(view_bulk_prices),
          "view_bulk_prices");
  b.names("view_bulk_prices", Place::path, "product_uuid", kinds::product,
          missing_page("Product not found."));
  // The path carries only the unit's uuid. The handler learns the product to return to from the
  // result of the change.
  b.route("/bulk-prices/<string:bulk_price_uuid>/toggle", {"POST"}, admin_required(toggle_bulk_price),
          "toggle_bulk_price");
  b.names("toggle_bulk_price", Place::path, "bulk_price_uuid", kinds::bulk_price,
          missing_page("Bulk price not found."));
  b.route("/bulk-prices/<string:bulk_price_uuid>/delete", {"POST"}, admin_required(delete_bulk_price),
          "delete_bulk_price");
  b.names("delete_bulk_price", Place::path, "bulk_price_uuid", kinds::bulk_price,
          missing_page("Bulk price not found."));
  // The options were taken by value, so their stock part can be moved out; it must not be read
  // after this line.
  add_stock_routes(b, std::move(options.stock));
  // These groups receive the same blueprint, so their routes share its /inventory prefix and its
  // write-gate hooks.
  add_purchase_routes(b);
  add_missing_stock_routes(b);
  add_report_routes(b);
  return b;
}

}  // namespace kov::routes::inventory
