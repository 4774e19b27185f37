#include "routes/inventory/blueprint.h"

#include "decorators/decorators.h"
#include "routes/inventory/catalogue.h"
#include "routes/inventory/missing.h"
#include "routes/inventory/purchases.h"
#include "routes/inventory/reports.h"

namespace kov::routes::inventory {

web::Blueprint bp(InventoryOptions options) {
  web::Blueprint b("inventory", "/inventory");
  add_write_gate_hooks(b);
  using decorators::admin_required;
  b.route("/", {"GET"}, admin_required(list_products), "list_products");
  b.route("/toggle_active/<string:product_uuid>", {"POST"}, admin_required(toggle_product_active),
          "toggle_product_active");
  b.route("/api/products", {"GET"}, admin_required(api_list_products), "api_list_products");
  b.route("/add", {"GET", "POST"}, admin_required(add_product), "add_product");
  b.route("/edit/<string:product_uuid>", {"GET", "POST"}, admin_required(edit_product), "edit_product");
  b.route("/delete/<string:product_uuid>", {"POST"}, admin_required(delete_product), "delete_product");
  b.route("/hard-delete/<string:product_uuid>", {"POST"}, admin_required(hard_delete_product),
          "hard_delete_product");
  b.route("/export", {"GET"}, admin_required(export_products), "export_products");
  b.route("/upload_products", {"GET", "POST"}, admin_required(upload_products), "upload_products");
  b.route("/download_template", {"GET"}, admin_required(download_product_template),
          "download_product_template");
  b.route("/categories", {"GET", "POST"}, admin_required(manage_categories), "manage_categories");
  b.route("/categories/delete/<string:category_uuid>", {"POST"}, admin_required(delete_category),
          "delete_category");
  b.route("/api/category_products", {"POST"}, admin_required(api_category_products), "api_category_products");
  b.route("/api/category_products/<string:category_uuid>", {"GET"}, admin_required(get_category_products),
          "get_category_products");
  b.route("/suppliers", {"GET", "POST"}, admin_required(manage_suppliers), "manage_suppliers");
  b.route("/suppliers/delete/<string:supplier_uuid>", {"POST"}, admin_required(delete_supplier),
          "delete_supplier");
  b.route("/api/supplier_products", {"POST"}, admin_required(api_supplier_products), "api_supplier_products");
  b.route("/api/supplier_products/<string:supplier_uuid>", {"GET"}, admin_required(get_supplier_products),
          "get_supplier_products");
  b.route("/products/<string:product_uuid>/bulk-prices", {"POST"}, admin_required(manage_bulk_prices),
          "manage_bulk_prices");
  b.route("/products/<string:product_uuid>/bulk-prices", {"GET"}, admin_required(view_bulk_prices),
          "view_bulk_prices");
  b.route("/bulk-prices/<string:bulk_price_uuid>/toggle", {"POST"}, admin_required(toggle_bulk_price),
          "toggle_bulk_price");
  b.route("/bulk-prices/<string:bulk_price_uuid>/delete", {"POST"}, admin_required(delete_bulk_price),
          "delete_bulk_price");
  add_stock_routes(b, std::move(options.stock));
  add_purchase_routes(b);
  add_missing_stock_routes(b);
  add_report_routes(b);
  return b;
}

}  // namespace kov::routes::inventory
