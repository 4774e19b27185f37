// The expected local schema, table by table, as SQLite's catalogue must show it after create-all.
//
// How the catalogue is read, and what this table assumes of the schema builder:
//
// * Declared types. PRAGMA table_info gives the declared type text; the builder writes these spellings:
//     String(n) -> "VARCHAR(n)"        Text     -> "TEXT"        Integer  -> "INTEGER"
//     Float     -> "FLOAT"             Boolean  -> "BOOLEAN"     Date     -> "DATE"
//     DateTime  -> "DATETIME"          Numeric(p, s) -> "NUMERIC(p, s)"
//     JSON, tracked JSON and MutableJSONDict -> "JSON"
//   Types are compared case-insensitively and with all whitespace removed ("NUMERIC(10,3)" matches).
// * Defaults. Almost every default (uuid4 keys, utcnow stamps, the settings-driven tenant identifiers,
//   false/0/"Piece" and the like) is computed by the data layer at insert and is invisible in the
//   catalogue, so only database-side defaults are listed. There are exactly two: the stock snapshots
//   `stock_movement.previous_stock` and `stock_movement.current_stock`, default "0.0". A default is
//   compared after removing one pair of enclosing single quotes or parentheses, so DEFAULT '0.0' and
//   DEFAULT 0.0 both match; a database default on any other column is a difference.
// * Primary keys. Every table is keyed by `uuid` VARCHAR(36) except `sync_meta` (`id` INTEGER). Key
//   columns are expected NOT NULL in table_info, which SQLite reports only when NOT NULL is declared.
//   The AUTOINCREMENT keyword of `sync_meta.id` is not visible to the pragmas and is not compared.
// * Indexes. "indexed" means a non-unique single-column index "ix_<table>_<column>"; "unique, indexed"
//   means one unique index of that name (and no separate constraint). Tenant tables also get
//   "idx_<table>_store_device" (store_uuid, device_uuid) and "idx_<table>_store_lastupdated"
//   (store_uuid, last_updated), except `branch_stock`, whose own table arguments replace them. The
//   synchronised-record key is both primary key and indexed, so those tables carry ix_<table>_uuid beside
//   SQLite's own key index; the log tables declare their own key without that index. Named indexes
//   (origin 'c') are compared by name, uniqueness and ordered columns; key indexes (origin 'pk') are
//   ignored.
// * Unique constraints. A column declared unique (without index) and a named UniqueConstraint both show
//   as sqlite_autoindex_<table>_N with origin 'u'; they are compared by column set, since SQLite keeps no
//   constraint names. The names given below (uq_branch_product, uq_sync_meta_store_table) are for the
//   reader only.
// * Foreign keys. Every reference targets `uuid` of its table. A key without a delete rule shows as
//   "NO ACTION". `purchase_expense.financial_instrument_uuid` (the constraint fk_pe_instrument, meant
//   to be added once both tables exist) must be declared inline in SQLite, which cannot add a
//   constraint to an existing table; its name is not visible and it is expected as a plain NO ACTION
//   key. No key has an ON UPDATE rule.
// * Members that a table declares itself replace the inherited column of the same name: the table's own
//   nullability, index and foreign key hold, and the inherited ones disappear with it.
// * Not expected from create-all: `idx_stock_movement_product_created`, which the schema history adds.
// * Physical column order is free; columns are compared by name.

#include "expected_schema.h"

#include <algorithm>
#include <utility>

namespace kov::testing {
namespace {

// Builds a list of table descriptions from compact column declarations, once per process, and
// serves it read-only. A Col gathers type, nullability, index and reference through chained
// modifiers. Three helpers choose the columns a table starts from; build() lays the table's own
// columns over them and then lets each column write itself into the table's columns, indexes,
// constraints and foreign keys. A lookup by name and a separate list with the synchronisation
// order complete it. To change an expectation, edit the one line of that column; index names and
// key targets are derived from it.
constexpr const char* kUuid = "VARCHAR(36)";
constexpr const char* kText = "TEXT";
constexpr const char* kInteger = "INTEGER";
constexpr const char* kFloat = "FLOAT";
constexpr const char* kBoolean = "BOOLEAN";
constexpr const char* kDate = "DATE";
constexpr const char* kDateTime = "DATETIME";
// JSON is no storage type of its own in SQLite, which accepts any declared type name. The declared
// text is therefore all that tells such a column from one declared TEXT.
constexpr const char* kJson = "JSON";
// Ten digits with three after the point, so 9999999.999 is the largest value the declaration
// describes. SQLite enforces neither number, which leaves the declared text as the thing to
// compare.
constexpr const char* kQuantity = "NUMERIC(10, 3)";
// Used for the owner equity amount and for the old and new value of a revaluation. Amounts such as
// sale.total and expense.amount are FLOAT, so the two constants are not interchangeable.
constexpr const char* kExactMoney = "NUMERIC(15, 2)";

constexpr const char* kNoAction = "NO ACTION";
constexpr const char* kSetNull = "SET NULL";
constexpr const char* kCascade = "CASCADE";
constexpr const char* kRestrict = "RESTRICT";

// varchar(36) would give the same text as kUuid; the constant marks columns that hold an
// identifier.
std::string varchar(int n) { return "VARCHAR(" + std::to_string(n) + ")"; }

// The kinds exclude one another, and the last modifier in a chain wins: indexed().unique() leaves
// only kUnique. The two unique kinds also end in different places, kUniqueIndexed as a named index
// and kUnique as a constraint known by its columns alone.
enum class IndexKind { kNone, kIndexed, kUnique, kUniqueIndexed };

// One column as a table declares it: type, nullability, index and reference in one line.
class Col {
 public:
  // A column without modifiers is nullable and has no key, index, reference or database default.
  Col(std::string name, std::string type) : name_(std::move(name)), type_(std::move(type)) {}

  // Each modifier returns a modified copy, so a column reads as one chain.
  Col not_null() const {
    Col c = *this;
    c.not_null_ = true;
    return c;
  }
  Col primary_key() const {
    // Goes through not_null() because SQLite does not infer NOT NULL from a primary key on a text
    // column; the two flags must be set together.
    Col c = not_null();
    c.primary_key_ = true;
    return c;
  }
  Col indexed() const { return with_index(IndexKind::kIndexed); }
  Col unique() const { return with_index(IndexKind::kUnique); }
  Col unique_indexed() const { return with_index(IndexKind::kUniqueIndexed); }
  // The target column is not a parameter, since add_to() fills in uuid for each reference. Leaving
  // out the rule expects NO ACTION, and a second call replaces the first, so a column has at most
  // one foreign key.
  Col references(std::string table, std::string on_delete = kNoAction) const {
    Col c = *this;
    c.ref_table_ = std::move(table);
    c.on_delete_ = std::move(on_delete);
    return c;
  }
  // Takes the default as text, as the catalogue shows it. A default that the data layer computes
  // at insert does not belong here, because the database knows nothing of it.
  Col server_default(std::string value) const {
    Col c = *this;
    c.server_default_ = std::move(value);
    return c;
  }

  const std::string& name() const { return name_; }

  // Appends to up to four lists of the table: always one column entry, then at most one index or
  // unique constraint, then at most one foreign key. The table's name must already be set, because
  // the index name is made from it.
  void add_to(ExpectedTable& table) const {
    table.columns.push_back({name_, type_, not_null_, server_default_, primary_key_});
    // In the table store, uuid gives ix_store_uuid and store_uuid gives ix_store_store_uuid, so
    // the two do not clash.
    const std::string index_name = "ix_" + table.name + "_" + name_;
    switch (index_) {
      case IndexKind::kNone:
        break;
      case IndexKind::kIndexed:
        table.indexes.push_back({index_name, false, {name_}});
        break;
      case IndexKind::kUniqueIndexed:
        table.indexes.push_back({index_name, true, {name_}});
        break;
      // SQLite names such a constraint itself, so only the column set is recorded and no index
      // entry is made; listing it in both places would expect two indexes.
      case IndexKind::kUnique:
        table.unique_constraints.push_back({name_});
        break;
    }
    // An empty table name stands for a column without a reference; on_delete_ has no meaning then.
    if (!ref_table_.empty()) table.foreign_keys.push_back({name_, ref_table_, "uuid", on_delete_});
  }

 private:
  Col with_index(IndexKind kind) const {
    Col c = *this;
    // Replaces an earlier kind instead of adding to it, so one column cannot ask for two indexes.
    c.index_ = kind;
    return c;
  }

  std::string name_;
  std::string type_;
  bool not_null_ = false;
  bool primary_key_ = false;
  IndexKind index_ = IndexKind::kNone;
  std::string ref_table_;
  std::string on_delete_;
  // Empty means that no database default is expected, which differs from a default that is an
  // empty text.
  std::optional<std::string> server_default_;
};

// build() passes on only the columns.
struct NamedUnique {
  std::string name;  // not visible in SQLite; kept for the reader
  std::vector<std::string> columns;
};

// The seven columns every synchronised record type receives.
std::vector<Col> sync_mixin_columns() {
  // A table that declares one of these names again loses the whole line given here, not just the
  // part that differs. So financial_instrument, which lists created_at without not_null(), expects
  // that column to be nullable.
  return {
      Col("uuid", kUuid).primary_key().indexed(),
      Col("last_updated", kDateTime),
      Col("last_synced", kDateTime),
      Col("created_at", kDateTime).not_null(),
      Col("deleted", kBoolean).indexed(),
      Col("deleted_at", kDateTime),
      Col("vector_clock", kJson).not_null(),
  };
}

// The synchronised-record columns followed by the three tenant columns of the tenant base.
std::vector<Col> tenant_base_columns() {
  std::vector<Col> cols = sync_mixin_columns();
  // Of the three tenant columns only store_uuid carries a foreign key here. A table whose
  // branch_uuid refers to branch must declare that column itself, and must then repeat indexed(),
  // or the index is no longer expected.
  cols.push_back(Col("device_uuid", kUuid).indexed());
  cols.push_back(Col("store_uuid", kUuid).indexed().references("store", kSetNull));
  cols.push_back(Col("branch_uuid", kUuid).indexed());
  return cols;
}

// kTenantIndexes adds the two composite indexes; kOwn adds none, whatever columns the table has.
enum class TableArgs { kTenantIndexes, kOwn };

// Merges first and writes afterwards, so that a replaced column leaves no index or key behind. The
// inherited list is taken by value and serves as the working copy. Example: user starts with 10
// inherited columns and declares 14, of which branch_uuid replaces one, so 23 columns result and
// branch_uuid gains its foreign key.
ExpectedTable build(std::string name, std::vector<Col> inherited, const std::vector<Col>& own, TableArgs args,
                    const std::vector<NamedUnique>& uniques) {
  // The search also covers columns added in earlier rounds. A name written twice within one table
  // therefore keeps its last line only, with no error, even for own_table(), whose inherited list
  // starts empty.
  for (const Col& col : own) {
    auto same = std::find_if(inherited.begin(), inherited.end(),
                             [&](const Col& c) { return c.name() == col.name(); });
    if (same != inherited.end()) {
      *same = col;  // the table's own declaration replaces the inherited member
    } else {
      inherited.push_back(col);
    }
  }
  ExpectedTable table;
  // Set before the columns are added, since add_to() reads the name; otherwise the index on uuid
  // would be called ix__uuid.
  table.name = std::move(name);
  for (const Col& col : inherited) col.add_to(table);
  // Both indexes name store_uuid, and one each device_uuid and last_updated, so this choice suits
  // only tables that have all three. For sale the names are idx_sale_store_device and
  // idx_sale_store_lastupdated.
  if (args == TableArgs::kTenantIndexes) {
    table.indexes.push_back({"idx_" + table.name + "_store_device", false, {"store_uuid", "device_uuid"}});
    table.indexes.push_back(
        {"idx_" + table.name + "_store_lastupdated", false, {"store_uuid", "last_updated"}});
  }
  // Joins the single-column constraints that the columns have already added; both kinds share one
  // list.
  for (const NamedUnique& u : uniques) table.unique_constraints.push_back(u.columns);
  return table;
}

// A table of the tenant base: synchronised-record and tenant columns, both tenant indexes.
ExpectedTable tenant_table(std::string name, const std::vector<Col>& own,
                           TableArgs args = TableArgs::kTenantIndexes,
                           const std::vector<NamedUnique>& uniques = {}) {
  // The inherited list is built anew for each table, so replacing a column in one leaves the
  // others alone. The arguments left at their defaults expect both composite indexes and no
  // multi-column constraint.
  return build(std::move(name), tenant_base_columns(), own, args, uniques);
}

// `store` and `branch`: the synchronised-record columns and their own identifier columns.
ExpectedTable tenant_root(std::string name, const std::vector<Col>& own) {
  // These tables get no composite tenant index. For store it could not exist, as that table has no
  // device_uuid column.
  return build(std::move(name), sync_mixin_columns(), own, TableArgs::kOwn, {});
}

// A table that declares its key and every column itself.
ExpectedTable own_table(std::string name, const std::vector<Col>& own,
                        const std::vector<NamedUnique>& uniques = {}) {
  // With nothing inherited, every column expected must be listed, including the key. The key line
  // leaves out indexed(), so no ix_ index on it is expected.
  return build(std::move(name), {}, own, TableArgs::kOwn, uniques);
}

// clang-format off: one line per column reads better than the formatter's alignment.
std::vector<ExpectedTable> make_schema() {
  // The order of the entries is only for reading. SQLite accepts a reference to a table that does
  // not exist yet, so store may refer to user although user comes later.
  std::vector<ExpectedTable> t;

  // ---- Tenancy, devices, users, customers and the settings rows ----

  t.push_back(tenant_root("store", {
                                       Col("name", varchar(100)).not_null(),
                                       Col("hostname", varchar(255)),
                                       Col("location", varchar(255)),
                                       Col("store_uuid", kUuid).indexed(),
                                       Col("owner_id", kUuid).indexed().references("user", kSetNull),
                                   }));

  // A branch cannot exist without its store and is deleted with it, hence NOT NULL together with
  // CASCADE. Its own branch_uuid and device_uuid are indexed values without a foreign key.
  t.push_back(
      tenant_root("branch", {
                                Col("store_uuid", kUuid).not_null().indexed().references("store", kCascade),
                                Col("branch_uuid", kUuid).indexed(),
                                Col("device_uuid", kUuid).indexed(),
                                Col("name", varchar(255)).not_null(),
                                Col("code", varchar(8)).indexed(),
                                Col("address", kText),
                                Col("is_default", kBoolean).indexed(),
                                Col("is_active", kBoolean).indexed(),
                            }));

  // Deleting the store or the branch removes the activation rows too, while deleting the user who
  // made one only empties created_by_user_uuid. The device_uuid column is a plain indexed value,
  // so the database does not ask for a matching device_registry row.
  t.push_back(own_table("device_activation",
                        {
                            Col("uuid", kUuid).primary_key(),
                            Col("store_uuid", kUuid).not_null().indexed().references("store", kCascade),
                            Col("branch_uuid", kUuid).not_null().indexed().references("branch", kCascade),
                            Col("activation_code_hash", varchar(255)).not_null().indexed(),
                            Col("activation_code_prefix", varchar(8)),
                            Col("expires_at", kDateTime).not_null().indexed(),
                            Col("is_used", kBoolean).indexed(),
                            Col("used_at", kDateTime),
                            Col("created_by_user_uuid", kUuid).references("user", kSetNull),
                            Col("created_at", kDateTime).not_null(),
                            Col("device_uuid", kUuid).indexed(),
                            Col("deleted", kBoolean).indexed(),
                        }));

  // Two forms of uniqueness meet here. The required stable_identifier has the unique index
  // ix_device_registry_stable_identifier, while device_key has a constraint without a name of
  // ours. SQLite treats nulls as distinct, so any number of devices may lack a device_key. The
  // store_uuid line equals the inherited one; the branch_uuid line adds a foreign key.
  t.push_back(
      tenant_table("device_registry", {
                                          Col("device_name", varchar(255)).not_null(),
                                          Col("stable_identifier", varchar(255)).not_null().unique_indexed(),
                                          Col("last_seen", kDateTime),
                                          Col("device_metadata", kJson),
                                          Col("store_uuid", kUuid).indexed().references("store", kSetNull),
                                          Col("branch_uuid", kUuid).indexed().references("branch", kSetNull),
                                          Col("activation_status", varchar(50)),
                                          Col("device_key", varchar(255)).unique(),
                                          Col("is_active", kBoolean),
                                          Col("last_sync_at", kDateTime),
                                          Col("revoked_at", kDateTime),
                                          Col("revoked_reason", kText),
                                      }));

  // The tables store and user refer to each other, through owner_id and store_uuid. Both columns
  // are nullable, so one row can be stored first and its link filled in later. Uniqueness of
  // username and email does not include the store: it holds over the whole table, though several
  // users may have no email.
  t.push_back(tenant_table("user", {
                                       Col("name", varchar(100)),
                                       Col("username", varchar(80)).not_null().unique(),
                                       Col("email", varchar(120)).unique(),
                                       Col("password_hash", varchar(128)).not_null(),
                                       Col("active", kBoolean).not_null(),
                                       Col("role", varchar(20)),
                                       Col("blocked", kBoolean).not_null(),
                                       Col("last_login", kDateTime),
                                       Col("reset_token", varchar(255)),
                                       Col("reset_token_expires", kDateTime),
                                       Col("force_password_change", kBoolean),
                                       Col("totp_secret", varchar(32)),
                                       Col("totp_enabled", kBoolean),
                                       Col("branch_uuid", kUuid).indexed().references("branch", kSetNull),
                                   }));

  // The phone number is required and unique, whereas email is unique only where present, as SQLite
  // allows repeated nulls. The three credit columns that are NOT NULL need a value at insert,
  // because no database default is expected for them.
  t.push_back(tenant_table("customer", {
                                           Col("name", varchar(100)).not_null(),
                                           Col("email", varchar(120)).unique(),
                                           Col("phone", varchar(20)).not_null().unique(),
                                           Col("allow_credit", kBoolean).not_null(),
                                           Col("credit_limit", kFloat).not_null(),
                                           Col("current_credit_balance", kFloat).not_null(),
                                           Col("recency_score", kInteger),
                                           Col("frequency_score", kInteger),
                                           Col("monetary_score", kFloat),
                                           Col("rfm_segment", varchar(50)),
                                           Col("last_purchase_date", kDateTime),
                                           Col("purchase_count", kInteger),
                                           Col("total_spent", kFloat),
                                       }));

  // Each of the table's own columns is nullable, so a row can be stored before anything has been
  // configured. Only the inherited uuid, created_at and vector_clock are required.
  t.push_back(tenant_table("settings", {
                                           Col("business_name", varchar(150)),
                                           Col("business_address", kText),
                                           Col("business_phone", varchar(20)),
                                           Col("logo_url", varchar(255)),
                                           Col("receipt_header", kText),
                                           Col("receipt_footer", kText),
                                           Col("last_backup_time", kDateTime),
                                           Col("last_stock_reconciliation_time", kDateTime),
                                           Col("nav_bar_color", varchar(7)),
                                           Col("primary_color", varchar(7)),
                                           Col("secondary_color", varchar(7)),
                                           Col("tertiary_color", varchar(7)),
                                           Col("logo_data", kText),
                                           Col("setup_completed", kBoolean),
                                       }));

  // Weights are FLOAT but thresholds INTEGER, also the monetary one, although
  // customer.monetary_score is FLOAT.
  t.push_back(tenant_table("rfm_settings", {
                                               Col("recency_weight", kFloat),
                                               Col("frequency_weight", kFloat),
                                               Col("monetary_weight", kFloat),
                                               Col("high_recency_threshold", kInteger),
                                               Col("high_frequency_threshold", kInteger),
                                               Col("high_monetary_threshold", kInteger),
                                               Col("segment_definitions", kJson),
                                               Col("updated_by", varchar(100)),
                                           }));

  // ---- Catalogue ----

  t.push_back(tenant_table("category", {
                                           Col("name", varchar(50)).not_null().unique(),
                                           Col("description", kText),
                                           Col("parent_uuid", kUuid).references("category"),
                                       }));

  // Only the name is required, and no column is unique, so two suppliers may share a name or an
  // email.
  t.push_back(tenant_table("supplier", {
                                           Col("name", varchar(100)).not_null(),
                                           Col("contact_name", varchar(100)),
                                           Col("email", varchar(100)),
                                           Col("phone", varchar(20)),
                                           Col("address", kText),
                                           Col("notes", kText),
                                       }));

  // Both codes have a unique index, but only sku is required; products without a barcode do not
  // collide, since nulls count as distinct. Category and supplier carry no delete rule, so with
  // foreign keys enforced neither can be deleted while a product refers to it. The table's
  // updated_at stands beside the inherited last_updated and does not replace it.
  t.push_back(tenant_table("product", {
                                          Col("name", varchar(80)).not_null(),
                                          Col("barcode", varchar(50)).unique_indexed(),
                                          Col("sku", varchar(50)).not_null().unique_indexed(),
                                          Col("description", kText),
                                          Col("cost_price", kFloat).not_null(),
                                          Col("selling_price", kFloat).not_null(),
                                          Col("base_unit", varchar(50)),
                                          Col("min_stock_level", kInteger),
                                          Col("max_stock_level", kInteger),
                                          Col("stock", kQuantity).not_null(),
                                          Col("missing_quantity", kQuantity).not_null(),
                                          Col("category_uuid", kUuid).references("category"),
                                          Col("supplier_uuid", kUuid).references("supplier"),
                                          Col("active", kBoolean),
                                          Col("updated_at", kDateTime),
                                          Col("expiry_date", kDate),
                                          Col("location", varchar(50)),
                                          Col("image_url", varchar(255)),
                                          Col("last_restock_date", kDateTime),
                                          Col("last_sold_date", kDateTime),
                                          Col("cost_price_set", kFloat),
                                          Col("cost_price_set_at", kDateTime),
                                      }));

  // Its own table arguments replace the two tenant indexes.
  t.push_back(
      tenant_table("branch_stock",
                   {
                       Col("store_uuid", kUuid).not_null().indexed().references("store", kCascade),
                       Col("branch_uuid", kUuid).not_null().indexed().references("branch", kCascade),
                       Col("product_uuid", kUuid).not_null().indexed().references("product", kCascade),
                       Col("quantity", kQuantity).not_null(),
                       Col("reorder_level", kQuantity).not_null(),
                       Col("last_updated", kDateTime),
                   },
                   TableArgs::kOwn, {{"uq_branch_product", {"branch_uuid", "product_uuid"}}}));

  // An entry goes with its store but outlives its user and branch, whose columns are then set to
  // null. That is why user_uuid and branch_uuid must stay nullable here: SET NULL on a NOT NULL
  // column would make the delete fail.
  t.push_back(tenant_table("activity_logs",
                           {
                               Col("store_uuid", kUuid).not_null().indexed().references("store", kCascade),
                               Col("branch_uuid", kUuid).indexed().references("branch", kSetNull),
                               Col("user_uuid", kUuid).indexed().references("user", kSetNull),
                               Col("device_uuid", kUuid).indexed(),
                               Col("action", varchar(255)).not_null(),
                               Col("log_metadata", kJson).not_null(),
                               Col("created_at", kDateTime).not_null(),
                           }));

  // A foreign key does not bring an index with it, in SQLite or in Col. Since product_uuid has no
  // indexed(), no ix_bulk_price_product_uuid is expected.
  t.push_back(tenant_table("bulk_price", {
                                             Col("product_uuid", kUuid).not_null().references("product"),
                                             Col("unit_name", varchar(50)).not_null(),
                                             Col("quantity_per_unit", kQuantity).not_null(),
                                             Col("selling_price", kFloat).not_null(),
                                             Col("cost_price", kFloat).not_null(),
                                             Col("active", kBoolean),
                                         }));

  // ---- Stock, shifts and sales ----

  t.push_back(
      tenant_table("stock_movement", {
                                         Col("product_uuid", kUuid).not_null().references("product"),
                                         Col("branch_uuid", kUuid).indexed().references("branch", kSetNull),
                                         Col("from_branch_uuid", kUuid).references("branch", kSetNull),
                                         Col("to_branch_uuid", kUuid).references("branch", kSetNull),
                                         Col("quantity", kQuantity).not_null(),
                                         Col("movement_type", varchar(20)).not_null(),
                                         Col("previous_stock", kQuantity).not_null().server_default("0.0"),
                                         Col("current_stock", kQuantity).not_null().server_default("0.0"),
                                         Col("reference_uuid", kUuid),
                                         Col("reference_type", varchar(20)),
                                         Col("notes", kText),
                                         Col("created_by", kUuid).references("user"),
                                         Col("unit_cost", kFloat),
                                     }));

  // The line for created_at replaces the inherited NOT NULL column with a nullable, indexed one.
  // Index count as an example: five from the inherited columns, five from product_uuid, status,
  // created_at, source_type and shrinkage_category, and the two composite tenant indexes, which
  // makes twelve.
  t.push_back(
      tenant_table("missing_stock", {
                                        Col("product_uuid", kUuid).not_null().indexed().references("product"),
                                        Col("missing_quantity", kQuantity).not_null(),
                                        Col("remaining_quantity", kQuantity).not_null(),
                                        Col("status", varchar(40)).not_null().indexed(),
                                        Col("created_at", kDateTime).indexed(),
                                        Col("source_type", varchar(40)).not_null().indexed(),
                                        Col("shrinkage_category", varchar(30)).not_null().indexed(),
                                        Col("unit_cost_price", kFloat).not_null(),
                                        Col("unit_selling_price", kFloat).not_null(),
                                        Col("total_cost_value", kFloat).not_null(),
                                        Col("total_retail_value", kFloat).not_null(),
                                        Col("reason", kText),
                                        Col("created_by", kUuid).references("user"),
                                        Col("resolved_by", kUuid).references("user"),
                                        Col("resolved_at", kDateTime),
                                        Col("resolution_notes", kText),
                                        Col("found_quantity", kQuantity).not_null(),
                                        Col("writeoff_quantity", kQuantity).not_null(),
                                        Col("resolution_status", varchar(20)).not_null(),
                                        Col("resolution_settled", kText),
                                    }));

  // Start time, starting cash and status are required; the end time and the closing amounts are
  // nullable, so a shift can be stored while they are still unknown.
  t.push_back(
      tenant_table("pos_shift", {
                                    Col("user_uuid", kUuid).not_null().references("user"),
                                    Col("branch_uuid", kUuid).indexed().references("branch", kSetNull),
                                    Col("start_time", kDateTime).not_null(),
                                    Col("end_time", kDateTime),
                                    Col("starting_cash", kFloat).not_null(),
                                    Col("expected_cash", kFloat),
                                    Col("actual_cash", kFloat),
                                    Col("difference", kFloat),
                                    Col("status", varchar(20)).not_null(),
                                    Col("notes", kText),
                                }));

  // A sale needs a user, but customer and shift may be missing. The last_updated line says the
  // same as the inherited one and changes nothing, whereas the branch_uuid line adds the foreign
  // key to branch.
  t.push_back(tenant_table("sale", {
                                       Col("user_uuid", kUuid).not_null().references("user"),
                                       Col("customer_uuid", kUuid).references("customer"),
                                       Col("shift_uuid", kUuid).references("pos_shift"),
                                       Col("branch_uuid", kUuid).indexed().references("branch", kSetNull),
                                       Col("sale_date", kDateTime).indexed(),
                                       Col("total", kFloat).not_null(),
                                       Col("payment_mode", varchar(50)),
                                       Col("amount_paid", kFloat),
                                       Col("balance", kFloat),
                                       Col("applied_credit", kFloat),
                                       Col("last_updated", kDateTime),
                                   }));

  // The reference to sale has no delete rule, so with foreign keys enforced a sale that still has
  // items cannot be deleted. Items of a purchase behave differently: they are deleted with it.
  t.push_back(tenant_table("sale_item", {
                                            Col("sale_uuid", kUuid).not_null().references("sale"),
                                            Col("product_uuid", kUuid).not_null().references("product"),
                                            Col("unit_name", varchar(50)),
                                            Col("quantity", kQuantity).not_null(),
                                            Col("base_unit_quantity", kQuantity),
                                            Col("unit_price", kFloat).not_null(),
                                            Col("unit_cost_price", kFloat),
                                            Col("discount", kQuantity),
                                            Col("line_total", kFloat).not_null(),
                                        }));

  // ---- Purchases and finance ----

  t.push_back(tenant_table("expense_category", {
                                                   Col("name", varchar(100)).not_null().unique(),
                                                   Col("color", varchar(20)).not_null(),
                                                   Col("description", kText),
                                                   Col("created_by_user_uuid", kUuid).references("user"),
                                                   Col("updated_at", kDateTime),
                                               }));

  // Nine columns are declared and branch_uuid replaces an inherited one, so the table has 18. Its
  // five foreign keys lead to store, branch, expense_category, user and pos_shift; the one to
  // store is inherited.
  t.push_back(tenant_table("expense", {
                                          Col("date", kDate).not_null(),
                                          Col("amount", kFloat).not_null(),
                                          Col("description", kText).not_null(),
                                          Col("notes", kText),
                                          Col("branch_uuid", kUuid).indexed().references("branch", kSetNull),
                                          Col("category_uuid", kUuid).references("expense_category"),
                                          Col("recorded_by_user_uuid", kUuid).references("user"),
                                          Col("shift_uuid", kUuid).references("pos_shift"),
                                          Col("updated_at", kDateTime),
                                      }));

  // Purchase price and current value are FLOAT, while the history of revaluations keeps its values
  // as NUMERIC(15, 2). A comparison between the two tables therefore crosses types.
  t.push_back(tenant_table("asset", {
                                        Col("name", varchar(255)).not_null(),
                                        Col("description", kText),
                                        Col("purchase_date", kDate).not_null(),
                                        Col("purchase_price", kFloat).not_null(),
                                        Col("current_value", kFloat),
                                        Col("depreciation_rate", kFloat),
                                        Col("serial_number", varchar(100)),
                                        Col("location", varchar(100)),
                                        Col("status", varchar(50)).not_null(),
                                        Col("category", varchar(100)),
                                        Col("last_revaluation_date", kDate),
                                        Col("revaluation_reason", kText),
                                        Col("recorded_by_user_uuid", kUuid).references("user"),
                                        Col("updated_at", kDateTime),
                                    }));

  // The reference to financial_instrument must stay nullable: purchases come 17th in the
  // synchronisation order and instruments 20th, so a purchase can arrive before the instrument it
  // names.
  t.push_back(tenant_table(
      "purchase_expense",
      {
          Col("date", kDate).not_null(),
          Col("supplier_uuid", kUuid).references("supplier"),
          Col("recorded_by_user_uuid", kUuid).references("user"),
          Col("total_amount", kFloat).not_null(),
          Col("amount_paid", kFloat).not_null(),
          Col("balance", kFloat).not_null(),
          Col("payment_status", varchar(20)).not_null(),
          Col("notes", kText),
          Col("financial_instrument_uuid", kUuid).references("financial_instrument"),  // fk_pe_instrument
          Col("updated_at", kDateTime),
      }));

  // The two parents act in opposite ways: deleting the purchase deletes its items, while deleting
  // a product that appears in an item is refused. RESTRICT refuses at once, even where a NO ACTION
  // key could be deferred to the end of the transaction.
  t.push_back(tenant_table(
      "purchase_expense_item",
      {
          Col("purchase_uuid", kUuid).not_null().indexed().references("purchase_expense", kCascade),
          Col("product_uuid", kUuid).not_null().indexed().references("product", kRestrict),
          Col("unit_name", varchar(50)),
          Col("quantity", kQuantity).not_null(),
          Col("quantity_per_unit", kQuantity),
          Col("quantity_base_units", kQuantity).not_null(),
          Col("unit_cost", kFloat).not_null(),
          Col("unit_cost_per_base", kFloat).not_null(),
          Col("line_total", kFloat).not_null(),
          Col("previous_unit_cost", kFloat),
      }));

  // The column reverses_instrument_uuid refers to this same table, so the reversed instrument must
  // be stored before the one that reverses it, unless the link is filled in later. The inherited
  // branch_uuid stays as it is, indexed but without a foreign key.
  t.push_back(tenant_table("financial_instrument",
                           {
                               Col("type", varchar(50)).not_null(),
                               Col("amount", kFloat).not_null(),
                               Col("outstanding_balance", kFloat).not_null(),
                               Col("interest_rate", kFloat),
                               Col("start_date", kDate).not_null(),
                               Col("due_date", kDate),
                               Col("status", varchar(50)).not_null(),
                               Col("notes", kText),
                               Col("customer_uuid", kUuid).references("customer"),
                               Col("lender_or_debtor_name", varchar(255)),
                               Col("recorded_by_user_uuid", kUuid).references("user"),
                               Col("related_sale_uuid", kUuid).references("sale"),
                               Col("is_system_generated", kBoolean),
                               Col("reverses_instrument_uuid", kUuid).references("financial_instrument"),
                               Col("reversal_notes", kText),
                               Col("original_balance_before_change", kFloat),
                               Col("created_at", kDateTime),
                               Col("updated_at", kDateTime),
                           }));

  // An asset is optional here, and one that is referred to cannot be deleted while foreign keys
  // are enforced, as no delete rule is given.
  t.push_back(
      tenant_table("owner_equity_transaction", {
                                                   Col("transaction_type", varchar(50)).not_null(),
                                                   Col("amount", kExactMoney).not_null(),
                                                   Col("date", kDate).not_null(),
                                                   Col("reference", varchar(100)),
                                                   Col("description", kText),
                                                   Col("related_asset_uuid", kUuid).references("asset"),
                                                   Col("recorded_by_user_uuid", kUuid).references("user"),
                                               }));

  // Each row needs its asset, both values and a date; the reason and the user may be left empty.
  t.push_back(
      tenant_table("asset_revaluation_history", {
                                                    Col("asset_uuid", kUuid).not_null().references("asset"),
                                                    Col("old_value", kExactMoney).not_null(),
                                                    Col("new_value", kExactMoney).not_null(),
                                                    Col("revaluation_date", kDate).not_null(),
                                                    Col("reason", kText),
                                                    Col("recorded_by_user_uuid", kUuid).references("user"),
                                                }));

  // The pair reference_type and reference_uuid has no foreign key, because a key in SQLite names
  // one fixed table. The database therefore does not notice when the row referred to is missing.
  // The same pair occurs in stock_movement.
  t.push_back(tenant_table("credit_ledger_entry",
                           {
                               Col("customer_uuid", kUuid).not_null().indexed().references("customer"),
                               Col("amount", kFloat).not_null(),
                               Col("transaction_type", varchar(32)).not_null(),
                               Col("reference_type", varchar(32)),
                               Col("reference_uuid", kUuid),
                               Col("note", kText),
                           }));

  // An entry must name its instrument, and without a delete rule an instrument with entries cannot
  // be deleted while foreign keys are enforced.
  t.push_back(
      tenant_table("instrument_ledger_entry",
                   {
                       Col("instrument_uuid", kUuid).not_null().indexed().references("financial_instrument"),
                       Col("amount", kFloat).not_null(),
                       Col("transaction_type", varchar(32)).not_null(),
                       Col("note", kText),
                   }));

  // ---- Logs and sync bookkeeping (local to the till) ----

  t.push_back(own_table("log", {
                                   Col("uuid", kUuid).primary_key(),
                                   Col("timestamp", kDateTime),
                                   Col("message", varchar(255)),
                                   Col("store_uuid", kUuid),
                                   Col("last_updated", kDateTime).indexed(),
                                   Col("last_synced", kDateTime).indexed(),
                                   Col("deleted", kBoolean),
                                   Col("deleted_at", kDateTime),
                                   Col("vector_clock", kJson).not_null(),
                               }));

  // Here store_uuid is a real foreign key, so a value in it must match a stored store. The
  // self-keyed tables further down that have a store_uuid keep it as a plain column.
  t.push_back(own_table("sync_log", {
                                        Col("uuid", kUuid).primary_key(),
                                        Col("device_uuid", kUuid).not_null(),
                                        Col("start_time", kDateTime),
                                        Col("end_time", kDateTime),
                                        Col("status", varchar(20)),
                                        Col("direction", varchar(20)),
                                        Col("records_pushed", kInteger),
                                        Col("records_pulled", kInteger),
                                        Col("error_message", kText),
                                        Col("store_uuid", kUuid).references("store"),
                                        Col("sync_type", varchar(50)).not_null(),
                                        Col("current_phase", varchar(50)),
                                        Col("current_table", varchar(100)),
                                    }));

  // A record is named by table_name and record_uuid together, without a foreign key, so an entry
  // can outlast the row it describes. Only record_uuid and next_retry_at are indexed; retry_count
  // is required and has no database default, so each insert must supply it.
  t.push_back(own_table("operation_log", {
                                             Col("uuid", kUuid).primary_key(),
                                             Col("table_name", varchar(120)).not_null(),
                                             Col("record_uuid", kUuid).not_null().indexed(),
                                             Col("operation", varchar(10)).not_null(),
                                             Col("timestamp", kDateTime),
                                             Col("status", varchar(20)),
                                             Col("device_uuid", kUuid),
                                             Col("store_uuid", kUuid),
                                             Col("branch_uuid", kUuid),
                                             Col("retry_count", kInteger).not_null(),
                                             Col("last_error", kText),
                                             Col("error_kind", varchar(48)),
                                             Col("attempted_at", kDateTime),
                                             Col("next_retry_at", kDateTime).indexed(),
                                             Col("changed_fields", kText),
                                         }));

  // Built on the tenant base in spite of being a log, so it has the ten inherited columns and both
  // composite indexes. That alone does not make a table synchronised: this one is absent from
  // expected_syncable_models().
  t.push_back(tenant_table("reconciliation_log", {
                                                     Col("last_run", kDateTime).not_null(),
                                                     Col("status", varchar(20)).not_null(),
                                                     Col("products_checked", kInteger),
                                                     Col("products_fixed", kInteger),
                                                     Col("details", kJson),
                                                     Col("error_message", kText),
                                                 }));

  // Both versions of the record are TEXT, unlike the before and after data of audit_log, which are
  // JSON. The store is required here, while operation_log allows it to be empty.
  t.push_back(own_table("conflict_log", {
                                            Col("uuid", kUuid).primary_key(),
                                            Col("store_uuid", kUuid).not_null().indexed(),
                                            Col("table_name", varchar(64)).not_null(),
                                            Col("record_uuid", kUuid).not_null().indexed(),
                                            Col("local_data", kText),
                                            Col("remote_data", kText),
                                            Col("resolution", varchar(32)),
                                            Col("resolved_at", kDateTime),
                                            Col("created_at", kDateTime),
                                            Col("deleted", kBoolean),
                                        }));

  // The merges of two records of one natural key: synchronised, so that both tills of a merge list it.
  t.push_back(tenant_table("record_merge", {
                                               Col("table_name", varchar(64)).not_null(),
                                               Col("kept_uuid", kUuid).not_null(),
                                               Col("gave_way_uuid", kUuid).not_null(),
                                               Col("kept_device_uuid", kUuid).indexed(),
                                               Col("gave_way_device_uuid", kUuid),
                                               Col("kept_data", kText),
                                               Col("gave_way_data", kText),
                                           }));

  // The constraint allows one row per store and table: a store may have a row for sale and another
  // for product, but a second one for sale is refused. The checkpoint columns are nullable, so a
  // row can exist before any checkpoint has been reached.
  t.push_back(own_table("sync_meta",
                        {
                            Col("id", kInteger).primary_key(),
                            Col("store_uuid", kUuid).not_null(),
                            Col("table_name", varchar(64)).not_null(),
                            Col("checkpoint", kDateTime),
                            Col("checkpoint_uuid", kUuid),
                            Col("last_verified_at", kDateTime),
                        },
                        {{"uq_sync_meta_store_table", {"store_uuid", "table_name"}}}));

  // The three columns of the constraint identify one failing record, so a further failure of that
  // record has to update its row, not insert another. For the same reason the first and the last
  // failure time fit in a single row, along with the required count of tries.
  t.push_back(own_table("pull_failure",
                        {
                            Col("id", kInteger).primary_key(),
                            Col("store_uuid", kUuid).not_null(),
                            Col("table_name", varchar(64)).not_null(),
                            Col("record_uuid", kUuid).not_null(),
                            Col("error", kText),
                            Col("first_failed_at", kDateTime),
                            Col("last_failed_at", kDateTime),
                            Col("tries", kInteger).not_null(),
                        },
                        {{"uq_pull_failure_record", {"store_uuid", "table_name", "record_uuid"}}}));

  // The user's identifier is itself the primary key, which limits the table to one row per user.
  // It is not declared as a foreign key, so deleting the user leaves the row in place.
  t.push_back(own_table("totp_attempt", {
                                            Col("user_uuid", kUuid).primary_key(),
                                            Col("failures", kInteger).not_null(),
                                            Col("first_failed_at", kDateTime),
                                            Col("locked_until", kDateTime),
                                        }));

  // Sale, shift, user and store are plain identifiers without foreign keys, so a refund row
  // neither needs those rows nor blocks their deletion. The shift may be empty; sale, user and
  // amount may not.
  t.push_back(own_table("shift_refund", {
                                             Col("uuid", kUuid).primary_key(),
                                             Col("sale_uuid", kUuid).not_null(),
                                             Col("shift_uuid", kUuid),
                                             Col("user_uuid", kUuid).not_null(),
                                             Col("payment_mode", varchar(50)),
                                             Col("amount", kFloat).not_null(),
                                             Col("created_at", kDateTime).not_null(),
                                             Col("store_uuid", kUuid),
                                         }));

  // No column is indexed, so no named index is expected on this table. The user column is called
  // user_id, as in the two tables below, and not user_uuid as elsewhere.
  t.push_back(own_table("audit_log", {
                                         Col("uuid", kUuid).primary_key(),
                                         Col("timestamp", kDateTime),
                                         Col("operation", varchar(20)).not_null(),
                                         Col("resource_type", varchar(50)).not_null(),
                                         Col("resource_id", kUuid),
                                         Col("store_uuid", kUuid),
                                         Col("device_uuid", kUuid),
                                         Col("user_id", kUuid),
                                         Col("ip_address", varchar(45)),
                                         Col("user_agent", kText),
                                         Col("before_data", kJson),
                                         Col("after_data", kJson),
                                         Col("details", kJson),
                                         Col("success", kBoolean),
                                     }));

  // Apart from the key only event_type is required, so an event can be stored when no store,
  // device or user is known.
  t.push_back(own_table("security_log", {
                                            Col("uuid", kUuid).primary_key(),
                                            Col("timestamp", kDateTime),
                                            Col("event_type", varchar(50)).not_null(),
                                            Col("severity", varchar(20)),
                                            Col("store_uuid", kUuid),
                                            Col("device_uuid", kUuid),
                                            Col("user_id", kUuid),
                                            Col("ip_address", varchar(45)),
                                            Col("user_agent", kText),
                                            Col("details", kJson),
                                        }));

  // The columns expected_store and actual_store have no foreign key, so a row can name a store
  // that this database does not hold.
  t.push_back(own_table("tenant_violation_log", {
                                                    Col("uuid", kUuid).primary_key(),
                                                    Col("timestamp", kDateTime),
                                                    Col("store_uuid", kUuid),
                                                    Col("device_uuid", kUuid),
                                                    Col("user_id", kUuid),
                                                    Col("ip_address", varchar(45)),
                                                    Col("violation_type", varchar(100)).not_null(),
                                                    Col("record_uuid", kUuid),
                                                    Col("expected_store", kUuid),
                                                    Col("actual_store", kUuid),
                                                    Col("details", kJson),
                                                }));

  // The result holds 42 tables: two from tenant_root(), 28 on the tenant base and 12 that declare
  // every column themselves.
  return t;
}
// clang-format on

}  // namespace

const std::vector<ExpectedTable>& expected_schema() {
  // Built on the first call and kept until the program ends; C++ guarantees that simultaneous
  // first calls build it once. The vector is never changed afterwards, so references to it and
  // pointers to its elements stay valid.
  static const std::vector<ExpectedTable> schema = make_schema();
  return schema;
}

// Referenced tables come before the tables that refer to them, apart from the two cases named
// below: sale, 15th, follows user, customer and pos_shift at 4, 8 and 14. The list does not settle
// the order of rows within one table, which matters for category and financial_instrument, as both
// refer to themselves. The tenant tables branch_stock, activity_logs and reconciliation_log are
// not in it.
const std::vector<std::string>& expected_syncable_models() {
  // Push and pull order. Two nullable references point forward in it: store.owner_id -> user and
  // purchase_expense.financial_instrument_uuid -> financial_instrument.
  // clang-format off
  static const std::vector<std::string> order = {
      "store",                     //  1
      "branch",                    //  2
      "device_registry",           //  3
      "user",                      //  4
      "settings",                  //  5
      "category",                  //  6
      "supplier",                  //  7
      "customer",                  //  8
      "expense_category",          //  9
      "rfm_settings",              // 10
      "product",                   // 11
      "bulk_price",                // 12
      "asset",                     // 13
      "pos_shift",                 // 14
      "sale",                      // 15
      "sale_item",                 // 16
      "purchase_expense",          // 17
      "purchase_expense_item",     // 18
      "expense",                   // 19
      "financial_instrument",      // 20
      "owner_equity_transaction",  // 21
      "stock_movement",            // 22
      "missing_stock",             // 23
      "asset_revaluation_history", // 24
      "credit_ledger_entry",       // 25
      "instrument_ledger_entry",   // 26
      "record_merge",              // 27
  };
  // clang-format on
  return order;
}

// Compares names exactly, including case, and returns null for a name that is not expected, so
// callers must test the result. The pointer leads into the shared static list: it stays valid and
// must not be deleted.
const ExpectedTable* find_expected_table(std::string_view name) {
  for (const ExpectedTable& table : expected_schema()) {
    if (table.name == name) return &table;
  }
  return nullptr;
}

}  // namespace kov::testing
