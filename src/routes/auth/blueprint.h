// The `auth` blueprint: the landing page of a till without a store, owner registration, sign-in and
// sign-out, device enrolment and its first synchronisation, deactivation, and password recovery.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud_client/supabase_client.h"
#include "models/tenancy.h"
#include "platform/http/client.h"
#include "platform/orm/orm.h"
#include "platform/web/blueprint.h"
#include "platform/web/request.h"
#include "routes/network/blueprint.h"
#include "services/auth/cloud_rows.h"
#include "services/auth/cloud_users.h"
#include "services/auth/signin.h"

namespace kov::routes::auth {

using web::Json;

// What the blueprint needs of the rest of the program; every member has a working default.
struct AuthOptions {
  // `_supabase`: a new cloud client whose connection check answered, or null. Default: a
  // SupabaseClient over the application's settings, checked with validate_connection.
  std::function<std::shared_ptr<cloud_client::SupabaseClient>(web::App&)> supabase;
  // One manual, forced synchronisation in the calling thread: its result, or none when the
  // application holds no sync manager. Default: none.
  std::function<std::optional<bool>(web::App&)> sync;
  // The same synchronisation as sign-in and sign-out run it: the page waits for it a bounded time and
  // the cycle finishes in the background. Default: `sync`.
  std::function<std::optional<bool>(web::App&)> sign_in_sync;
  // The computer's network name (the device name of an enrolment without a device record).
  std::function<std::string()> host_name;
  // The till's address on the shop's network, for reset links. Default: network::get_local_ip.
  network::LocalIp local_ip;
  // The tables deactivation drops and creates again. Default: every table of the data model.
  std::function<std::vector<const orm::Table*>()> tables;
  // The device-token state file, removed by deactivation. Default: none to remove.
  std::function<std::filesystem::path(web::App&)> state_file;
  // After deactivation's wipe: this till's own device record made again (unlinked, as start-up makes
  // it), answering its uuid, so that the till can be enrolled again without a restart. Default: none;
  // the till then needs a restart before it can be enrolled.
  std::function<std::optional<std::string>(web::App&)> own_device;
  // How the reset relay reaches the cloud service. Default: a plain HTTP client.
  std::shared_ptr<http::Sender> portal_transport;
  // "Now" of reset-token expiries and authenticator codes. Default: the real clock.
  std::function<orm::Timestamp()> now;
  // On the cloud service: the cloud's own account rows, read and written with the service key; its
  // sign-ins and password resets go by them, not by the process's cache. Default: none.
  std::function<std::shared_ptr<const services::auth::CloudAccounts>(web::App&)> cloud_accounts;
};

// The browser that enrolls a till keeps the store in its session until the till's first pull has run,
// so that the loading page opens for it even when nobody is signed in (a store's second till).
inline constexpr const char* FIRST_PULL_SESSION_KEY = "first_pull_store";
bool first_pull_pending(const web::Session& session, const std::string& store_uuid);

// The mail server named in the hints of the mail failures (the default of MAIL_SERVER).
inline constexpr const char* DEFAULT_MAIL_HOST = "smtp.gmail.com";

// The sentence the reset request page shows when no mail could go out for this reason.
std::string reset_help_text(const std::string& reason);

// The e-mail address pattern; a text is an address when it matches from its first character to its
// end, or to a single line feed that ends it.
inline constexpr const char* EMAIL_PATTERN = "^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}$";
bool is_email(std::string_view text);

// Renders and sends one password-reset mail (the cloud form on the cloud service, else the till's form
// with its shop-network sentence) through the application's mail sender; false, with a log line, when
// it could not be handed to the mail server. An empty name greets "there".
bool send_reset_email(web::Request& req, const std::string& to, const std::string& name,
                      const std::string& url);

// The blueprint `auth` with the whole route table, prefix /auth.
web::Blueprint bp(AuthOptions options = {});

// ---- Shared helpers, offered for the tests and the later portal pages --------------------------------

// STORE_UUID holds a non-empty text.
bool device_mode(const web::Settings& settings);
// A till in device mode, not the cloud service: the only place where deactivation can run.
bool enrolled_till(const web::Settings& settings);
// A flag of a cloud row, whatever its JSON type.
using services::auth::cloud_bool;
// The letters and digits of a text (of any script), upper-cased, as UTF-8: an enrolment code's
// canonical form.
std::string normalised_code(std::string_view raw);
// The digest of an enrolment code: SHA-256 hex of its canonical form.
std::string hash_code(std::string_view raw);
// A cloud function's answer reduced to one object (first element of a list, `data` member, ...).
Json activation_rpc_payload(const Json& result);

// The cloud row of a user name: (row or null, whether the cloud checked the password itself).
std::pair<Json, bool> cloud_user_row_for_login(web::Request& req, const std::string& username,
                                               const std::optional<std::string>& store_uuid,
                                               const std::optional<std::string>& password);
// Writes a cloud user row into the local table (created or refreshed) and commits; null when the row
// cannot be copied.
std::shared_ptr<models::User> upsert_user_from_cloud(
    web::Request& req, const Json& data, const std::optional<std::string>& store_uuid,
    bool allow_missing_password = false, const std::optional<std::string>& password = std::nullopt);
// The sign-in's password check: the local record first, then the cloud and a local copy.
std::pair<std::shared_ptr<models::User>, bool> password_ok_with_cloud_refresh(
    web::Request& req, std::shared_ptr<models::User> user, const std::string& username,
    const std::string& password, const std::optional<std::string>& store_uuid);

// Commits with SQLite's foreign-key enforcement off (see the service).
using services::auth::ForeignKeysOff;

}  // namespace kov::routes::auth
