// The stock ledger's writes that every stock operation shares: a movement with its snapshots, the
// one-time baseline of stock that predates the ledger, missing stock, and the stock-change primitive
// that adds stock or takes out what is there and records the rest as missing. None commits: the
// operation that calls them owns the transaction.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "models/catalogue.h"
#include "models/stock_sales.h"
#include "platform/orm/orm.h"
#include "services/actor.h"

namespace kov::services::stock {

// Whether the branch has a live movement of the product; false for an empty branch, without a query.
bool branch_has_stock_history(orm::Session& session, const std::string& product_uuid,
                              const std::optional<std::string>& branch_uuid);

struct MovementFields {
  double quantity = 0.0;
  std::string movement_type;
  std::optional<std::string> reference_type;
  std::optional<std::string> notes;
  double previous_stock = 0.0;
  double current_stock = 0.0;
  // The actor's branch and user when empty.
  std::optional<std::string> branch_uuid;
  std::optional<std::string> reference_uuid;
  std::optional<std::string> created_by;
  // What a base unit of received goods cost; empty for a movement that receives nothing.
  std::optional<double> unit_cost;
};
// Records one movement with the snapshots given; the product's cached stock is not touched.
std::shared_ptr<models::StockMovement> create_stock_movement(const Actor& actor, orm::Session& session,
                                                             const models::Product& product,
                                                             const MovementFields& fields);
// The one-time opening movement of a product whose positive cached stock predates the ledger; null
// when the product has a live movement in any branch or no positive stock.
std::shared_ptr<models::StockMovement> ensure_stock_movement_baseline(
    const Actor& actor, orm::Session& session, const models::Product& product,
    const std::optional<std::string>& branch_uuid = std::nullopt,
    const std::optional<std::string>& created_by = std::nullopt);
// How much a deduction may take out: the cached stock floored at 0, and no more than the branch's
// ledger stock when the branch has movements of the product.
double stock_available_for_deduction(orm::Session& session, models::Product& product,
                                     const std::optional<std::string>& branch_uuid);
std::shared_ptr<models::MissingStock> create_missing_stock(
    const Actor& actor, orm::Session& session, models::Product& product, double missing_quantity,
    const std::string& source_type, const std::string& reason,
    const std::optional<std::string>& branch_uuid = std::nullopt,
    const std::optional<std::string>& created_by = std::nullopt,
    const std::optional<std::string>& shrinkage_category = std::nullopt);

struct StockChangeOptions {
  std::string movement_type = "adjustment";
  std::optional<std::string> branch_uuid;
  std::optional<std::string> created_by;
  bool skip_missing = false;
  std::optional<std::string> shrinkage_category;
};
struct StockChange {
  double requested_change = 0.0;
  double applied_change = 0.0;
  double new_stock = 0.0;
  double missing_quantity = 0.0;
  std::shared_ptr<models::MissingStock> missing_record;
};
// The stock-change primitive: adds stock, or takes out what is available and, unless skip_missing,
// records the whole requested deduction as missing stock. Errors of the ledger reach the caller.
StockChange apply_stock_change_with_missing(const Actor& actor, orm::Session& session,
                                            models::Product& product, double quantity_change,
                                            const std::string& source_type, const std::string& reference_type,
                                            const std::string& notes, const StockChangeOptions& options = {});

}  // namespace kov::services::stock
