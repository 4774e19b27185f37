#include "models/registry.h"

#include <algorithm>
#include <stdexcept>

#include "config/logging_config.h"
#include "models/derived.h"
#include "models/money_ledger.h"
#include "models/stock_totals.h"

namespace kov::models {

const std::vector<const orm::Table*>& syncable_models() {
  static const std::vector<const orm::Table*> tables = [] {
    std::vector<const orm::Table*> out;
    for (TableFn fn : SYNCABLE_MODELS) out.push_back(&fn());
    return out;
  }();
  return tables;
}

const std::vector<std::string>& syncable_table_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const orm::Table* t : syncable_models()) out.push_back(t->name());
    return out;
  }();
  return names;
}

bool is_syncable(const orm::Table& table) {
  const auto& tables = syncable_models();
  return std::find(tables.begin(), tables.end(), &table) != tables.end();
}

const std::vector<const orm::Table*>& all_tables() {
  static const std::vector<const orm::Table*> tables = {
      // tenancy
      &Store::orm_table(),
      &Branch::orm_table(),
      &DeviceActivation::orm_table(),
      &DeviceRegistry::orm_table(),
      &User::orm_table(),
      &Customer::orm_table(),
      &Settings::orm_table(),
      &RFMSettings::orm_table(),
      // catalogue
      &Category::orm_table(),
      &Supplier::orm_table(),
      &Product::orm_table(),
      &BranchStock::orm_table(),
      &ActivityLog::orm_table(),
      &BulkPrice::orm_table(),
      // stock, shifts and sales
      &StockMovement::orm_table(),
      &MissingStock::orm_table(),
      &POSShift::orm_table(),
      &Sale::orm_table(),
      &SaleItem::orm_table(),
      // purchases and finance
      &ExpenseCategory::orm_table(),
      &Expense::orm_table(),
      &Asset::orm_table(),
      &PurchaseExpense::orm_table(),
      &PurchaseExpenseItem::orm_table(),
      &FinancialInstrument::orm_table(),
      &OwnerEquityTransaction::orm_table(),
      &AssetRevaluationHistory::orm_table(),
      &CreditLedgerEntry::orm_table(),
      &InstrumentLedgerEntry::orm_table(),
      // logs and sync bookkeeping
      &Log::orm_table(),
      &SyncLog::orm_table(),
      &OperationLog::orm_table(),
      &ReconciliationLog::orm_table(),
      &ConflictLog::orm_table(),
      &RecordMerge::orm_table(),
      &SyncMeta::orm_table(),
      &PullFailure::orm_table(),
      &TotpAttempt::orm_table(),
      &ShiftRefund::orm_table(),
      &AuditLog::orm_table(),
      &SecurityLog::orm_table(),
      &TenantViolationLog::orm_table(),
  };
  return tables;
}

// ---- Handlers ------------------------------------------------------------------------------------

namespace {

bool missing(const std::optional<std::string>& v) { return !v || v->empty(); }

bool changed_only(const std::vector<orm::AttributeChange>& changes, const std::vector<std::string_view>& allowed,
                  std::vector<std::string>* others = nullptr) {
  bool only = true;
  for (const auto& c : changes) {
    if (std::find(allowed.begin(), allowed.end(), c.name) == allowed.end()) {
      only = false;
      if (others) others->push_back(c.name);
    }
  }
  return only;
}

}  // namespace

void receive_before_update(orm::Session& session, orm::Record& record) {
  if (sync_silenced(session)) return;
  auto* sync = dynamic_cast<SyncFields*>(&record);
  if (!sync) return;
  const auto changes = session.history(record);
  // A soft delete stamps its time whatever path set the flag; a restore clears it.
  for (const auto& c : changes) {
    if (c.name != "deleted" || !record.table().find("deleted_at")) continue;
    const bool now_deleted = !c.new_value.is_null() && c.new_value.as_bool();
    const bool deleted_at_set_here =
        std::any_of(changes.begin(), changes.end(), [](const auto& x) { return x.name == "deleted_at"; });
    if (!deleted_at_set_here) sync->deleted_at = now_deleted ? std::optional(utcnow()) : std::nullopt;
  }
  // Changes confined to bookkeeping columns stamp nothing, and nor do new copies of figures summed from
  // other rows: the stamp is what decides whose edit of the row wins.
  const auto& bookkeeping = derived::bookkeeping_columns();
  if (changed_only(changes, bookkeeping)) return;
  if (derived::only_copies_changed(session, record, changes, bookkeeping)) {
    // Nor does it move the row's time of change: every copy of the row works the figure out itself.
    session.keep_on_update_columns_once(record);
    return;
  }
  derived::keep_person_figures(session, record, &changes);
  stamp_change(*sync);
}

void stamp_change(SyncFields& sync) {
  sync.last_synced.reset();
  sync.last_updated = utcnow();
  std::optional<std::string> device;
  try {
    device = tenant_setting("DEVICE_UUID");
  } catch (const std::exception&) {
    return;  // settings out of reach: the clock step is skipped
  }
  if (device && !device->empty()) {
    auto& counter = sync.vector_clock[*device];
    counter = (counter.is_number_integer() ? counter.get<long long>() : 0) + 1;
  }
}

void receive_before_insert(orm::Session& session, orm::Record& record) {
  if (sync_silenced(session)) return;
  auto* sync = dynamic_cast<SyncFields*>(&record);
  if (!sync) return;
  derived::keep_person_figures(session, record, nullptr);
  std::optional<std::string> device;
  try {
    device = tenant_setting("DEVICE_UUID");
  } catch (const std::exception&) {
    return;  // settings out of reach: the clock is left as it is
  }
  if (device && !device->empty())
    sync->vector_clock = MutableJSONDict::coerce("vector_clock", {{*device, 1}});
}

void ensure_tenant_device_branch_uuids(orm::Session&, orm::Record& record) {
  const std::string& table = record.table().name();
  if (std::find(SKIP_TENANT_GUARD_TABLES.begin(), SKIP_TENANT_GUARD_TABLES.end(), table) !=
      SKIP_TENANT_GUARD_TABLES.end())
    return;
  auto* tenant = dynamic_cast<TenantFields*>(&record);
  if (!tenant) return;
  if (missing(tenant->store_uuid)) tenant->store_uuid = tenant_setting("STORE_UUID");
  // A copy of the cloud's row names the till it was made on, or none: never this till for it.
  const bool no_device = record.keeps_null("device_uuid");
  if (missing(tenant->device_uuid) && !no_device) tenant->device_uuid = tenant_setting("DEVICE_UUID");
  if (missing(tenant->branch_uuid)) {
    auto branch = current_user_branch();
    tenant->branch_uuid = missing(branch) ? tenant_setting("BRANCH_UUID") : branch;
  }
  if (table == "device_registry") {
    // A till writes its device record before it belongs to a store; only a device setting that
    // appeared while this row was being filled leaves it without the device it was made on.
    auto device = tenant_setting("DEVICE_UUID");
    if (missing(tenant->device_uuid) && !missing(device) && !no_device)
      throw std::invalid_argument(
          "CRITICAL: Cannot create device_registry record. DEVICE_UUID exists in config (" + *device +
          ") but not on target.");
    return;
  }
  if (missing(tenant->store_uuid))
    throw std::invalid_argument("CRITICAL: Cannot create " + table +
                                " record. STORE_UUID is missing from app config.");
  if (missing(tenant->device_uuid) && !no_device)
    throw std::invalid_argument("CRITICAL: Cannot create " + table +
                                " record. DEVICE_UUID is missing from app config.");
}

void stock_movement_before_insert(orm::Session&, orm::Record& record) {
  auto& movement = dynamic_cast<StockMovement&>(record);
  if (movement.uuid.empty()) movement.uuid = new_uuid();
  if (!movement.created_at) movement.created_at = utcnow();
  if (!movement.previous_stock || !movement.current_stock)
    throw std::invalid_argument("StockMovement " + movement.uuid +
                                " rejected: snapshots must be calculated.");
}

void stock_movement_before_update(orm::Session& session, orm::Record& record) {
  if (sync_silenced(session)) return;
  std::vector<std::string> forbidden;
  if (changed_only(session.history(record), {"last_updated", "deleted_at", "vector_clock", "deleted", "last_synced"},
                   &forbidden))
    return;
  if (session.info_flag(kMovingReferences) &&
      std::all_of(forbidden.begin(), forbidden.end(),
                  [&](const std::string& n) { return record.table().column(n).foreign_key().has_value(); }))
    return;
  std::string names;
  for (const auto& n : forbidden) names += (names.empty() ? "" : ", ") + n;
  throw std::invalid_argument("🚫 StockMovement is IMMUTABLE. Attempted to modify forbidden fields: " + names +
                              ". Create a REVERSAL or CORRECTION movement instead.");
}

void balance_changed(orm::Session& session, orm::Record& record, const orm::Value&, const orm::Value&) {
  // A pulled sale brings its instrument with it: marking it would create a second one.
  if (session.info_flag(kIsSyncOperation)) return;
  dynamic_cast<Sale&>(record).financial_instrument_needs_update = true;
}

void before_commit(orm::Session& session) {
  // A pulled sale brings its own instruments; the rule would create duplicates of them.
  if (session.info_flag(kIsSyncOperation)) return;
  std::vector<std::shared_ptr<orm::Record>> snapshot = session.new_objects();
  for (auto& r : session.dirty_objects()) snapshot.push_back(std::move(r));
  for (const auto& record : snapshot) {
    auto* sale = dynamic_cast<Sale*>(record.get());
    if (!sale) continue;
    // Plain member assignment fires no set listener, so a balance given at construction or changed
    // since the last flush counts as an assignment too.
    bool marked = sale->financial_instrument_needs_update;
    if (!marked && record->state() == orm::ObjectState::kPending) marked = sale->balance.has_value();
    if (!marked && record->state() == orm::ObjectState::kPersistent)
      for (const auto& change : session.history(*record)) marked = marked || change.name == "balance";
    if (!marked) continue;
    // A failure propagates, so the commit fails instead of committing instruments out of line.
    sale->update_financial_instrument(session);
    sale->financial_instrument_needs_update = false;
  }
  // Whatever the transaction changed of money owed, its copies leave with it worked out.
  money::settle_before_commit(session);
}

// enhanced_before_flush_handler, enhanced_after_flush_handler and enhanced_after_rollback_handler
// (the outbox hooks) are defined in outbox.cpp.

// The movements a flush wrote, edited or removed join the stock's kept monthly sums in the same
// transaction, so that the sums' tail and pending rows, which every reader of them counts one by one,
// stay as short as one flush. A failure
// fails the flush, as the outbox's does: the sums and their mark never part from the ledger.
namespace {
void fold_stock_totals(orm::Session& session, const orm::FlushResult& result) {
  const auto is_movement = [](const auto& record) { return record->table().name() == "stock_movement"; };
  // An edit or removal leaves pending rows, which the fold applies too.
  const bool moved = std::any_of(result.inserted.begin(), result.inserted.end(), is_movement) ||
                     std::any_of(result.updated.begin(), result.updated.end(), is_movement) ||
                     std::any_of(result.deleted.begin(), result.deleted.end(), is_movement);
  if (!moved) return;
  try {
    stock_totals::fold(session.connection());
  } catch (const std::exception& e) {
    config::get_logger("app")->error("Stock movements not added to their monthly sums: {}", e.what());
    throw;
  }
}
}  // namespace

// ---- Registrations ---------------------------------------------------------------------------------

namespace {

struct Entry {
  ListenerRegistration info;
  std::function<void(orm::Events&, const ListenerObserver&, const std::string&)> attach;
};

orm::RecordListener observed(orm::RecordListener fn, ListenerObserver obs, std::string name) {
  if (!obs) return fn;
  return [fn = std::move(fn), obs = std::move(obs), name = std::move(name)](orm::Session& s, orm::Record& r) {
    obs(name, &r);
    fn(s, r);
  };
}

orm::SessionListener observed(orm::SessionListener fn, ListenerObserver obs, std::string name) {
  if (!obs) return fn;
  return [fn = std::move(fn), obs = std::move(obs), name = std::move(name)](orm::Session& s) {
    obs(name, nullptr);
    fn(s);
  };
}

// The one list of registrations, in the order the model makes them.
const std::vector<Entry>& entries() {
  using orm::Target;
  static const std::vector<Entry> list = {
      {{1, "before_update", kSyncTag, "receive_before_update"},
       [](orm::Events& e, const ListenerObserver& o, const std::string& n) {
         e.before_update(Target::mixin(kSyncTag), observed(receive_before_update, o, n));
       }},
      {{2, "before_insert", kSyncTag, "receive_before_insert"},
       [](orm::Events& e, const ListenerObserver& o, const std::string& n) {
         e.before_insert(Target::mixin(kSyncTag), observed(receive_before_insert, o, n));
       }},
      {{3, "before_insert", kTenantTag, "ensure_tenant_device_branch_uuids"},
       [](orm::Events& e, const ListenerObserver& o, const std::string& n) {
         e.before_insert(Target::mixin(kTenantTag), observed(ensure_tenant_device_branch_uuids, o, n));
       }},
      {{4, "before_insert", "stock_movement", "stock_movement_before_insert"},
       [](orm::Events& e, const ListenerObserver& o, const std::string& n) {
         e.before_insert(Target::table("stock_movement"), observed(stock_movement_before_insert, o, n));
       }},
      {{5, "before_update", "stock_movement", "stock_movement_before_update"},
       [](orm::Events& e, const ListenerObserver& o, const std::string& n) {
         e.before_update(Target::table("stock_movement"), observed(stock_movement_before_update, o, n));
       }},
      {{6, "set", "sale.balance", "balance_changed"},
       [](orm::Events& e, const ListenerObserver& o, const std::string& n) {
         e.on_set(Target::table("sale"), "balance",
                  [o, n](orm::Session& s, orm::Record& r, const orm::Value& v, const orm::Value& old) {
                    if (o) o(n, &r);
                    balance_changed(s, r, v, old);
                  });
       }},
      {{7, "before_commit", "session", "before_commit"},
       [](orm::Events& e, const ListenerObserver& o, const std::string& n) {
         e.before_commit(observed(before_commit, o, n));
       }},
      {{8, "before_flush", "session", "enhanced_before_flush_handler"},
       [](orm::Events& e, const ListenerObserver& o, const std::string& n) {
         e.before_flush(observed(enhanced_before_flush_handler, o, n));
       }},
      {{9, "after_flush", "session", "enhanced_after_flush_handler"},
       [](orm::Events& e, const ListenerObserver& o, const std::string& n) {
         e.after_flush([o, n](orm::Session& s, const orm::FlushResult& result) {
           if (o) o(n, nullptr);
           enhanced_after_flush_handler(s, result);
           fold_stock_totals(s, result);
         });
       }},
      {{10, "after_rollback", "session", "enhanced_after_rollback_handler"},
       [](orm::Events& e, const ListenerObserver& o, const std::string& n) {
         e.after_rollback(observed(enhanced_after_rollback_handler, o, n));
       }},
  };
  return list;
}

}  // namespace

const std::vector<ListenerRegistration>& listener_registrations() {
  static const std::vector<ListenerRegistration> infos = [] {
    std::vector<ListenerRegistration> out;
    for (const auto& e : entries()) out.push_back(e.info);
    return out;
  }();
  return infos;
}

void register_listeners(orm::Events& events, ListenerObserver observer) {
  for (const auto& e : entries()) e.attach(events, observer, e.info.handler);
}

std::shared_ptr<const orm::Events> make_events(ListenerObserver observer) {
  auto events = std::make_shared<orm::Events>();
  register_listeners(*events, std::move(observer));
  return events;
}

void create_all(orm::Session& session) { orm::create_all(session, all_tables()); }

orm::Database make_database(orm::ConnectionFactory factory, orm::SessionOptions options) {
  return orm::Database(std::move(factory), make_events(), options);
}

}  // namespace kov::models
