// The cloud's copy of a user at sign-in: its row, the local record made or refreshed from it, and the
// password check that falls back on it.
#include "platform/crypto/crypto.h"
#include "platform/crypto/password.h"
#include "platform/web/app.h"
#include "routes/auth/parts.h"
#include "services/auth/signin.h"
#include "sync/engine/remap.h"

namespace kov::routes::auth {

using namespace parts;
using services::auth::member_or;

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
    try {
      db_session(req).rollback();
    } catch (...) {
    }
    app_log()->warn("_cloud_user_row_for_login: {}", e.what());
    return {nullptr, false};
  }
}

std::shared_ptr<models::User> upsert_user_from_cloud(web::Request& req, const Json& data,
                                                     const std::optional<std::string>& store_uuid,
                                                     bool allow_missing_password,
                                                     const std::optional<std::string>& password) {
  if (!data.is_object() || data.empty()) return nullptr;
  const std::string uuid = json_text(data, "uuid"), username = json_text(data, "username");
  if (uuid.empty() || username.empty()) return nullptr;
  const std::string hash = json_text(data, "password_hash");
  orm::Session& session = db_session(req);
  ForeignKeysOff off(session);
  auto user = session.query<models::User>().filter_by("uuid", orm::Value(uuid)).first();
  if (!user) {
    // Only a user of the same store may be matched by name: another store's user of that name is
    // another person.
    std::optional<std::string> store = json_text(data, "store_uuid");
    if (store->empty()) store = store_uuid;
    user = services::auth::local_user_named(session, username, store);
  }
  if (!user && hash.empty() && !allow_missing_password) return nullptr;
  if (!user) {
    user = std::make_shared<models::User>();
    user->uuid = uuid;
    user->username = username;
    session.add(user);
  } else {
    // The till's own user takes the cloud's uuid: the records naming the old one follow it in the same
    // commit and are queued for the push after the user.
    if (user->uuid != uuid) sync::engine::remap_user_references(session, user->uuid, uuid);
    user->uuid = uuid;
    user->username = username;
  }
  if (data.contains("name")) user->name = member_or(data, "name", std::nullopt);
  if (data.contains("email")) user->email = member_or(data, "email", std::nullopt);
  if (!hash.empty()) {
    user->password_hash = hash;
  } else if (allow_missing_password && password && !password->empty()) {
    user->password_hash = crypto::generate_password_hash(*password);
  }
  const std::string row_role = lower(json_text(data, "role")), local_role = lower(user->role.value_or(""));
  user->role = !row_role.empty() ? row_role : !local_role.empty() ? local_role : "cashier";
  user->active = cloud_bool(data.value("active", Json(nullptr)), user->active);
  user->blocked = cloud_bool(data.value("blocked", Json(nullptr)), user->blocked);
  user->deleted = cloud_bool(data.value("deleted", Json(nullptr)), user->deleted.value_or(false));
  if (const std::string s = json_text(data, "store_uuid"); !s.empty())
    user->store_uuid = s;
  else if (store_uuid && !store_uuid->empty())
    user->store_uuid = store_uuid;
  if (const std::string b = json_text(data, "branch_uuid"); !b.empty()) user->branch_uuid = b;
  if (auto d = setting_text(req.app().settings(), "DEVICE_UUID"))
    user->device_uuid = d;
  else if (const std::string rd = json_text(data, "device_uuid"); !rd.empty())
    user->device_uuid = rd;
  session.commit();
  return user;
}

std::pair<std::shared_ptr<models::User>, bool> password_ok_with_cloud_refresh(
    web::Request& req, std::shared_ptr<models::User> user, const std::string& username,
    const std::string& password, const std::optional<std::string>& store_uuid) {
  if (user && user->check_password(password)) return {user, true};
  auto [row, verified] = cloud_user_row_for_login(req, username, store_uuid, password);
  if (verified && row.is_object() && !row.empty())
    return {upsert_user_from_cloud(req, row, store_uuid, true, password), true};
  const std::string hash = json_text(row, "password_hash");
  if (!hash.empty() && crypto::check_password_hash(hash, password))
    return {upsert_user_from_cloud(req, row, store_uuid, false), true};
  return {user, false};
}

}  // namespace kov::routes::auth
