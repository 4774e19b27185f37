// What the stock pages read of the ledger and the catalogue: one product's movement history, the
// store's newest movements, the products of a store, the last movement of a product and the product
// search of the transfer screen. Each read is limited to a store: its rows and legacy rows without a
// store (only those when the store is none).
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "services/actor.h"

namespace kov::services::stock {

using Json = nlohmann::json;

// A product's whole live ledger, newest first, as the rows of its history page: uuid, branch_uuid,
// movement_type, reference_type, notes, quantity, previous_stock, current_stock (0 when null) and
// created_at, each with the value its record would give. Read straight from the statement: a hundred
// thousand movements as session records would cost seconds.
Json product_movement_rows(orm::Session& session, const std::string& product_uuid);
// The product's live missing-stock records still missing or partly found, newest first.
std::vector<std::shared_ptr<models::MissingStock>> pending_missing_records(orm::Session& session,
                                                                           const std::string& product_uuid);
// Active branches of the actor's store other than the actor's own, by name; none without a store.
std::vector<std::shared_ptr<models::Branch>> other_active_branches(orm::Session& session, const Actor& actor);

struct RecentMovements {
  std::vector<std::shared_ptr<models::StockMovement>> movements;  // the hundred newest live ones
  Json product_names = Json::object();  // product uuid to its name (null for a product not stored)
};
RecentMovements recent_movements(orm::Session& session, const std::optional<std::string>& store_uuid);

// The store's live products, by name when asked, else in stored order.
std::vector<std::shared_ptr<models::Product>> store_products(orm::Session& session,
                                                             const std::optional<std::string>& store_uuid,
                                                             bool by_name);
// The reconciliation page's rows: each of the store's live products (uuid, name, cached stock) in stored
// order, with its newest live movement (by time, then by the order of writing: type, quantity, stock
// after it, time) or null.
Json reconciliation_rows(orm::Session& session, const std::optional<std::string>& store_uuid);
// Up to ten live products of the store whose name, SKU or barcode contains the text (no legacy rows).
std::vector<std::shared_ptr<models::Product>> search_products(orm::Session& session,
                                                              const std::optional<std::string>& store_uuid,
                                                              const std::string& text);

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
// The report over the store's live products.
StockReport stock_report(orm::Session& session, const std::optional<std::string>& store_uuid);

}  // namespace kov::services::stock
