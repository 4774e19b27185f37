// Builds the one web application of the process: `.env` and settings, the local database, this till's
// identity, the sync manager, sign-in and request hooks, the blueprints, the update check and the root
// and icon routes. The parts later work fills in come through StartupServices.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud_client/supabase_client.h"
#include "config/base.h"
#include "platform/mail/sender.h"
#include "platform/orm/orm.h"
#include "platform/scheduler/scheduler.h"
#include "platform/sys/clock.h"
#include "platform/sys/machine_facts.h"
#include "platform/web/app.h"
#include "platform/web/blueprint.h"
#include "platform/web/login.h"
#include "routes/auth/blueprint.h"
#include "routes/inventory/blueprint.h"
#include "routes/network/blueprint.h"
#include "sync/engine/in_request.h"

namespace kov::app {

using sync::engine::sync_in_request;
using sync::engine::SYNC_MANAGER_EXTENSION;
using sync::engine::SyncManager;

// Settings only the cloud service may hold; a till empties them and drops them from its environment.
inline constexpr std::array<std::string_view, 1> SERVER_ONLY_KEYS = {"SUPABASE_SERVICE_ROLE_KEY"};

inline constexpr int DEFAULT_SYNC_TICK_INTERVAL_SECONDS = 20;
inline constexpr const char* DEFAULT_SCHEDULER_TIMEZONE = "Africa/Lagos";

// What the application holds besides its settings, by extension name (web::App::extension).
inline constexpr const char* DB_EXTENSION = "db";                              // orm::Database
inline constexpr const char* DB_POOL_EXTENSION = "db_pool";                    // config::ConnectionPool
inline constexpr const char* MAIL_EXTENSION = "mail";                          // mail::Sender
inline constexpr const char* UPDATE_SCHEDULER_EXTENSION = "update_scheduler";  // scheduler::Scheduler
inline constexpr const char* ALWAYS_PUBLIC_EXTENSION = "_ALWAYS_PUBLIC";       // const std::set<std::string>
// The data model reads the application's settings while this lives (void: see data_model.h).
inline constexpr const char* DATA_MODEL_SETTINGS_EXTENSION = "data_model_settings";
// OwnDeviceRecord: makes this till's own device record again as start-up does, answering its uuid;
// deactivation needs it after wiping the tables, so that the till can be enrolled again at once.
inline constexpr const char* OWN_DEVICE_EXTENSION = "own_device_record";
using OwnDeviceRecord = std::function<std::optional<std::string>(web::App&)>;
// SYNC_MANAGER_EXTENSION (sync/engine/in_request.h): SyncManager, absent in testing mode and without
// start_sync.

// Endpoints every visitor reaches without signing in, in either mode; "static..." endpoints also pass.
const std::set<std::string>& always_public_endpoints();
// Blueprints whose writing requests send the activity notice.
const std::set<std::string>& activity_blueprints();

// This till's store, device and branch as its device record gives them; each may be absent.
struct DeviceIds {
  std::optional<std::string> store_uuid;
  std::optional<std::string> device_uuid;
  std::optional<std::string> branch_uuid;
};

// What restore_device_key reads of a device record.
struct DeviceRecord {
  std::optional<std::string> device_key;
  std::string activation_status;
  bool is_active = false;
};
using FindDevice = std::function<std::optional<DeviceRecord>(const std::string& device_uuid)>;

// The start-up steps whose subsystems come later. Every member has a default that does what this build
// can; a later subsystem replaces its member (and then its default).
struct StartupServices {
  // The data model's listeners, given to every session. Default: the data model's ten.
  std::function<std::shared_ptr<const orm::Events>()> events;
  // The tables create-all makes when missing. Default: every table of the data model.
  std::function<std::vector<const orm::Table*>()> tables;
  // The start-up schema repair; logs its own failures and never throws. Default: nothing to repair.
  std::function<void(web::App&, orm::Database&)> repair_database_schema;
  // Finds or creates this till's device record by its permanent identifier (default: the data model's
  // start-up lookup, with the identifier file in the machine facts' home folder).
  std::function<DeviceIds(web::App&, orm::Database&)> get_or_create_store_and_device;
  // The device record with this uuid. Default: the data model's DeviceRegistry row.
  std::function<std::optional<DeviceRecord>(orm::Database&, const std::string& device_uuid)> find_device;
  // The cloud client. Default: cloud_client::SupabaseClient over the app's settings and the machine's
  // environment; throws "SUPABASE_URL and SUPABASE_ANON_KEY must be set" without them.
  std::function<std::shared_ptr<cloud_client::SupabaseClient>(web::App&)> create_cloud_client;
  // The sync manager, given the identifiers start-up found (the default manager reads them from the
  // settings at each cycle instead). Default: the sync engine's SyncManager.
  std::function<std::shared_ptr<SyncManager>(web::App&, std::shared_ptr<cloud_client::SupabaseClient>,
                                             const DeviceIds&)>
      create_sync_manager;
  // The login manager's user loader. Default: the data model's load_user (data_model.h).
  web::LoginManager::UserLoader load_user;
  // The template values `settings` and `pending_users` (see template_context.h). Default: the data
  // model's settings_record and pending_users (data_model.h).
  std::function<web::Json(web::Request&)> settings_record;
  std::function<web::Json(web::Request&)> pending_users;
  // The request guard, given _ALWAYS_PUBLIC; a hook that is empty installs none. Default: make_guard
  // (guard.h) with the permanent identifier in the machine facts' home folder.
  std::function<web::BeforeRequestHook(web::App&, const std::set<std::string>& always_public)> guard;
  // The activity notice, sent once by each writing request to a business blueprint and nowhere else.
  // Default: `mark_activity`, which tells the sync manager when one listens and never fails.
  std::function<void(web::App&)> mark_activity;
  // The thirteen blueprints in registration order. Default: default_blueprints.
  std::function<std::vector<web::Blueprint>(const routes::network::LocalIp&)> blueprints;
};

struct CreateAppOptions {
  // The configuration; null: config::get_config(). Must outlive the application.
  const config::Config* config = nullptr;
  // Environment and executable folder; null: the real machine. Must outlive the application.
  sys::MachineFacts* machine = nullptr;
  // Settings added right after the configuration's, as if it held them (TESTING, the sync interval,
  // the scheduler's zone).
  web::Json settings = web::Json::object();
  StartupServices services;
  // The update check's scheduler in the given zone. Default: a BackgroundScheduler.
  std::function<std::unique_ptr<scheduler::Scheduler>(const std::string& time_zone)> make_update_scheduler;
  // The till's network address for pages and the network blueprint; empty: get_local_ip().
  routes::network::LocalIp local_ip;
  // The clock of the `now` template value; null: the real clock.
  sys::Clock* clock = nullptr;
  // Told the name of each start-up step as it begins, in order.
  std::function<void(std::string_view step)> on_step;
};

// Builds the application. start_sync false creates no sync manager (a development reloader's parent
// process). Throws whatever an unguarded step throws: an unreadable database, a missing cloud address
// outside testing mode, a blueprint that cannot be registered. The device bootstrap and the update
// scheduler are guarded: their failures are logged as warnings and start-up goes on.
std::unique_ptr<web::App> create_app(bool start_sync = true, const CreateAppOptions& options = {});

// The cloud host is the deployment whose APP_ENV is "render", in any letter case.
bool is_cloud_host(std::string_view app_env);

// The cloud service's working database: a new folder (owner-only) in the temporary folder, and the
// path of the encrypted file inside it. The file is a cache; the cloud database stays the record.
std::string cloud_cache_database(const sys::MachineFacts& machine);

// On a till (APP_ENV in the settings not the cloud host's) sets each SERVER_ONLY_KEYS setting to the
// empty text and removes it from the environment; on the cloud host changes nothing.
void strip_server_only_keys(web::App& app, sys::MachineFacts& machine);
void strip_server_only_keys(web::App& app);  // the process environment

// On an enrolled till (STORE_UUID set) puts the credential of device record device_uuid back into
// DEVICE_KEY when the record is active with a credential; otherwise changes nothing. Errors of
// find_device reach the caller.
void restore_device_key(web::App& app, const std::optional<std::string>& device_uuid,
                        const FindDevice& find_device);
// The same over the application's database and the data model's device records; without a database
// nothing changes.
void restore_device_key(web::App& app, const std::optional<std::string>& device_uuid);

// auth, pos, inventory, customer, dashboard, sales, user, finance, sync, owner, backup, network and
// portal, in this order. auth and network are real; the others are still empty.
std::vector<web::Blueprint> default_blueprints(const routes::network::LocalIp& local_ip = {});

// What the auth blueprint takes from the application: its sync manager (looked up at each call), the
// till's address and the device-token state file beside the database.
routes::auth::AuthOptions auth_options(const routes::network::LocalIp& local_ip = {},
                                       sys::MachineFacts* machine = nullptr);

// The mail settings of the application (MAIL_SERVER, MAIL_PORT, MAIL_USE_TLS, MAIL_USE_SSL,
// MAIL_USERNAME, MAIL_PASSWORD, MAIL_DEFAULT_SENDER, MAIL_TIMEOUT, MAIL_SUPPRESS_SEND).
mail::Settings mail_settings(const web::Settings& settings);

}  // namespace kov::app
