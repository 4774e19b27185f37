// What every record type of the data model stands on: the clock, uuid keys, the tenant settings the
// column defaults read, the tracked JSON-object type of vector clocks and the three mixins.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "database/sync_turn.h"
#include "platform/orm/orm.h"

namespace kov::models {

namespace orm = kov::orm;

// ---- Clock and keys ------------------------------------------------------------------------------

// The current time as an aware UTC timestamp: the default of timestamp columns and every stamp.
// Timestamps are stored as "YYYY-MM-DD HH:MM:SS.ffffff+00:00" (fixed width, so text order is time
// order); dates as "YYYY-MM-DD".
orm::Timestamp utcnow();
// A fresh random version-4 uuid: 36 lower-case hexadecimal digits and hyphens.
std::string new_uuid();

// ---- Settings read by the data model -------------------------------------------------------------

// The run-time settings the data model reads (`STORE_UUID`, `BRANCH_UUID`, `DEVICE_UUID`, `TESTING`,
// ...). The application installs one at start-up over its own settings object; the data model never
// depends on the web layer.
class TenantSettings {
 public:
  virtual ~TenantSettings() = default;
  // The setting's text, or nullopt when it is not set.
  virtual std::optional<std::string> get(const std::string& name) const = 0;
  // The branch of the signed-in user, when a request with such a user is running.
  virtual std::optional<std::string> current_user_branch() const { return std::nullopt; }
};

// A plain name -> text map, for tests and tools.
class MapTenantSettings : public TenantSettings {
 public:
  std::optional<std::string> get(const std::string& name) const override;
  std::optional<std::string> current_user_branch() const override;
  void set(const std::string& name, std::optional<std::string> value);
  void set_user_branch(std::optional<std::string> branch);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
  std::optional<std::string> user_branch_;
};

// Installs the settings source (nullptr removes it); every later read goes to it. The latest wins.
void set_tenant_settings(std::shared_ptr<const TenantSettings> settings);
// Removes `installed` if it is still the source (a binding that ends leaves a later one in place).
void clear_tenant_settings(const TenantSettings* installed);
// The setting, or nullopt when it is not set or no source is installed.
std::optional<std::string> tenant_setting(const std::string& name);
std::optional<std::string> current_user_branch();
// A setting as a column value: null when absent.
orm::Value setting_value(const std::string& name);

// ---- Session flags --------------------------------------------------------------------------------

// `session.info()` flag of the sync engine's own writes: stamping and outbox listeners stay silent (set
// for a scope by the floor's SyncFlag and SyncTurn).
inline constexpr const char* kIsSyncOperation = database::kIsSyncOperation;
// `session.info()` entry set while a flush writes references moved from a record to the store's record
// of the same natural key: a record that may not change otherwise (a stock movement) may change which
// record it names, since that record is the same thing under the key the store keeps.
inline constexpr const char* kMovingReferences = "moving_references";
// `session.info()` flag of the purge of old deleted records. It takes the place of a process-wide
// flag, which would silence the stamps and outbox rows of every other thread while a purge runs.
inline constexpr const char* kSyncPurgeInProgress = "sync_operation_in_progress";
// Whether the session's writes are the synchronisation's own (either flag set).
bool sync_silenced(const orm::Session& session);

// ---- MutableJSONDict -----------------------------------------------------------------------------

// A JSON object column whose in-place changes are written at the next flush (the session compares
// the current value with the value last read). The type of every `vector_clock`.
class MutableJSONDict {
 public:
  MutableJSONDict() : value_(nlohmann::json::object()) {}

  // What assigning `value` to the attribute `key` stores: an object as it is; text holding a JSON
  // object that object; other JSON text, malformed text and null an empty object. Any other value
  // (a list, a number, a boolean) is refused with std::invalid_argument naming the attribute and type.
  static MutableJSONDict coerce(std::string_view key, const nlohmann::json& value);
  // The coercion of a stored or delivered text: never refuses.
  static MutableJSONDict from_text(std::string_view text);

  const nlohmann::json& json() const { return value_; }
  nlohmann::json& json() { return value_; }
  bool empty() const { return value_.empty(); }
  bool contains(const std::string& key) const { return value_.contains(key); }
  nlohmann::json& operator[](const std::string& key) { return value_[key]; }
  void erase(const std::string& key) { value_.erase(key); }
  bool operator==(const MutableJSONDict& other) const { return value_ == other.value_; }
  // The stored text: what json().dump() gives, written directly for an object of plain keys and whole
  // numbers (a vector clock, read for every row a pull writes).
  std::string text() const;
  // Whether the stored text is `text`, without a text of its own for the usual clock.
  bool has_text(std::string_view text) const;

 private:
  explicit MutableJSONDict(nlohmann::json object) : value_(std::move(object)) {}
  nlohmann::json value_;  // always an object
};

}  // namespace kov::models

namespace kov::orm {

template <>
struct ColumnTraits<kov::models::MutableJSONDict> {
  static constexpr SqlType type = SqlType::kJson;
  static Value to_value(const kov::models::MutableJSONDict& v) { return Value(v.text()); }
  static bool same(const kov::models::MutableJSONDict& m, const Value& v) {
    return v.is_text() && m.has_text(v.as_text_ref());
  }
  static kov::models::MutableJSONDict from_value(const Value& v) {
    if (v.is_null()) return {};
    return kov::models::MutableJSONDict::from_text(v.as_text());
  }
};

// JSON whose object keys keep their written order (default documents stored as written).
template <>
struct ColumnTraits<nlohmann::ordered_json> {
  static constexpr SqlType type = SqlType::kJson;
  static Value to_value(const nlohmann::ordered_json& v) { return v.is_null() ? Value() : Value(v.dump()); }
  static bool same(const nlohmann::ordered_json& m, const Value& v) { return same_by_value(m, v); }
  static nlohmann::ordered_json from_value(const Value& v) {
    if (v.is_null()) return nullptr;
    return nlohmann::ordered_json::parse(v.as_text(), nullptr, /*allow_exceptions=*/false);
  }
};

}  // namespace kov::orm

namespace kov::models {

// ---- Mixin fields ----------------------------------------------------------------------------------
//
// Member types across the model: a NOT NULL column without a default is a std::optional member, so a
// value the writer forgot reaches the database as NULL and is refused there; a NOT NULL column with a
// default is a plain member holding that default; nullable columns are std::optional. Required
// references are std::string stored with empty_is_null (a uuid is never the empty text).

// The seven columns of every synchronised record.
struct SyncFields {
  std::string uuid;  // empty until the insert default (or the writer) gives one
  std::optional<orm::Timestamp> last_updated;
  std::optional<orm::Timestamp> last_synced;
  std::optional<orm::Timestamp> created_at;  // NOT NULL; defaulted at insert
  std::optional<bool> deleted;
  std::optional<orm::Timestamp> deleted_at;
  MutableJSONDict vector_clock;
};

// The tenant identifiers of the tenant base.
struct TenantFields {
  std::optional<std::string> device_uuid;
  std::optional<std::string> store_uuid;
  std::optional<std::string> branch_uuid;
};

// Listener targets: tables built on these mixins carry the tags in their lineage, nearest first.
inline constexpr const char* kSoftDeleteTag = "SoftDeleteMixin";
inline constexpr const char* kSyncTag = "SyncMixin";
inline constexpr const char* kTenantTag = "StoreBranchDeviceMixin";

// Column declaration helpers shared by every table module.
inline orm::ColumnOptions text(int n) { return orm::col().length(n); }
inline orm::ColumnOptions long_text() { return orm::col().text(); }
inline orm::ColumnOptions quantity_column() { return orm::col().numeric(10, 3); }
inline orm::ColumnOptions exact_amount_column() { return orm::col().numeric(15, 2); }
inline orm::ColumnOptions uuid_ref(const std::string& table,
                                   orm::OnDelete on_delete = orm::OnDelete::kNoAction) {
  return orm::col().length(36).references(table, "uuid", on_delete);
}
// A row key of its own: 36-character text, a fresh uuid at insert.
inline orm::ColumnOptions own_uuid_key() {
  return orm::col().length(36).primary_key().empty_is_null().default_with(
      [] { return orm::Value(new_uuid()); });
}
orm::Value now_value();
orm::Value empty_object_value();

// `SoftDeleteMixin` brings operations only (subsystem 3); as a mixin it carries just its tag, so that
// listeners and generic code can tell which tables have the soft-delete operations.
template <class T>
orm::Mixin soft_delete_mixin() {
  return orm::Mixin::builder<T>(kSoftDeleteTag).build();
}

// `SyncMixin`: key, timestamps, soft delete and vector clock, each table receiving its own copy.
template <class T>
orm::Mixin sync_mixin() {
  return orm::Mixin::builder<T>(kSyncTag)
      .include(soft_delete_mixin<T>())
      .column("uuid", &SyncFields::uuid, own_uuid_key().index())
      .column("last_updated", &SyncFields::last_updated, orm::col().default_with(now_value))
      .column("last_synced", &SyncFields::last_synced)
      .column("created_at", &SyncFields::created_at, orm::col().not_null().default_with(now_value))
      .column("deleted", &SyncFields::deleted, orm::col().default_value(false).index())
      .column("deleted_at", &SyncFields::deleted_at)
      .column("vector_clock", &SyncFields::vector_clock,
              orm::col().not_null().default_with(empty_object_value))
      .build();
}

// `StoreBranchDeviceMixin`: the tenant base. A table's own member of the same name replaces the
// inherited one; a table that declares table arguments of its own loses both composite indexes.
template <class T>
orm::Mixin tenant_mixin() {
  return orm::Mixin::builder<T>(kTenantTag)
      .include(sync_mixin<T>())
      .column("device_uuid", &TenantFields::device_uuid,
              orm::col().length(36).index().default_with([] { return setting_value("DEVICE_UUID"); }))
      .column("store_uuid", &TenantFields::store_uuid,
              uuid_ref("store", orm::OnDelete::kSetNull).index().default_with([] {
                return setting_value("STORE_UUID");
              }))
      .column("branch_uuid", &TenantFields::branch_uuid,
              orm::col().length(36).index().default_with([] { return setting_value("BRANCH_UUID"); }))
      .index([](const std::string& t) { return "idx_" + t + "_store_device"; }, {"store_uuid", "device_uuid"})
      .index([](const std::string& t) { return "idx_" + t + "_store_lastupdated"; },
             {"store_uuid", "last_updated"})
      .build();
}

// ---- DeviceDeletionTracker -------------------------------------------------------------------------

// The synchronised records this process deleted, by uuid, with the time of deletion. Shared by the
// whole process, in memory only.
class DeviceDeletionTracker {
 public:
  static void mark_deleted(const std::string& record_uuid);
  static bool was_deleted_by_device(const std::string& record_uuid, int days_threshold = 30);
  static void cleanup_old_tracking(int days_threshold = 30);
  // For tests of the thresholds: records an entry at a given time.
  static void mark_deleted_at(const std::string& record_uuid, orm::Timestamp when);
  static void clear();

 private:
  static std::mutex mutex_;
  static std::map<std::string, orm::Timestamp> deleted_records_;
};

}  // namespace kov::models
