// The cloud's copy of a user at sign-in: the local record made or refreshed from the cloud's row, and
// the password check that falls back on the cloud when the local record does not know the password.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "services/auth/signin.h"

namespace kov::services::auth {

// Moves what names the till's own user (`old_uuid`) to the cloud's uuid for that person, in the
// session's transaction.
using RemapUser =
    std::function<void(orm::Session&, const std::string& old_uuid, const std::string& new_uuid)>;

struct CloudCopy {
  std::optional<std::string> store_uuid;  // of the look-up: the row's own store wins
  // A row without a password hash still makes a user, its password the one typed (`password`).
  bool allow_missing_password = false;
  std::optional<std::string> password;
  std::optional<std::string> device_uuid;  // this till (DEVICE_UUID), else the row's
};
// Writes the cloud row into the local table (created, or the user of that uuid, else of that name in
// the same store, refreshed) and commits with the foreign keys off; null when the row cannot be copied.
Account copy_cloud_user(orm::Session& session, const nlohmann::json& row, const CloudCopy& copy,
                        const RemapUser& remap);

// The cloud's row of a user name: (row or null, whether the cloud checked the password itself).
using CloudRow = std::function<std::pair<nlohmann::json, bool>(const std::string& username,
                                                               const std::optional<std::string>& store_uuid,
                                                               const std::optional<std::string>& password)>;
// The sign-in's password check: the local record first, then the cloud (which checked the password,
// or whose hash matches it) and a local copy of its row.
std::pair<Account, bool> check_password_with_cloud(orm::Session& session, Account user,
                                                   const std::string& username, const std::string& password,
                                                   const std::optional<std::string>& store_uuid,
                                                   const std::optional<std::string>& device_uuid,
                                                   const CloudRow& cloud_row, const RemapUser& remap);

// The cloud's own account rows, as only the cloud service reaches them (with the service key). A portal
// process keeps its users in a cache file of its own, which another process, a till or the portal may
// have outdated, so its sign-ins and password resets read and write these instead.
struct CloudAccounts {
  // The row of a user name, its password hash included; null when the cloud has none. Throws when
  // the cloud cannot be read.
  std::function<nlohmann::json(const std::string& username)> by_username;
  // The live rows of an e-mail address. Throws as by_username.
  std::function<std::vector<nlohmann::json>(const std::string& email)> by_email;
  // Makes a new hash the user's current password; false when the cloud has no such user. Throws when
  // the cloud could not take it.
  std::function<bool(const std::string& user_uuid, const std::string& password_hash)> set_password_hash;
};

// The cloud could not be asked whether a password is right: a sign-in there can be neither accepted
// nor refused as a wrong password. The message is for the person signing in.
class CloudUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The cloud service's password check: the cloud's current row decides, whatever this process's cache
// holds, with every hash format this system writes checked here; a match refreshes the cache from the
// row. Throws CloudUnavailable when the row cannot be read.
std::pair<Account, bool> check_password_with_cloud_account(
    orm::Session& session, Account local, const std::string& username, const std::string& password,
    const CloudAccounts& accounts, const std::optional<std::string>& device_uuid, const RemapUser& remap);

}  // namespace kov::services::auth
