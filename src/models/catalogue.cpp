/*
 * Maps the catalogue's record types to their database tables: column types, defaults, references,
 * collections and constraints. Every mapping starts from the tenant mixin, which brings the key,
 * timestamps, soft-delete, vector clock and tenant columns, and a column declared here under an
 * inherited name replaces the mixin's. Collections are tied together by column name: the text
 * given to one_to_many is the referencing column on the child's table, so renaming that column
 * means changing both sides. Each table description is a function-local static, built once on the
 * first call (thread-safe in C++) and shared by reference for the rest of the process.
 */
#include "models/catalogue.h"

#include "models/finance.h"
#include "models/stock_sales.h"

namespace kov::models {

using orm::OnDelete;

// A category points at its parent in the same table, and `subcategories` is the other end of that
// one column: the rows whose parent_uuid holds this row's uuid. The reference uses uuid_ref's
// default, kNoAction, so deleting a parent row neither deletes its children nor clears their
// parent_uuid.
const orm::Table& Category::orm_table() {
  // With no table arguments of its own, the table keeps both composite tenant indexes, here
  // idx_category_store_device and idx_category_store_lastupdated. The unique name ignores the
  // `deleted` flag, so a row merely flagged as deleted still occupies its name.
  static const orm::Table t = orm::Table::builder<Category>("category")
                                  .mixin(tenant_mixin<Category>())
                                  .column("name", &Category::name, text(50).not_null().unique())
                                  .column("description", &Category::description, long_text())
                                  .column("parent_uuid", &Category::parent_uuid, uuid_ref("category"))
                                  .one_to_many("subcategories", &Category::subcategories, "parent_uuid")
                                  .one_to_many("products", &Category::products, "category_uuid")
                                  .build();
  return t;
}

// Only the name is required. It is a std::optional member over a NOT NULL column without a
// default, so a supplier saved without one is refused by the database. Unlike a category's name it
// is not unique, so two suppliers may share one.
const orm::Table& Supplier::orm_table() {
  static const orm::Table t = orm::Table::builder<Supplier>("supplier")
                                  .mixin(tenant_mixin<Supplier>())
                                  .column("name", &Supplier::name, text(100).not_null())
                                  .column("contact_name", &Supplier::contact_name, text(100))
                                  .column("email", &Supplier::email, text(100))
                                  .column("phone", &Supplier::phone, text(20))
                                  .column("address", &Supplier::address, long_text())
                                  .column("notes", &Supplier::notes, long_text())
                                  .one_to_many("products", &Supplier::products, "supplier_uuid")
                                  .one_to_many("purchase_orders", &Supplier::purchase_orders, "supplier_uuid")
                                  .build();
  return t;
}

// Both the sku and the barcode are unique over the whole table, not per store, but only the sku is
// required. The two prices are required and have no default, so a writer must set them, even to
// zero.
const orm::Table& Product::orm_table() {
  // Stock quantities are numeric(10, 3): at most seven digits before the point and three after, so
  // 2.5 is kept as 2.500. `updated_at` is stamped at insert and again on update, while the
  // inherited `last_updated` has only an insert default in this mapping. `bulk_prices` alone has
  // delete_orphan, since a bulk unit means nothing without its product; movements, missing-stock
  // records and purchase items are not removed that way.
  static const orm::Table t =
      orm::Table::builder<Product>("product")
          .mixin(tenant_mixin<Product>())
          .column("name", &Product::name, text(80).not_null())
          .column("barcode", &Product::barcode, text(50).unique().index())
          .column("sku", &Product::sku, text(50).not_null().unique().index())
          .column("description", &Product::description, long_text())
          .column("cost_price", &Product::cost_price, orm::col().not_null())
          .column("selling_price", &Product::selling_price, orm::col().not_null())
          .column("base_unit", &Product::base_unit, text(50).default_value("Piece"))
          .column("min_stock_level", &Product::min_stock_level, orm::col().default_value(5))
          .column("max_stock_level", &Product::max_stock_level)
          .column("stock", &Product::stock, quantity_column().not_null().default_value(0.0))
          .column("missing_quantity", &Product::missing_quantity,
                  quantity_column().not_null().default_value(0.0))
          .column("category_uuid", &Product::category_uuid, uuid_ref("category"))
          .column("supplier_uuid", &Product::supplier_uuid, uuid_ref("supplier"))
          .column("active", &Product::active, orm::col().default_value(true))
          .column("updated_at", &Product::updated_at, orm::col().default_with(now_value).on_update(now_value))
          .column("expiry_date", &Product::expiry_date)
          .column("location", &Product::location, text(50))
          .column("image_url", &Product::image_url, text(255))
          .column("last_restock_date", &Product::last_restock_date)
          .column("last_sold_date", &Product::last_sold_date)
          .column("cost_price_set", &Product::cost_price_set)
          .column("cost_price_set_at", &Product::cost_price_set_at)
          .one_to_many("bulk_prices", &Product::bulk_prices, "product_uuid", {.delete_orphan = true})
          .one_to_many("stock_movements", &Product::stock_movements, "product_uuid")
          .one_to_many("missing_stock_records", &Product::missing_stock_records, "product_uuid")
          .one_to_many("purchase_items", &Product::purchase_items, "product_uuid")
          .build();
  return t;
}

// Holds at most one row per branch and product: the same product may have a row in branch A and
// another in branch B, but a second row for branch A is refused. Rows go with their store, branch
// or product through the cascading references.
const orm::Table& BranchStock::orm_table() {
  // An empty product_uuid is stored as NULL, which not_null then refuses, so a row can't be saved
  // without its product. `last_updated` is declared again to add on_update, which the inherited
  // column lacks. `device_uuid` is not redeclared and keeps its DEVICE_UUID default.
  static const orm::Table t =
      orm::Table::builder<BranchStock>("branch_stock")
          .mixin(tenant_mixin<BranchStock>())
          // Its own store and branch columns: required, cascading, and without a settings default (the
          // tenant listener fills them).
          .column("store_uuid", &TenantFields::store_uuid,
                  uuid_ref("store", OnDelete::kCascade).not_null().index())
          .column("branch_uuid", &TenantFields::branch_uuid,
                  uuid_ref("branch", OnDelete::kCascade).not_null().index())
          .column("product_uuid", &BranchStock::product_uuid,
                  uuid_ref("product", OnDelete::kCascade).not_null().index().empty_is_null())
          .column("quantity", &BranchStock::quantity, quantity_column().not_null().default_value(0.0))
          .column("reorder_level", &BranchStock::reorder_level,
                  quantity_column().not_null().default_value(5.0))
          .column("last_updated", &SyncFields::last_updated,
                  orm::col().default_with(now_value).on_update(now_value))
          // Table arguments of its own: the two composite tenant indexes give way to this constraint.
          .unique("uq_branch_product", {"branch_uuid", "product_uuid"})
          .build();
  return t;
}

// Log rows outlive the branch and user they name: deleting either clears the reference and keeps
// the entry. Deleting the store removes its entries, because that reference cascades and may not
// be null.
const orm::Table& ActivityLog::orm_table() {
  // Redeclaring store, branch and device drops the mixin's settings defaults, so this mapping
  // supplies none of the three. There are no table arguments here, so the composite tenant indexes
  // stay, unlike in `branch_stock`.
  static const orm::Table t =
      orm::Table::builder<ActivityLog>("activity_logs")
          .mixin(tenant_mixin<ActivityLog>())
          .column("store_uuid", &TenantFields::store_uuid,
                  uuid_ref("store", OnDelete::kCascade).not_null().index())
          .column("branch_uuid", &TenantFields::branch_uuid, uuid_ref("branch", OnDelete::kSetNull).index())
          .column("user_uuid", &ActivityLog::user_uuid, uuid_ref("user", OnDelete::kSetNull).index())
          .column("device_uuid", &TenantFields::device_uuid, text(36).index())
          .column("action", &ActivityLog::action, text(255).not_null())
          .column("log_metadata", &ActivityLog::log_metadata,
                  orm::col().not_null().default_with(empty_object_value))
          .column("created_at", &SyncFields::created_at, orm::col().not_null().default_with(now_value))
          .build();
  return t;
}

// Each row is one unit with its own size and prices: a "Dozen" has quantity_per_unit 12.000, so
// two of them are 24 base units. Size and both prices are required without a default. Nothing here
// makes unit_name unique within a product, so code that looks a unit up by name must settle which
// row wins.
const orm::Table& BulkPrice::orm_table() {
  // The product reference has no delete action in the database, unlike the cascade in
  // `branch_stock`; removing units along with their product rests on delete_orphan in the
  // product's mapping.
  static const orm::Table t =
      orm::Table::builder<BulkPrice>("bulk_price")
          .mixin(tenant_mixin<BulkPrice>())
          .column("product_uuid", &BulkPrice::product_uuid, uuid_ref("product").not_null().empty_is_null())
          .column("unit_name", &BulkPrice::unit_name, text(50).not_null())
          .column("quantity_per_unit", &BulkPrice::quantity_per_unit, quantity_column().not_null())
          .column("selling_price", &BulkPrice::selling_price, orm::col().not_null())
          .column("cost_price", &BulkPrice::cost_price, orm::col().not_null())
          .column("active", &BulkPrice::active, orm::col().default_value(true))
          .build();
  return t;
}

}  // namespace kov::models
