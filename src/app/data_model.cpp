#include "app/data_model.h"

#include <mutex>

#include "app/factory.h"
#include "cloud_service/cloud_admin.h"
#include "config/logging_config.h"
#include "database/turn.h"
#include "decorators/signed_in_user.h"
#include "models/registry.h"
#include "models/sync_record.h"
#include "routes/auth/blueprint.h"

namespace kov::app {

static_assert(std::string_view(DB_EXTENSION) == decorators::kDatabaseExtension);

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

namespace {

// The cloud service's cache may be stale or hold nobody: the owner may have been signed in by
// another process, or blocked, removed or re-roled on the portal since. The cloud row, read with the
// service key, decides, and the cache takes its values. No row, or a failed read, is nobody.
std::shared_ptr<models::User> cloud_confirmed_user(web::Request& req, const std::string& user_id) {
  try {
    const cloud_service::AdminAccess access{&req.app().settings(), nullptr};
    const std::vector<web::Json> rows = cloud_service::read_service_rows(
        access, "user", {{"select", "*"}, {"uuid", "eq." + user_id}, {"limit", 1LL}});
    if (rows.empty() || !rows.front().is_object()) return nullptr;
    auto user = routes::auth::upsert_user_from_cloud(req, rows.front(), std::nullopt, true);
    return user && user->uuid == user_id ? user : nullptr;
  } catch (const std::exception& e) {
    // The copy's turn has rolled back what it wrote; the request starts again from a fresh read.
    try {
      database::end_reads(decorators::request_session(req));
    } catch (...) {
    }
    config::get_logger("app")->warn("Signed-in user not confirmed by the cloud: {}", e.what());
    return nullptr;
  }
}

}  // namespace

std::shared_ptr<web::UserMixin> load_user(web::Request& req, const std::string& user_id) {
  auto user = req.app().settings().get("IS_RENDER") == web::Json(true)
                  ? cloud_confirmed_user(req, user_id)
                  : decorators::request_session(req).get<models::User>(orm::Value(user_id));
  if (!user || user->blocked || !user->active || user->deleted.value_or(false)) return nullptr;
  return std::make_shared<decorators::SignedInUser>(std::move(user));
}

std::shared_ptr<web::UserMixin> load_user(const std::string& user_id) {
  web::Request* req = web::current_request();
  return req ? load_user(*req, user_id) : nullptr;
}

web::Json settings_record(web::Request& req) {
  // The cloud service keeps no shop database; its pages and mails render without a settings row.
  if (!req.app().extension<orm::Database>(decorators::kDatabaseExtension)) return nullptr;
  orm::Session& session = decorators::request_session(req);
  const web::Json store = req.app().settings().get("STORE_UUID");
  // Without a store the row cannot be made (the tenant rule refuses it): an unenrolled till shows the
  // first live row, or none.
  auto settings = store.is_string() && !store.get<std::string>().empty()
                      ? models::Settings::get_settings(session)
                      : models::active_query<models::Settings>(session).order_by("created_at, rowid").first();
  if (!settings) return nullptr;
  const auto setting = [&req](const char* name) -> std::optional<std::string> {
    const web::Json value = req.app().settings().get(name);
    if (value.is_string() && !value.get<std::string>().empty()) return value.get<std::string>();
    return std::nullopt;
  };
  return models::with_shop_identity(session, web::Json::parse(models::to_dict(*settings).dump()),
                                    setting("STORE_UUID"), setting("BRANCH_UUID"));
}

web::Json pending_users(web::Request& req) {
  web::Json users = web::Json::array();
  auto approver = decorators::current_user_record(req);
  if (!approver || !approver->can_approve_users()) return users;
  const auto found =
      decorators::request_session(req)
          .query<models::User>()
          .where("store_uuid IS :store AND active = 0 AND blocked = 0 AND (" +
                     models::active_condition(models::User::orm_table()) + ")",
                 {{"store", approver->store_uuid ? orm::Value(*approver->store_uuid) : orm::Value()}})
          .all();
  for (const auto& user : found) users.push_back(decorators::user_template_json(*user));
  return users;
}

}  // namespace kov::app
