/*
 * Config::load settles the settings in one pass, and get_config keeps the result for the whole
 * process. Most configurable values follow one path: the environment variable, then a value from a
 * secrets source, then a built-in default. The secrets file is found by walking the candidate
 * paths and parsed line by line into names and values. A malformed line or a number that does not
 * parse throws ConfigError and ends the load. Database factories are set only when APP_ENV is not
 * "render", and they open nothing until called.
 */
#include "config/base.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>
#include <sstream>

#include "config/path_text.h"
#include "config/utils.h"

namespace kov::config {

namespace {

using detail::is_windows;
using detail::join_path;
using detail::lower;
using detail::trim;

// Default pool size handed to the data layer: 12 server workers and the sync thread rarely hold
// more than a few connections at once, and an idle connection costs only its page cache.
constexpr std::size_t kEnginePoolSize = 8;
constexpr std::string_view kDefaultMailServer = "smtp.gmail.com";

// The cast matters: std::isalpha and std::isalnum are undefined for negative values, which a plain
// char can hold for bytes above 127.
bool is_name_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// One NAME = "value" line (already known not to be blank or a comment), or nullopt when malformed.
std::optional<std::pair<std::string, std::string>> parse_assignment(std::string_view line) {
  // One cursor, i, moves through the line and each part must start where the last one ended, with
  // blanks allowed between them.
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  };
  skip_blanks();
  // A name cannot begin with a digit, so 2FA = "x" is malformed while _2FA = "x" is accepted.
  if (i >= line.size() || !is_name_start(line[i])) return std::nullopt;
  const std::size_t name_start = i;
  while (i < line.size() && is_name_char(line[i])) ++i;
  std::string name(line.substr(name_start, i - name_start));
  skip_blanks();
  if (i >= line.size() || line[i] != '=') return std::nullopt;
  ++i;
  skip_blanks();
  if (i >= line.size() || line[i] != '"') return std::nullopt;
  ++i;
  std::string value;
  bool closed = false;
  while (i < line.size()) {
    char c = line[i++];
    if (c == '"') {
      closed = true;
      break;
    }
    // A backslash is special only before a quote or another backslash: "a\"b" gives a"b and "a\\b"
    // gives a\b, while "a\nb" keeps its backslash and the letter n. A value that ends in a
    // backslash must therefore double it, or the closing quote is taken as text and the line
    // counts as unclosed.
    if (c == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) {
      value += line[i++];
      continue;
    }
    value += c;
  }
  if (!closed) return std::nullopt;
  skip_blanks();
  // Only spaces and tabs may follow the closing quote, so a trailing # remark makes the line
  // malformed.
  if (i != line.size()) return std::nullopt;
  return std::make_pair(std::move(name), std::move(value));
}

// Environment over a fallback: a variable that is set wins even when empty.
std::string env_over(const sys::MachineFacts& facts, const std::string& name, std::string fallback) {
  if (auto value = facts.env(name)) return *value;
  return fallback;
}

// Only "true", in any letter case, is true. A variable set to "1", "yes" or nothing is false, even
// where the fallback is "True".
bool env_bool(const sys::MachineFacts& facts, const std::string& name, std::string_view fallback) {
  return lower(env_over(facts, name, std::string(fallback))) == "true";
}

// The whole trimmed text must be a number that fits a long long: " +587 " gives 587, while "587x",
// "5.5" and a variable that is set but empty throw ConfigError.
long long env_int(const sys::MachineFacts& facts, const std::string& name, std::string_view fallback) {
  const std::string text = env_over(facts, name, std::string(fallback));
  std::string digits = trim(text);
  // std::from_chars accepts a minus sign but no plus sign, so a leading plus is removed first.
  if (!digits.empty() && digits.front() == '+') digits.erase(0, 1);
  long long value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || ec != std::errc() || ptr != end || (digits.front() == '-' && digits.size() == 1))
    throw ConfigError("Setting " + name + " must be a whole number; the environment gives \"" + text + "\".");
  return value;
}

}  // namespace

// --- Secrets sources -----------------------------------------------------------------------------

Secrets parse_secrets(std::string_view text, const std::string& path) {
  Secrets values;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    // Without a further newline, end is npos: substr then takes the rest as the last line and the
    // text becomes empty, which ends the loop. A final newline therefore adds no extra line.
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Lines are split at \n only, so a file with Windows line ends leaves a \r here;
    // parse_assignment would reject it as text after the closing quote.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string trimmed = trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    auto assignment = parse_assignment(line);
    // The message names the place only: the line may hold a secret.
    if (!assignment)
      throw ConfigError("Private secrets file " + path + ", line " + std::to_string(line_number) +
                        ": expected NAME = \"value\".");
    // A name given twice keeps the value of its later line.
    values[assignment->first] = std::move(assignment->second);
  }
  return values;
}

// Builds paths without looking at the disk. The one named by KOVRINDA_SECRETS_FILE comes first and
// so wins over the user's folder, the root folder and etc/secrets; a blank variable adds no
// candidate.
std::vector<std::string> private_secret_paths(const sys::MachineFacts& facts) {
  std::vector<std::string> paths;
  const std::string file(SECRETS_FILE_NAME);
  if (auto env = facts.env("KOVRINDA_SECRETS_FILE")) {
    if (std::string path = trim(*env); !path.empty()) paths.push_back(path);
  }
  if (is_windows(facts)) {
    if (auto appdata = facts.env("APPDATA")) {
      if (std::string base = trim(*appdata); !base.empty())
        paths.push_back(join_path(facts, join_path(facts, base, "Kovrinda"), file));
    }
    // These two paths carry no drive letter, so Windows resolves them against the root of the
    // current drive.
    paths.push_back("\\" + file);
    paths.push_back("\\etc\\secrets\\" + file);
  } else {
    paths.push_back(
        join_path(facts, join_path(facts, join_path(facts, facts.home_dir(), ".config"), "kovrinda"), file));
    paths.push_back("/" + file);
    paths.push_back("/etc/secrets/" + file);
  }
  return paths;
}

// The two kinds of failure differ for the search: nullopt lets load_private_module try the next
// path, while an exception stops it, so a broken file is not passed over in favour of a later one.
std::optional<Secrets> exec_secret_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The ending is compared exactly, and the check also holds for the path from
  // KOVRINDA_SECRETS_FILE: an existing file with another ending is skipped without a message.
  if (!path.ends_with(SECRETS_FILE_EXTENSION)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  if (in) content << in.rdbuf();
  // Only the input stream is tested. Copying an empty file sets the fail bit on content, not on
  // in, so an empty file passes and yields an empty set of values.
  if (!in || in.bad()) throw ConfigError("Private secrets file " + path + " exists but could not be read.");
  return parse_secrets(content.str(), path);
}

// The first file found ends the search even if it defines nothing, since an empty Secrets is still
// a value; files are not merged.
std::optional<Secrets> load_private_module(const sys::MachineFacts& facts) {
  for (const auto& path : private_secret_paths(facts)) {
    if (auto secrets = exec_secret_file(path)) return secrets;
  }
  return std::nullopt;
}

std::optional<Secrets> load_secret_module(const Secrets* shipped, const sys::MachineFacts& facts) {
  if (shipped != nullptr) return *shipped;
  return load_private_module(facts);
}

// With a shipped module the two members differ; without one, both come from the same search for
// the private file, which then runs twice.
SecretSources SecretSources::load(const Secrets* shipped, const sys::MachineFacts& facts) {
  SecretSources sources;
  sources.secrets = load_secret_module(shipped, facts);
  sources.private_secrets = load_private_module(facts);
  return sources;
}

// The fallback covers both a source that was not found and a name the source does not define.
std::string SecretSources::secret(std::string_view name, std::string_view fallback) const {
  if (!secrets) return std::string(fallback);
  auto it = secrets->find(name);
  return it == secrets->end() ? std::string(fallback) : it->second;
}

// Looks only in the private file, so a name defined in the shipped module alone gives the fallback
// here.
std::string SecretSources::private_secret(std::string_view name, std::string_view fallback) const {
  if (!private_secrets) return std::string(fallback);
  auto it = private_secrets->find(name);
  return it == private_secrets->end() ? std::string(fallback) : it->second;
}

// Unlike env_over, a variable that is set but empty gives way to the fallback. One holding only
// blanks still counts as set and is trimmed to "".
std::string env_secret(const sys::MachineFacts& facts, const std::string& name, std::string_view fallback) {
  auto value = facts.env(name);
  return trim(value && !value->empty() ? std::string_view(*value) : fallback);
}

std::string resolve_portal_url(const std::optional<std::string>& from_env,
                               const std::optional<std::string>& from_file) {
  // The order of this list is the precedence. A blank environment value does not hide the file's:
  // with "  " from the environment and a usable address in the file, the second round returns the
  // file's.
  for (const auto* candidate : {&from_env, &from_file}) {
    if (*candidate) {
      if (std::string url = trim(**candidate); !url.empty()) return url;
    }
  }
  return std::string(PORTAL_URL_DEFAULT);
}

// Goes from the most explicit source to the least and stops at the first key that is not empty, so
// get_or_create_secret_key runs only when neither the environment nor the private file gives one.
ResolvedSecretKey resolve_secret_key(sys::MachineFacts& facts, sys::Random& random,
                                     const SecretSources& sources) {
  if (std::string key = env_secret(facts, "SECRET_KEY"); !key.empty()) return {key, "environment"};
  if (std::string key = sources.private_secret("SECRET_KEY"); !key.empty()) return {key, "file"};
  SessionKey session = get_or_create_secret_key(facts, random);
  // "ephemeral" marks a key that get_or_create_secret_key could not report as stored.
  return {session.key, session.stored ? "generated" : "ephemeral"};
}

// --- Settings ------------------------------------------------------------------------------------

Config Config::load(sys::MachineFacts& facts, sys::Random& random, const Secrets* shipped) {
  // Loaded before any setting is worked out, so a malformed secrets file throws even when the
  // environment supplies every value.
  const SecretSources sources = SecretSources::load(shipped, facts);
  // Values that may ship come through secret(); the secrets, the release token and the pooler URL
  // (which carries a database password) only through private_secret(), so no build contains them.
  const std::string file_supabase_url = sources.secret("SUPABASE_URL");
  const std::string file_supabase_anon_key = sources.secret("SUPABASE_ANON_KEY");
  const std::string file_mail_username = sources.private_secret("MAIL_USERNAME");
  const std::string file_mail_password = sources.private_secret("MAIL_PASSWORD");
  const std::string file_mail_default_sender = sources.private_secret("MAIL_DEFAULT_SENDER");
  const std::string file_app_env = sources.secret("APP_ENV", "local");
  const std::string file_render_portal_url = sources.secret("RENDER_PORTAL_URL");
  const std::string file_pooler_url = sources.private_secret("SUPABASE_DB_POOLER_URL");
  const std::string file_github_token = sources.private_secret("GITHUB_TOKEN");

  Config c;
  c.APP_ENV = env_over(facts, "APP_ENV", file_app_env);
  // The comparison is exact: "Render" or an empty APP_ENV counts as a till and gets the database
  // settings below.
  c.IS_RENDER = c.APP_ENV == "render";
  // The raw optional is passed instead of env_over's result, because here an empty variable must
  // fall through to the file and then to the default.
  c.RENDER_PORTAL_URL = resolve_portal_url(facts.env("RENDER_PORTAL_URL"), file_render_portal_url);
  c.SUPABASE_DB_POOLER_URL = env_over(facts, "SUPABASE_DB_POOLER_URL", file_pooler_url);
  c.GITHUB_TOKEN = env_over(facts, "GITHUB_TOKEN", file_github_token);

  if (!c.IS_RENDER) {
    // The data folder is created even when LOCAL_DB points elsewhere: the session key lives there.
    const std::string system_db_path = get_db_path(facts);
    auto local_db = facts.env("LOCAL_DB");
    // An empty LOCAL_DB would open a private temporary database that vanishes with each connection.
    const std::string path = local_db && !local_db->empty() ? *local_db : system_db_path;
    c.db_path = path;
    c.SQLALCHEMY_DATABASE_URI = "sqlite:///" + path;
    c.SQLALCHEMY_TRACK_MODIFICATIONS = false;
    // The path is copied into the factory, but facts and random are held by reference and used at
    // each call, long after load has returned.
    c.engine_creator = [path, &facts, &random] { return create_encrypted_connection(path, facts, random); };
    c.engine_pool_size = kEnginePoolSize;
    c.session_creator = [path, &facts, &random] { return create_session_connection(path, facts, random); };
  }

  ResolvedSecretKey secret_key = resolve_secret_key(facts, random, sources);
  c.SECRET_KEY = std::move(secret_key.key);
  c.SECRET_KEY_SOURCE = std::move(secret_key.source);

  // A mail variable that is set but empty replaces the default or the file's value with empty
  // text, since env_over tests only whether it is set.
  c.MAIL_SERVER = env_over(facts, "MAIL_SERVER", std::string(kDefaultMailServer));
  c.MAIL_PORT = env_int(facts, "MAIL_PORT", "587");
  c.MAIL_USE_TLS = env_bool(facts, "MAIL_USE_TLS", "True");
  c.MAIL_USE_SSL = env_bool(facts, "MAIL_USE_SSL", "False");
  c.MAIL_USERNAME = env_over(facts, "MAIL_USERNAME", file_mail_username);
  c.MAIL_PASSWORD = env_over(facts, "MAIL_PASSWORD", file_mail_password);
  c.MAIL_DEFAULT_SENDER = env_over(facts, "MAIL_DEFAULT_SENDER", file_mail_default_sender);
  c.MAIL_DEBUG = env_bool(facts, "MAIL_DEBUG", "False");
  c.MAIL_SUPPRESS_SEND = env_bool(facts, "MAIL_SUPPRESS_SEND", "False");
  c.SUPABASE_URL = env_over(facts, "SUPABASE_URL", file_supabase_url);
  c.SUPABASE_ANON_KEY = env_over(facts, "SUPABASE_ANON_KEY", file_supabase_anon_key);
  // Read from the environment alone: with an empty fallback, an entry of this name in a secrets
  // source has no effect.
  c.SUPABASE_SERVICE_ROLE_KEY = env_over(facts, "SUPABASE_SERVICE_ROLE_KEY", "");
  c.SYNC_CLOCK_MAX_SKEW_SECONDS = env_int(facts, "SYNC_CLOCK_MAX_SKEW_SECONDS", "120");
  return c;
}

// The order of the add calls is the order of the list, so a new setting needs its own call here to
// appear in it and in to_json.
std::vector<std::pair<std::string, nlohmann::json>> Config::items() const {
  using nlohmann::json;
  std::vector<std::pair<std::string, json>> out;
  auto add = [&out](std::string name, json value) { out.emplace_back(std::move(name), std::move(value)); };
  add("APP_ENV", APP_ENV);
  add("IS_RENDER", IS_RENDER);
  add("RENDER_PORTAL_URL", RENDER_PORTAL_URL);
  add("SUPABASE_DB_POOLER_URL", SUPABASE_DB_POOLER_URL);
  add("GITHUB_TOKEN", GITHUB_TOKEN);
  // The database entries are left out when unset, not listed as null, so a reader can tell the two
  // kinds of installation apart by the missing names.
  if (SQLALCHEMY_DATABASE_URI) add("SQLALCHEMY_DATABASE_URI", *SQLALCHEMY_DATABASE_URI);
  if (SQLALCHEMY_TRACK_MODIFICATIONS) add("SQLALCHEMY_TRACK_MODIFICATIONS", *SQLALCHEMY_TRACK_MODIFICATIONS);
  // A function has no JSON form, so the factory's name stands in for it beside the real pool size.
  if (engine_creator)
    add("SQLALCHEMY_ENGINE_OPTIONS",
        json{{"creator", "create_encrypted_connection"}, {"pool_size", engine_pool_size}});
  add("SECRET_KEY", SECRET_KEY);
  add("SECRET_KEY_SOURCE", SECRET_KEY_SOURCE);
  add("APP_TIMEZONE", APP_TIMEZONE);
  add("APP_VERSION", APP_VERSION);
  // count() gives whole seconds: the default of 30 days becomes 30 * 24 * 3600 = 2592000.
  add("PERMANENT_SESSION_LIFETIME", PERMANENT_SESSION_LIFETIME.count());
  add("REMEMBER_COOKIE_DURATION", REMEMBER_COOKIE_DURATION.count());
  add("SESSION_REFRESH_EACH_REQUEST", SESSION_REFRESH_EACH_REQUEST);
  add("MAIL_SERVER", MAIL_SERVER);
  add("MAIL_PORT", MAIL_PORT);
  add("MAIL_USE_TLS", MAIL_USE_TLS);
  add("MAIL_USE_SSL", MAIL_USE_SSL);
  add("MAIL_USERNAME", MAIL_USERNAME);
  add("MAIL_PASSWORD", MAIL_PASSWORD);
  add("MAIL_DEFAULT_SENDER", MAIL_DEFAULT_SENDER);
  // An unset limit is kept as an explicit null, unlike the database entries above. Both branches
  // are wrapped in json so that the conditional has one type.
  add("MAIL_MAX_EMAILS", MAIL_MAX_EMAILS ? json(*MAIL_MAX_EMAILS) : json(nullptr));
  add("MAIL_ASCII_ATTACHMENTS", MAIL_ASCII_ATTACHMENTS);
  add("MAIL_TIMEOUT", MAIL_TIMEOUT);
  add("MAIL_DEBUG", MAIL_DEBUG);
  add("MAIL_SUPPRESS_SEND", MAIL_SUPPRESS_SEND);
  add("SUPABASE_URL", SUPABASE_URL);
  add("SUPABASE_ANON_KEY", SUPABASE_ANON_KEY);
  add("SUPABASE_SERVICE_ROLE_KEY", SUPABASE_SERVICE_ROLE_KEY);
  add("SCHEDULER_TIMEZONE", SCHEDULER_TIMEZONE);
  add("SYNC_PUSH_BATCH_SIZE", SYNC_PUSH_BATCH_SIZE);
  add("SYNC_CLOCK_MAX_SKEW_SECONDS", SYNC_CLOCK_MAX_SKEW_SECONDS);
  return out;
}

// A nlohmann::json object sorts its keys by name, so the definition order is lost here; use
// items() where order matters. The result holds the same secrets.
nlohmann::json Config::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  for (auto& [name, value] : items()) out[name] = std::move(value);
  return out;
}

// The local static is initialised once, even when threads make the first call together, and later
// changes to the environment or files go unseen. If load throws, nothing is kept and the next call
// tries again.
const Config& get_config() {
  static const Config config =
      Config::load(sys::system_machine_facts(), sys::system_random(), shipped_secrets());
  return config;
}

}  // namespace kov::config
