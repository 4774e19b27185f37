/*
 * Copies a cloud user row into the local user table and decides whether a typed password is right
 * when the cloud has a say. One check trusts a matching local hash and asks the cloud only when
 * that fails; the other reads the cloud's row first and never lets the local hash decide. Both
 * write the row through copy_cloud_user, and only once the password has matched. The account they
 * return beside true is null when the row could not be copied, so a caller has to test both halves
 * of the pair, as sign_in does.
 */
#include "services/auth/cloud_users.h"

#include <cctype>

#include "config/logging_config.h"
#include "platform/crypto/password.h"
#include "platform/text/text.h"
#include "services/auth/cloud_rows.h"
#include "services/transaction.h"

namespace kov::services::auth {
Account copy_cloud_user(orm::Session& session, const Json& data, const CloudCopy& copy,
                        const RemapUser& remap) {
  const std::optional<std::string>& store_uuid = copy.store_uuid;
  const std::optional<std::string>& password = copy.password;
  const bool allow_missing_password = copy.allow_missing_password;
  if (!data.is_object() || data.empty()) return nullptr;
  const std::string uuid = json_text(data, "uuid"), username = json_text(data, "username");
  if (uuid.empty() || username.empty()) return nullptr;
  const std::string hash = json_text(data, "password_hash");
  // Declared before the turn on purpose: the switch has to be made before the write transaction
  // opens, and locals are destroyed in reverse order, so enforcement comes back only after the
  // turn has ended.
  ForeignKeysOff off(session);
  // The user is looked up and changed (with every record naming its old uuid) in one write turn.
  WriteTurn turn(session);
  auto user = session.query<models::User>().filter_by("uuid", orm::Value(uuid)).first();
  if (!user) {
    // Only a user of the same store may be matched by name: another store's user of that name is
    // another person.
    std::optional<std::string> store = json_text(data, "store_uuid");
    // With no store in the row or in the look-up this stays empty, and the name is then matched
    // only among users without a store.
    if (store->empty()) store = store_uuid;
    user = local_user_named(session, username, store);
  }
  // Only a new user needs a hash or the allowance. One already here is refreshed from a row
  // without a hash and keeps its own, unless the typed password replaces it below.
  if (!user && hash.empty() && !allow_missing_password) return nullptr;
  if (!user) {
    user = std::make_shared<models::User>();
    user->uuid = uuid;
    user->username = username;
    session.add(user);
  } else {
    // The till's own user takes the cloud's uuid: the records naming the old one follow it in the same
    // commit and are queued for the push after the user.
    if (user->uuid != uuid && remap) remap(session, user->uuid, uuid);
    // Set after the remap, which is handed the old uuid through this same field.
    user->uuid = uuid;
    user->username = username;
  }
  // A row that lacks the key leaves the local value alone.
  if (data.contains("name")) user->name = member_or(data, "name", std::nullopt);
  if (data.contains("email")) user->email = member_or(data, "email", std::nullopt);
  // The cloud's hash wins over the typed password, which is hashed here only when the row brings
  // none and the caller allowed that.
  if (!hash.empty()) {
    user->password_hash = hash;
  } else if (allow_missing_password && password && !password->empty()) {
    user->password_hash = crypto::generate_password_hash(*password);
  }
  const std::string row_role = text::lower(json_text(data, "role")),
                    local_role = text::lower(user->role.value_or(""));
  // The row's role first, then the user's own, then cashier: a row saying "ADMIN" stores "admin",
  // a blank row over a local "Owner" stores "owner", and two blanks make a cashier.
  user->role = !row_role.empty()     ? row_role
               : !local_role.empty() ? local_role
                                     : models::text_of(models::Role::cashier);
  user->active = cloud_bool(data.value("active", Json(nullptr)), user->active);
  user->blocked = cloud_bool(data.value("blocked", Json(nullptr)), user->blocked);
  user->deleted = cloud_bool(data.value("deleted", Json(nullptr)), user->deleted.value_or(false));
  if (const std::string s = json_text(data, "store_uuid"); !s.empty())
    user->store_uuid = s;
  else if (store_uuid && !store_uuid->empty())
    user->store_uuid = store_uuid;
  if (const std::string b = json_text(data, "branch_uuid"); !b.empty()) user->branch_uuid = b;
  // The order is the reverse of the store's above: the caller's device outranks the row's.
  if (copy.device_uuid)
    user->device_uuid = copy.device_uuid;
  else if (const std::string rd = json_text(data, "device_uuid"); !rd.empty())
    user->device_uuid = rd;
  turn.commit();
  return user;
}

std::pair<Account, bool> check_password_with_cloud(orm::Session& session, Account user,
                                                   const std::string& username, const std::string& password,
                                                   const std::optional<std::string>& store_uuid,
                                                   const std::optional<std::string>& device_uuid,
                                                   const CloudRow& cloud_row, const RemapUser& remap) {
  // A password the local record knows is settled without calling the cloud.
  if (user && user->check_password(password)) return {user, true};
  auto [row, verified] = cloud_row(username, store_uuid, password);
  // The cloud vouched for the password, so its row may come without a hash; the typed password
  // goes along to be hashed for the local copy.
  if (verified && row.is_object() && !row.empty())
    return {copy_cloud_user(session, row, {store_uuid, true, password, device_uuid}, remap), true};
  const std::string hash = json_text(row, "password_hash");
  // The cloud did not vouch for it, but the hash it sent can be checked here. That row has a hash,
  // so no typed password needs passing on.
  if (!hash.empty() && crypto::check_password_hash(hash, password))
    return {copy_cloud_user(session, row, {store_uuid, false, std::nullopt, device_uuid}, remap), true};
  return {user, false};
}

std::pair<Account, bool> check_password_with_cloud_account(
    orm::Session& session, Account local, const std::string& username, const std::string& password,
    const CloudAccounts& accounts, const std::optional<std::string>& device_uuid, const RemapUser& remap) {
  Json row;
  try {
    row = accounts.by_username(username);
  } catch (const std::exception& e) {
    config::get_logger("app")->warn("Sign-in could not read the cloud's account: {}", e.what());
    // Rethrown as its own type so that sign_in can answer "failed" with this text instead of
    // reporting a wrong password.
    throw CloudUnavailable(
        "The cloud database cannot be reached, so your password cannot be checked. Please try again in a "
        "moment.");
  }
  // A name the cloud does not have is refused even if the local record's hash would match.
  if (!row.is_object() || row.empty()) return {local, false};
  const std::string hash = json_text(row, "password_hash");
  if (hash.empty() || !crypto::check_password_hash(hash, password)) return {local, false};
  // No store is passed, so a look-up by name relies on the row's store alone.
  return {copy_cloud_user(session, row, {std::nullopt, false, std::nullopt, device_uuid}, remap), true};
}

}  // namespace kov::services::auth
