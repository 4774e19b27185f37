// The stock pages that read: one product's movement history, the store's newest movements, the stock
// report and the reconciliation view.
#include "services/stock/movements.h"

#include "models/sync_record.h"
#include "platform/web/app.h"
#include "platform/web/response.h"
#include "routes/inventory/stock_pages.h"
#include "services/stock/missing.h"

namespace kov::routes::inventory::stock_pages {

using web::Request;
using web::Response;
namespace stock = services::stock;

Response view_stock_movements(Request& req) {
  const std::string uuid = req.view_args().value("product_uuid", "");
  auto product = find_product(req, uuid);
  orm::Session& session = db(req);
  Json movements = stock::product_movement_rows(session, uuid);
  auto pending = stock::pending_missing_records(session, uuid);
  // Filled by moves: a braced list would copy every movement row.
  Json values = Json::object();
  values["product"] = product_json(*product);
  values["movements"] = std::move(movements);
  values["available_branches"] =
      json_list(stock::other_active_branches(session, own_branch_actor(req)), models::record_json);
  values["pending_missing_records"] = json_list(pending, models::record_json);
  values["pending_missing"] = product->missing_quantity;
  values["shrinkage_categories"] = stock::shrinkage_categories_json();
  return web::render("inventory/stock_movements.html", std::move(values));
}

Response view_all_stock_movements(Request& req) {
  const stock::RecentMovements recent = stock::recent_movements(db(req), user_store(req));
  return web::render(
      "inventory/all_stock_movements.html",
      {{"movements", json_list(recent.movements, movement_json)}, {"product_names", recent.product_names}});
}

Response stock_report(Request& req) {
  const stock::StockReport report = stock::stock_report(db(req), user_store(req));
  Json data = Json::array();
  for (const auto& row : report.rows)
    data.push_back({{"product", product_json(*row.product)},
                    {"current_stock", row.current_stock},
                    {"is_low_stock", row.is_low_stock},
                    {"is_overstock", row.is_overstock},
                    {"stock_value", row.stock_value}});
  // A transfer needs another branch to send to.
  const bool can_transfer = !stock::other_active_branches(db(req), own_branch_actor(req)).empty();
  return web::render("inventory/stock_report.html", {{"stock_data", data},
                                                     {"total_value", report.total_value},
                                                     {"low_stock_count", report.low_stock_count},
                                                     {"can_transfer", can_transfer}});
}

// Every product with its cached stock and its newest live movement, to look into discrepancies.
Response stock_reconciliation(Request& req) {
  return web::render("inventory/stock_reconciliation.html",
                     {{"reconciliation_data", stock::reconciliation_rows(db(req), user_store(req))}});
}

}  // namespace kov::routes::inventory::stock_pages
