// The catalogue's CSV files: the export of the product list, the upload template and the upload.
#include "config/logging_config.h"
#include "platform/text/text.h"
#include "platform/web/flash.h"
#include "routes/common/shown_text.h"
#include "routes/inventory/catalogue.h"
#include "services/catalogue/csv_files.h"

namespace kov::routes::inventory {
namespace {

namespace catalogue = services::catalogue;
using web::Request;
using web::Response;

Response csv_download(std::string body, const std::string& filename) {
  Response r(200, std::move(body), "text/csv");
  r.set_header("Content-Disposition", "attachment; filename=" + filename);
  return r;
}

}  // namespace

Response export_products(Request& req) {
  try {
    catalogue::ProductFilters filters;
    filters.search = req.args().get("search", "");
    filters.category_uuid = req.args().get("category_uuid");
    filters.supplier_uuid = req.args().get("supplier_uuid");
    filters.active_status = req.args().get("active_status", "");
    filters.stock_status = req.args().get("stock_status", "");
    return csv_download(catalogue::export_products_csv(catalogue_db(req), catalogue_store(req), filters),
                        "products_export.csv");
  } catch (const std::exception& e) {
    config::get_logger("app")->error("Error exporting products: {}", e.what());
    web::flash(req,
               std::string("Error exporting products: ") + common::shown_text(e, "the products could not be exported."),
               "danger");
    return redirect_to(req, "inventory.list_products");
  }
}

Response download_product_template(Request& req) {
  return csv_download(catalogue::product_template_csv(catalogue_db(req), catalogue_store(req)),
                      "product_catalog_template.csv");
}

Response upload_products(Request& req) {
  if (req.method() != "POST") return web::render("product/upload_products.html");
  const auto back = [&req](const std::string& message) {
    web::flash(req, message, "danger");
    return web::redirect(req.full_path());
  };
  // A file past the server's body cap arrives without its body: the owner is told which limit it passed.
  if (const std::size_t cap = req.body_over_limit())
    return back("Error reading CSV file: the file is larger than " + text::size_words(cap) + ".");
  const web::FileStorage* file = req.file("file");
  if (!file) return back("No file part");
  if (file->filename.empty()) return back("No selected file");
  const std::string fname = text::lower(file->filename);
  if (fname.size() < 4 || fname.substr(fname.size() - 4) != ".csv")
    return back("Invalid file type. Please upload a CSV file.");
  catalogue::UploadResult result = catalogue::import_products_csv(
      catalogue_db(req), common::actor_of(req), file->data, req.form().get("stock_update_mode", "update"));
  if (!result.ok && result.change_log.empty()) return back(result.message);
  web::flash(req, result.message, result.ok ? "success" : "danger");
  return web::render("product/upload_report.html",
                     {{"change_log", result.change_log}, {"summary", result.summary}, {"skipped", result.skipped}});
}

}  // namespace kov::routes::inventory
