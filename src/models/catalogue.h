// The catalogue: categories, suppliers, products with their cached stock, bulk units with their own
// prices, the per-branch stock table and the log of user and device actions.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "models/base.h"

namespace kov::models {

struct Product;
struct BulkPrice;
struct StockMovement;
struct MissingStock;
struct PurchaseExpense;
struct PurchaseExpenseItem;

// `category`: name unique over the whole table; `parent_uuid` makes a tree (cycles are not prevented).
struct Category : orm::Model<Category>, SyncFields, TenantFields {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> parent_uuid;

  orm::Collection<Category> subcategories;
  orm::Collection<Product> products;

  static const orm::Table& orm_table();
};

// `supplier`.
struct Supplier : orm::Model<Supplier>, SyncFields, TenantFields {
  std::optional<std::string> name;
  std::optional<std::string> contact_name;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  std::optional<std::string> address;
  std::optional<std::string> notes;

  orm::Collection<Product> products;
  orm::Collection<PurchaseExpense> purchase_orders;

  static const orm::Table& orm_table();
};

// What a stock movement refers to, for Product::add_stock_movement; every field may stay empty. An
// empty branch means the product's own branch.
struct MovementRef {
  std::optional<std::string> reference_uuid;
  std::optional<std::string> reference_type;
  std::optional<std::string> notes;
  std::optional<std::string> created_by;
  std::optional<std::string> branch_uuid;
};

// The outcome of Product::reconcile_stock: whether the cache already agreed with the ledger, the cache
// before and after, and whether it was changed (always !matched).
struct ReconcileResult {
  bool matched = true;
  double before = 0.0;
  double after = 0.0;
  bool fixed = false;
};

// One unit a product is offered in: its name, the base units it holds and the price of one.
struct SellingUnit {
  std::optional<std::string> name;
  double quantity = 1.0;
  std::optional<double> price;
};

// `product`. `stock` is a cache of the movement ledger's sum; only the ledger operations and the
// reconciliation write it.
struct Product : orm::Model<Product>, SyncFields, TenantFields {
  std::optional<std::string> name;
  std::optional<std::string> barcode;
  std::optional<std::string> sku;
  std::optional<std::string> description;
  std::optional<double> cost_price;
  std::optional<double> selling_price;
  std::optional<std::string> base_unit;
  std::optional<int> min_stock_level;
  std::optional<int> max_stock_level;
  double stock = 0.0;
  double missing_quantity = 0.0;
  std::optional<std::string> category_uuid;
  std::optional<std::string> supplier_uuid;
  std::optional<bool> active;
  std::optional<orm::Timestamp> updated_at;
  std::optional<orm::Date> expiry_date;
  std::optional<std::string> location;
  std::optional<std::string> image_url;
  std::optional<orm::Timestamp> last_restock_date;
  std::optional<orm::Timestamp> last_sold_date;
  // The cost price a person last set (typed on a form, uploaded) and when: the start from which the
  // average cost is replayed over the receipts made since. Empty for a product no one has priced since
  // the till kept it (its cost then stays as it stands).
  std::optional<double> cost_price_set;
  std::optional<orm::Timestamp> cost_price_set_at;

  orm::Collection<BulkPrice> bulk_prices;
  orm::Collection<StockMovement> stock_movements;
  orm::Collection<MissingStock> missing_stock_records;
  orm::Collection<PurchaseExpenseItem> purchase_items;

  // ---- Stock ledger. None of these commits; the caller commits or rolls back its transaction.

  // Adds `quantity_change` to the stored stock in one guarded write and returns the stored stock after
  // it. A stock-out larger than the stored stock is refused with std::invalid_argument ("Insufficient
  // stock for 'Rice'. Requested: 5.0, Available: 3.000") and changes nothing. The session is flushed
  // first, so the product's other unsaved changes are written, not lost. The write makes the
  // session's transaction the database's writer until it ends.
  double update_stock_atomic(orm::Session& session, double quantity_change);
  // The one way to change stock: the atomic update, then a movement whose snapshots come from the
  // stored value the update returned. The movement is added to the session, not flushed.
  std::shared_ptr<StockMovement> add_stock_movement(orm::Session& session, double quantity,
                                                    const std::string& movement_type,
                                                    const MovementRef& ref = {});
  // Ledger sums over live movements (a null `deleted` counts as live): all branches, or one branch
  // (0 for an empty branch).
  double calculate_stock_from_movements(orm::Session& session);
  double get_branch_stock(orm::Session& session, const std::optional<std::string>& branch_uuid);
  // Live movements, newest first.
  std::vector<std::shared_ptr<StockMovement>> stock_history(orm::Session& session);
  // Sets the cache to the ledger sum (clamped at 0) when they differ by more than 0.001. A ledger sum
  // below -0.001 is a cross-device oversell: the part of it not yet covered by an unresolved
  // "sync_oversell" record of the product is recorded as new missing stock.
  ReconcileResult reconcile_stock(orm::Session& session);
  // Stores and returns the remaining quantity of the product's live unresolved missing stock, of one
  // branch when given.
  double recalculate_missing_quantity(orm::Session& session,
                                      const std::optional<std::string>& branch_uuid = std::nullopt);

  // ---- Row form and derived figures
  // The generic row plus `bulk_prices` (every bulk unit, active or not).
  nlohmann::ordered_json to_dict(orm::Session& session, const std::vector<std::string>& exclude = {});
  std::optional<double> msrp() const;  // cost price x 1.5; empty without a selling price
  double profit_margin() const;        // percent of the selling price, rounded to 2 decimals
  double stock_value() const;          // stock x cost price, rounded to 2 decimals
  bool is_low_stock() const;
  bool is_overstock() const;

  // ---- Selling units. "Piece" and the product's base unit name the base unit.
  // Price of one unit of that name (active bulk units only); empty when no unit has the name.
  std::optional<double> get_price_for_unit(orm::Session& session, const std::string& unit_name = "Piece");
  // The base unit first, then each active bulk unit.
  std::vector<SellingUnit> get_available_units(orm::Session& session);
  // The one conversion of a unit name to base units. Per unit: 1 for "Piece" and for the base unit; a
  // bulk unit's own size (1 when it holds none), an inactive one when no active one has the name. A
  // name no undeleted bulk unit carries gives none, and a new movement in it is refused.
  std::optional<double> base_units_per(orm::Session& session, const std::string& unit_name);
  // The quantity of a stored line in base units: the figure above, and a line whose unit is gone (a
  // deleted bulk unit keeps its size) or was never the product's counts as base units, so that
  // figures over stored lines always come out.
  double convert_to_base_units(orm::Session& session, double quantity, const std::string& unit_name);
  // The first bulk unit of that exact name, active ones before inactive ones (when asked for).
  std::shared_ptr<BulkPrice> find_bulk_unit(orm::Session& session, const std::string& unit_name,
                                            bool include_inactive);
  // The product's bulk units, loaded on first use.
  std::vector<std::shared_ptr<BulkPrice>> bulk_units(orm::Session& session);

  std::string repr() const;  // "<Product Rice>"
  static const orm::Table& orm_table();
};

// `branch_stock`: stock per branch and product, local to the till (no operation uses it yet).
struct BranchStock : orm::Model<BranchStock>, SyncFields, TenantFields {
  std::string product_uuid;
  double quantity = 0.0;
  double reorder_level = 5.0;

  std::string repr() const;  // "<BranchStock(branch=<uuid>, product=<uuid>, qty=2.000)>"
  static const orm::Table& orm_table();
};

// `activity_logs`: who did what on which device, local to the till.
struct ActivityLog : orm::Model<ActivityLog>, SyncFields, TenantFields {
  std::optional<std::string> user_uuid;
  std::optional<std::string> action;
  nlohmann::json log_metadata = nlohmann::json::object();

  std::string repr() const;  // "<ActivityLog(action=..., branch=..., user=...)>"
  static const orm::Table& orm_table();
};

// `bulk_price`: a named unit of a product ("Dozen") with its own prices.
struct BulkPrice : orm::Model<BulkPrice>, SyncFields, TenantFields {
  std::string product_uuid;
  std::optional<std::string> unit_name;
  std::optional<double> quantity_per_unit;
  std::optional<double> selling_price;
  std::optional<double> cost_price;
  std::optional<bool> active;

  // "<BulkPrice Dozen - Rice>": the product's name is the caller's.
  std::string repr(const std::string& product_name) const;
  static const orm::Table& orm_table();
};

}  // namespace kov::models
