#include "models/tenancy.h"

#include "models/catalogue.h"
#include "models/finance.h"
#include "models/stock_sales.h"
#include "platform/sys/machine_facts.h"

namespace kov::models {

using orm::OnDelete;

std::span<const StateName<Activation>> state_names(Activation) {
  static constexpr StateName<Activation> names[] = {{Activation::pending, "pending"},
                                                    {Activation::active, "active"},
                                                    {Activation::revoked, "revoked"},
                                                    {Activation::suspended, "suspended"},
                                                    {Activation::portal, "portal"}};
  return names;
}

std::span<const StateName<Role>> state_names(Role) {
  static constexpr StateName<Role> names[] = {{Role::owner, "owner"},
                                              {Role::admin, "admin"},
                                              {Role::manager, "manager"},
                                              {Role::cashier, "cashier"},
                                              {Role::user, "user"}};
  return names;
}

const orm::Table& Store::orm_table() {
  static const orm::Table t =
      orm::Table::builder<Store>("store")
          .mixin(sync_mixin<Store>())
          .column("name", &Store::name, text(100).not_null())
          .column("hostname", &Store::hostname, text(255))
          .column("location", &Store::location, text(255))
          .column("store_uuid", &Store::store_uuid, text(36).index())
          .column("owner_id", &Store::owner_id, uuid_ref("user", OnDelete::kSetNull).index())
          .one_to_many("device_registry_records", &Store::device_registry_records, "store_uuid",
                       {.delete_orphan = true})
          .one_to_many("branches", &Store::branches, "store_uuid", {.delete_orphan = true})
          .build();
  return t;
}

const orm::Table& Branch::orm_table() {
  static const orm::Table t =
      orm::Table::builder<Branch>("branch")
          .mixin(sync_mixin<Branch>())
          .column("store_uuid", &Branch::store_uuid,
                  uuid_ref("store", OnDelete::kCascade).not_null().index().empty_is_null())
          .column("branch_uuid", &Branch::branch_uuid, text(36).index())
          .column("device_uuid", &Branch::device_uuid, text(36).index())
          .column("name", &Branch::name, text(255).not_null())
          .column("code", &Branch::code, text(8).index())
          .column("address", &Branch::address, long_text())
          .column("is_default", &Branch::is_default, orm::col().default_value(false).index())
          .column("is_active", &Branch::is_active, orm::col().default_value(true).index())
          .one_to_many("devices", &Branch::devices, "branch_uuid")
          .one_to_many("sales", &Branch::sales, "branch_uuid")
          .one_to_many("stock_movements", &Branch::stock_movements, "branch_uuid")
          .one_to_many("pos_shifts", &Branch::pos_shifts, "branch_uuid")
          .one_to_many("expenses", &Branch::expenses, "branch_uuid")
          .one_to_many("users", &Branch::users, "branch_uuid")
          .one_to_many("activations", &Branch::activations, "branch_uuid", {.delete_orphan = true})
          .build();
  return t;
}

const orm::Table& DeviceActivation::orm_table() {
  static const orm::Table t =
      orm::Table::builder<DeviceActivation>("device_activation")
          .mixin(soft_delete_mixin<DeviceActivation>())
          .column("uuid", &DeviceActivation::uuid, own_uuid_key())
          .column("store_uuid", &DeviceActivation::store_uuid,
                  uuid_ref("store", OnDelete::kCascade).not_null().index().empty_is_null())
          .column("branch_uuid", &DeviceActivation::branch_uuid,
                  uuid_ref("branch", OnDelete::kCascade).not_null().index().empty_is_null())
          .column("activation_code_hash", &DeviceActivation::activation_code_hash,
                  text(255).not_null().index())
          .column("activation_code_prefix", &DeviceActivation::activation_code_prefix, text(8))
          .column("expires_at", &DeviceActivation::expires_at, orm::col().not_null().index())
          .column("is_used", &DeviceActivation::is_used, orm::col().default_value(false).index())
          .column("used_at", &DeviceActivation::used_at)
          .column("created_by_user_uuid", &DeviceActivation::created_by_user_uuid,
                  uuid_ref("user", OnDelete::kSetNull))
          .column("created_at", &DeviceActivation::created_at, orm::col().not_null().default_with(now_value))
          .column("device_uuid", &DeviceActivation::device_uuid, text(36).index())
          .column("deleted", &DeviceActivation::deleted, orm::col().default_value(false).index())
          .build();
  return t;
}

const orm::Table& DeviceRegistry::orm_table() {
  static const orm::Table t =
      orm::Table::builder<DeviceRegistry>("device_registry")
          .mixin(tenant_mixin<DeviceRegistry>())
          .column("device_name", &DeviceRegistry::device_name, text(255).not_null().default_with([] {
            return orm::Value(sys::system_machine_facts().host_name());
          }))
          .column("stable_identifier", &DeviceRegistry::stable_identifier,
                  text(255).not_null().unique().index())
          .column("last_seen", &DeviceRegistry::last_seen, orm::col().default_with(now_value))
          .column("device_metadata", &DeviceRegistry::device_metadata)
          // Its own tenant columns: no settings default, so an unenrolled till has no store.
          .column("store_uuid", &TenantFields::store_uuid, uuid_ref("store", OnDelete::kSetNull).index())
          .column("branch_uuid", &TenantFields::branch_uuid, uuid_ref("branch", OnDelete::kSetNull).index())
          .column("activation_status", &DeviceRegistry::activation_status,
                  text(50).default_value(text_of(Activation::pending)))
          .column("device_key", &DeviceRegistry::device_key, text(255).unique())
          .column("is_active", &DeviceRegistry::is_active, orm::col().default_value(false))
          .column("last_sync_at", &DeviceRegistry::last_sync_at)
          .column("revoked_at", &DeviceRegistry::revoked_at)
          .column("revoked_reason", &DeviceRegistry::revoked_reason, long_text())
          .build();
  return t;
}

const orm::Table& User::orm_table() {
  static const orm::Table t =
      orm::Table::builder<User>("user")
          .mixin(tenant_mixin<User>())
          .column("name", &User::name, text(100))
          .column("username", &User::username, text(80).not_null().unique())
          .column("email", &User::email, text(120).unique())
          .column("password_hash", &User::password_hash, text(128).not_null())
          .column("active", &User::active, orm::col().not_null().default_value(false))
          .column("role", &User::role, text(20).default_value(text_of(Role::user)))
          .column("blocked", &User::blocked, orm::col().not_null().default_value(false))
          .column("last_login", &User::last_login)
          .column("reset_token", &User::reset_token, text(255))
          .column("reset_token_expires", &User::reset_token_expires)
          .column("force_password_change", &User::force_password_change, orm::col().default_value(false))
          .column("totp_secret", &User::totp_secret, text(32))
          .column("totp_enabled", &User::totp_enabled, orm::col().default_value(false))
          .column("branch_uuid", &TenantFields::branch_uuid, uuid_ref("branch", OnDelete::kSetNull).index())
          .one_to_many("owned_stores", &User::owned_stores, "owner_id")
          .one_to_many("shifts", &User::shifts, "user_uuid")
          .one_to_many("user_sales", &User::user_sales, "user_uuid")
          .one_to_many("expenses", &User::expenses, "recorded_by_user_uuid")
          .one_to_many("assets", &User::assets, "recorded_by_user_uuid")
          .one_to_many("purchase_expenses", &User::purchase_expenses, "recorded_by_user_uuid")
          .one_to_many("financial_instruments", &User::financial_instruments, "recorded_by_user_uuid")
          .build();
  return t;
}

const orm::Table& Customer::orm_table() {
  static const orm::Table t =
      orm::Table::builder<Customer>("customer")
          .mixin(tenant_mixin<Customer>())
          .column("name", &Customer::name, text(100).not_null())
          .column("email", &Customer::email, text(120).unique())
          .column("phone", &Customer::phone, text(20).not_null().unique())
          .column("allow_credit", &Customer::allow_credit, orm::col().not_null().default_value(false))
          .column("credit_limit", &Customer::credit_limit, orm::col().not_null().default_value(0.0))
          .column("current_credit_balance", &Customer::current_credit_balance,
                  orm::col().not_null().default_value(0.0))
          .column("recency_score", &Customer::recency_score, orm::col().default_value(0))
          .column("frequency_score", &Customer::frequency_score, orm::col().default_value(0))
          .column("monetary_score", &Customer::monetary_score, orm::col().default_value(0.0))
          .column("rfm_segment", &Customer::rfm_segment, text(50).default_value("New"))
          .column("last_purchase_date", &Customer::last_purchase_date)
          .column("purchase_count", &Customer::purchase_count, orm::col().default_value(0))
          .column("total_spent", &Customer::total_spent, orm::col().default_value(0.0))
          .one_to_many("sales", &Customer::sales, "customer_uuid")
          .one_to_many("financial_instruments", &Customer::financial_instruments, "customer_uuid")
          .build();
  return t;
}

const orm::Table& Settings::orm_table() {
  static const orm::Table t =
      orm::Table::builder<Settings>("settings")
          .mixin(tenant_mixin<Settings>())
          .column("business_name", &Settings::business_name, text(150).default_value(kDefaultBusinessName))
          .column("business_address", &Settings::business_address,
                  long_text().default_value(kDefaultBusinessAddress))
          .column("business_phone", &Settings::business_phone, text(20).default_value(kDefaultBusinessPhone))
          .column("logo_url", &Settings::logo_url, text(255).default_value(kDefaultLogoUrl))
          .column("receipt_header", &Settings::receipt_header,
                  long_text().default_value("Thank you for your purchase!"))
          .column("receipt_footer", &Settings::receipt_footer,
                  long_text().default_value("Thank you for your business!"))
          .column("last_backup_time", &Settings::last_backup_time)
          .column("last_stock_reconciliation_time", &Settings::last_stock_reconciliation_time)
          .column("nav_bar_color", &Settings::nav_bar_color, text(7).default_value("#343a40"))
          .column("primary_color", &Settings::primary_color, text(7).default_value("#6366f1"))
          .column("secondary_color", &Settings::secondary_color, text(7).default_value("#8b5cf6"))
          .column("tertiary_color", &Settings::tertiary_color, text(7).default_value("#10b981"))
          .column("logo_data", &Settings::logo_data, long_text())
          .column("setup_completed", &Settings::setup_completed, orm::col().default_value(false))
          .build();
  return t;
}

const nlohmann::ordered_json& RFMSettings::default_segment_definitions() {
  static const nlohmann::ordered_json segments = [] {
    // An ordered object keeps the segments in the order the scoring reads them.
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    auto seg = [&](const char* key, int r, int f, int m, const char* description) {
      o[key] = {{"min_r", r}, {"min_f", f}, {"min_m", m}, {"description", description}};
    };
    seg("champions", 4, 4, 4, "Best customers");
    seg("loyal", 2, 4, 3, "Loyal customers");
    seg("potential_loyalist", 3, 3, 2, "Potential loyal customers");
    seg("new_customers", 4, 1, 1, "Newly acquired customers");
    seg("promising", 3, 1, 2, "Recent customers with good spending");
    seg("attention_needed", 2, 2, 2, "Below average recency, frequency and monetary values");
    seg("at_risk", 1, 3, 3, "Haven't purchased recently, but used to purchase frequently");
    seg("dormant", 1, 1, 2, "Last purchase long ago, low frequency and monetary value");
    seg("lost", 1, 1, 1, "Lowest scores in all criteria");
    return o;
  }();
  return segments;
}

const orm::Table& RFMSettings::orm_table() {
  static const orm::Table t =
      orm::Table::builder<RFMSettings>("rfm_settings")
          .mixin(tenant_mixin<RFMSettings>())
          .column("recency_weight", &RFMSettings::recency_weight, orm::col().default_value(1.0))
          .column("frequency_weight", &RFMSettings::frequency_weight, orm::col().default_value(1.0))
          .column("monetary_weight", &RFMSettings::monetary_weight, orm::col().default_value(1.0))
          .column("high_recency_threshold", &RFMSettings::high_recency_threshold, orm::col().default_value(3))
          .column("high_frequency_threshold", &RFMSettings::high_frequency_threshold,
                  orm::col().default_value(3))
          .column("high_monetary_threshold", &RFMSettings::high_monetary_threshold,
                  orm::col().default_value(3))
          .column("segment_definitions", &RFMSettings::segment_definitions,
                  orm::col().default_with([] { return orm::Value(default_segment_definitions().dump()); }))
          .column("updated_by", &RFMSettings::updated_by, text(100))
          .build();
  return t;
}

}  // namespace kov::models
