// The catalogue as CSV files: the export of the product list, the upload template (the catalogue in
// the upload layout) and the all-or-nothing upload that creates and updates products from such a file.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/orm/orm.h"
#include "services/actor.h"
#include "services/catalogue/products.h"
#include "services/catalogue/store_scope.h"

namespace kov::services::catalogue {

// The store's live products narrowed by the filters, in the export layout.
std::string export_products_csv(orm::Session& session, const Store& store, const ProductFilters& filters);

// The 25 header names of the upload file, in template order.
const std::vector<std::string>& template_headers();

// The catalogue in the upload layout (the template download).
std::string product_template_csv(orm::Session& session, const Store& store);

// The outcome of one upload: the change log and summary of the report page, and the flash.
struct UploadResult {
  bool ok = false;
  nlohmann::json change_log = nlohmann::json::array();
  nlohmann::json summary = nlohmann::json::object();
  // What a stored upload left out with a warning (an unusable bulk unit, an unreadable expiry date),
  // each {"row", "message" (the logged warning), "reason" (what was wrong, in words)}; `summary`'s
  // `errors` does not count them.
  nlohmann::json skipped = nlohmann::json::array();
  std::string message;  // the flash
};

// Applies an upload file's text in one transaction under the write lock: every row, then one commit;
// on any fault a rollback and one failure entry naming the row. The actor's store limits the products,
// categories and suppliers the rows may find; its user is the creator of movements. `mode` says what a
// row's stock does to a product that exists: "add" adds it (a negative one is taken out and recorded
// missing), "replace" brings the ledger to it, anything else leaves the stock. Refusals of the whole
// file (missing headers, no rows, unreadable text) come back with ok false and an empty change log.
UploadResult import_products_csv(orm::Session& session, const Actor& actor, std::string_view text,
                                 const std::string& mode);

}  // namespace kov::services::catalogue
