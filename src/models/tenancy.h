// The record types at the top of the data model: stores, branches, enrolment codes, tills, users,
// customers and the two one-row parameter tables (business settings, customer scoring).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "models/base.h"
#include "models/state_text.h"

namespace kov::models {

struct Branch;
struct DeviceActivation;
struct DeviceRegistry;
struct User;
struct Sale;
struct StockMovement;
struct POSShift;
struct Expense;
struct Asset;
struct PurchaseExpense;
struct FinancialInstrument;

// `store`: the tenant, a shop. Its `store_uuid` equals its `uuid`.
struct Store : orm::Model<Store>, SyncFields {
  std::optional<std::string> name;
  std::optional<std::string> hostname;
  std::optional<std::string> location;
  std::optional<std::string> store_uuid;
  std::optional<std::string> owner_id;

  orm::Collection<DeviceRegistry> device_registry_records;
  orm::Collection<Branch> branches;

  // A store from named values whose identity is fixed at once: a `uuid` not named is a new one (a
  // named one, even empty, stays), and an empty `store_uuid` becomes the `uuid`.
  static std::shared_ptr<Store> create(const nlohmann::json& fields = nlohmann::json::object());
  std::string repr() const;  // "<Store(uuid=..., store_uuid=..., name=...)>"

  static const orm::Table& orm_table();
};

// `branch`: a location of a store; carries its own identifier columns.
struct Branch : orm::Model<Branch>, SyncFields {
  std::string store_uuid;
  std::optional<std::string> branch_uuid;
  std::optional<std::string> device_uuid;
  std::optional<std::string> name;
  std::optional<std::string> code;
  std::optional<std::string> address;
  std::optional<bool> is_default;
  std::optional<bool> is_active;

  orm::Collection<DeviceRegistry> devices;
  orm::Collection<Sale> sales;
  orm::Collection<StockMovement> stock_movements;
  orm::Collection<POSShift> pos_shifts;
  orm::Collection<Expense> expenses;
  orm::Collection<User> users;
  orm::Collection<DeviceActivation> activations;

  std::string repr() const;  // "<Branch(uuid=..., code=..., name=..., store=...)>"

  static const orm::Table& orm_table();
};

// `device_activation`: a single-use, time-limited enrolment code (its digest), local to the till.
struct DeviceActivation : orm::Model<DeviceActivation> {
  std::string uuid;
  std::string store_uuid;
  std::string branch_uuid;
  std::optional<std::string> activation_code_hash;
  std::optional<std::string> activation_code_prefix;
  std::optional<orm::Timestamp> expires_at;
  std::optional<bool> is_used;
  std::optional<orm::Timestamp> used_at;
  std::optional<std::string> created_by_user_uuid;
  std::optional<orm::Timestamp> created_at;
  std::optional<std::string> device_uuid;
  std::optional<bool> deleted;

  std::string repr() const;  // "<DeviceActivation(uuid=..., branch=..., used=True|False)>"

  static const orm::Table& orm_table();
};

// `device_registry.activation_status`: where a till stands in its enrolment. Only an "active" till's key
// is honoured; a revoked or suspended one is sent back to the landing page; the owner portal's own row
// (`portal`) is no till and is not counted as one.
enum class Activation { pending, active, revoked, suspended, portal };
std::span<const StateName<Activation>> state_names(Activation);

// `device_registry`: one row per till.
struct DeviceRegistry : orm::Model<DeviceRegistry>, SyncFields, TenantFields {
  std::optional<std::string> device_name;  // defaults to the computer's network name
  std::optional<std::string> stable_identifier;
  std::optional<orm::Timestamp> last_seen;
  nlohmann::json device_metadata;
  std::optional<std::string> activation_status;  // the text of an Activation, as stored
  std::optional<std::string> device_key;
  std::optional<bool> is_active;
  std::optional<orm::Timestamp> last_sync_at;
  std::optional<orm::Timestamp> revoked_at;
  std::optional<std::string> revoked_reason;

  // The state `activation_status` names; none for a text of no known state.
  std::optional<Activation> activation() const { return state_held<Activation>(activation_status); }
  // Revoked or suspended by the owner: the till is sent back to the landing page and may enrol again.
  bool is_revoked() const {
    const auto state = activation();
    return state == Activation::revoked || state == Activation::suspended;
  }
  // Stamps the last contact; a bookkeeping change that does not mark the record for the sync.
  void ping();
  // Enrolled ("active"), switched on and not deleted: a till whose key is honoured.
  bool is_live_and_active() const {
    return activation() == Activation::active && is_active.value_or(false) && !deleted_at &&
           !deleted.value_or(false);
  }

  static const orm::Table& orm_table();
};

// `user.role`: what a user may do. Owners and admins run the store (an admin all but what touches
// owners); managers, cashiers and plain users sell. A role text of no kind here is none of these.
enum class Role { owner, admin, manager, cashier, user };
std::span<const StateName<Role>> state_names(Role);

// `user`: the sign-in identity.
struct User : orm::Model<User>, SyncFields, TenantFields {
  std::optional<std::string> name;
  std::optional<std::string> username;
  std::optional<std::string> email;
  std::optional<std::string> password_hash;
  bool active = false;
  std::optional<std::string> role;  // the text of a Role, as stored
  bool blocked = false;
  std::optional<orm::Timestamp> last_login;
  std::optional<std::string> reset_token;
  std::optional<orm::Timestamp> reset_token_expires;
  std::optional<bool> force_password_change;
  std::optional<std::string> totp_secret;
  std::optional<bool> totp_enabled;
  // `branch_uuid` is the user's own column (a reference to `branch`, no default): see TenantFields.

  orm::Collection<Store> owned_stores;
  orm::Collection<POSShift> shifts;
  orm::Collection<Sale> user_sales;
  orm::Collection<Expense> expenses;
  orm::Collection<Asset> assets;
  orm::Collection<PurchaseExpense> purchase_expenses;
  orm::Collection<FinancialInstrument> financial_instruments;

  // The row pushed to the cloud and returned by the pages: the generic row without the reset token.
  nlohmann::ordered_json to_dict() const;
  // The identity the login-session manager keeps: the uuid.
  std::string get_id() const { return uuid; }
  // Replaces the hash with a new PBKDF2-SHA256 one (fresh salt); neither flushes nor commits.
  void set_password(std::string_view password);
  // Whether password matches the stored hash, PBKDF2 or scrypt text. Never throws: a hash this
  // platform cannot verify, or one it cannot read, answers false with a log line (never the hash).
  bool check_password(std::string_view password) const;
  // Stamps `last_login` now and commits the session, with whatever else is pending in it; a session
  // that is the writer of a write turn is left for the turn to commit.
  void update_last_login(orm::Session& session);
  // How the pages name the person: their name, or the login where the account has none (or only spaces).
  std::string shown_name() const;
  // Owner, active and not blocked.
  bool can_manage_store() const;
  bool can_approve_users() const;
  // Both users belong to one store, which is not empty.
  bool in_same_store(const User& other) const;
  // The role `role` names exactly; none for a text of no known role (which then has no powers here).
  std::optional<Role> role_named() const { return state_held<Role>(role); }
  bool has_role(Role r) const { return role_named() == r; }
  // Role questions only (owner or admin): callers that grant access also check `blocked` themselves.
  bool can_manage_users() const;
  bool can_create_admins() const;
  bool can_access_admin_tools() const;
  // Whether this user may reset `target`'s password: never while blocked; always their own; an owner
  // any user of the same store; an admin a user of the same store who is not an owner.
  bool may_reset_password_of(const User& target) const;

  static const orm::Table& orm_table();
};

// `customer`: a buyer with store credit and scoring values; phone and e-mail unique over the table.
struct Customer : orm::Model<Customer>, SyncFields, TenantFields {
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> phone;
  bool allow_credit = false;
  double credit_limit = 0.0;
  double current_credit_balance = 0.0;
  std::optional<int> recency_score;
  std::optional<int> frequency_score;
  std::optional<double> monetary_score;
  std::optional<std::string> rfm_segment;
  std::optional<orm::Timestamp> last_purchase_date;
  std::optional<int> purchase_count;
  std::optional<double> total_spent;

  orm::Collection<Sale> sales;
  orm::Collection<FinancialInstrument> financial_instruments;

  // Sets last_purchase_date, purchase_count and total_spent from the customer's live sales (a
  // soft-deleted sale counts for nothing). Neither flushes nor commits.
  void calculate_rfm_values(orm::Session& session);
  // Outstanding live receivables minus outstanding live debts: positive when the customer owes.
  double get_total_outstanding_balance(orm::Session& session) const;

  static const orm::Table& orm_table();
};

// `settings`: business identity, receipt texts and branding (one row).
struct Settings : orm::Model<Settings>, SyncFields, TenantFields {
  std::optional<std::string> business_name;
  std::optional<std::string> business_address;
  std::optional<std::string> business_phone;
  std::optional<std::string> logo_url;
  std::optional<std::string> receipt_header;
  std::optional<std::string> receipt_footer;
  std::optional<orm::Timestamp> last_backup_time;
  std::optional<orm::Timestamp> last_stock_reconciliation_time;
  std::optional<std::string> nav_bar_color;
  std::optional<std::string> primary_color;
  std::optional<std::string> secondary_color;
  std::optional<std::string> tertiary_color;
  std::optional<std::string> logo_data;
  std::optional<bool> setup_completed;

  // The one settings row: the live row of the store STORE_UUID names, else the first live row by
  // creation; when there is none, a new row is made for STORE_UUID and DEVICE_UUID and kept
  // (models/settings_row.h: under the database's write lock, so two first calls make one row).
  static std::shared_ptr<Settings> get_settings(orm::Session& session);

  static const orm::Table& orm_table();
};

// `rfm_settings`: the customer-scoring parameters (one row).
struct RFMSettings : orm::Model<RFMSettings>, SyncFields, TenantFields {
  std::optional<double> recency_weight;
  std::optional<double> frequency_weight;
  std::optional<double> monetary_weight;
  std::optional<int> high_recency_threshold;
  std::optional<int> high_frequency_threshold;
  std::optional<int> high_monetary_threshold;
  nlohmann::ordered_json segment_definitions;  // segments keep their order
  std::optional<std::string> updated_by;

  // The nine default segments, in order, each with min_r, min_f, min_m and description.
  static const nlohmann::ordered_json& default_segment_definitions();
  static const orm::Table& orm_table();
};

// Defaults of `settings` that the business replaces on its first set-up.
// A store that names no owner takes the owner-role user of the store: the start-up repair fills older
// rows so, and the pull fills a store whose pulled copy could not be written before its owner arrived.
// Run with fill_store_owners_params(), which binds the owner role's text.
inline constexpr const char* kFillStoreOwnersSql =
    "UPDATE store SET owner_id = (SELECT u.uuid FROM user u WHERE u.store_uuid = store.uuid AND u.role = "
    ":owner_role AND (u.deleted = 0 OR u.deleted IS NULL) LIMIT 1) WHERE (owner_id IS NULL OR owner_id = '') "
    "AND (deleted = 0 OR deleted IS NULL)";
inline orm::Params fill_store_owners_params() { return {{"owner_role", text_of(Role::owner)}}; }

inline constexpr const char* kDefaultBusinessName = "My Business";
inline constexpr const char* kDefaultBusinessAddress = "123 Main St, City, State";
inline constexpr const char* kDefaultBusinessPhone = "+234 800 000 0000";
inline constexpr const char* kDefaultLogoUrl = "/static/img/logo-placeholder.png";

// A settings row (as a page reads it) with the shop's own name, address, phone and logo in place of
// the set-up defaults above, which name no real shop: the name falls back to the store's, the address
// to the branch's or the store's location, and what is still unknown becomes null, so a page prints
// nothing rather than a stranger's details. Adds `branch_name`, the till's branch when it is not the
// shop's name already. The store and branch are the given ones, or else the row's own.
nlohmann::json with_shop_identity(orm::Session& session, nlohmann::json settings,
                                  const std::optional<std::string>& store_uuid = std::nullopt,
                                  const std::optional<std::string>& branch_uuid = std::nullopt);

}  // namespace kov::models
