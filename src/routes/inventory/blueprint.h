// The `inventory` blueprint: its route table and write-gate hooks, and the catalogue pages (product
// list, creation, editing, activation and deletion, categories, suppliers, bulk prices, the CSV export,
// the upload template and the all-or-nothing CSV upload). The stock pages add their routes through
// add_stock_routes (routes/inventory/stock.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/orm/orm.h"
#include "platform/text/text.h"
#include "platform/web/blueprint.h"
#include "platform/web/request.h"
#include "routes/inventory/stock.h"

namespace kov::routes::inventory {

using web::Json;

struct InventoryOptions {
  StockOptions stock;
};

// The blueprint `inventory`, prefix /inventory: the write-gate hooks, the catalogue and the stock routes.
web::Blueprint bp(InventoryOptions options = {});

// ---- Helpers shared with the tests and the seeding tool ------------------------------------------

using text::parse_decimal;
// An optional sign and decimal digits, white space around it ignored.
std::optional<long long> parse_whole(std::string_view text);
// "%Y-%m-%d" with a four-digit year and one- or two-digit month and day naming a real day.
std::optional<orm::Date> parse_ymd(std::string_view text);

// The 25 header names of the upload file, in template order.
const std::vector<std::string>& template_headers();

// The outcome of one upload: the change log and summary of the report page, and the flash.
struct UploadResult {
  bool ok = false;
  Json change_log = Json::array();
  Json summary = Json::object();
  std::string message;  // the flash
};

// Applies an upload file's text in one transaction of `session`: every row, then one commit; on any
// fault a rollback and one failure entry naming the row. `store` limits the products, categories and
// suppliers the rows may find; `user_uuid` is the creator of movements. Refusals of the whole file
// (missing headers, no rows, unreadable text) come back with ok false and an empty change log.
UploadResult import_products_csv(orm::Session& session, std::string_view text, const std::string& mode,
                                 const std::optional<std::string>& store,
                                 const std::optional<std::string>& user_uuid);

// The catalogue in the upload layout (the template download).
std::string product_template_csv(orm::Session& session, const std::optional<std::string>& store);

}  // namespace kov::routes::inventory
