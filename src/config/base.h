// The system's settings: every setting settled once at start from the environment, the shipped
// secrets module, the private secrets file or its default, and the readers of those sources.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/secrets.h"
#include "platform/orm/sqlite_handle.h"
#include "platform/sys/machine_facts.h"
#include "platform/sys/random.h"

namespace kov::config {

// The cloud service's base address when nothing configures another one.
inline constexpr std::string_view PORTAL_URL_DEFAULT = "https://portal.kovrinda.example";
// The private secrets file: lines of NAME = "value", read as data and never run.
inline constexpr std::string_view SECRETS_FILE_EXTENSION = ".conf";
inline constexpr std::string_view SECRETS_FILE_NAME = "app_secrets.conf";

// A setting or a secrets file stops start-up; the text names the setting or the file and line,
// never a secret value.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- Secrets sources -----------------------------------------------------------------------------

// Parses a private secrets file: blank lines and lines starting with '#' are skipped, every other line
// must be NAME = "value" (backslash escapes \" and \\). path only names the file in errors.
Secrets parse_secrets(std::string_view text, const std::string& path);

// Candidate paths of the private secrets file, in search order.
std::vector<std::string> private_secret_paths(const sys::MachineFacts& facts);
// The file's values, or nullopt when path is not an existing regular file with the right extension.
// Throws ConfigError when the file cannot be read or a line is malformed.
std::optional<Secrets> exec_secret_file(const std::string& path);
// The first candidate file that exists; later candidates are never opened.
std::optional<Secrets> load_private_module(const sys::MachineFacts& facts);
// The shipped module when the build has one, else the first private file.
std::optional<Secrets> load_secret_module(const Secrets* shipped, const sys::MachineFacts& facts);

// The two loaded sources: `secrets` serves the values that may ship, `private_secrets` the secrets.
struct SecretSources {
  std::optional<Secrets> secrets;
  std::optional<Secrets> private_secrets;

  static SecretSources load(const Secrets* shipped, const sys::MachineFacts& facts);
  // A defined value is returned unchanged, even when empty; an undefined one gives the default.
  std::string secret(std::string_view name, std::string_view fallback = "") const;
  std::string private_secret(std::string_view name, std::string_view fallback = "") const;
};

// The environment value when set and not empty, else the fallback; trimmed either way.
std::string env_secret(const sys::MachineFacts& facts, const std::string& name,
                       std::string_view fallback = "");

// The first of the two candidates that is not empty once trimmed, else PORTAL_URL_DEFAULT.
std::string resolve_portal_url(const std::optional<std::string>& from_env = std::nullopt,
                               const std::optional<std::string>& from_file = std::nullopt);

// The session-signing key and its source: "environment", "file", "generated" or "ephemeral".
struct ResolvedSecretKey {
  std::string key;
  std::string source;
};
ResolvedSecretKey resolve_secret_key(sys::MachineFacts& facts, sys::Random& random,
                                     const SecretSources& sources);

// --- Settings ------------------------------------------------------------------------------------

// Every setting, by its own name. Built once by load(); the three database settings and the
// database path exist only on a till (IS_RENDER false).
struct Config {
  std::string APP_ENV;
  bool IS_RENDER = false;
  std::string RENDER_PORTAL_URL;
  std::string SUPABASE_DB_POOLER_URL;
  std::string GITHUB_TOKEN;

  std::optional<std::string> db_path;
  std::optional<std::string> SQLALCHEMY_DATABASE_URI;
  std::optional<bool> SQLALCHEMY_TRACK_MODIFICATIONS;
  // The engine's connection factory (create_encrypted_connection bound to db_path) and how many idle
  // connections the data layer keeps open from it; empty when IS_RENDER.
  std::function<orm::SqliteHandle()> engine_creator;
  std::size_t engine_pool_size = 0;
  // Opens the browser-session file beside the database (create_session_connection bound to db_path);
  // empty when IS_RENDER.
  std::function<orm::SqliteHandle()> session_creator;

  std::string SECRET_KEY;
  std::string SECRET_KEY_SOURCE;
  std::string APP_TIMEZONE = "Africa/Lagos";
  std::string APP_VERSION = "2.3.1";
  std::chrono::seconds PERMANENT_SESSION_LIFETIME{std::chrono::hours(24 * 30)};
  std::chrono::seconds REMEMBER_COOKIE_DURATION{std::chrono::hours(24 * 30)};
  bool SESSION_REFRESH_EACH_REQUEST = true;
  std::string MAIL_SERVER;
  long long MAIL_PORT = 587;
  bool MAIL_USE_TLS = true;
  bool MAIL_USE_SSL = false;
  std::string MAIL_USERNAME;
  std::string MAIL_PASSWORD;
  std::string MAIL_DEFAULT_SENDER;
  std::optional<long long> MAIL_MAX_EMAILS;
  bool MAIL_ASCII_ATTACHMENTS = false;
  long long MAIL_TIMEOUT = 30;
  bool MAIL_DEBUG = false;
  bool MAIL_SUPPRESS_SEND = false;
  std::string SUPABASE_URL;
  std::string SUPABASE_ANON_KEY;
  std::string SUPABASE_SERVICE_ROLE_KEY;
  std::string SCHEDULER_TIMEZONE = "Africa/Lagos";
  long long SYNC_PUSH_BATCH_SIZE = 1000;
  long long SYNC_CLOCK_MAX_SKEW_SECONDS = 120;

  // Reads every source once. facts and random must outlive the engine creator. May create the data
  // folder and the session-key file; throws ConfigError for a bad setting or secrets file.
  static Config load(sys::MachineFacts& facts, sys::Random& random, const Secrets* shipped);

  // Every setting as name -> JSON value in definition order; the list holds secrets (SECRET_KEY, the
  // mail password, the cloud keys), so it is copied into settings, never logged. Durations are in seconds,
  // the engine options {"creator": ..., "pool_size": n}.
  std::vector<std::pair<std::string, nlohmann::json>> items() const;
  nlohmann::json to_json() const;
};

// The process's configuration, loaded from the real machine on first use.
const Config& get_config();

}  // namespace kov::config
