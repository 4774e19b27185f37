#include "app/data_model.h"

#include <mutex>

#include "app/factory.h"
#include "models/registry.h"

namespace kov::app {
namespace {

// Reads through to the application's settings while the application lives; the data model may keep
// the object longer (until another application binds), so the link is cut, not left dangling.
class SettingsLink : public models::TenantSettings {
 public:
  explicit SettingsLink(const web::Settings& settings) : settings_(&settings) {}

  std::optional<std::string> get(const std::string& name) const override {
    std::lock_guard lock(mutex_);
    if (settings_ == nullptr) return std::nullopt;
    const web::Json value = settings_->get(name);
    if (value.is_null()) return std::nullopt;
    return value.is_string() ? value.get<std::string>() : value.dump();
  }

  void cut() {
    std::lock_guard lock(mutex_);
    settings_ = nullptr;
  }

 private:
  mutable std::mutex mutex_;
  const web::Settings* settings_;
};

struct Binding {
  std::shared_ptr<SettingsLink> link;
  ~Binding() { link->cut(); }
};

}  // namespace

std::vector<const orm::Table*> data_model_tables() { return models::all_tables(); }

std::shared_ptr<const orm::Events> data_model_events() { return models::make_events(); }

std::optional<DeviceRecord> find_device_record(orm::Database& db, const std::string& device_uuid) {
  orm::Session session = db.session();
  auto device = session.query<models::DeviceRegistry>().filter_by("uuid", orm::Value(device_uuid)).first();
  if (!device) return std::nullopt;
  return DeviceRecord{device->device_key, device->activation_status.value_or(""),
                      device->is_active.value_or(false)};
}

std::shared_ptr<void> bind_data_model_settings(const web::Settings& settings) {
  auto binding = std::make_shared<Binding>();
  binding->link = std::make_shared<SettingsLink>(settings);
  models::set_tenant_settings(binding->link);
  return binding;
}

}  // namespace kov::app
