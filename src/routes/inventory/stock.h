// The stock pages of the `inventory` blueprint: adjustments with missing-stock capture and restocks
// (stock.cpp, which also holds their route table), transfers between branches (transfers.cpp),
// reconciliation of the cached stock with the movement ledger (reconcile.cpp), the movement history
// and the stock report (movements.cpp); the operations themselves live in services/stock. Also the
// request helpers and the ledger writes those pages share with the catalogue and purchase pages.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "platform/orm/orm.h"
#include "platform/web/blueprint.h"
#include "platform/web/request.h"
#include "routes/common/actor.h"
#include "services/stock/ledger.h"
#include "services/stock/numbers.h"
#include "services/transaction.h"

namespace kov::routes::inventory {

using web::Json;

// What the stock pages need of the rest of the program; every member has a working default.
struct StockOptions {
  // "Now" of the automatic reconciliation's interval stamp. Default: the real clock.
  std::function<orm::Timestamp()> now;
  // The text of STOCK_RECONCILE_INTERVAL_MINUTES, none when unset. Default: the process environment,
  // read at every call.
  std::function<std::optional<std::string>()> reconcile_interval;
};

// Raises the till write gate for every mutating request of the blueprint and lowers it when the
// request ends, whatever its outcome. Install once per blueprint.
void add_write_gate_hooks(web::Blueprint& bp);
// Registers the stock rules on the inventory blueprint.
void add_stock_routes(web::Blueprint& bp, StockOptions options = {});

// Whether a JSON body counts as "no data": null, false, 0, "", [] or {}.
bool json_falsy(const Json& value);

// ---- Texts --------------------------------------------------------------------------------------
// A finite number as a form or JSON gives it, surrounding blanks allowed; std::invalid_argument whose
// text names the field ("Quantity is required.", "Quantity must be a number.") for anything else.
double parse_float(const std::string& text, const std::string& field);
// Rounding and the general number format of the stock messages.
using services::stock::general;
using services::stock::round_to;
// The request's Referer when it points at this very server (scheme, host and port), as its path and
// query; none otherwise.
std::optional<std::string> same_origin_referrer(web::Request& req);

}  // namespace kov::routes::inventory
