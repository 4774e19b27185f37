// The behaviour of the tenancy records: a store's identity at construction, the debugging texts, the
// device record's contact stamp, a customer's purchase figures and balance, and the one settings row.
#include "models/finance.h"
#include "models/settings_row.h"
#include "models/stock_sales.h"
#include "models/sync_record.h"
#include "models/tenancy.h"

namespace kov::models {

namespace {

// An unset optional prints as None, but one that holds empty text prints as that empty text. The
// overload for a plain string treats empty as None instead, because such a string has no other way
// to be unset.
std::string or_none(const std::optional<std::string>& v) { return v ? *v : "None"; }
std::string or_none(const std::string& v) { return v.empty() ? "None" : v; }

}  // namespace

// Builds the record from the fields, then ties a store without a store_uuid to its own uuid.
// Fields that are not a JSON object count as no fields, so the record is still built, with a new
// uuid.
std::shared_ptr<Store> Store::create(const nlohmann::json& fields) {
  nlohmann::json named = fields.is_object() ? fields : nlohmann::json::object();
  // Only an absent key gets a new uuid; one given as null or empty text is passed on as it stands,
  // so the uuid is tested again below.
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
    // A sale without a date or a total still raises the count; it only leaves the latest date or
    // the sum as it was.
    if (sale.sale_date && (!latest || *sale.sale_date > *latest)) latest = sale.sale_date;
    if (sale.total) spent += *sale.total;
  }
  last_purchase_date = latest;
  purchase_count = count;
  total_spent = spent;
}

// Runs one sum for each of the two instrument types and subtracts: 120 in Receivable and 50 in
// Debt give 70. The result is negative when Debt is the larger.
double Customer::get_total_outstanding_balance(orm::Session& session) const {
  auto outstanding = [&](const char* type) {
    const orm::Value sum =
        session.query<FinancialInstrument>()
            .where("customer_uuid = :customer AND type = :type AND status = 'Outstanding' AND " +
                       active_condition(FinancialInstrument::orm_table()),
                   {{"customer", uuid}, {"type", type}})
            .scalar("SUM(outstanding_balance)");
    // SUM over no rows is NULL in SQL, so a customer without matching instruments counts as 0.
    return sum.is_null() ? 0.0 : sum.as_real();
  };
  return outstanding("Receivable") - outstanding("Debt");
}

std::shared_ptr<Settings> Settings::get_settings(orm::Session& session) {
  return find_or_create_settings_row<Settings>(session, [](Settings& row) {
    row.store_uuid = tenant_setting("STORE_UUID");
    row.device_uuid = tenant_setting("DEVICE_UUID");
  });
}

namespace {

// A text the shop set itself: not empty and not the set-up default that stands in for it.
std::optional<std::string> own_text(const nlohmann::json& value, std::string_view placeholder = {}) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n");
  std::string trimmed = text.substr(first, last - first + 1);
  // The comparison comes after trimming, so blanks around the default do not make it pass for the
  // shop's own text.
  if (!placeholder.empty() && trimmed == placeholder) return std::nullopt;
  return trimmed;
}

// A non-empty argument wins and is returned as given; the settings value is the fallback and comes
// back trimmed.
std::optional<std::string> chosen(const std::optional<std::string>& given, const nlohmann::json& own) {
  if (given && !given->empty()) return given;
  if (auto text = own_text(own)) return text;
  return std::nullopt;
}

nlohmann::json or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

// Works on its own copy of the settings and returns it with the identity keys set. Each of them is
// present afterwards, as text or as null, so a set-up default reaches the reader as null.
nlohmann::json with_shop_identity(orm::Session& session, nlohmann::json settings,
                                  const std::optional<std::string>& store_uuid,
                                  const std::optional<std::string>& branch_uuid) {
  // The value() lookups below throw on anything but an object, so other input is replaced first.
  if (!settings.is_object()) settings = nlohmann::json::object();
  const auto store_id = chosen(store_uuid, settings.value("store_uuid", nlohmann::json()));
  const auto branch_id = chosen(branch_uuid, settings.value("branch_uuid", nlohmann::json()));
  std::shared_ptr<Store> store;
  if (store_id) {
    // The id may match either column, so several rows can qualify; the oldest is taken, and rowid
    // settles equal creation times.
    store = active_query<Store>(session)
                .where("uuid = :s OR store_uuid = :s", {{"s", *store_id}})
                .order_by("created_at, rowid")
                .first();
  }
  std::shared_ptr<Branch> branch;
  if (branch_id) {
    branch = active_query<Branch>(session)
                 .where("uuid = :b OR branch_uuid = :b", {{"b", *branch_id}})
                 .order_by("created_at, rowid")
                 .first();
  }
  auto name = own_text(settings.value("business_name", nlohmann::json()), kDefaultBusinessName);
  if (!name && store) name = own_text(store->name ? nlohmann::json(*store->name) : nlohmann::json());
  auto address = own_text(settings.value("business_address", nlohmann::json()), kDefaultBusinessAddress);
  // The branch's address comes before the store's, which is tried only if this leaves none.
  if (!address && branch)
    address = own_text(branch->address ? nlohmann::json(*branch->address) : nlohmann::json());
  if (!address && store)
    address = own_text(store->location ? nlohmann::json(*store->location) : nlohmann::json());
  std::optional<std::string> branch_name;
  if (branch) branch_name = own_text(branch->name ? nlohmann::json(*branch->name) : nlohmann::json());
  // A branch named exactly like the shop would show the same name twice, so it is dropped; without
  // a shop name it stays.
  if (branch_name && name && *branch_name == *name) branch_name.reset();
  // An uploaded logo travels in the row itself; a link is kept only when the shop gave one.
  auto logo = own_text(settings.value("logo_data", nlohmann::json()));
  if (logo && logo->rfind("data:image/", 0) != 0) logo.reset();
  if (!logo) logo = own_text(settings.value("logo_url", nlohmann::json()), kDefaultLogoUrl);
  settings["business_name"] = or_null(name);
  settings["business_address"] = or_null(address);
  settings["business_phone"] =
      or_null(own_text(settings.value("business_phone", nlohmann::json()), kDefaultBusinessPhone));
  // This key carries either the embedded image or the link, whichever was chosen above.
  settings["logo_url"] = or_null(logo);
  settings["branch_name"] = or_null(branch_name);
  return settings;
}

}  // namespace kov::models
