#include "migrations/read_indexes.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>

#include "models/registry.h"
#include "platform/migrate/inspector.h"

namespace kov::migrations {

const std::vector<ReadIndex> READ_INDEXES = {
    // The lines of a sale or of a window of sales: every sales page, statement and dashboard, the
    // receipt, the refund and the removal of a sale. The figures read every line of a year or two, so
    // the index carries what they sum: a pass over it reads a fraction of the table's pages.
    {"read_sale_item_sale_uuid",
     "sale_item",
     {"sale_uuid"},
     {"deleted", "product_uuid", "unit_name", "quantity", "base_unit_quantity", "unit_price", "discount",
      "unit_cost_price", "line_total"}},
    // A product's movements in time order: the stock card and the movements report.
    {"read_stock_movement_product_created", "stock_movement", {"product_uuid", "created_at"}},
    // A product's stock as the sum of its live movements, of all branches or of one: a deduction, a
    // transfer, a reconciliation and a replacing upload each ask it under the write lock, and a busy
    // product's history runs to a hundred thousand movements, which the narrow entries sum without
    // reading a movement's row.
    {"read_stock_movement_product_branch_sum",
     "stock_movement",
     {"product_uuid", "branch_uuid"},
     {"deleted", "quantity"}},
    // The latest movements of every product (the movements page reads a hundred of them, which without
    // it costs a sort of the whole ledger), and the movements since a moment with what the balance
    // sheet counts back from today's stock: as of a recent day a handful of entries, not the ledger.
    {"read_stock_movement_created",
     "stock_movement",
     {"created_at"},
     {"product_uuid", "quantity", "deleted"}},
    // The store's stock and its value (the owner dashboard, the balance sheet) read from these narrow
    // entries rather than from every product's row, and the products low in stock found by their stock.
    {"read_product_stock_value",
     "product",
     {"stock"},
     {"store_uuid", "deleted", "cost_price", "selling_price", "uuid"}},
    // A product's bulk units: a sale in a bulk unit, the product's page and each row of a product file
    // that updates a product read them; without it each of these reads every unit of the shop.
    {"read_bulk_price_product_uuid", "bulk_price", {"product_uuid"}},
    // The credit and debt a sale made: the sales list and a sale's page.
    {"read_financial_instrument_related_sale", "financial_instrument", {"related_sale_uuid"}},
    // A customer's sales, latest first, and their debts and receivables: the customer's page, the
    // balance the till shows at checkout, and the refusal to delete a customer who still has either.
    {"read_sale_customer_uuid", "sale", {"customer_uuid", "sale_date"}},
    {"read_financial_instrument_customer_uuid", "financial_instrument", {"customer_uuid"}},
    // A table's waiting changes, oldest first, and how many are left: each batch of every push asks
    // both, and without it each question reads the whole outbox, which a till that was offline for a
    // day fills with tens of thousands of rows.
    {"read_operation_log_pending", "operation_log", {"status", "table_name", "store_uuid", "timestamp"}},
    // What every page's sync badge and clock notice count of the outbox, read from narrow entries alone:
    // the waiting and given-up changes of a store, and, from the few rows they hold, the changes the
    // cloud refused on a try and those whose last answer was an error (the clock's refusals among them).
    {"read_operation_log_status_store", "operation_log", {"status", "store_uuid"}},
    // (A partial index carries the columns of its condition too: the planner reads them from the entry.)
    {"read_operation_log_refused", "operation_log", {"status", "store_uuid"}, {"retry_count"}, "retry_count > 0",
     {"retry_count"}},
    {"read_operation_log_failed",
     "operation_log",
     {"error_kind", "status", "store_uuid", "next_retry_at"},
     {"last_error"},
     "last_error IS NOT NULL",
     {"last_error"}},
    // The records of a store with more than one waiting change, which every cycle merges, found by a count
    // over these entries: the rows themselves are read for those records only.
    // (The sync page's count by kind of change reads them too.)
    {"read_operation_log_record",
     "operation_log",
     {"status", "store_uuid", "table_name", "record_uuid"},
     {"operation"}},
    // The latest changes of the outbox, whatever their state: the sync page lists the newest fifty.
    {"read_operation_log_timestamp", "operation_log", {"timestamp"}, {"store_uuid"}},
    // The waiting changes of a store that wait out a pause: what is due now is the waiting changes less
    // those whose pause has not ended, and "Sync now" ends the pauses of these few rows alone.
    {"read_operation_log_backed_off",
     "operation_log",
     {"status", "store_uuid", "next_retry_at"},
     {"error_kind"},
     "next_retry_at IS NOT NULL",
     {"next_retry_at"}},
    // The products whose creation more than one till wrote (the sync pages name such merges): read
    // from one entry a product, however long the ledger.
    {"read_stock_movement_product_creation",
     "stock_movement",
     {"product_uuid", "created_at"},
     {"store_uuid", "deleted", "reference_type"},
     "reference_type = 'product_creation'",
     {"reference_type"}},
    // A product's receipts in the order they came in: the average cost is replayed from them after every
    // pull that brings the product, and reading the product's whole ledger for them made a sign-in's full
    // sync grow with the shop's history. Everything the replay reads is in the entry.
    {"read_stock_movement_receipts",
     "stock_movement",
     {"product_uuid", "created_at"},
     {"uuid", "quantity", "unit_cost", "reference_uuid", "deleted", "movement_type"},
     "deleted IS NOT 1 AND quantity > 0 AND (unit_cost > 0 OR (unit_cost IS NULL AND movement_type = 'purchase'))",
     {"deleted", "quantity", "unit_cost", "movement_type"}},
    // The sales of the last days by when they were written (the sync page's health: the week's sales).
    {"read_sale_created_at", "sale", {"created_at"}, {"deleted", "store_uuid"}},
    // The newest events of the store: the owner dashboard's and the event log's latest first.
    {"read_log_timestamp", "log", {"timestamp"}},
    // The sync history read by moment, never whole: the newest cycles of the sync page, its thirty days'
    // figures (carried in the index), and the sweep, failure count and clock notes of cycles in a state
    // since a moment; and the latest end of a cycle in a state (the last successful sync) by its end.
    {"read_sync_log_start_time",
     "sync_log",
     {"start_time"},
     {"status", "store_uuid", "end_time", "records_pushed", "records_pulled"}},
    {"read_sync_log_status_start",
     "sync_log",
     {"status", "start_time"},
     {"store_uuid", "device_uuid", "end_time"}},
    {"read_sync_log_status_end", "sync_log", {"status", "end_time"}, {"store_uuid"}},
};

std::vector<ReadIndex> unsynced_row_indexes() {
  std::vector<ReadIndex> out;
  for (const orm::Table* table : models::syncable_models()) {
    if (!table->find("last_synced") || !table->find("last_updated")) continue;
    // The queue asks the store's rows of every table but the store's own.
    const bool by_store = table->name() != "store" && table->find("store_uuid");
    out.push_back({"read_" + table->name() + "_unsynced",
                   table->name(),
                   {by_store ? "store_uuid" : "last_updated"},
                   {},
                   "last_synced IS NULL OR last_updated > last_synced",
                   {"last_synced", "last_updated"}});
  }
  return out;
}

namespace {

bool is_partial(const migrate::IndexInfo& index) {
  if (!index.sql) return false;
  std::string upper = *index.sql;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // The condition of a partial index follows its column list.
  const auto columns_end = upper.find(')');
  return columns_end != std::string::npos && upper.find("WHERE", columns_end) != std::string::npos;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// An index of any name that serves the same reads: a full index that starts with the key and carries
// the covered columns.
const migrate::IndexInfo* serving_index(const std::vector<migrate::IndexInfo>& present,
                                        const std::vector<std::string>& key,
                                        const std::vector<std::string>& covered) {
  for (const auto& index : present) {
    if (index.columns.size() < key.size() || is_partial(index)) continue;
    if (!std::equal(key.begin(), key.end(), index.columns.begin())) continue;
    if (std::all_of(covered.begin(), covered.end(),
                    [&index](const std::string& c) { return contains(index.columns, c); }))
      return &index;
  }
  return nullptr;
}

bool contains_name(const std::vector<migrate::IndexInfo>& present, const std::string& name) {
  return std::any_of(present.begin(), present.end(),
                     [&name](const migrate::IndexInfo& index) { return index.name == name; });
}

std::string column_list(const std::vector<std::string>& columns) {
  std::string out;
  for (const auto& c : columns) out += (out.empty() ? "" : ", ") + orm::quote_identifier(c);
  return out;
}

void create_one(orm::Connection& c, spdlog::logger& log, migrate::Inspector& in, const ReadIndex& wanted) {
  if (!in.has_table(wanted.table)) {
    log.debug("SCHEMA: read index {} skipped: no table {}", wanted.name, wanted.table);
    return;
  }
  const auto names = in.column_names(wanted.table);
  std::vector<std::string> needed = wanted.columns;
  needed.insert(needed.end(), wanted.where_columns.begin(), wanted.where_columns.end());
  for (const auto& column : needed) {
    if (!contains(names, column)) {
      log.info("SCHEMA: read index {} skipped: {} has no column {}", wanted.name, wanted.table, column);
      return;
    }
  }
  // An older table without some of the covered columns gets the index with those it has.
  std::vector<std::string> covered;
  for (const auto& column : wanted.covered)
    if (contains(names, column)) covered.push_back(column);
  const auto present = in.indexes(wanted.table);
  if (contains_name(present, wanted.name)) return;
  const auto* serving = wanted.where.empty() ? serving_index(present, wanted.columns, covered) : nullptr;
  if (serving) {
    log.debug("SCHEMA: read index {} not needed: {} serves its reads", wanted.name, serving->name);
    return;
  }
  std::vector<std::string> columns = wanted.columns;
  columns.insert(columns.end(), covered.begin(), covered.end());
  const auto start = std::chrono::steady_clock::now();
  c.exec("CREATE INDEX IF NOT EXISTS " + orm::quote_identifier(wanted.name) + " ON " +
         orm::quote_identifier(wanted.table) + " (" + column_list(columns) + ")" +
         (wanted.where.empty() ? "" : " WHERE " + wanted.where));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  log.info("SCHEMA: created read index {} on {} in {} ms", wanted.name, wanted.table, ms);
}

}  // namespace

void create_read_indexes(orm::Connection& connection, spdlog::logger& log) {
  migrate::Inspector in(connection);
  std::vector<ReadIndex> wanted_all = READ_INDEXES;
  for (auto& unsynced : unsynced_row_indexes()) wanted_all.push_back(std::move(unsynced));
  for (const auto& wanted : wanted_all) {
    try {
      create_one(connection, log, in, wanted);
    } catch (const std::exception& e) {
      log.warn("SCHEMA: read index {} on {} not created: {}", wanted.name, wanted.table, e.what());
    }
  }
}

}  // namespace kov::migrations
