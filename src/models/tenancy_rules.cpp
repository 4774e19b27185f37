// The behaviour of the tenancy records: a store's identity at construction, the debugging texts, the
// device record's contact stamp, a customer's purchase figures and balance, and the one settings row.
#include <mutex>

#include "models/finance.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "models/tenancy.h"

namespace kov::models {

namespace {

std::string or_none(const std::optional<std::string>& v) { return v ? *v : "None"; }
std::string or_none(const std::string& v) { return v.empty() ? "None" : v; }

}  // namespace

std::shared_ptr<Store> Store::create(const nlohmann::json& fields) {
  nlohmann::json named = fields.is_object() ? fields : nlohmann::json::object();
  if (!named.contains("uuid")) named["uuid"] = new_uuid();
  auto store = make_record<Store>(named);
  if (!store->store_uuid || store->store_uuid->empty()) {
    if (store->uuid.empty()) {
      store->store_uuid.reset();  // nothing to tie it to until the insert gives a key
    } else {
      store->store_uuid = store->uuid;
    }
  }
  return store;
}

std::string Store::repr() const {
  return "<Store(uuid=" + or_none(uuid) + ", store_uuid=" + or_none(store_uuid) + ", name=" + or_none(name) +
         ")>";
}

std::string Branch::repr() const {
  return "<Branch(uuid=" + or_none(uuid) + ", code=" + or_none(code) + ", name=" + or_none(name) +
         ", store=" + or_none(store_uuid) + ")>";
}

std::string DeviceActivation::repr() const {
  return "<DeviceActivation(uuid=" + or_none(uuid) + ", branch=" + or_none(branch_uuid) +
         ", used=" + (is_used.value_or(false) ? "True" : "False") + ")>";
}

void DeviceRegistry::ping() { last_seen = utcnow(); }

void Customer::calculate_rfm_values(orm::Session& session) {
  std::optional<orm::Timestamp> latest;
  int count = 0;
  double spent = 0.0;
  for (const auto& record : session.children(*this, "sales").records()) {
    const auto& sale = static_cast<const Sale&>(*record);
    if (sale.deleted.value_or(false)) continue;  // a deleted sale no longer counts for the customer
    ++count;
    if (sale.sale_date && (!latest || *sale.sale_date > *latest)) latest = sale.sale_date;
    if (sale.total) spent += *sale.total;
  }
  last_purchase_date = latest;
  purchase_count = count;
  total_spent = spent;
}

double Customer::get_total_outstanding_balance(orm::Session& session) const {
  auto outstanding = [&](const char* type) {
    const orm::Value sum =
        session.query<FinancialInstrument>()
            .where("customer_uuid = :customer AND type = :type AND status = 'Outstanding' AND " +
                       active_condition(FinancialInstrument::orm_table()),
                   {{"customer", uuid}, {"type", type}})
            .scalar("SUM(outstanding_balance)");
    return sum.is_null() ? 0.0 : sum.as_real();
  };
  return outstanding("Receivable") - outstanding("Debt");
}

std::shared_ptr<Settings> Settings::get_settings(orm::Session& session) {
  auto find = [&]() -> std::shared_ptr<Settings> {
    if (auto store = tenant_setting("STORE_UUID"); store && !store->empty()) {
      auto own = active_query<Settings>(session)
                     .where("store_uuid = :store", {{"store", *store}})
                     .order_by("created_at, rowid")
                     .first();
      if (own) return own;
    }
    return active_query<Settings>(session).order_by("created_at, rowid").first();
  };
  if (auto found = find()) return found;
  static std::mutex creation;
  std::lock_guard lock(creation);
  // Another caller may have made the row while this one waited: look again past this session's
  // snapshot, which was taken before that row was committed.
  session.end_read_transaction();
  if (auto found = find()) return found;
  auto row = std::make_shared<Settings>();
  row->store_uuid = tenant_setting("STORE_UUID");
  row->device_uuid = tenant_setting("DEVICE_UUID");
  session.add(row);
  session.commit();
  return row;
}

}  // namespace kov::models
