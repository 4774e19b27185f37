#include "app/factory.h"

#include <cctype>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "app/damaged_database.h"
#include "app/data_model.h"
#include "app/disk_banner.h"
#include "app/guard.h"
#include "app/navigation.h"
#include "app/nul_text.h"
#include "routes/common/named_records.h"
#include "app/root.h"
#include "app/same_origin.h"
#include "app/start_check.h"
#include "app/template_context.h"
#include "cloud_service/accounts.h"
#include "cloud_service/cloud_service.h"
#include "cloud_service/service_routes.h"
#include "config/connection_pool.h"
#include "config/logging_config.h"
#include "config/utils.h"
#include "database/turn.h"
#include "decorators/decorators.h"
#include "filters/filters.h"
#include "migrations/db_migration.h"
#include "migrations/schema_repair.h"
#include "models/device_bootstrap.h"
#include "models/tenancy.h"
#include "platform/crypto/crypto.h"
#include "platform/dotenv/dotenv.h"
#include "platform/sys/random.h"
#include "platform/text/text.h"
#include "routes/backup/blueprint.h"
#include "routes/customer/blueprint.h"
#include "routes/dashboard/blueprint.h"
#include "routes/finance/blueprint.h"
#include "routes/owner/blueprint.h"
#include "routes/portal/blueprint.h"
#include "routes/pos/blueprint.h"
#include "routes/sales/blueprint.h"
#include "routes/sync/blueprint.h"
#include "routes/user/blueprint.h"
#include "services/finance/figures.h"
#include "services/updates/check_job.h"
#include "services/updates/checker.h"
#include "sync/sync_utils.h"

namespace kov::app {
namespace {

using web::Json;

using text::lower;

// A setting as Python would read it in a condition: false, 0, empty and null are false; texts are
// read as words so that "false" or "0" from an environment file do not switch a mode on.
bool is_true(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) {
    const std::string text = lower(value.get<std::string>());
    return text == "1" || text == "true" || text == "yes" || text == "on";
  }
  return false;
}

long long int_setting(const web::Settings& settings, const std::string& name, long long fallback) {
  const Json value = settings.get(name);
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number()) return static_cast<long long>(value.get<double>());
  if (value.is_string()) {
    try {
      std::size_t used = 0;
      const std::string text = value.get<std::string>();
      long long parsed = std::stoll(text, &used);
      if (used == text.size()) return parsed;
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The sync loop's pause: the setting SYNC_TICK_INTERVAL_SECONDS, else the environment variable of that
// name (a development till or a test rig that syncs every few seconds), else 20 seconds. A pause
// under one second would keep the loop spinning, so it falls back to the default.
int sync_tick_interval(const web::Settings& settings, const sys::MachineFacts& machine, spdlog::logger& log) {
  const std::string name = "SYNC_TICK_INTERVAL_SECONDS";
  web::Settings given;  // the value, under one name whichever source holds it
  if (!settings.get(name).is_null()) {
    given.set(name, settings.get(name));
  } else if (auto text = machine.env(name)) {
    given.set(name, *text);
  } else {
    return DEFAULT_SYNC_TICK_INTERVAL_SECONDS;
  }
  const long long seconds = int_setting(given, name, 0);
  if (seconds < 1 || seconds > 86400) {
    log.warn("{} is not a number of seconds from 1 to 86400; syncing every {}s", name,
             DEFAULT_SYNC_TICK_INTERVAL_SECONDS);
    return DEFAULT_SYNC_TICK_INTERVAL_SECONDS;
  }
  return static_cast<int>(seconds);
}

std::optional<std::string> optional_setting(const web::Settings& settings, const std::string& name) {
  const Json value = settings.get(name);
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

// Reads `.env` and puts each variable into the environment, replacing one of the same name. Parsed by
// the project's loader; applied through the machine, so that the process environment a test owns is
// the one that changes.
void load_dotenv(const std::filesystem::path& path, sys::MachineFacts& machine, spdlog::logger& log) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) return;
  std::ifstream in(path, std::ios::binary);
  if (!std::filesystem::is_regular_file(status) || !in)
    throw std::runtime_error("cannot read " + path.string());
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  const dotenv::Parsed parsed = dotenv::parse(text);
  for (const std::string& warning : parsed.warnings) log.warn("{} ({})", warning, path.string());
  for (const auto& entry : parsed.entries) machine.set_env(entry.name, entry.value);
}

// The till's permanent identifier, as the start-up device lookup and the request guard read it: one
// identity service for both (the process-wide one on the real machine), made on first use, so that an
// identifier that could not be saved is the same for both for the whole run.
class SharedIdentity {
 public:
  explicit SharedIdentity(sys::MachineFacts& machine) : machine_(machine) {}

  sync::DeviceIdentifier get() { return service().get_unique_device_identifier(); }

 private:
  sync::DeviceIdentityService& service() {
    std::lock_guard lock(mutex_);
    if (!service_) {
      if (&machine_ == &sys::system_machine_facts()) {
        service_ = std::shared_ptr<sync::DeviceIdentityService>(&sync::device_identity_service(),
                                                                [](sync::DeviceIdentityService*) {});
      } else {
        service_ = std::make_shared<sync::DeviceIdentityService>(machine_, sys::system_random());
      }
    }
    return *service_;
  }

  sys::MachineFacts& machine_;
  std::mutex mutex_;
  std::shared_ptr<sync::DeviceIdentityService> service_;
};

StartupServices with_defaults(StartupServices s, sys::MachineFacts& machine) {
  if (!s.events) s.events = data_model_events;
  if (!s.tables) s.tables = data_model_tables;
  if (!s.repair_database_schema) {
    s.repair_database_schema = [](web::App& app, orm::Database& db) {
      migrations::repair_database_schema(app, db);
    };
  }
  auto identity = std::make_shared<SharedIdentity>(machine);
  if (!s.get_or_create_store_and_device) {
    s.get_or_create_store_and_device = [identity](web::App&, orm::Database& db) -> DeviceIds {
      auto session = db.session();
      const auto found = models::get_or_create_store_and_device(session, [&identity] {
        auto id = identity->get();
        return models::DeviceIdentity{id.identifier, id.metadata};
      });
      return DeviceIds{found.store_uuid, found.device_uuid, found.branch_uuid};
    };
  }
  if (!s.find_device) s.find_device = find_device_record;
  if (!s.create_cloud_client) {
    s.create_cloud_client = [&machine](web::App& app) {
      cloud_client::SupabaseClientOptions client_options;
      client_options.settings = &app.settings();
      client_options.machine = &machine;
      return std::make_shared<cloud_client::SupabaseClient>(std::nullopt, std::nullopt,
                                                        std::move(client_options));
    };
  }
  if (!s.create_sync_manager) {
    // The manager reads the tenant identifiers from the settings at each cycle, not from `ids`.
    s.create_sync_manager = [&machine](web::App& app, std::shared_ptr<cloud_client::SupabaseClient> client,
                                       const DeviceIds&) {
      sync::engine::SyncManagerOptions manager_options;
      // Held by the manager, so that a tick still running while the application is torn down has it.
      manager_options.database = app.extension<orm::Database>(DB_EXTENSION);
      manager_options.loop.machine = &machine;
      manager_options.check_own_device = true;
      return std::make_shared<SyncManager>(app, std::move(client), std::move(manager_options));
    };
  }
  if (!s.load_user) s.load_user = [](const std::string& id) { return load_user(id); };
  if (!s.settings_record) s.settings_record = [](web::Request& req) { return settings_record(req); };
  if (!s.pending_users) s.pending_users = [](web::Request& req) { return pending_users(req); };
  if (!s.mark_activity) s.mark_activity = [](web::App&) { sync::mark_activity(); };
  if (!s.guard) {
    s.guard = [identity](web::App& app, const std::set<std::string>& always_public) {
      return make_guard(app, always_public, [identity] { return identity->get().identifier; });
    };
  }
  if (!s.blueprints) s.blueprints = default_blueprints;
  return s;
}

}  // namespace

const std::set<std::string>& always_public_endpoints() {
  static const std::set<std::string> endpoints = {
      "auth.login",           "auth.register",
      "auth.logout",          "auth.landing",
      "auth.activate",        "auth.api_activate",
      "auth.forgot_password", "auth.reset_password",
      "auth.recover_totp",    "static",
  };
  return endpoints;
}

const std::set<std::string>& activity_blueprints() {
  static const std::set<std::string> names = {"pos", "inventory", "sales", "customer"};
  return names;
}

bool is_cloud_host(std::string_view app_env) { return lower(app_env) == "render"; }

namespace {

// The cloud service's cache folder, removed with the application: the cache is of no use to another
// process, and copies of owners' rows should not outlive the process that needed them.
class CacheFolder {
 public:
  explicit CacheFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}
  ~CacheFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  CacheFolder(const CacheFolder&) = delete;
  CacheFolder& operator=(const CacheFolder&) = delete;

 private:
  std::filesystem::path folder_;
};

}  // namespace

std::string cloud_cache_database(const sys::MachineFacts& machine) {
  // A folder of its own per process, so that two processes of the service never share a cache and
  // nobody else on the host reads it.
  const std::filesystem::path folder =
      std::filesystem::path(machine.temp_dir()) /
      ("kovrinda-cloud-" + crypto::hex_encode(sys::system_random().bytes(8)));
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  return (folder / "cache.db").string();
}

void strip_server_only_keys(web::App& app, sys::MachineFacts& machine) {
  if (is_cloud_host(app.settings().get_string("APP_ENV"))) return;
  for (std::string_view key : SERVER_ONLY_KEYS) {
    const std::string name(key);
    app.settings().set(name, "");
    if (machine.env(name)) machine.unset_env(name);
  }
}

void strip_server_only_keys(web::App& app) { strip_server_only_keys(app, sys::system_machine_facts()); }

void restore_device_key(web::App& app, const std::optional<std::string>& device_uuid) {
  const auto db = app.extension<orm::Database>(DB_EXTENSION);
  if (!db) return;
  restore_device_key(app, device_uuid,
                     [&db](const std::string& uuid) { return find_device_record(*db, uuid); });
}

void restore_device_key(web::App& app, const std::optional<std::string>& device_uuid,
                        const FindDevice& find_device) {
  if (!device_uuid || device_uuid->empty()) return;
  const auto store = optional_setting(app.settings(), "STORE_UUID");
  if (!store || store->empty()) return;
  const std::optional<DeviceRecord> record = find_device(*device_uuid);
  if (record && record->device_key && !record->device_key->empty() &&
      models::state_named<models::Activation>(record->activation_status) == models::Activation::active &&
      record->is_active) {
    app.settings().set("DEVICE_KEY", *record->device_key);
  }
}

routes::auth::AuthOptions auth_options(const routes::network::LocalIp& local_ip, sys::MachineFacts* machine) {
  routes::auth::AuthOptions o;
  o.sync = [](web::App& app) { return sync_in_request(app, true, true); };
  o.sign_in_sync = [](web::App& app) { return sync::engine::sync_for_sign_in(app); };
  o.local_ip = local_ip;
  o.state_file = [machine](web::App&) {
    return std::filesystem::path(config::get_db_path(machine ? *machine : sys::system_machine_facts()))
               .parent_path() /
           "device_state.json";
  };
  o.cloud_accounts = [](web::App& app) { return cloud_service::service_accounts(app.settings()); };
  o.own_device = [](web::App& app) -> std::optional<std::string> {
    const auto make = app.extension<OwnDeviceRecord>(OWN_DEVICE_EXTENSION);
    return make ? (*make)(app) : std::nullopt;
  };
  return o;
}

std::vector<web::Blueprint> default_blueprints(const routes::network::LocalIp& local_ip) {
  std::vector<web::Blueprint> blueprints;
  blueprints.push_back(routes::auth::bp(auth_options(local_ip)));
  blueprints.push_back(routes::pos::bp());
  blueprints.push_back(routes::inventory::bp());
  blueprints.push_back(routes::customer::bp());
  blueprints.push_back(routes::dashboard::bp());
  blueprints.push_back(routes::sales::bp());
  routes::user::Options user_options;
  user_options.sync = [](web::App& app) { return sync_in_request(app, true, true); };
  blueprints.push_back(routes::user::bp(user_options));
  blueprints.push_back(routes::finance::bp());
  blueprints.push_back(routes::sync::bp());
  routes::owner::Options owner_options;
  owner_options.sync = user_options.sync;
  owner_options.local_ip = local_ip;
  blueprints.push_back(routes::owner::bp(owner_options));
  blueprints.push_back(routes::backup::bp());
  blueprints.push_back(routes::network::bp(local_ip));
  blueprints.push_back(routes::portal::bp());
  return blueprints;
}

mail::Settings mail_settings(const web::Settings& settings) {
  mail::Settings mail;
  mail.server = settings.get_string("MAIL_SERVER");
  mail.port = static_cast<int>(int_setting(settings, "MAIL_PORT", mail.port));
  mail.use_tls = is_true(settings.get("MAIL_USE_TLS", mail.use_tls));
  mail.use_ssl = is_true(settings.get("MAIL_USE_SSL", mail.use_ssl));
  mail.username = settings.get_string("MAIL_USERNAME");
  mail.password = settings.get_string("MAIL_PASSWORD");
  mail.default_sender = settings.get_string("MAIL_DEFAULT_SENDER");
  mail.timeout = std::chrono::seconds(int_setting(settings, "MAIL_TIMEOUT", 30));
  mail.suppress_send = is_true(settings.get("MAIL_SUPPRESS_SEND", false));
  return mail;
}

namespace {

// What every start-up step reads: the configuration, the machine, the start-up services, the caller's
// options and the application's logger.
struct Startup {
  const config::Config& config;
  sys::MachineFacts& machine;
  const StartupServices& services;
  const CreateAppOptions& options;
  spdlog::logger& log;

  // Tells the caller that the step `name` begins.
  void step(std::string_view name) const {
    if (options.on_step) options.on_step(name);
  }
};

// The configuration's settings, then the caller's, as if the configuration held them.
void copy_settings(web::App& app, const config::Config& config, const web::Json& extra) {
  web::Settings& settings = app.settings();
  for (const auto& [name, value] : config.items()) settings.set(name, value);
  if (extra.is_object()) settings.update(extra);
}

// The configuration took APP_ENV before `.env` was loaded; the file's value counts from here on, and
// IS_RENDER follows it so that every "are we the cloud host" test reads one answer.
void settle_app_env(web::Settings& settings, const sys::MachineFacts& machine) {
  if (auto app_env = machine.env("APP_ENV")) {
    settings.set("APP_ENV", *app_env);
  } else if (!settings.get("APP_ENV").is_string()) {
    settings.set("APP_ENV", "");
  }
  settings.set("IS_RENDER", is_cloud_host(settings.get_string("APP_ENV")));
}

// TESTING as one boolean: set, or implied by the testing deployment. Returns it.
bool settle_testing(web::Settings& settings) {
  const bool testing =
      is_true(settings.get("TESTING", false)) || lower(settings.get_string("APP_ENV")) == "testing";
  settings.set("TESTING", testing);
  return testing;
}

// The cloud client reads its address from the environment; the settings' values fill what it lacks.
void export_cloud_address(const web::Settings& settings, sys::MachineFacts& machine) {
  for (const char* name : {"SUPABASE_URL", "SUPABASE_ANON_KEY"}) {
    if (!machine.env(name)) machine.set_env(name, settings.get_string(name));
  }
}

void install_template_filters(web::App& app) {
  kov::filters::register_template_filters(
      [&app](std::string name, tmpl::Filter filter) {
        app.add_template_filter(std::move(name), std::move(filter));
      },
      [shop = &app] { return kov::filters::shop_offset(shop->settings().get("APP_TIMEZONE_OFFSET")); });
}

// A per-user database of an earlier installation moves to the system-wide folder before anything
// opens (and so creates) the database there; a till pointed at a database of its own keeps it.
void relocate_earlier_database(const Startup& s) {
  if (!s.config.engine_creator || !s.config.db_path) return;
  try {
    if (*s.config.db_path == config::get_db_path(s.machine))
      migrations::migrate_database_to_programdata(s.machine, s.config.db_path);
  } catch (const std::exception& e) {
    s.log.warn("Database relocation skipped: {}", e.what());
  }
}

// The database the application works on, with its connection pool, as extensions of the application;
// null in a deployment without one. The cloud service's configuration names no database. Its pages
// still write the data model (a sign-in's copy of the cloud user, registration, the activity log), so
// that process works over an encrypted cache of its own; the cloud stays the record and confirms the
// user on every request.
std::shared_ptr<orm::Database> bind_database(web::App& app, const Startup& s) {
  const web::Settings& settings = app.settings();
  const bool cloud_host = is_cloud_host(settings.get_string("APP_ENV"));
  std::function<orm::SqliteHandle()> engine_creator = s.config.engine_creator;
  std::size_t engine_pool_size = s.config.engine_pool_size;
  std::string cache_path;
  if (!engine_creator && cloud_host) {
    const std::string path = cache_path = cloud_cache_database(s.machine);
    s.log.info("Cloud service working cache: {}", path);
    engine_creator = [path, &machine = s.machine] {
      return config::create_encrypted_connection(path, machine, sys::system_random());
    };
    engine_pool_size = 4;
  }
  if (!engine_creator) {
    s.log.info("No local database in this deployment; no tables to create.");
    return nullptr;
  }
  if (s.config.engine_creator && s.config.db_path) {
    // The note of a clean close is written once the pool, which holds it through its opener, has
    // closed its connections (start_check.h).
    auto note = std::make_shared<CleanCloseNote>(*s.config.db_path);
    app.set_extension(CLEAN_CLOSE_NOTE_EXTENSION, note);
    engine_creator = [creator = std::move(engine_creator), note] { return creator(); };
  }
  auto pool = std::make_shared<config::ConnectionPool>(engine_creator, engine_pool_size);
  // Keying a connection costs tens of milliseconds, so each session borrows one from the pool and
  // gives it back when it ends.
  auto db = std::make_shared<orm::Database>([pool] { return pool->acquire_handle(); }, s.services.events());
  app.set_extension(DB_POOL_EXTENSION, pool);
  app.set_extension(DB_EXTENSION, db);
  if (!s.config.engine_creator && cloud_host)
    app.set_extension("cloud_cache_folder",
                      std::make_shared<CacheFolder>(std::filesystem::path(cache_path).parent_path()));
  // The data model takes a row's store and branch from a till's own settings. The cloud service is
  // no tenant: its cached rows name their store themselves, and it must not take over the binding
  // of another application in the same process.
  if (!cloud_host) app.set_extension(DATA_MODEL_SETTINGS_EXTENSION, bind_data_model_settings(settings));
  return db;
}

// The till's database is checked before anything reads or writes it, unless it is just as this till
// closed it after a check that passed; then the check runs while the till serves (start_check.h). A
// file found damaged is never served and never written (damaged_database.h). Returns whether it is
// known damaged before serving.
// Without a till database to check, errors still answer a script in JSON and a full disk in a plain
// sentence.
bool check_till_database(web::App& app, const std::shared_ptr<orm::Database>& db, const Startup& s) {
  if (!db || !s.config.engine_creator || !s.config.db_path) {
    // The framework calls this handler while the request's error is the current exception.
    app.errorhandler(500, [](web::Request& req, const web::HTTPException& e) {
      return server_error_response(req, e, std::current_exception());
    });
    return false;
  }
  auto damage = std::make_shared<DamagedDatabase>(*s.config.db_path, s.config.engine_creator);
  const auto note = app.extension<CleanCloseNote>(CLEAN_CLOSE_NOTE_EXTENSION);
  if (note) note->watch(damage);
  const std::function<void()> on_damage = [shop = &app] {
    // Found while serving: the sync loop stops, and a cycle already due finds no store to sync.
    if (auto manager = shop->extension<SyncManager>(SYNC_MANAGER_EXTENSION)) {
      if (auto loop = manager->scheduler()) loop->shutdown(false);
    }
    shop->settings().update({{"STORE_UUID", nullptr}, {"DEVICE_UUID", nullptr}});
  };
  if (note && CleanCloseNote::take(*s.config.db_path)) {
    s.log.info("The database is as this till closed it; its integrity check runs while the till serves.");
    auto check = std::make_shared<StartCheck>(s.config.engine_creator, damage, note, on_damage);
    app.set_extension(START_CHECK_EXTENSION, check);
    app.on_close([check] { check->stop(); });
  } else {
    const IntegrityResult check = quick_check(s.config.engine_creator);
    if (!check.sound) {
      damage->mark(check.detail, check.fault);
    } else if (note) {
      note->checked_sound();
    }
  }
  const bool damaged = damage->damaged();
  install_damaged_database_guard(app, damage, on_damage);
  return damaged;
}

// Sessions (carts, sign-ins) outlive a restart in their own file beside the database; a deployment
// without a local database keeps them in memory.
void install_session_stores(web::App& app, const Startup& s) {
  const web::Settings& settings = app.settings();
  web::SessionLimits limits;
  limits.idle_timeout =
      std::chrono::seconds(int_setting(settings, "PERMANENT_SESSION_LIFETIME", limits.idle_timeout.count()));
  limits.max_sessions = static_cast<std::size_t>(
      int_setting(settings, "SESSION_MAX_COUNT", static_cast<long long>(limits.max_sessions)));
  sys::Clock& clock = s.options.clock ? *s.options.clock : sys::system_clock();
  if (s.config.session_creator) {
    app.set_session_store(std::make_shared<web::SqliteSessionStore>(s.config.session_creator, limits, clock));
  } else {
    app.set_session_store(std::make_shared<web::MemorySessionStore>(limits, clock));
  }
  if (is_cloud_host(settings.get_string("APP_ENV")))
    cloud_service::install_session_store(app, s.machine, limits, clock);
}

void create_tables(orm::Database& db, const StartupServices& services) {
  orm::Session session = db.session();
  // Reading the catalogue proves the key opens the file before anything else relies on it.
  session.execute("SELECT count(*) FROM sqlite_master");
  database::WriteTurn turn(session);
  orm::create_all(session, services.tables());
  turn.commit();
}

// Finds this till's device record and puts its store, device and branch into the settings, with its
// credential when it is active; a failure leaves the till unenrolled until the guard recovers it.
// Then the store's default expense categories, under the uuids every till of the store gives them.
void bootstrap_device(web::App& app, const std::shared_ptr<orm::Database>& db, const Startup& s) {
  web::Settings& settings = app.settings();
  try {
    if (!db) throw std::runtime_error("no local database");
    const DeviceIds ids = s.services.get_or_create_store_and_device(app, *db);
    settings.update({{"STORE_UUID", optional_json(ids.store_uuid)},
                     {"DEVICE_UUID", optional_json(ids.device_uuid)},
                     {"BRANCH_UUID", optional_json(ids.branch_uuid)}});
    restore_device_key(app, ids.device_uuid,
                       [&s, &db](const std::string& uuid) { return s.services.find_device(*db, uuid); });
  } catch (const std::exception& e) {
    s.log.warn("Device bootstrap deferred: {}", e.what());
    settings.update({{"STORE_UUID", nullptr}, {"DEVICE_UUID", nullptr}});
  }
  if (const auto store = optional_setting(settings, "STORE_UUID"); db && store) {
    try {
      orm::Session session = db->session();
      services::finance::figures::create_default_expense_categories(session, *store, std::nullopt);
    } catch (const std::exception& e) {
      s.log.warn("Default expense categories deferred: {}", e.what());
    }
  }
}

// What an earlier release left without the records this one keeps beside them (the instruments'
// opening entries, the products' cost bases) is written by the till it belongs to, as its own change:
// so only on an enrolled till, once its store and device are in the settings.
void open_earlier_records(web::App& app, const std::shared_ptr<orm::Database>& db) {
  const auto store = optional_setting(app.settings(), "STORE_UUID");
  const auto device = optional_setting(app.settings(), "DEVICE_UUID");
  if (!db || !store || store->empty() || !device || device->empty()) return;
  migrations::open_earlier_records(*db);
}

// The sync manager over the cloud client, held by the application, and its background loop.
void start_sync_manager(web::App& app, const Startup& s) {
  const web::Settings& settings = app.settings();
  std::shared_ptr<cloud_client::SupabaseClient> client = s.services.create_cloud_client(app);
  const DeviceIds ids{optional_setting(settings, "STORE_UUID"), optional_setting(settings, "DEVICE_UUID"),
                      optional_setting(settings, "BRANCH_UUID")};
  std::shared_ptr<SyncManager> manager = s.services.create_sync_manager(app, std::move(client), ids);
  app.set_extension(SYNC_MANAGER_EXTENSION, manager);
  manager->start_scheduler(sync_tick_interval(settings, s.machine, s.log));
}

void configure_login(web::App& app, const StartupServices& services) {
  web::LoginManager& login = app.login_manager();
  login.set_login_view("auth.login");
  login.set_login_message("Please log in.", "info");
  login.user_loader(services.load_user);
}

// The hooks that decide whether a request is served at all, in this order: the same-origin check (a
// request another site's page sent is refused before anything acts on it; the guard itself may sign a
// browser out), the request guard over the always-public endpoints, the check of the request's text,
// and the check that each record the request names is one of the user's store.
void install_request_guard(web::App& app, const StartupServices& services) {
  app.before_request(make_same_origin_check());
  std::set<std::string> public_endpoints = always_public_endpoints();
  // The tills prove themselves to the cloud service's endpoints with a device key or token.
  if (is_cloud_host(app.settings().get_string("APP_ENV")))
    public_endpoints.insert(cloud_service::SERVICE_ENDPOINTS.begin(), cloud_service::SERVICE_ENDPOINTS.end());
  auto always_public = std::make_shared<const std::set<std::string>>(std::move(public_endpoints));
  app.set_extension(ALWAYS_PUBLIC_EXTENSION, always_public);
  if (services.guard) {
    if (web::BeforeRequestHook guard = services.guard(app, *always_public))
      app.before_request(std::move(guard));
  }
  app.before_request(nul_text_check());
  app.before_request(routes::common::named_record_check());
}

// The one place the till's activity is marked: each writing request of a business blueprint sends the
// notice once, before its handler, whatever the handler then does. Handlers and operations send none.
// It comes after the guard, so a request turned away sends nothing.
web::BeforeRequestHook activity_hook(std::function<void(web::App&)> mark) {
  return [mark = std::move(mark)](web::Request& req) -> std::optional<web::Response> {
    static const std::set<std::string> writing = {"POST", "PUT", "PATCH", "DELETE"};
    if (activity_blueprints().count(req.blueprint()) && writing.count(req.method())) {
      try {
        mark(req.app());
      } catch (...) {
        // The notice is advisory; it must never fail the request that sends it.
      }
    }
    return std::nullopt;
  };
}

// The blueprints in order, then the cloud service's own endpoints on the cloud host.
void register_blueprints(web::App& app, const std::vector<web::Blueprint>& blueprints) {
  for (const auto& bp : blueprints) app.register_blueprint(bp);
  if (is_cloud_host(app.settings().get_string("APP_ENV")))
    app.register_blueprint(cloud_service::service_bp());
}

// The update check's scheduler, held by the application; without one the till runs on, unchecked.
void start_update_scheduler(web::App& app, const Startup& s) {
  try {
    const std::string zone = app.settings().get_string("SCHEDULER_TIMEZONE", DEFAULT_SCHEDULER_TIMEZONE);
    std::unique_ptr<scheduler::Scheduler> update_scheduler =
        s.options.make_update_scheduler ? s.options.make_update_scheduler(zone)
                                        : std::make_unique<scheduler::BackgroundScheduler>(zone);
    if (!update_scheduler) throw std::runtime_error("no scheduler");
    services::updates::UpdateCheckerOptions checker;
    checker.token = [token = s.config.GITHUB_TOKEN] { return token; };
    services::updates::configure_update_checker(std::move(checker));
    // The configuration never changes after it is loaded, so its version read now is the one each run
    // would read.
    services::updates::add_update_check_job(*update_scheduler, [version = s.config.APP_VERSION] { return version; });
    update_scheduler->start();
    s.log.info("Added job \"{}\"", services::updates::UPDATE_CHECK_JOB_NAME);
    app.set_extension(UPDATE_SCHEDULER_EXTENSION,
                      std::shared_ptr<scheduler::Scheduler>(std::move(update_scheduler)));
  } catch (const std::exception& e) {
    s.log.warn("Update checker scheduler unavailable: {}", e.what());
  }
}

}  // namespace

std::unique_ptr<web::App> create_app(bool start_sync, const CreateAppOptions& options) {
  const config::Config& config = options.config ? *options.config : config::get_config();
  sys::MachineFacts& machine = options.machine ? *options.machine : sys::system_machine_facts();
  const StartupServices services = with_defaults(options.services, machine);
  auto log = config::get_logger("app");
  const Startup s{config, machine, services, options, *log};

  s.step("bundle_dir");
  const std::filesystem::path bundle = config::get_bundle_dir(machine);

  s.step("load_dotenv");
  load_dotenv(bundle / ".env", machine, *log);

  s.step("create_web_app");
  auto app = std::make_unique<web::App>(bundle / "static", bundle / "templates");

  s.step("copy_config");
  copy_settings(*app, config, options.settings);

  s.step("app_env");
  settle_app_env(app->settings(), machine);

  s.step("strip_server_only_keys");
  strip_server_only_keys(*app, machine);

  s.step("testing");
  const bool testing = settle_testing(app->settings());

  s.step("cloud_environment");
  export_cloud_address(app->settings(), machine);

  s.step("template_filters");
  install_template_filters(*app);

  s.step("sync_logging");
  config::setup_sync_logging();

  s.step("bind_database");
  relocate_earlier_database(s);
  const std::shared_ptr<orm::Database> db = bind_database(*app, s);
  const bool damaged = check_till_database(*app, db, s);
  install_session_stores(*app, s);

  s.step("create_tables");
  if (db && !damaged) create_tables(*db, services);

  s.step("repair_database_schema");
  if (db && !damaged) services.repair_database_schema(*app, *db);
  if (db && !damaged && !is_cloud_host(app->settings().get_string("APP_ENV"))) {
    app->set_extension(OWN_DEVICE_EXTENSION,
                       std::make_shared<OwnDeviceRecord>([make = services.get_or_create_store_and_device,
                                                          db](web::App& a) -> std::optional<std::string> {
                         return make(a, *db).device_uuid;
                       }));
  }

  if (testing) {
    log->info("Testing mode detected; skipping external bootstrap and sync initialization.");
  } else if (damaged) {
    log->warn("Device bootstrap and sync not started: the database is damaged.");
  } else {
    s.step("device_bootstrap");
    bootstrap_device(*app, db, s);

    s.step("open_earlier_records");
    open_earlier_records(*app, db);

    s.step("sync_manager");
    if (start_sync) {
      start_sync_manager(*app, s);
    } else {
      log->info("Sync scheduler deferred: this is the development reloader's parent process.");
    }
  }

  s.step("login_manager");
  configure_login(*app, services);

  s.step("context_processors");
  install_context_processors(*app, TemplateContextSources{options.clock, options.local_ip,
                                                          services.settings_record, services.pending_users});
  install_navigation(*app);
  install_disk_banner(*app);

  s.step("request_guard");
  install_request_guard(*app, services);

  s.step("activity_hook");
  app->before_request(activity_hook(services.mark_activity));

  s.step("load_blueprints");
  const std::vector<web::Blueprint> blueprints = services.blueprints(options.local_ip);

  s.step("bind_mail");
  app->set_extension(MAIL_EXTENSION, std::make_shared<mail::Sender>(mail_settings(app->settings())));

  s.step("register_blueprints");
  register_blueprints(*app, blueprints);

  s.step("update_scheduler");
  start_update_scheduler(*app, s);

  s.step("root_route");
  app->add_url_rule("/", "index", index);

  s.step("icon_routes");
  for (const auto& icon : icon_files())
    app->add_url_rule(std::string(icon.url), "serve_icon_files", serve_icon_files);

  s.step("complete");
  app->check_ready();
  if (auto check = app->extension<StartCheck>(START_CHECK_EXTENSION)) check->start();
  log->info("create_app complete.");
  return app;
}

}  // namespace kov::app
