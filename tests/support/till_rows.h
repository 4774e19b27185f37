// The rows and requests the till fixtures share: branches, the active device record of an enrolled till,
// local users with a password, signing in through the login form, and reading the flashes an answer
// shows. Each fixture keeps its own names and values; these only spare writing the rows out again.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/factory.h"
#include "models/tenancy.h"
#include "platform/crypto/password.h"
#include "platform/orm/orm.h"
#include "platform/web/app.h"
#include "platform/web/flash.h"
#include "platform/web/test_client.h"

namespace kov::testing {

// A stand-in page: its endpoint and the flashes it would show, as JSON.
inline web::Response stand_in(web::Request& req) {
  return web::jsonify({{"endpoint", req.endpoint()}, {"flashes", web::get_flashed_messages(req, true)}});
}

// Adds a branch of a store to the session (not committed); `active` unset leaves the column empty.
inline std::shared_ptr<models::Branch> add_branch(orm::Session& s, const std::string& uuid,
                                                  const std::string& store, const std::string& name,
                                                  std::optional<bool> active = std::nullopt) {
  auto b = std::make_shared<models::Branch>();
  b->uuid = uuid;
  b->store_uuid = store;
  b->name = name;
  b->is_active = active;
  s.add(b);
  return b;
}

// Commits an active device record of the store's branch and points the till's settings at it, as an
// enrolled till has them; answers the record's uuid (`uuid` when given, as the cloud already holds it).
inline std::string add_active_device(web::App& app, orm::Session& s, const std::string& store,
                                     const std::string& branch, const std::string& stable_identifier,
                                     const std::string& device_key, const std::string& uuid = {}) {
  auto device = std::make_shared<models::DeviceRegistry>();
  if (!uuid.empty()) device->uuid = uuid;
  device->stable_identifier = stable_identifier;
  device->store_uuid = store;
  device->branch_uuid = branch;
  device->activation_status = "active";
  device->is_active = true;
  device->device_key = device_key;
  s.add(device);
  s.commit();
  app.settings().update({{"STORE_UUID", store},
                         {"BRANCH_UUID", branch},
                         {"DEVICE_UUID", device->uuid},
                         {"DEVICE_KEY", device_key}});
  return device->uuid;
}

// A local user (not yet added to a session) named after its user name, with the password hashed.
inline std::shared_ptr<models::User> new_user(const std::string& username, const std::string& password,
                                              const std::string& role,
                                              const std::optional<std::string>& store, bool active = true,
                                              bool blocked = false) {
  auto user = std::make_shared<models::User>();
  user->username = username;
  user->name = username;
  user->role = role;
  user->active = active;
  user->blocked = blocked;
  user->store_uuid = store;
  user->password_hash = crypto::generate_password_hash(password, "pbkdf2:sha256:1000");
  return user;
}

// Posts the login form.
inline web::TestResponse post_login(web::TestClient& c, const std::string& username,
                                    const std::string& password) {
  web::RequestOptions o;
  o.form = {{"username", username}, {"password", password}};
  return c.post("/auth/login", o);
}

// The flashes an answer's page shows: the rendered page's, or those of the page a redirect leads to (a
// stand-in page answers them as JSON).
inline web::Json flashes(web::TestClient& c, const web::TestResponse& r) {
  if (r.status >= 300 && r.status < 400) return flashes(c, c.get(r.location()));
  if (!r.templates.empty())
    return r.templates.back().context["session"].value("_flashes", web::Json::array());
  return r.json().value("flashes", web::Json::array());
}

}  // namespace kov::testing
