// The stock pages of the `inventory` blueprint: adjustments with missing-stock capture, restocks,
// transfers between branches (one product or a batch), reconciliation of the cached stock with the
// movement ledger (on request and automatically once per interval), the movement history and the
// stock report; and the ledger helpers those pages share with the catalogue pages.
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

// ---- Who and where a request acts for -----------------------------------------------------------
std::optional<std::string> current_user_uuid(web::Request& req);
// The signed-in user's branch (store) when it holds a value, else the till's BRANCH_UUID (STORE_UUID).
std::optional<std::string> current_branch_uuid(web::Request& req);
std::optional<std::string> current_store_uuid(web::Request& req);

// Whether a JSON body counts as "no data": null, false, 0, "", [] or {}.
bool json_falsy(const Json& value);

// The ledger's writes and the write lock, which live with the stock operations.
using services::begin_write;
using services::stock::apply_stock_change_with_missing;
using services::stock::branch_has_stock_history;
using services::stock::create_missing_stock;
using services::stock::create_stock_movement;
using services::stock::ensure_stock_movement_baseline;
using services::stock::MovementFields;
using services::stock::stock_available_for_deduction;
using services::stock::StockChange;
using services::stock::StockChangeOptions;

// ---- Reconciliation -----------------------------------------------------------------------------
struct AutoReconcileResult {
  int fixed = 0;
  int total = 0;
  Json details = Json::array();
  // The failure's text when the run failed (it was rolled back and logged); none otherwise.
  std::optional<std::string> error;
};
// The interval-gated bulk pass over every product with live movements.
AutoReconcileResult auto_reconcile_stock(orm::Session& session, const StockOptions& options);

// ---- Stock report -------------------------------------------------------------------------------
struct StockReportRow {
  std::shared_ptr<models::Product> product;
  double current_stock = 0.0;
  bool is_low_stock = false;
  bool is_overstock = false;
  double stock_value = 0.0;
};
struct StockReport {
  std::vector<StockReportRow> rows;  // lowest stock first, stable
  double total_value = 0.0;
  int low_stock_count = 0;
};
StockReportRow stock_report_row(const std::shared_ptr<models::Product>& product);
// Orders the rows (stable, lowest stock first) and totals them.
StockReport stock_report_figures(std::vector<StockReportRow> rows);

// ---- Texts --------------------------------------------------------------------------------------
// A number as a form or JSON gives it, read the way the pages read numbers: surrounding blanks
// allowed, "inf" and "nan" read too. std::invalid_argument ("could not convert string to float:
// 'abc'") for anything else.
double parse_float(const std::string& text);
// Rounded to `decimals` decimals from the exact binary value, a tie going to the even digit (0.125 to
// two decimals gives 0.12).
double round_to(double value, int decimals);
// General format: at most six significant digits, no trailing zeros; with_sign puts "+" before 0 and
// above.
std::string general(double value, bool with_sign = false);
// The request's Referer when it points at this very server (scheme, host and port), as its path and
// query; none otherwise.
std::optional<std::string> same_origin_referrer(web::Request& req);

}  // namespace kov::routes::inventory
