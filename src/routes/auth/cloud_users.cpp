// The cloud's copy of a user at sign-in: its row, the local record made or refreshed from it, and the
// password check that falls back on it.
#include "services/auth/cloud_users.h"

#include "platform/web/app.h"
#include "routes/auth/parts.h"
#include "sync/engine/remap.h"

namespace kov::routes::auth {

using namespace parts;

std::pair<Json, bool> cloud_user_row_for_login(web::Request& req, const std::string& username,
                                               const std::optional<std::string>& store_uuid,
                                               const std::optional<std::string>& password) {
  const Options* options = req.g().get_if<Options>("auth_options");
  try {
    auto client = options ? supabase(req, *options) : nullptr;
    if (!client) return {nullptr, false};
    if (password) {
      if (auto row = client->verify_login_user(username, *password, store_uuid)) return {*row, true};
    }
    auto row = client->fetch_login_user(username, store_uuid);
    if (row && row->is_object() && !row->empty()) return {*row, false};
    return {nullptr, false};
  } catch (const std::exception& e) {
    app_log()->warn("_cloud_user_row_for_login: {}", e.what());
    return {nullptr, false};
  }
}

namespace {

void remap_user(orm::Session& session, const std::string& old_uuid, const std::string& new_uuid) {
  sync::engine::remap_user_references(session, old_uuid, new_uuid);
}

}  // namespace

std::shared_ptr<models::User> upsert_user_from_cloud(web::Request& req, const Json& data,
                                                     const std::optional<std::string>& store_uuid,
                                                     bool allow_missing_password,
                                                     const std::optional<std::string>& password) {
  return services::auth::copy_cloud_user(
      db_session(req), data,
      {store_uuid, allow_missing_password, password, setting_text(req.app().settings(), "DEVICE_UUID")},
      remap_user);
}

std::pair<std::shared_ptr<models::User>, bool> password_ok_with_cloud_refresh(
    web::Request& req, std::shared_ptr<models::User> user, const std::string& username,
    const std::string& password, const std::optional<std::string>& store_uuid) {
  // The cloud service's cache may hold a password changed since on a till or by another process, and
  // the public functions cannot check every hash a till writes: the cloud's own row decides there.
  if (const Options* options = req.g().get_if<Options>("auth_options")) {
    if (auto accounts = cloud_accounts(req, *options))
      return services::auth::check_password_with_cloud_account(
          db_session(req), std::move(user), username, password, *accounts,
          setting_text(req.app().settings(), "DEVICE_UUID"), remap_user);
  }
  const auto cloud_row = [&req](const std::string& name, const std::optional<std::string>& store,
                                const std::optional<std::string>& typed) {
    return cloud_user_row_for_login(req, name, store, typed);
  };
  return services::auth::check_password_with_cloud(
      db_session(req), std::move(user), username, password, store_uuid,
      setting_text(req.app().settings(), "DEVICE_UUID"), cloud_row, remap_user);
}

}  // namespace kov::routes::auth
