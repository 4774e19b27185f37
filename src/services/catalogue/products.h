// The product catalogue's operations: the product list with its filters and figures, creating a
// product with its opening stock, editing one (with a stock change that takes what there is and
// records the rest as missing), activation, deletion and hiding, and the live lists the forms offer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "models/catalogue.h"
#include "platform/orm/orm.h"
#include "services/actor.h"
#include "services/catalogue/store_scope.h"
#include "services/outcome.h"

namespace kov::services::catalogue {

// ---- Reads ---------------------------------------------------------------------------------------

struct ProductFilters {
  // A LIKE pattern over name, barcode, SKU and description: its % and _ act as wildcards.
  std::string search;
  std::optional<std::string> category_uuid, supplier_uuid;
  std::string active_status;  // "true", "false", or anything else for both
  std::string stock_status;   // "low", "out", "overstock", or anything else for every level
};

// Live products of the store narrowed by the filters, by name.
std::vector<std::shared_ptr<models::Product>> filtered_products(orm::Session& session, const Store& store,
                                                                const ProductFilters& filters);

struct ProductListQuery {
  ProductFilters filters;
  std::string time_filter = "all";  // today, yesterday, week, month, year: created since
  long long page = 1;               // below 1 reads as 1
  long long per_page = 1000;        // 1000, 5000 or 10000; anything else reads as 1000
  orm::Timestamp now;
};

struct ListedProduct {
  std::shared_ptr<models::Product> product;  // its bulk prices loaded
  std::string category_name, supplier_name;
};

// The store's active catalogue in figures.
struct CatalogueFigures {
  std::int64_t total_products = 0;
  double total_stock_items = 0, inventory_value = 0, estimated_sales_value = 0, avg_profit_margin = 0;
  // What selling the stock would earn over its cost, and that as a share of the sales value (percent).
  double potential_profit = 0, profit_margin = 0;
  std::int64_t low_stock_count = 0, out_of_stock_count = 0, recent_products_count = 0;
  std::int64_t pending_missing_count = 0;
};

struct ProductListPage {
  // The query as read: a page in range, a per_page offered, and the active filter defaulting to
  // "true" when no filter at all is set (so the plain list shows the active catalogue).
  ProductListQuery query;
  std::int64_t total = 0;
  std::int64_t pages = 0;  // of per_page products each
  std::vector<ListedProduct> products;
  std::vector<std::shared_ptr<models::Category>> categories;
  std::vector<std::shared_ptr<models::Supplier>> suppliers;
  CatalogueFigures figures;
};
ProductListPage list_products(orm::Session& session, const Store& store, ProductListQuery query);

// Live rows of the store by name, for forms and lists.
std::vector<std::shared_ptr<models::Category>> live_categories(orm::Session& session, const Store& store);
std::vector<std::shared_ptr<models::Supplier>> live_suppliers(orm::Session& session, const Store& store);
std::vector<std::shared_ptr<models::Product>> live_products(orm::Session& session, const Store& store);
// Active live products of the store, as the till's product API lists them.
std::vector<std::shared_ptr<models::Product>> active_products(orm::Session& session, const Store& store);

// ---- Writes --------------------------------------------------------------------------------------

// A product form as it was sent: each field's text, none when the form did not send it.
struct ProductForm {
  std::optional<std::string> name, sku, barcode, description, cost_price, selling_price, base_unit,
      min_stock_level, max_stock_level, location, category_uuid, supplier_uuid, image_url, expiry_date;
  // Creation: the opening stock, a whole number not below 0.
  std::optional<std::string> stock;
  // Editing: the active box, and a stock change with how a deduction counts (a "correction" is not
  // missing stock) and why.
  bool active = false;
  std::optional<std::string> stock_change, stock_deduction_type, shrinkage_category, adjustment_reason;
};

// The product, its opening movement and the reconciliation in one transaction of the actor's store;
// a refusal leaves nothing behind (a name missing, empty or of spaces alone is refused, as the edit
// refuses it). `shop_offset` moves UTC to the shop's clock for the restock date.
Outcome<std::shared_ptr<models::Product>> create_product(orm::Session& session, const Actor& actor,
                                                         const ProductForm& form,
                                                         std::chrono::seconds shop_offset);

struct ProductEdit {
  std::shared_ptr<models::Product> product;
  double missing_quantity = 0.0;  // what the stock change recorded as missing
  std::string message;            // what the page says of the save
};
// Saves the form over the product under the write lock. An unreadable expiry date or an unknown
// category or supplier keeps what the product holds and adds a sentence to `warnings` (also when the
// save is then refused). Not found: the product is not in the actor's store.
Outcome<ProductEdit> edit_product(orm::Session& session, const Actor& actor, const std::string& uuid,
                                  const ProductForm& form, std::chrono::seconds shop_offset,
                                  std::vector<std::string>& warnings);

// Flips the active flag from the value read, under the write lock; the result is the new flag. Not
// found: the product is not in the store, or was deleted.
Outcome<bool> toggle_product_active(orm::Session& session, const Store& store, const std::string& uuid);
// Marks the product deleted. Not found: the product is not in the store, or was deleted already.
Outcome<Done> delete_product(orm::Session& session, const Store& store, const std::string& uuid);
// Marks the product and all its live movements deleted, the movements to be sent again. Not found: the
// product is not in the store.
Outcome<Done> hide_product_and_movements(orm::Session& session, const Store& store, const std::string& uuid);

}  // namespace kov::services::catalogue
