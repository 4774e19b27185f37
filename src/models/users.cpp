// The user record's own behaviour: its pushed row, passwords in the shared hash text forms, the
// sign-in stamp and the permission questions the pages ask.
#include "config/logging_config.h"
#include "database/turn.h"
#include "models/sync_record.h"
#include "models/tenancy.h"
#include "platform/crypto/password.h"

namespace kov::models {

namespace {

bool is_owner_or_admin(const User& user) { return user.has_role(Role::owner) || user.has_role(Role::admin); }

}  // namespace

nlohmann::ordered_json User::to_dict() const {
  return models::to_dict(*this, {"reset_token", "reset_token_expires"});
}

void User::set_password(std::string_view password) {
  password_hash = crypto::generate_password_hash(password, crypto::kPbkdf2Method);
}

bool User::check_password(std::string_view password) const {
  return crypto::check_password(*config::get_logger("app"), username.value_or(""), password_hash, password);
}

void User::update_last_login(orm::Session& session) {
  last_login = utcnow();
  // Inside a write turn the stamp goes with the turn's own writes, at its commit.
  if (session.writing()) return;
  database::WriteTurn turn(session);
  turn.commit();
}

std::string User::shown_name() const {
  if (name && name->find_first_not_of(" \t\r\n") != std::string::npos) return *name;
  return username.value_or("");
}

bool User::can_manage_store() const { return has_role(Role::owner) && active && !blocked; }
bool User::can_approve_users() const { return has_role(Role::owner) && active && !blocked; }

bool User::in_same_store(const User& other) const {
  return store_uuid && !store_uuid->empty() && store_uuid == other.store_uuid;
}

// A blocked owner or admin keeps the role but none of its powers; `active` is not asked here.
bool User::can_manage_users() const { return is_owner_or_admin(*this) && !blocked; }
bool User::can_create_admins() const { return is_owner_or_admin(*this) && !blocked; }
bool User::can_access_admin_tools() const { return is_owner_or_admin(*this) && !blocked; }

bool User::may_reset_password_of(const User& target) const {
  if (blocked) return false;
  if (target.uuid == uuid) return true;
  if (!in_same_store(target)) return false;
  if (has_role(Role::owner)) return true;
  return has_role(Role::admin) && !target.has_role(Role::owner);
}

}  // namespace kov::models
