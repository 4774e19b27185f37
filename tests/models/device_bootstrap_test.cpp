// The till's device record at start-up, on a fresh and on an existing database: creation, refresh, the
// store link report, the read-only fallback when the write fails, and the duplicate check.
#include "models/device_bootstrap.h"

#include "model_test_support.h"
#include "support/log_capture.h"

namespace kov::testing {
namespace {

namespace orm = kov::orm;
using nlohmann::json;
using spdlog::level::level_enum;
using Line = LogCapture::Line;

// Runs the start-up routine against a test database and checks the identifiers it returns, the
// device_registry row it leaves and the lines it logs. Identity is passed in as a callable, so a
// test chooses the host name and the permanent identifier, and repeating the identifier leads back
// to the same record. Stored rows are read through a second session, which sees committed work
// only. A test that edits rows by plain SQL calls expire_all() before the next start, so that the
// main session reads them afresh.
constexpr const char* kPermanent = "9b2f3c1e-8d4a-4e6b-9f10-2a3b4c5d6e7f";

json metadata(std::optional<std::string> hostname) {
  json m = {{"system_info", "Linux-x86_64-test"},
            {"mac_address", "001a2b3c4d5e"},
            {"id_source", "File-Based Permanent ID"}};
  // Without a host name the key is absent, not null, and the stored JSON must match that exactly.
  if (hostname) m["hostname"] = *hostname;
  return m;
}

// What the start-up says at info level and above (the outbox hooks add debug lines of their own).
std::vector<Line> said(const LogCapture& log) {
  std::vector<Line> out;
  // The order of the lines is kept, which lets tests compare the whole list or count back from its
  // end.
  for (const auto& line : log.lines())
    if (line.level >= level_enum::info) out.push_back(line);
  return out;
}

// A start-up: the settings hold no tenant yet, the identity service is a stand-in.
class DeviceBootstrap : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    // Cleared after the base set-up has run, so that no tenant value set there can reach the first
    // start.
    for (const char* name : {"STORE_UUID", "DEVICE_UUID", "BRANCH_UUID"}) settings().set(name, std::nullopt);
  }
  models::IdentifyDevice identity(std::optional<std::string> hostname, std::string id = kPermanent) {
    // Both values are captured by copy, since the callable outlives this function's parameters.
    return [hostname, id] { return models::DeviceIdentity{id, metadata(hostname)}; };
  }
  models::DeviceBootstrap start(std::optional<std::string> hostname = "till-01") {
    return models::get_or_create_store_and_device(session(), identity(hostname));
  }
  std::int64_t device_rows() {
    // A plain count without a filter: soft-deleted rows are included, which the soft-delete test
    // relies on.
    return open_session()->execute("SELECT COUNT(*) FROM device_registry")[0][0].as_integer();
  }
  std::shared_ptr<models::DeviceRegistry> stored_device() {
    // This session ends on return while the record lives on, so callers read only its column
    // values. The result is null when nothing is stored under kPermanent.
    auto other = open_session();
    return other->query<models::DeviceRegistry>()
        .where("stable_identifier = :i", {{"i", kPermanent}})
        .first();
  }
};

TEST_F(DeviceBootstrap, FirstStartCreatesTheRecordWithAKeyOfItsOwn) {
  LogCapture log("app");
  const auto ids = start();
  EXPECT_FALSE(ids.store_uuid);
  EXPECT_FALSE(ids.branch_uuid);
  EXPECT_EQ(ids.device_uuid.size(), 36u);
  EXPECT_NE(ids.device_uuid, kPermanent) << "the record's key, not the permanent identifier";

  auto device = stored_device();
  ASSERT_TRUE(device) << "committed";
  EXPECT_EQ(device->uuid, ids.device_uuid);
  EXPECT_EQ(device->device_name, "till-01");
  EXPECT_EQ(device->device_metadata, metadata("till-01"));
  EXPECT_FALSE(device->last_synced);
  EXPECT_FALSE(device->store_uuid);
  EXPECT_TRUE(device->last_seen);
  EXPECT_TRUE(device->created_at);
  const std::vector<Line> expected = {
      {level_enum::info, "Creating new device record"},
      {level_enum::info, "New Device created: " + ids.device_uuid},
      {level_enum::info, "Device not linked to any store yet"},
      {level_enum::info, "Returning: Device=" + ids.device_uuid + ", Store=None, Branch=None"},
  };
  // Comparing the whole list also fixes the order and rules out any further line at info level or
  // above.
  EXPECT_EQ(said(log), expected);
}

TEST_F(DeviceBootstrap, LaterStartsRefreshTheSameRecord) {
  const auto first = start("till-01");
  const auto seen_before = *stored_device()->last_seen;
  LogCapture log("app");
  const auto second = start("till-02");
  EXPECT_EQ(second.device_uuid, first.device_uuid);
  EXPECT_EQ(device_rows(), 1);
  auto device = stored_device();
  EXPECT_EQ(device->device_name, "till-02");
  EXPECT_EQ(device->device_metadata, metadata("till-02"));
  // Not strictly greater: two quick starts may carry the same time stamp.
  EXPECT_GE(*device->last_seen, seen_before);
  ASSERT_FALSE(said(log).empty());
  EXPECT_EQ(said(log)[0], (Line{level_enum::info, "Device found: " + first.device_uuid}));
}

TEST_F(DeviceBootstrap, WithoutAHostNameANewRecordGetsTheDefaultNameAndAnOldOneKeepsItsOwn) {
  start(std::nullopt);
  EXPECT_EQ(stored_device()->device_name, "Kovrinda Terminal");
  // Plain SQL goes past the objects the session has loaded. The commit shows the new name to
  // stored_device(), and expiring makes the next start read it instead of a remembered value.
  session().execute("UPDATE device_registry SET device_name = 'Counter 2'");
  session().commit();
  session().expire_all();
  start(std::nullopt);
  EXPECT_EQ(stored_device()->device_name, "Counter 2");
  EXPECT_EQ(stored_device()->device_metadata, metadata(std::nullopt));
}

TEST_F(DeviceBootstrap, EnrolledTillReportsItsStoreAndReturnsItsTenant) {
  // The update below fills two foreign keys, so the store and the branch must exist first.
  add_tenant_rows();
  const auto first = start();
  session().execute("UPDATE device_registry SET store_uuid = :s, branch_uuid = :b",
                    {{"s", kStore}, {"b", kBranch}});
  session().commit();
  session().expire_all();
  LogCapture log("app");
  const auto ids = start();
  EXPECT_EQ(ids.store_uuid, kStore);
  EXPECT_EQ(ids.device_uuid, first.device_uuid);
  EXPECT_EQ(ids.branch_uuid, kBranch);
  const auto lines = said(log);
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), Line{level_enum::info, "Device linked to store: Corner Shop"}),
      lines.end());
  EXPECT_EQ(lines.back(), (Line{level_enum::info, "Returning: Device=" + ids.device_uuid +
                                                      ", Store=" + kStore + ", Branch=" + kBranch}));
}

TEST_F(DeviceBootstrap, StoreNotYetPulledIsReportedAndStillReturned) {
  start();
  {
    // A store the pull has not brought yet: the reference cannot be checked on this till.
    orm::Connection raw(config::create_encrypted_connection(db_path()));
    // SQLite keeps this switch per connection, so the main session is unaffected. It must precede
    // the update, which would otherwise be refused for want of a store row 's-remote'.
    raw.exec("PRAGMA foreign_keys = OFF");
    raw.exec("UPDATE device_registry SET store_uuid = 's-remote'");
  }
  session().expire_all();
  LogCapture log("app");
  const auto ids = start();
  EXPECT_EQ(ids.store_uuid, "s-remote");
  const auto lines = said(log);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      Line{level_enum::warn,
                           "Device is activated, but Store record (s-remote) not found locally yet."}),
            lines.end());
}

TEST_F(DeviceBootstrap, SoftDeletedRecordIsUsedAsItIs) {
  const auto first = start();
  session().execute("UPDATE device_registry SET deleted = 1");
  session().commit();
  session().expire_all();
  // The second start must neither add a row beside the deleted one nor clear its flag.
  const auto again = start();
  EXPECT_EQ(again.device_uuid, first.device_uuid);
  EXPECT_EQ(device_rows(), 1);
  EXPECT_TRUE(stored_device()->deleted.value_or(false));
}

// The database refuses the start-up write: another writer holds the lock and this session waits not.
class LockedDatabase : public DeviceBootstrap {
 protected:
  void lock() {
    // An immediate transaction takes SQLite's write lock when it begins. The update sets each name
    // to itself, so no value changes, and the lock stays until the rollback or teardown.
    blocker_ =
        std::make_unique<orm::Session>(config::create_encrypted_connection(db_path()), models::make_events(),
                                       orm::SessionOptions{.begin_immediate = true});
    blocker_->execute("UPDATE store SET name = name");
    // With a timeout of zero a blocked write fails at once instead of waiting for the lock.
    impatient_ =
        std::make_unique<orm::Session>(config::create_encrypted_connection(db_path()), models::make_events(),
                                       orm::SessionOptions{.busy_timeout = std::chrono::milliseconds(0)});
  }
  void TearDown() override {
    // Both sessions hold the database file open, and one may still have a transaction, so they go
    // before the base class tears down.
    impatient_.reset();
    blocker_.reset();
    DeviceBootstrap::TearDown();
  }
  std::unique_ptr<orm::Session> blocker_, impatient_;
};

TEST_F(LockedDatabase, ExistingRecordIsReadBackAsStored) {
  // This start must come before lock(), or there would be no record for the fallback to read.
  const auto first = start("till-01");
  lock();
  LogCapture log("app");
  const auto ids = models::get_or_create_store_and_device(*impatient_, identity("till-02"));
  EXPECT_EQ(ids.device_uuid, first.device_uuid);
  EXPECT_FALSE(ids.store_uuid);
  const auto lines = said(log);
  // Stops the test before size() - 3 can wrap round on a shorter list.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3].level, level_enum::critical);
  // rfind from position 0 is a prefix test; the error text after the prefix is left open.
  EXPECT_EQ(lines[lines.size() - 3].text.rfind("Failed to get/create device: ", 0), 0u);
  EXPECT_EQ(lines[lines.size() - 2],
            (Line{level_enum::info, "Attempting read-only fallback to retrieve device details..."}));
  EXPECT_EQ(lines.back(),
            (Line{level_enum::info, "Read-only fallback successful. Device: " + first.device_uuid}));
  blocker_->rollback();
  EXPECT_EQ(stored_device()->device_name, "till-01") << "the refresh was rolled back";
}

TEST_F(LockedDatabase, FailedCreationReachesTheCaller) {
  lock();
  LogCapture log("app");
  EXPECT_THROW(models::get_or_create_store_and_device(*impatient_, identity("till-01")), std::exception);
  const auto lines = said(log);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2].level, level_enum::critical);
  // The attempt is the last line: with no record stored, no success line may follow.
  EXPECT_EQ(lines.back(),
            (Line{level_enum::info, "Attempting read-only fallback to retrieve device details..."}));
  blocker_->rollback();
  EXPECT_EQ(device_rows(), 0);
}

TEST_F(DeviceBootstrap, IdentityFailureReachesTheCallerUntouched) {
  LogCapture log("app");
  const models::IdentifyDevice failing = []() -> models::DeviceIdentity {
    throw std::runtime_error("no hostname");
  };
  EXPECT_THROW(models::get_or_create_store_and_device(session(), failing), std::runtime_error);
  // No line at all means the failure came before the lookup was reported and did not enter the
  // fallback.
  EXPECT_TRUE(said(log).empty());
}

TEST_F(DeviceBootstrap, DuplicateCheckFindsNoneAndSaysNothing) {
  start();
  models::get_or_create_store_and_device(session(), identity("till-09", "other-permanent-id"));
  // Capturing begins after both starts, so only the check itself could add a line. The two records
  // differ in their permanent identifier and so are no duplicates.
  LogCapture log("app");
  EXPECT_TRUE(models::cleanup_duplicate_devices(session()).empty());
  EXPECT_TRUE(said(log).empty());
}

}  // namespace
}  // namespace kov::testing
