// Signing in and out of a till: the look-ups the sign-in pages make, the checks of a sign-in, and the
// event lines of signing in and out.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "models/stock_sales.h"
#include "models/tenancy.h"
#include "platform/orm/session.h"
#include "services/outcome.h"

namespace kov::services::auth {

using Account = std::shared_ptr<models::User>;

std::shared_ptr<models::Store> find_store(orm::Session& session, const std::string& uuid);
// The device record of this till (DEVICE_UUID); none without one.
std::shared_ptr<models::DeviceRegistry> find_device(orm::Session& session,
                                                    const std::optional<std::string>& device_uuid);
// The user's open shift, which signing out asks to confirm.
std::shared_ptr<models::POSShift> open_shift(orm::Session& session, const std::string& user_uuid);

// Holds SQLite's foreign-key enforcement off for the transaction that follows, so that a copied row
// may name a store, branch or device the till does not hold yet. Must be entered before the changes
// are made: the switch is ignored inside a transaction that has written.
class ForeignKeysOff {
 public:
  explicit ForeignKeysOff(orm::Session& session);
  ~ForeignKeysOff();
  ForeignKeysOff(const ForeignKeysOff&) = delete;
  ForeignKeysOff& operator=(const ForeignKeysOff&) = delete;

 private:
  orm::Session& session_;
};

// An event line of the sign-in pages, of the store given (the signed-in user's); committed with the
// foreign keys off. A failure is logged and rolled back, never the caller's.
void log_event(orm::Session& session, const std::optional<std::string>& store_uuid,
               const std::string& message);

// A till's own user of that name and store (none: a user without a store).
Account local_user_named(orm::Session& session, const std::string& username,
                         const std::optional<std::string>& store_uuid);

struct Credentials {
  std::string username, password;  // the username trimmed
  // On an enrolled till: its store, which the user must belong to, and its branch and device, which
  // the user's record takes.
  std::optional<std::string> store_uuid, branch_uuid, device_uuid;
};
// The password check beyond the local record (the cloud's copy of the user): the user to sign in and
// whether the password is right.
using PasswordCheck = std::function<std::pair<Account, bool>(Account local, const Credentials&)>;

// Checks a sign-in and stamps the user's last sign-in. Refused as invalid (a field missing), not_found
// (no such user or a wrong password), forbidden (blocked or deleted) or conflict (awaiting approval).
Outcome<Account> sign_in(orm::Session& session, const Credentials& credentials, const PasswordCheck& check);

}  // namespace kov::services::auth
