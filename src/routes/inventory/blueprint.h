// The `inventory` blueprint: its route table and write-gate hooks. The catalogue pages (product list,
// creation, editing, activation and deletion, categories, suppliers, bulk prices, the CSV export, the
// upload template and the CSV upload) are declared in routes/inventory/catalogue.h; the stock pages add
// their routes through add_stock_routes (routes/inventory/stock.h).
#pragma once

#include "platform/orm/orm.h"
#include "platform/text/text.h"
#include "platform/web/blueprint.h"
#include "platform/web/request.h"
#include "routes/inventory/stock.h"
#include "services/catalogue/fields.h"

namespace kov::routes::inventory {

using web::Json;

struct InventoryOptions {
  StockOptions stock;
};

// The blueprint `inventory`, prefix /inventory: the write-gate hooks, the catalogue and the stock routes.
web::Blueprint bp(InventoryOptions options = {});

// How the inventory pages read the numbers and dates of their forms.
using services::catalogue::parse_decimal;
using services::catalogue::parse_whole;
using services::catalogue::parse_ymd;

}  // namespace kov::routes::inventory
