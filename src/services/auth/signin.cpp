/*
 * Looks up what the sign-in pages need and carries out the sign-in itself. sign_in finds a local
 * candidate, lets the supplied check accept it or put another record in its place, and looks at
 * the account's state only once the password is right. The foreign-key switch and the look-up by
 * name also serve the copying of cloud users.
 */
#include "services/auth/signin.h"

#include <tuple>

#include "config/logging_config.h"
#include "models/logs.h"
#include "services/auth/cloud_users.h"
#include "services/transaction.h"

namespace kov::services::auth {

std::shared_ptr<models::Store> find_store(orm::Session& session, const std::string& uuid) {
  return session.query<models::Store>().filter_by("uuid", orm::Value(uuid)).first();
}

std::shared_ptr<models::DeviceRegistry> find_device(orm::Session& session,
                                                    const std::optional<std::string>& device_uuid) {
  if (!device_uuid) return nullptr;
  return session.query<models::DeviceRegistry>().filter_by("uuid", orm::Value(*device_uuid)).first();
}

std::shared_ptr<models::POSShift> open_shift(orm::Session& session, const std::string& user_uuid) {
  return session.query<models::POSShift>()
      .filter_by("user_uuid", orm::Value(user_uuid))
      .filter_by("status", orm::Value("Open"))
      .first();
}

ForeignKeysOff::ForeignKeysOff(orm::Session& session) : session_(session) {
  session_.end_read_transaction();
  session_.connection().exec("PRAGMA foreign_keys=OFF");
}

// Swallows any error, since an exception leaving a destructor would end the program. Declare the
// guard before the WriteTurn it covers, so that this runs after the turn is over.
ForeignKeysOff::~ForeignKeysOff() {
  try {
    session_.connection().exec("PRAGMA foreign_keys=ON");
  } catch (...) {
  }
}

void log_event(orm::Session& session, const std::optional<std::string>& store_uuid,
               const std::string& message) {
  try {
    ForeignKeysOff off(session);
    WriteTurn turn(session);
    auto row = std::make_shared<models::Log>();
    row->message = message;
    row->store_uuid = store_uuid;
    session.add(row);
    turn.commit();
  } catch (const std::exception& e) {
    // The turn has rolled back as it went out of scope.
    config::get_logger("app")->error("_log: {}", e.what());
  }
}

// An empty store counts as none, and none means users whose store is NULL, not users of any store.
// NULL needs its own condition because an SQL equality never matches it.
Account local_user_named(orm::Session& session, const std::string& username,
                         const std::optional<std::string>& store_uuid) {
  auto query = session.query<models::User>().filter_by("username", orm::Value(username));
  if (store_uuid && !store_uuid->empty())
    query.filter_by("store_uuid", orm::Value(*store_uuid));
  else
    query.where("store_uuid IS NULL");
  return query.first();
}

Outcome<Account> sign_in(orm::Session& session, const Credentials& credentials, const PasswordCheck& check) {
  if (credentials.username.empty() || credentials.password.empty())
    return refuse("Please enter both username and password.");
  auto query = session.query<models::User>().filter_by("username", orm::Value(credentials.username));
  // Unlike local_user_named, a missing store here leaves the name unrestricted.
  if (credentials.store_uuid) query.filter_by("store_uuid", orm::Value(*credentials.store_uuid));
  Account user;
  bool ok = false;
  try {
    // The check is called even when no local user was found, so it can supply one from the cloud.
    // The record it returns is the one used from here on.
    std::tie(user, ok) = check(query.first(), credentials);
  } catch (const CloudUnavailable& e) {
    return refuse(RefusalKind::failed, e.what());
  }
  // An unknown name and a wrong password get the same answer, which does not reveal which names
  // exist.
  if (!user || !ok) return refuse(RefusalKind::not_found, "Invalid username or password.");
  // Tested after the password, so only someone who knew it learns the account's state.
  if (user->blocked || user->deleted.value_or(false))
    return refuse(RefusalKind::forbidden, "This account has been deactivated.");
  if (!user->active)
    return refuse(RefusalKind::conflict, "Your account is awaiting approval from the store owner.");
  WriteTurn turn(session, {user.get()});
  // A till without a store leaves the user's branch and device as they were.
  if (credentials.store_uuid) {
    if (credentials.branch_uuid && user->branch_uuid != credentials.branch_uuid)
      user->branch_uuid = credentials.branch_uuid;
    if (credentials.device_uuid && user->device_uuid != credentials.device_uuid)
      user->device_uuid = credentials.device_uuid;
  }
  // Stamped before the commit, so the sign-in time and any new branch or device are saved
  // together.
  user->update_last_login(session);
  turn.commit();
  return user;
}

}  // namespace kov::services::auth
