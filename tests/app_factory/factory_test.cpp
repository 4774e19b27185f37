// The application factory's start-up: the order of its steps, the settings and environment it
// writes, testing mode, the guarded device bootstrap and update scheduler, and the database step.
#include "app/factory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/data_model.h"
#include "models/base.h"
#include "models/tenancy.h"
#include "platform/web/test_client.h"
#include "services/updates/check_job.h"
#include "support/log_capture.h"
#include "support/testing_till.h"
#include "sync/engine/in_request.h"
#include "sync/sync_utils.h"

namespace kov::app {
namespace {

using kov::testing::LogCapture;
using web::Json;

// Both the level and the whole text must match, so a prefix or a line at another level does not
// count. A test that knows only the start of a message has to search the lines itself.
bool logged(const LogCapture& log, spdlog::level::level_enum level, const std::string& text) {
  for (const auto& line : log.lines())
    if (line.level == level && line.text == text) return true;
  return false;
}

// A till outside testing mode whose cloud address and key are in its environment.
class Factory : public ::testing::Test {
 protected:
  // Set before any configuration is loaded or any app is built, so each test starts with both
  // cloud values present. Tests about their absence erase or unset them first.
  Factory() {
    till_.facts.environment["SUPABASE_URL"] = "http://127.0.0.1:9";
    till_.facts.environment["SUPABASE_ANON_KEY"] = "anon-key";
  }

  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // following build() reads the file. An earlier file is replaced, not added to.
  void write_dotenv(const std::string& text) { std::ofstream(till_.bundle() / ".env") << text; }
  std::optional<std::string> env(const std::string& name) const { return till_.facts.env(name); }
  // Each call hands over the same stored options, so two builds in one test act as a start and a
  // restart of one till over the same files.
  std::unique_ptr<web::App> build(bool start_sync = true) { return create_app(start_sync, options_()); }
  // Made from the till at the first call and then kept. Changes made through the returned
  // reference therefore add up and reach each later build() of the same test.
  CreateAppOptions& options_() {
    if (!options_storage_) options_storage_ = till_.options();
    return *options_storage_;
  }

  // Declared first so that it is destroyed last. The options it makes report back into it, as
  // last_scheduler shows, and the apps built in a test body are locals that are gone before it is.
  testing::TestingTill till_;
  // Collects for the whole test. Tests that loop over cases open a further capture per case, so
  // that a line logged by one case cannot satisfy the check of the next.
  LogCapture log_{"app"};
  std::optional<CreateAppOptions> options_storage_;
};

// The trace merges two sources: the names the factory reports through on_step, and names in
// parentheses pushed by the replaced services. A parenthesised entry thus shows under which step
// its service is called, for example "(tables)" directly after "create_tables".
TEST_F(Factory, StartUpRunsItsStepsInOrder) {
  std::vector<std::string> trace;
  auto& o = options_();
  o.on_step = [&trace](std::string_view name) { trace.emplace_back(name); };
  o.services.tables = [&trace] {
    trace.push_back("(tables)");
    return std::vector<const orm::Table*>();
  };
  o.services.repair_database_schema = [&trace](web::App&, orm::Database&) { trace.push_back("(repair)"); };
  // Returns both a store and a device because the key restore looks the device up only when it has
  // both. With either one empty, "(find device)" would be absent from the trace.
  o.services.get_or_create_store_and_device = [&trace](web::App&, orm::Database&) {
    trace.push_back("(device)");
    return DeviceIds{"store-1", "device-1", "branch-1"};
  };
  o.services.find_device = [&trace](orm::Database&, const std::string&) {
    trace.push_back("(find device)");
    return std::optional<DeviceRecord>();
  };
  o.services.create_sync_manager = [&trace](web::App& app, std::shared_ptr<cloud_client::SupabaseClient> client,
                                            const DeviceIds&) {
    trace.push_back("(sync manager)");
    return std::make_shared<SyncManager>(app, client);
  };
  o.services.guard = [&trace](web::App&, const std::set<std::string>&) {
    trace.push_back("(guard)");
    return web::BeforeRequestHook();
  };
  // Records the call and then delegates to the default list, so the later registration step still
  // works on the real blueprints.
  o.services.blueprints = [&trace](const routes::network::LocalIp& ip) {
    trace.push_back("(blueprints)");
    return default_blueprints(ip);
  };
  build();
  // The full list is compared, so an added, dropped or moved step fails the test. Several places
  // in it are forced: APP_ENV is settled after `.env` is loaded and before the server-only keys
  // are judged by it, tables are created before the schema is repaired, and the sync manager comes
  // after the bootstrap that yields its identifiers.
  const std::vector<std::string> expected = {"bundle_dir",
                                             "load_dotenv",
                                             "create_web_app",
                                             "copy_config",
                                             "app_env",
                                             "strip_server_only_keys",
                                             "testing",
                                             "cloud_environment",
                                             "template_filters",
                                             "sync_logging",
                                             "bind_database",
                                             "create_tables",
                                             "(tables)",
                                             "repair_database_schema",
                                             "(repair)",
                                             "device_bootstrap",
                                             "(device)",
                                             "(find device)",
                                             "open_earlier_records",
                                             "sync_manager",
                                             "(sync manager)",
                                             "login_manager",
                                             "context_processors",
                                             "request_guard",
                                             "(guard)",
                                             "activity_hook",
                                             "load_blueprints",
                                             "(blueprints)",
                                             "bind_mail",
                                             "register_blueprints",
                                             "update_scheduler",
                                             "root_route",
                                             "icon_routes",
                                             "complete"};
  EXPECT_EQ(trace, expected);
  EXPECT_TRUE(logged(log_, spdlog::level::info, "create_app complete."));
}

// Either source is enough for testing mode: the TESTING setting, or APP_ENV equal to "testing" in
// any letter case. The fourth case sets TESTING to false and APP_ENV to "TESTING", and the result
// is still testing mode.
TEST_F(Factory, TestingModeSkipsTheDeviceAndTheSyncManagerButSchedulesTheUpdateCheck) {
  struct Case {
    const char* label;
    // Null means that the setting is not given at all, which is a different case from an explicit
    // false.
    Json testing_setting;
    std::optional<std::string> app_env;
    bool testing;
  } cases[] = {
      {"TESTING set", true, std::nullopt, true},
      {"APP_ENV testing", nullptr, "testing", true},
      {"APP_ENV Testing", nullptr, "Testing", true},
      {"APP_ENV TESTING", false, "TESTING", true},
      {"TESTING false, APP_ENV local", false, "local", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log("app");
    testing::TestingTill till;
    till.facts.environment["SUPABASE_URL"] = "http://127.0.0.1:9";
    till.facts.environment["SUPABASE_ANON_KEY"] = "anon-key";
    if (c.app_env) till.facts.environment["APP_ENV"] = *c.app_env;
    CreateAppOptions o = till.options();
    if (!c.testing_setting.is_null()) o.settings["TESTING"] = c.testing_setting;
    int device_lookups = 0;
    // Counts instead of touching the database, so the test can tell a skipped bootstrap (0) from
    // one that ran once (1).
    o.services.get_or_create_store_and_device = [&device_lookups](web::App&, orm::Database&) {
      ++device_lookups;
      return DeviceIds{"s", "d", "b"};
    };
    auto app = create_app(true, o);
    EXPECT_EQ(app->settings().get("TESTING"), c.testing);
    EXPECT_EQ(device_lookups, c.testing ? 0 : 1);
    // Compares two truth values, so it checks both directions: no manager in testing mode, and a
    // manager outside it. The checks on STORE_UUID and the log line work the same way.
    EXPECT_EQ(app->extension<SyncManager>(SYNC_MANAGER_EXTENSION) == nullptr, c.testing);
    EXPECT_EQ(app->settings().contains("STORE_UUID"), !c.testing);
    EXPECT_EQ(logged(log, spdlog::level::info,
                     "Testing mode detected; skipping external bootstrap and sync initialization."),
              c.testing);
    // Holds for all the cases, since the update check does not depend on testing mode.
    ASSERT_NE(till.last_scheduler, nullptr);
    ASSERT_EQ(till.last_scheduler->jobs().size(), 1u);
    EXPECT_EQ(till.last_scheduler->jobs()[0].id, services::updates::UPDATE_CHECK_JOB_ID);
  }
}

TEST_F(Factory, DotenvReplacesEnvironmentVariablesAndReachesAppEnvButNotTheConfiguration) {
  till_.facts.environment["SHOP_NOTE"] = "from the environment";
  till_.load_config();  // the configuration is settled before the factory loads `.env`
  // Each of the three lines takes a different path. SHOP_NOTE overwrites a variable that is
  // already set, APP_ENV is read again after the file and reaches the setting, and SUPABASE_URL
  // changes the environment while the setting keeps the value taken at load.
  write_dotenv("SHOP_NOTE=from the file\nAPP_ENV=staging\nSUPABASE_URL=http://127.0.0.1:7\n");
  auto app = build();
  EXPECT_EQ(env("SHOP_NOTE"), "from the file");
  EXPECT_EQ(app->settings().get("APP_ENV"), "staging");
  // The cloud address came from the configuration, which took it before the file was read.
  EXPECT_EQ(app->settings().get("SUPABASE_URL"), "http://127.0.0.1:9");
  EXPECT_EQ(env("SUPABASE_URL"), "http://127.0.0.1:7");
}

// Neither the environment nor a file sets APP_ENV here, so the configuration's own "local" stands,
// and with it IS_RENDER is false.
TEST_F(Factory, WithoutDotenvAppEnvIsTheConfigurationsUnlessTheEnvironmentSetsIt) {
  auto app = build();
  EXPECT_EQ(app->settings().get("APP_ENV"), "local");
  EXPECT_EQ(app->settings().get("IS_RENDER"), false);
}

TEST_F(Factory, IsRenderFollowsAppEnvAfterDotenv) {
  // The value at load and the value in the file are set apart to show which one decides. In the
  // third case the configuration is loaded with "render", the file then says "local", and
  // IS_RENDER ends false: it has to be worked out again after the file, not kept from the load.
  struct Case {
    const char* label;
    std::optional<std::string> env_at_load;
    std::optional<std::string> in_dotenv;
    bool is_render;
  } cases[] = {
      {"file makes the till the cloud host", std::nullopt, "render", true},
      {"any letter case", std::nullopt, "Render", true},
      {"file makes the cloud host a till", "render", "local", false},
      {"no file, loaded as cloud host", "render", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log("app");
    testing::TestingTill till;
    till.facts.environment["SUPABASE_URL"] = "http://127.0.0.1:9";
    till.facts.environment["SUPABASE_ANON_KEY"] = "anon-key";
    if (c.env_at_load) till.facts.environment["APP_ENV"] = *c.env_at_load;
    // Must come before the file is written and before create_app, so that the configuration is
    // settled from the environment alone.
    till.load_config();
    if (c.in_dotenv) std::ofstream(till.bundle() / ".env") << "APP_ENV=" << *c.in_dotenv << "\n";
    auto app = create_app(true, till.options());
    EXPECT_EQ(app->settings().get("IS_RENDER"), c.is_render);
  }
}

// On a till the key has to vanish from both places that hold it: the setting becomes an empty
// string and the variable is removed. The host is judged by APP_ENV as it stands after `.env`, in
// any letter case.
TEST_F(Factory, ServerOnlyKeysLeaveATillButStayOnTheCloudHost) {
  struct Case {
    const char* label;
    std::optional<std::string> app_env;  // in the environment at load
    std::string dotenv;
    // In the last case this differs from the expected variable. The setting was taken from the
    // environment at load, the file later replaced only the variable, and since the file also
    // makes this the cloud host, neither is stripped.
    std::string expected_setting;
    std::optional<std::string> expected_env;
  } cases[] = {
      {"till, key in the environment", std::nullopt, "", "", std::nullopt},
      {"till, key in .env", std::nullopt, "SUPABASE_SERVICE_ROLE_KEY=file-srk\n", "", std::nullopt},
      {"cloud host", "render", "", "env-srk", "env-srk"},
      {"cloud host in another letter case", "Render", "", "env-srk", "env-srk"},
      {".env makes the cloud host", std::nullopt, "APP_ENV=render\nSUPABASE_SERVICE_ROLE_KEY=file-srk\n",
       "env-srk", "file-srk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log("app");
    testing::TestingTill till;
    till.facts.environment["SUPABASE_SERVICE_ROLE_KEY"] = "env-srk";
    if (c.app_env) till.facts.environment["APP_ENV"] = *c.app_env;
    till.load_config();
    if (!c.dotenv.empty()) std::ofstream(till.bundle() / ".env") << c.dotenv;
    // Runs in testing mode, which is why this till needs no cloud address.
    auto app = till.testing_app();
    EXPECT_EQ(app->settings().get("SUPABASE_SERVICE_ROLE_KEY"), c.expected_setting);
    EXPECT_EQ(till.facts.env("SUPABASE_SERVICE_ROLE_KEY"), c.expected_env);
  }
}

// Calls the step directly on a bare app. The setting is written even though it did not exist, so
// later readers find an empty string, not a missing key, and removing a variable that was never
// set does no harm.
TEST(StripServerOnlyKeys, CreatesTheEmptySettingWhereThereWasNone) {
  web::App app;
  sys::TestMachineFacts facts;
  app.settings().set("APP_ENV", "local");
  strip_server_only_keys(app, facts);
  EXPECT_EQ(app.settings().get("SUPABASE_SERVICE_ROLE_KEY"), "");
  EXPECT_FALSE(facts.env("SUPABASE_SERVICE_ROLE_KEY"));
}

TEST_F(Factory, CloudAddressIsCopiedIntoTheEnvironmentOnlyWhereItIsMissing) {
  // Loading first puts both values into the settings. The two lines after it then make the
  // environment differ, one variable gone and one changed, so the build shows that a gap is filled
  // and an existing value is kept.
  till_.load_config();
  till_.facts.unset_env("SUPABASE_URL");  // the address came from a source other than the environment
  till_.facts.set_env("SUPABASE_ANON_KEY", "other-key");
  auto app = build();
  EXPECT_EQ(env("SUPABASE_URL"), "http://127.0.0.1:9");
  EXPECT_EQ(env("SUPABASE_ANON_KEY"), "other-key");
}

TEST_F(Factory, AbsentCloudSettingsBecomeEmptyEnvironmentVariables) {
  // A till of its own, because the fixture's already has the cloud variables. The variables end up
  // present and empty, not unset, so code that reads them gets a string.
  testing::TestingTill till;
  auto app = till.testing_app();
  EXPECT_EQ(till.facts.env("SUPABASE_URL"), "");
  EXPECT_EQ(till.facts.env("SUPABASE_ANON_KEY"), "");
}

// Only the address is missing, yet the message names both settings, because they are required
// together. The same gap is harmless in testing mode or when the sync start is held back.
TEST_F(Factory, WithoutCloudAddressOutsideTestingStartUpFails) {
  till_.facts.environment.erase("SUPABASE_URL");
  try {
    build();
    FAIL() << "start-up went on without a cloud address";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "SUPABASE_URL and SUPABASE_ANON_KEY must be set");
  }
}

TEST_F(Factory, WithoutStartSyncTheDeviceBootstrapRunsAndNoSyncManagerIsMade) {
  // The same gap that ends start-up in the test before. Here build(false) gets past it, which
  // shows that the client is needed only for the sync manager and not for the device bootstrap.
  till_.facts.environment.erase("SUPABASE_URL");  // no cloud client is needed either
  int lookups = 0;
  options_().services.get_or_create_store_and_device = [&lookups](web::App&, orm::Database&) {
    ++lookups;
    return DeviceIds{"store-1", "device-1", std::nullopt};
  };
  auto app = build(false);
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(app->settings().get("STORE_UUID"), "store-1");
  EXPECT_EQ(app->extension<SyncManager>(SYNC_MANAGER_EXTENSION), nullptr);
  EXPECT_TRUE(logged(log_, spdlog::level::info,
                     "Sync scheduler deferred: this is the development reloader's parent process."));
}

TEST_F(Factory, AFreshTillCreatesItsDeviceRecordWithoutAStore) {
  auto app = build();  // the default bootstrap on an empty database
  const auto device = app->settings().get("DEVICE_UUID", nullptr);
  ASSERT_TRUE(device.is_string());
  // 36 characters is the length of a UUID in its usual text form: 32 hexadecimal digits and four
  // hyphens.
  EXPECT_EQ(device.get<std::string>().size(), 36u);
  // The default "absent" would come back if the key did not exist. A null therefore proves that
  // the key was written, with no store in it.
  EXPECT_TRUE(app->settings().get("STORE_UUID", "absent").is_null());  // not enrolled yet
  EXPECT_FALSE(logged(log_, spdlog::level::warn, "Device bootstrap deferred: device registry not available"));
  // The identifier file makes the next start find the same record.
  auto again = build();
  EXPECT_EQ(again->settings().get("DEVICE_UUID", nullptr), device);
}

// When the identifier file cannot be written, the identifier made at start is still the one the
// request guard recovers the till's store by: one identifier for the whole run.
TEST_F(Factory, StartUpAndTheGuardShareAnIdentifierThatCouldNotBeSaved) {
  {
    // The service is made only to learn the path of the file. A directory at that path cannot be
    // opened for writing, so the save fails, and it has to be there before the build makes an
    // identifier.
    sync::DeviceIdentityService probe(till_.facts, till_.random);
    std::filesystem::create_directories(probe.device_id_file());  // a folder where the file should be
  }
  auto app = build();
  const std::string device_uuid = app->settings().get_string("DEVICE_UUID");
  ASSERT_EQ(device_uuid.size(), 36u);
  {
    orm::Session session = app->extension<orm::Database>(DB_EXTENSION)->session();
    session.add(models::Store::create({{"uuid", "store-1"}, {"name", "Corner Shop"}}));
    // Finds the row that start-up itself created and enrols it behind the application's back. The
    // settings still have no store at this point, so only a later look-up by the identifier can
    // bring it in.
    auto device = session.query<models::DeviceRegistry>().filter_by("uuid", orm::Value(device_uuid)).first();
    ASSERT_TRUE(device);
    device->store_uuid = "store-1";
    device->activation_status = "active";
    device->is_active = true;
    session.commit();
  }
  web::TestClient client(*app);
  // Any request will do, and its response does not matter: it makes the request guard run, which
  // finds the enrolled record and writes its store into the settings. A guard that made a fresh
  // identifier would not find the record.
  client.get("/");
  EXPECT_EQ(app->settings().get_string("STORE_UUID"), "store-1");
}

// A database as an older release left it: instruments without ledger entries, one this till wrote,
// one another till wrote. The first start of the real application on the enrolled till opens this
// till's once its device is known: the entry carries the till's store, device and clock, and waits in
// the outbox. The second start adds nothing.
TEST_F(Factory, AnOlderReleasesInstrumentsAreOpenedAtTheFirstStartAndOnlyThen) {
  const std::string other_till = "99999999-9999-4999-8999-999999999999";
  std::string store, device;
  const std::string mine = "aaaaaaaa-0000-4000-8000-000000000001", theirs = "aaaaaaaa-0000-4000-8000-000000000002";
  {
    // Testing mode creates the tables but skips the device bootstrap, so the test can write the
    // store and the device record itself before the first real start.
    auto app = till_.testing_app();
    orm::Session s = app->extension<orm::Database>(DB_EXTENSION)->session();
    auto shop = models::Store::create({{"name", "Corner Shop"}});
    s.add(shop);
    auto record = std::make_shared<models::DeviceRegistry>();
    // The same identifier that the later start works out from these machine facts. This is what
    // makes that start find this record, where it would otherwise create one without a store.
    record->stable_identifier = sync::DeviceIdentityService(till_.facts, till_.random).get_unique_device_identifier().identifier;
    record->store_uuid = shop->uuid;
    record->activation_status = "active";
    record->is_active = true;
    s.add(record);
    s.commit();
    store = shop->uuid;
    device = record->uuid;
    // Raw SQL puts in the rows without the model's code, so they stand without ledger entries.
    // Each clock names only its writer, at 4, which marks one row as this till's and the other as
    // foreign.
    for (const auto& [uuid, writer] : {std::pair{mine, device}, std::pair{theirs, other_till}})
      s.execute(
          "INSERT INTO financial_instrument (uuid, store_uuid, device_uuid, type, amount, outstanding_balance, "
          "start_date, status, created_at, deleted, vector_clock) VALUES (:u, :s, :d, 'Receivable', 50, 50, "
          "'2024-01-01', 'Outstanding', '2024-01-01 00:00:00.000000+00:00', 0, :c)",
          {{"u", uuid}, {"s", store}, {"d", writer}, {"c", "{\"" + writer + "\": 4}"}});
    s.execute("DELETE FROM money_copies_due");
    // Empties the outbox left by the setup, so that whatever is queued afterwards comes from the
    // start under test.
    s.execute("DELETE FROM operation_log");
    s.commit();
  }
  struct Written {
    orm::Rows entries, queued;
  };
  // The checks below use column positions. In an entry, 0 is the instrument, 1 the store, 2 the
  // device, 3 the clock and 4 the entry's own uuid; in a queued row, 0 is the uuid of the record
  // to send. Changing a SELECT means changing those indexes too.
  const auto written = [](web::App& app) {
    orm::Session s = app.extension<orm::Database>(DB_EXTENSION)->session();
    return Written{s.execute("SELECT instrument_uuid, store_uuid, device_uuid, vector_clock, uuid FROM "
                             "instrument_ledger_entry ORDER BY uuid"),
                   s.execute("SELECT record_uuid, operation, status, store_uuid, device_uuid FROM operation_log "
                             "WHERE table_name = 'instrument_ledger_entry'")};
  };
  // Whether a line of the log since its `from`th says instruments were opened.
  const auto opened_since = [&](std::size_t from) {
    // Takes one copy of the lines so that both iterators belong to the same container. The start
    // is capped at the size, since moving past the end would be undefined.
    const auto lines = log_.lines();
    return std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(std::min(from, lines.size())), lines.end(),
                       [](const auto& line) { return line.text.find("got their opening ledger entries") != std::string::npos; });
  };

  auto first = build(false);
  EXPECT_EQ(first->settings().get_string("DEVICE_UUID"), device);
  const Written after_first = written(*first);
  ASSERT_EQ(after_first.entries.size(), 1u) << "the other till's instrument is left to it";
  const orm::Row& entry = after_first.entries[0];
  EXPECT_EQ(entry[0].as_text(), mine);
  EXPECT_EQ(entry[1].as_text(), store);
  EXPECT_EQ(entry[2].as_text(), device);
  // The entry starts a clock of its own at 1 and does not continue the instrument's 4. Comparing
  // parsed JSON keeps spacing out of the result.
  EXPECT_EQ(nlohmann::json::parse(entry[3].as_text()), (nlohmann::json{{device, 1}}));
  ASSERT_EQ(after_first.queued.size(), 1u);
  // Ties the two tables together: the queued row must name this very entry.
  EXPECT_EQ(after_first.queued[0][0], entry[4]);
  // Compares columns 1 to 4 in one go. The empty string in front only keeps the expected list in
  // step with the column numbers, as column 0 was checked above.
  for (std::size_t i = 1; i < 5; ++i)
    EXPECT_EQ(after_first.queued[0][i].as_text(), (std::vector<std::string>{"", "INSERT", "PENDING", store, device}[i]));
  EXPECT_TRUE(logged(log_, spdlog::level::info, "SCHEMA: 1 financial instruments got their opening ledger entries"));
  EXPECT_TRUE(logged(log_, spdlog::level::info,
                     "SCHEMA: 1 financial instruments without ledger entries left to the tills that wrote them "
                     "(0 of them written on this till as well, opened at their next money event)"));
  // Ends the first application before the second is built, so the second start is a real restart
  // and not two applications over one database.
  first.reset();

  // The log still holds the first start's lines, among them the one searched for. The count marks
  // where the second start begins.
  const std::size_t before_second = log_.lines().size();
  auto second = build(false);
  const Written after_second = written(*second);
  EXPECT_EQ(after_second.entries.size(), 1u);
  EXPECT_EQ(after_second.queued.size(), 1u);
  EXPECT_FALSE(opened_since(before_second));
}

TEST_F(Factory, FailedDeviceBootstrapIsDeferredAndTheTillStartsWithoutIdentity) {
  options_().services.get_or_create_store_and_device = [](web::App&, orm::Database&) -> DeviceIds {
    throw std::runtime_error("device registry not available");
  };
  auto app = build();
  EXPECT_TRUE(logged(log_, spdlog::level::warn, "Device bootstrap deferred: device registry not available"));
  // Store and device are written as null, so readers find the keys, while the branch key is not
  // written at all. The default "absent" tells the two apart.
  EXPECT_EQ(app->settings().get("STORE_UUID", "absent"), nullptr);
  EXPECT_EQ(app->settings().get("DEVICE_UUID", "absent"), nullptr);
  EXPECT_FALSE(app->settings().contains("BRANCH_UUID"));
  // A failed bootstrap does not stop the sync manager from being made. It simply carries no
  // identifiers, and its interval is the default of 20 because no setting gives another.
  auto manager = app->extension<SyncManager>(SYNC_MANAGER_EXTENSION);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->store_uuid(), std::nullopt);
  EXPECT_EQ(manager->device_uuid(), std::nullopt);
  EXPECT_EQ(manager->scheduler_interval(), 20);
  web::TestClient client(*app);
  EXPECT_EQ(client.get("/").location(), "/auth/landing") << "a till without identity offers enrolment";
}

TEST_F(Factory, AKeyRestoreThatFailsKeepsTheBranchAlreadyWritten) {
  options_().services.get_or_create_store_and_device = [](web::App&, orm::Database&) {
    return DeviceIds{"store-1", "device-1", "branch-1"};
  };
  // Throws after the bootstrap has already delivered its identifiers. The look-up happens only
  // once a store is set, so the nulls checked below mean that store and device were taken back,
  // while the branch written before the failure stays.
  options_().services.find_device = [](orm::Database&, const std::string&) -> std::optional<DeviceRecord> {
    throw std::runtime_error("database is locked");
  };
  auto app = build();
  EXPECT_TRUE(logged(log_, spdlog::level::warn, "Device bootstrap deferred: database is locked"));
  EXPECT_EQ(app->settings().get("STORE_UUID"), nullptr);
  EXPECT_EQ(app->settings().get("DEVICE_UUID"), nullptr);
  EXPECT_EQ(app->settings().get("BRANCH_UUID"), "branch-1");
  EXPECT_FALSE(app->settings().contains("DEVICE_KEY"));
}

// Building a string from a null pointer is undefined, so null is turned into an empty optional
// first. An empty text stays a present, empty value.
std::optional<std::string> text_or_none(const char* text) {
  return text ? std::optional<std::string>(text) : std::nullopt;
}

// The key is restored only if everything holds at once: a store, a record, a non-empty key, the
// status "active" and the active flag. Each row after the first breaks one of these. "inactive",
// for instance, keeps the status "active" but clears the flag, and that alone blocks the key.
TEST_F(Factory, DeviceRecordDecidesTheIdentityAndWhetherItsKeyIsRestored) {
  struct Case {
    const char* label;
    const char* store;   // of the device record; null: not enrolled
    const char* branch;  // null: none
    bool has_record;     // found again by its uuid for the key restore
    const char* record_key;
    const char* status;
    bool is_active;
    const char* restored_key;  // null: DEVICE_KEY not written
  } cases[] = {
      {"enrolled, active with a key", "store-1", "branch-1", true, "key-1", "active", true, "key-1"},
      {"suspended", "store-1", "branch-1", true, "key-1", "suspended", true, nullptr},
      {"revoked", "store-1", "branch-1", true, "key-1", "revoked", true, nullptr},
      {"inactive", "store-1", "branch-1", true, "key-1", "active", false, nullptr},
      {"without a key", "store-1", "branch-1", true, "", "active", true, nullptr},
      {"record gone", "store-1", "branch-1", false, "key-1", "active", true, nullptr},
      {"not enrolled", nullptr, nullptr, true, "key-1", "active", true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log("app");
    testing::TestingTill till;
    till.facts.environment["SUPABASE_URL"] = "http://127.0.0.1:9";
    till.facts.environment["SUPABASE_ANON_KEY"] = "anon-key";
    CreateAppOptions o = till.options();
    const DeviceIds ids{text_or_none(c.store), "device-1", text_or_none(c.branch)};
    o.services.get_or_create_store_and_device = [&ids](web::App&, orm::Database&) { return ids; };
    o.services.find_device = [&c](orm::Database&, const std::string& uuid) -> std::optional<DeviceRecord> {
      // The record must be looked up by the uuid that the bootstrap returned.
      EXPECT_EQ(uuid, "device-1");
      if (!c.has_record) return std::nullopt;
      return DeviceRecord{c.record_key, c.status, c.is_active};
    };
    auto app = create_app(true, o);
    const auto& s = app->settings();
    EXPECT_EQ(s.get("STORE_UUID"), c.store ? Json(c.store) : Json(nullptr));
    EXPECT_EQ(s.get("DEVICE_UUID"), "device-1");
    // The literal "absent" is both the look-up's default and the expected value for a null
    // restored_key, so those rows pass only if DEVICE_KEY was never written.
    EXPECT_EQ(s.get("DEVICE_KEY", "absent"), Json(c.restored_key ? c.restored_key : "absent"));
    auto manager = app->extension<SyncManager>(SYNC_MANAGER_EXTENSION);
    ASSERT_NE(manager, nullptr) << "the sync manager is made for every till";
    EXPECT_EQ(manager->store_uuid(), ids.store_uuid);
    EXPECT_EQ(manager->device_uuid(), "device-1");
    EXPECT_EQ(manager->branch_uuid(), ids.branch_uuid);
    EXPECT_FALSE(
        logged(log, spdlog::level::warn, "Device bootstrap deferred: device registry not available"));
  }
}

TEST(RestoreDeviceKey, AKeyAlreadyHeldStaysWhenTheRecordDoesNotQualify) {
  web::App app;
  app.settings().set("STORE_UUID", "store-1");
  app.settings().set("DEVICE_KEY", "earlier-key");
  int lookups = 0;
  // This look-up does run, but the revoked record does not qualify. The earlier key is left as it
  // is, neither replaced by the new one nor cleared.
  restore_device_key(app, "device-1", [&lookups](const std::string&) {
    ++lookups;
    return std::optional<DeviceRecord>(DeviceRecord{"new-key", "revoked", true});
  });
  EXPECT_EQ(app.settings().get("DEVICE_KEY"), "earlier-key");
  restore_device_key(app, "", [&lookups](const std::string&) {
    ++lookups;
    return std::optional<DeviceRecord>();
  });
  // The call before had no device; this one has a device but an empty store. Both must return
  // before the look-up, which keeps the count at 1.
  app.settings().set("STORE_UUID", "");
  restore_device_key(app, "device-1", [&lookups](const std::string&) {
    ++lookups;
    return std::optional<DeviceRecord>();
  });
  EXPECT_EQ(lookups, 1) << "no look-up without a device or without a store";
}

TEST_F(Factory, SyncTickIntervalComesFromTheSettingWhenItIsThere) {
  options_().settings["SYNC_TICK_INTERVAL_SECONDS"] = 45;
  auto app = build();
  EXPECT_EQ(app->extension<SyncManager>(SYNC_MANAGER_EXTENSION)->scheduler_interval(), 45);
}

TEST_F(Factory, UpdateCheckRunsEverySixHoursFromSixHoursAfterStartInTheSchedulersZone) {
  auto app = build();
  ASSERT_NE(till_.last_scheduler, nullptr);
  EXPECT_TRUE(till_.last_scheduler->running());
  EXPECT_EQ(till_.last_scheduler->time_zone(), "Africa/Lagos");
  const auto jobs = till_.last_scheduler->jobs();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].id, "check_for_updates");
  EXPECT_EQ(jobs[0].name, "Check For Updates");
  EXPECT_EQ(jobs[0].interval, std::chrono::hours(6));
  // The first run is one full interval after the start, not at the start. The exact comparison
  // needs a scheduler whose time stands still between the build and this line.
  EXPECT_EQ(jobs[0].next_run, till_.last_scheduler->now() + std::chrono::hours(6));
  EXPECT_TRUE(logged(log_, spdlog::level::info, "Added job \"Check For Updates\""));
  EXPECT_EQ(app->extension<scheduler::Scheduler>(UPDATE_SCHEDULER_EXTENSION).get(), till_.last_scheduler);
}

TEST_F(Factory, SchedulerZoneComesFromTheSetting) {
  options_().settings["SCHEDULER_TIMEZONE"] = "Europe/Berlin";
  // The app must stay in a variable although nothing else uses it: the scheduler belongs to the
  // application, and the till only points to it.
  auto app = build();
  EXPECT_EQ(till_.last_scheduler->time_zone(), "Europe/Berlin");
}

// The two cases fail at different points: in the first the maker itself throws, in the second the
// scheduler is refused for its unknown zone. Both must end with a warning, no scheduler extension
// and a completed start-up.
TEST_F(Factory, AnUpdateSchedulerThatCannotStartIsLoggedAndStartUpGoesOn) {
  struct Case {
    const char* label;
    std::function<std::unique_ptr<scheduler::Scheduler>(const std::string&)> make;
    Json zone;
    // Empty means that only the fixed beginning of the message is compared, because the rest is
    // the wording of the time zone error.
    std::string warning;
  } cases[] = {
      {"no threads",
       [](const std::string&) -> std::unique_ptr<scheduler::Scheduler> {
         throw std::runtime_error("cannot start thread");
       },
       nullptr, "Update checker scheduler unavailable: cannot start thread"},
      {"unknown zone",
       [](const std::string& zone) -> std::unique_ptr<scheduler::Scheduler> {
         return std::make_unique<scheduler::ManualScheduler>(zone);
       },
       "Mars/Olympus", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    LogCapture log("app");
    testing::TestingTill till;
    CreateAppOptions o = till.options();
    o.settings["TESTING"] = true;
    if (!c.zone.is_null()) o.settings["SCHEDULER_TIMEZONE"] = c.zone;
    o.make_update_scheduler = c.make;
    auto app = create_app(true, o);
    EXPECT_EQ(app->extension<scheduler::Scheduler>(UPDATE_SCHEDULER_EXTENSION), nullptr);
    bool warned = false;
    for (const auto& line : log.lines()) {
      if (line.level != spdlog::level::warn) continue;
      // Assigned anew for each warning, so the last warning in the log decides.
      warned = c.warning.empty() ? line.text.rfind("Update checker scheduler unavailable: ", 0) == 0
                                 : line.text == c.warning;
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(logged(log, spdlog::level::info, "create_app complete."));
  }
}

struct ShopNote : orm::Model<ShopNote> {
  std::string uuid;
  std::string text;
  static const orm::Table& orm_table() {
    // A function-local static is built once and keeps its address. That matters because the list
    // of tables given to the factory holds pointers to it.
    static const orm::Table t = orm::Table::builder<ShopNote>("shop_note")
                                    .column("uuid", &ShopNote::uuid, orm::col().length(36).primary_key())
                                    .column("text", &ShopNote::text, orm::col().text())
                                    .build();
    return t;
  }
};

TEST_F(Factory, DatabaseStepCreatesMissingTablesAndLeavesExistingOnesAlone) {
  options_().settings["TESTING"] = true;
  options_().services.tables = [] { return std::vector<const orm::Table*>{&ShopNote::orm_table()}; };
  {
    auto app = build();
    auto db = app->extension<orm::Database>(DB_EXTENSION);
    ASSERT_NE(db, nullptr);
    orm::Session session = db->session();
    session.execute("INSERT INTO shop_note (uuid, text) VALUES ('n-1', 'kept')");
    // Without the commit the row would not be in the file when the application ends, and the
    // restart would have nothing to keep.
    session.commit();
  }
  auto app = build();  // a restart over the same file
  orm::Session session = app->extension<orm::Database>(DB_EXTENSION)->session();
  EXPECT_EQ(session.execute("SELECT text FROM shop_note").size(), 1u);
}

TEST_F(Factory, ADatabaseThatCannotBeReadEndsStartUp) {
  // A non-empty file that no key file and no machine-derived key opens.
  std::ofstream(till_.dir / "pos.db", std::ios::binary) << std::string(4096, 'x');
  // Testing mode keeps the cloud and device steps out of the way, so the exception comes from the
  // database step. Unlike a failed device bootstrap, this failure is not deferred.
  options_().settings["TESTING"] = true;
  EXPECT_THROW(build(), std::exception);
}

// A restart (or a crash) keeps the carts and sign-ins of open browsers: the sessions live in an
// encrypted file of their own beside the database, outside the synchronised tables, and still expire.
TEST_F(Factory, SessionsSurviveARestartInTheirOwnEncryptedFileAndStillExpire) {
  // Moves only when advance() is called, so the expiry does not depend on how fast the test runs.
  // It is declared before the apps because they use it through a pointer and must be gone before
  // it is.
  sys::TestClock clock{sys::Clock::time_point{} + std::chrono::hours(24 * 365 * 57)};
  options_().clock = &clock;
  options_().settings["TESTING"] = true;
  options_().settings["PERMANENT_SESSION_LIFETIME"] = 1800;
  options_().services.guard = [](web::App&, const std::set<std::string>&) {
    return web::BeforeRequestHook();
  };
  // Each start makes a new application, so the two routes have to be added again each time.
  const auto start = [this] {
    auto app = build();
    app->add_url_rule("/cart/put", "cart_put", [](web::Request& req) {
      req.session().set("carts", Json{{"Cart 1", Json::array({"SKU-1"})}});
      return web::Response::text("put");
    });
    // The empty object is returned only if the session has no carts at all. An answer with an
    // empty "Cart 1" therefore shows that the till's default cart was put into the session.
    app->add_url_rule("/cart/show", "cart_show", [](web::Request& req) {
      return web::jsonify(req.session().get("carts", Json::object()));
    });
    return app;
  };
  // The only thing carried from one start to the next. The cart must then come from the stored
  // session, since the application that took it is gone.
  std::string cookie;
  {
    auto app = start();
    web::TestClient browser(*app);
    browser.get("/cart/put");
    cookie = browser.cookie("session").value();
  }
  {
    auto app = start();
    web::TestClient browser(*app);
    browser.set_cookie("session", cookie);
    EXPECT_EQ(browser.get("/cart/show").json(), (Json{{"Cart 1", Json::array({"SKU-1"})}}));

    orm::Session shop = app->extension<orm::Database>(DB_EXTENSION)->session();
    const std::vector<std::string> tables = orm::table_names(shop);
    EXPECT_EQ(std::find(tables.begin(), tables.end(), "web_session"), tables.end()) << "not a shop table";
  }
  const std::filesystem::path file = till_.dir / "pos.db.sessions";
  ASSERT_TRUE(std::filesystem::exists(file));
  std::ifstream in(file, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Searches the raw file for a value known to be in the session; finding it would mean that the
  // content was written in plain form.
  EXPECT_EQ(bytes.find("SKU-1"), std::string::npos) << "the session file is encrypted";

  // The lifetime is 1800 seconds, or 30 minutes. 31 minutes are 1860 seconds, just past it.
  clock.advance(std::chrono::minutes(31));
  auto app = start();
  web::TestClient browser(*app);
  browser.set_cookie("session", cookie);
  EXPECT_EQ(browser.get("/cart/show").json(), (Json{{"Cart 1", Json::array()}}))
      << "idle for longer than the lifetime: a fresh session with the till's one empty cart";
}

// Every visitor starts with the till's one empty cart, but a visitor who only looks gets no stored
// session: otherwise requests without a cookie would fill the store and push real sessions out of it.
TEST_F(Factory, AVisitorWhoOnlyLooksLeavesNoSessionBehind) {
  options_().settings["TESTING"] = true;
  options_().services.guard = [](web::App&, const std::set<std::string>&) {
    return web::BeforeRequestHook();
  };
  auto app = build();
  app->add_url_rule("/cart/show", "cart_show", [](web::Request& req) {
    return web::jsonify(req.session().get("carts", Json::object()));
  });
  app->add_url_rule("/note", "note", [](web::Request& req) {
    req.session().set("note", "kept");
    return web::Response::text("noted");
  });
  for (int i = 0; i < 20; ++i) {
    // A new client on each turn holds no cookie, so the loop stands for 20 separate visitors. One
    // client kept across the loop would test only a single visitor.
    web::TestClient visitor(*app);
    EXPECT_EQ(visitor.get("/cart/show").json(), (Json{{"Cart 1", Json::array()}}));
    EXPECT_FALSE(visitor.cookie("session").has_value());
  }
  EXPECT_EQ(app->session_store().size(), 0u);

  web::TestClient browser(*app);
  // This route writes to the session, which is what makes it worth storing: the cookie is sent and
  // the store grows from 0 to 1.
  browser.get("/note");
  ASSERT_TRUE(browser.cookie("session").has_value());
  EXPECT_EQ(app->session_store().size(), 1u);
  EXPECT_EQ(browser.get("/cart/show").json(), (Json{{"Cart 1", Json::array()}}))
      << "the default cart is stored with the rest";
}

TEST_F(Factory, ByDefaultEveryTableOfTheDataModelIsCreated) {
  options_().settings["TESTING"] = true;
  auto app = build();
  orm::Session session = app->extension<orm::Database>(DB_EXTENSION)->session();
  const std::vector<std::string> names = orm::table_names(session);
  // Goes by the data model's own list, so a table added there is checked without changing this
  // test.
  for (const orm::Table* table : data_model_tables()) {
    EXPECT_NE(std::find(names.begin(), names.end(), table->name()), names.end()) << table->name();
  }
}

TEST_F(Factory, ByDefaultTheKeyIsRestoredFromTheDeviceRegistryRow) {
  {
    // Uses options of its own, so that TESTING does not carry over to options_() and the second
    // start below runs outside testing mode.
    CreateAppOptions o = till_.options();
    o.settings["TESTING"] = true;
    auto app = create_app(true, o);
    orm::Session session = app->extension<orm::Database>(DB_EXTENSION)->session();
    session.execute(
        "INSERT INTO device_registry (uuid, created_at, vector_clock, device_name, stable_identifier, "
        "activation_status, device_key, is_active) VALUES ('device-1', '2026-12-21T07:00:00+00:00', '{}', "
        "'till-1', 'stable-1', 'active', 'key-1', 1)");
    session.commit();
    auto record = find_device_record(*app->extension<orm::Database>(DB_EXTENSION), "device-1");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->device_key, "key-1");
    EXPECT_EQ(record->activation_status, "active");
    EXPECT_TRUE(record->is_active);
    EXPECT_FALSE(find_device_record(*app->extension<orm::Database>(DB_EXTENSION), "device-2"));
    // Testing mode skipped the bootstrap and left no store in the settings. The restore needs one,
    // or it would return without reading the row.
    app->settings().set("STORE_UUID", "store-1");
    restore_device_key(*app, std::string("device-1"));
    EXPECT_EQ(app->settings().get("DEVICE_KEY"), "key-1");
  }
  // Only the identifiers are replaced, to match the inserted row. The record look-up stays the
  // default, so the key must come from the database file.
  options_().services.get_or_create_store_and_device = [](web::App&, orm::Database&) {
    return DeviceIds{"store-1", "device-1", std::nullopt};
  };
  auto app = build();
  EXPECT_EQ(app->settings().get("DEVICE_KEY"), "key-1");
}

TEST_F(Factory, TheDataModelReadsTheApplicationsSettingsWhileItLives) {
  options_().settings["TESTING"] = true;
  {
    auto app = build();
    app->settings().set("STORE_UUID", "store-1");
    EXPECT_EQ(models::tenant_setting("STORE_UUID"), "store-1");
    // Settings reach the data model as text, so the boolean true is read as "true".
    EXPECT_EQ(models::tenant_setting("TESTING"), "true");
  }
  // The link to the settings has to be undone when the application ends; otherwise the data model
  // would go on reading an object that no longer exists.
  EXPECT_EQ(models::tenant_setting("STORE_UUID"), std::nullopt) << "no setting of a gone application";
}

TEST(MailSettings, TheApplicationsMailSettingsReachTheSender) {
  web::Settings s;
  // TLS and SSL are given opposite values so that a mix-up of the two shows. The timeout is a
  // plain number and is taken as seconds: 12 becomes seconds(12).
  s.update({{"MAIL_SERVER", "smtp.shop.example"},
            {"MAIL_PORT", 2525},
            {"MAIL_USE_TLS", false},
            {"MAIL_USE_SSL", true},
            {"MAIL_USERNAME", "till"},
            {"MAIL_PASSWORD", "pw"},
            {"MAIL_DEFAULT_SENDER", "Shop <shop@example.com>"},
            {"MAIL_TIMEOUT", 12},
            {"MAIL_SUPPRESS_SEND", true}});
  const mail::Settings m = mail_settings(s);
  EXPECT_EQ(m.server, "smtp.shop.example");
  EXPECT_EQ(m.port, 2525);
  EXPECT_FALSE(m.use_tls);
  EXPECT_TRUE(m.use_ssl);
  EXPECT_EQ(m.username, "till");
  EXPECT_EQ(m.password, "pw");
  EXPECT_EQ(m.default_sender, "Shop <shop@example.com>");
  EXPECT_EQ(m.timeout, std::chrono::seconds(12));
  EXPECT_TRUE(m.suppress_send);
}

// Checks the way from the options through the build to the sender, which the test above leaves out
// because it calls the conversion directly.
TEST_F(Factory, TheMailSenderIsBoundWithTheConfiguredSettings) {
  options_().settings["TESTING"] = true;
  options_().settings["MAIL_SERVER"] = "smtp.shop.example";
  auto app = build();
  auto sender = app->extension<mail::Sender>(MAIL_EXTENSION);
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(sender->settings().server, "smtp.shop.example");
}

}  // namespace
}  // namespace kov::app
