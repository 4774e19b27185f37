// The data model as a whole: every table in declaration order, the ordered synchronised types, the
// ten event listeners in their registration order, and creating the schema in a database.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/base.h"
#include "models/catalogue.h"
#include "models/finance.h"
#include "models/logs.h"
#include "models/stock_sales.h"
#include "models/tenancy.h"

namespace kov::models {

using TableFn = const orm::Table& (*)();

// The 27 synchronised record types in push and pull order: parents first, `store` first. Two nullable
// references point forward: `store.owner_id` to `user` and
// `purchase_expense.financial_instrument_uuid` to `financial_instrument`.
inline constexpr std::array<TableFn, 27> SYNCABLE_MODELS = {
    &Store::orm_table,
    &Branch::orm_table,
    &DeviceRegistry::orm_table,
    &User::orm_table,
    &Settings::orm_table,
    &Category::orm_table,
    &Supplier::orm_table,
    &Customer::orm_table,
    &ExpenseCategory::orm_table,
    &RFMSettings::orm_table,
    &Product::orm_table,
    &BulkPrice::orm_table,
    &Asset::orm_table,
    &POSShift::orm_table,
    &Sale::orm_table,
    &SaleItem::orm_table,
    &PurchaseExpense::orm_table,
    &PurchaseExpenseItem::orm_table,
    &Expense::orm_table,
    &FinancialInstrument::orm_table,
    &OwnerEquityTransaction::orm_table,
    &StockMovement::orm_table,
    &MissingStock::orm_table,
    &AssetRevaluationHistory::orm_table,
    &CreditLedgerEntry::orm_table,
    &InstrumentLedgerEntry::orm_table,
    &RecordMerge::orm_table,
};

// The descriptors of SYNCABLE_MODELS, and their table names, in that order.
const std::vector<const orm::Table*>& syncable_models();
const std::vector<std::string>& syncable_table_names();
bool is_syncable(const orm::Table& table);

// All 41 tables in declaration order (tenancy, catalogue, stock and sales, finance, logs).
const std::vector<const orm::Table*>& all_tables();

// Tables whose rows the tenant listener neither fills nor refuses.
inline constexpr std::array<std::string_view, 5> SKIP_TENANT_GUARD_TABLES = {
    "branch", "log", "reconciliation_log", "store", "user"};

// `session.info()` entry of listener 8: the (record uuid, operation) keys of the outbox rows written
// during the current flush.
inline constexpr const char* kPendingOperations = "pending_operations";
using PendingOperations = std::set<std::pair<std::string, std::string>>;

// ---- Listeners -----------------------------------------------------------------------------------

// One of the ten registrations, as the registry makes them.
struct ListenerRegistration {
  int number;           // 1..10, the registration order
  std::string event;    // "before_update", "before_insert", "set", "before_commit", "before_flush", ...
  std::string target;   // a mixin tag, a table, "sale.balance" or "session"
  std::string handler;  // the handler's name
};
const std::vector<ListenerRegistration>& listener_registrations();

// Told the handler's name (and the record, for record listeners) each time one of the ten fires,
// before its body runs: for diagnostics and for tests of the firing order.
using ListenerObserver = std::function<void(std::string_view handler, const orm::Record* record)>;

// Registers the ten listeners on `events`, in the order of listener_registrations().
void register_listeners(orm::Events& events, ListenerObserver observer = {});
// A fresh registry holding the ten listeners, for orm::Database and orm::Session.
std::shared_ptr<const orm::Events> make_events(ListenerObserver observer = {});

// The handlers themselves (listeners 1 to 10).
void receive_before_update(orm::Session& session, orm::Record& record);
// The stamps a change of a synchronised record takes (as receive_before_update gives them): not yet
// pushed, changed now, and one step of this till's counter in its clock.
void stamp_change(SyncFields& sync);
void receive_before_insert(orm::Session& session, orm::Record& record);
void ensure_tenant_device_branch_uuids(orm::Session& session, orm::Record& record);
void stock_movement_before_insert(orm::Session& session, orm::Record& record);
void stock_movement_before_update(orm::Session& session, orm::Record& record);
void balance_changed(orm::Session& session, orm::Record& record, const orm::Value& value,
                     const orm::Value& old_value);
void before_commit(orm::Session& session);
void enhanced_before_flush_handler(orm::Session& session);
void enhanced_after_flush_handler(orm::Session& session, const orm::FlushResult& result);
void enhanced_after_rollback_handler(orm::Session& session);

// ---- Schema --------------------------------------------------------------------------------------

// Creates every missing table and named index; a second run changes nothing. The caller commits.
void create_all(orm::Session& session);

// The application's database: connections from `factory`, sessions with the ten listeners.
orm::Database make_database(orm::ConnectionFactory factory, orm::SessionOptions options = {});

}  // namespace kov::models
