// The catalogue: categories, suppliers, products with their cached stock, bulk units with their own
// prices, the per-branch stock table and the log of user and device actions.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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

  orm::Collection<BulkPrice> bulk_prices;
  orm::Collection<StockMovement> stock_movements;
  orm::Collection<MissingStock> missing_stock_records;
  orm::Collection<PurchaseExpenseItem> purchase_items;

  static const orm::Table& orm_table();
};

// `branch_stock`: stock per branch and product, local to the till (no operation uses it yet).
struct BranchStock : orm::Model<BranchStock>, SyncFields, TenantFields {
  std::string product_uuid;
  double quantity = 0.0;
  double reorder_level = 5.0;

  static const orm::Table& orm_table();
};

// `activity_logs`: who did what on which device, local to the till.
struct ActivityLog : orm::Model<ActivityLog>, SyncFields, TenantFields {
  std::optional<std::string> user_uuid;
  std::optional<std::string> action;
  nlohmann::json log_metadata = nlohmann::json::object();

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

  static const orm::Table& orm_table();
};

}  // namespace kov::models
