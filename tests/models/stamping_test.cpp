// The flush hooks on stored rows: which changes count as significant (and restamp the record and bump
// this device's clock), and how a new tenant row gets its identifiers or is refused.
#include "model_test_support.h"
#include "models/sync_record.h"

namespace kov::testing {
namespace {

namespace orm = kov::orm;
using nlohmann::json;

// One stored record of each kind whose bookkeeping columns the rule names, synced and with a clock
// that already counts another device, so that every stamp shows.
class Stamping : public ModelTest {
 public:  // the case table's changes reach the records through the fixture
  void SetUp() override {
    ModelTest::SetUp();
    add_tenant_rows();
    device_ = std::make_shared<models::DeviceRegistry>();
    device_->stable_identifier = "perm-1";
    device_->device_name = "till-01";
    session().add(device_);
    product_ = add_product("SKU-1");
    settings_row_ = std::make_shared<models::Settings>();
    session().add(settings_row_);
    session().commit();
    for (models::SyncFields* r : records()) {
      r->vector_clock = models::MutableJSONDict::coerce("vector_clock", json{{"dev-2", 3}, {kDevice, 4}});
      r->last_updated = stamp_;
      r->last_synced = stamp_;
    }
    session().info()[models::kIsSyncOperation] = true;  // lay the baseline down unstamped
    session().commit();
    session().info()[models::kIsSyncOperation] = false;
  }
  std::vector<models::SyncFields*> records() { return {device_.get(), product_.get(), settings_row_.get()}; }

  const orm::Timestamp stamp_ = models::utcnow() - std::chrono::hours(2);
  std::shared_ptr<models::DeviceRegistry> device_;
  std::shared_ptr<models::Product> product_;
  std::shared_ptr<models::Settings> settings_row_;
};

TEST_F(Stamping, OnlyChangesOutsideTheBookkeepingColumnsAreSignificant) {
  struct Case {
    const char* name;
    std::function<models::SyncFields*(Stamping&)> change;
    bool significant;
  };
  const orm::Timestamp later = models::utcnow() - std::chrono::minutes(5);
  const Case cases[] = {
      {"device last_seen", [&](Stamping& t) { return t.device_->last_seen = later, t.device_.get(); }, false},
      {"device ping", [](Stamping& t) { return t.device_->ping(), t.device_.get(); }, false},
      {"last_synced", [&](Stamping& t) { return t.product_->last_synced = later, t.product_.get(); }, false},
      {"last_updated", [&](Stamping& t) { return t.product_->last_updated = later, t.product_.get(); },
       false},
      {"deleted_at", [&](Stamping& t) { return t.product_->deleted_at = later, t.product_.get(); }, false},
      {"clock entry", [](Stamping& t) { return t.product_->vector_clock["dev-9"] = 1, t.product_.get(); },
       false},
      {"product last_sold_date",
       [&](Stamping& t) { return t.product_->last_sold_date = later, t.product_.get(); }, false},
      {"product last_restock_date",
       [&](Stamping& t) { return t.product_->last_restock_date = later, t.product_.get(); }, false},
      {"settings last_stock_reconciliation_time",
       [&](Stamping& t) {
         return t.settings_row_->last_stock_reconciliation_time = later, t.settings_row_.get();
       },
       false},
      {"same value again", [](Stamping& t) { return t.device_->device_name = "till-01", t.device_.get(); },
       false},
      {"device name", [](Stamping& t) { return t.device_->device_name = "till-02", t.device_.get(); }, true},
      {"device metadata",
       [](Stamping& t) {
         return t.device_->device_metadata = json{{"hostname", "x"}}, t.device_.get();
       },
       true},
      {"soft delete", [](Stamping& t) { return t.product_->deleted = true, t.product_.get(); }, true},
      {"created_at", [&](Stamping& t) { return t.product_->created_at = later, t.product_.get(); }, true},
      {"business field",
       [](Stamping& t) { return t.settings_row_->business_name = "Corner", t.settings_row_.get(); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models::SyncFields* r = c.change(*this);
    const json clock_before = r->vector_clock.json();
    const auto synced_before = r->last_synced;
    const auto updated_before = r->last_updated;
    session().commit();
    if (c.significant) {
      EXPECT_FALSE(r->last_synced);
      ASSERT_TRUE(r->last_updated);
      EXPECT_GT(*r->last_updated, *updated_before);
      json expected = clock_before;
      expected[kDevice] = clock_before.value(kDevice, 0) + 1;
      EXPECT_EQ(r->vector_clock.json(), expected);
    } else {
      EXPECT_EQ(r->last_synced, synced_before);
      EXPECT_EQ(r->last_updated, updated_before);
      EXPECT_EQ(r->vector_clock.json(), clock_before);
    }
    // Back to the baseline for the next case, unstamped.
    for (models::SyncFields* each : records()) {
      each->last_updated = stamp_;
      each->last_synced = stamp_;
    }
    session().info()[models::kIsSyncOperation] = true;
    session().commit();
    session().info()[models::kIsSyncOperation] = false;
  }
}

// A record linked into one of the record's collections is a change of the record itself.
TEST_F(Stamping, LinkChangesCountLikeColumns) {
  auto& units = session().children(*product_, "bulk_prices");
  auto dozen = std::make_shared<models::BulkPrice>();
  dozen->unit_name = "Dozen";
  dozen->quantity_per_unit = 12;
  dozen->selling_price = 170.0;
  dozen->cost_price = 115.0;
  static_cast<orm::Collection<models::BulkPrice>&>(units).add(dozen);
  session().commit();
  EXPECT_EQ(dozen->product_uuid, product_->uuid);
  EXPECT_FALSE(product_->last_synced);
  EXPECT_EQ(product_->vector_clock.json(), (json{{"dev-2", 3}, {kDevice, 5}}));
}

TEST_F(Stamping, CountsUpThisDeviceOnly) {
  product_->selling_price = 17.0;
  session().commit();
  EXPECT_EQ(product_->vector_clock.json(), (json{{"dev-2", 3}, {kDevice, 5}}));

  product_->vector_clock = models::MutableJSONDict();
  session().info()[models::kIsSyncOperation] = true;
  session().commit();
  session().info()[models::kIsSyncOperation] = false;
  product_->selling_price = 18.0;
  session().commit();
  EXPECT_EQ(product_->vector_clock.json(), (json{{kDevice, 1}}));

  // Without a device setting the record is still restamped, but no clock entry is made up.
  settings().set("DEVICE_UUID", std::nullopt);
  product_->selling_price = 19.0;
  session().commit();
  EXPECT_FALSE(product_->last_synced);
  EXPECT_GT(*product_->last_updated, stamp_);
  EXPECT_EQ(product_->vector_clock.json(), (json{{kDevice, 1}}));
}

TEST_F(Stamping, ANewRowGetsThisDevicesClockWhateverItWasGiven) {
  auto s = models::make_record<models::Supplier>({{"name", "Acme"}, {"vector_clock", json{{"peer", 8}}}});
  session().add(s);
  session().commit();
  EXPECT_EQ(s->vector_clock.json(), (json{{kDevice, 1}}));
  // A pulled row keeps the clock it came with.
  session().info()[models::kIsSyncOperation] = true;
  auto pulled =
      models::make_record<models::Supplier>({{"name", "Pulled"}, {"vector_clock", json{{"peer", 8}}}});
  session().add(pulled);
  session().commit();
  EXPECT_EQ(pulled->vector_clock.json(), (json{{"peer", 8}}));
}

// ---- Tenant identifiers --------------------------------------------------------------------------

using TenantFill = ModelTest;

TEST_F(TenantFill, NewRowsAreFilledFromTheUserAndTheSettingsOrRefused) {
  add_tenant_rows();
  auto second_branch = std::make_shared<models::Branch>();
  second_branch->uuid = "b-7";
  second_branch->store_uuid = kStore;
  second_branch->name = "Second";
  session().add(second_branch);
  session().commit();
  struct Case {
    const char* name;
    std::optional<std::string> store, device, branch, user_branch;
    std::optional<std::string> named_store;
    const char* error;  // nullptr: accepted
    std::optional<std::string> stored_store, stored_device, stored_branch;
  };
  const std::string user_branch = "b-7";
  const Case cases[] = {
      {"all from the settings", kStore, kDevice, kBranch, {}, {}, nullptr, kStore, kDevice, kBranch},
      {"the user's branch first",
       kStore,
       kDevice,
       kBranch,
       user_branch,
       {},
       nullptr,
       kStore,
       kDevice,
       user_branch},
      {"no branch at all", kStore, kDevice, {}, {}, {}, nullptr, kStore, kDevice, std::nullopt},
      {"the writer's store is kept",
       std::string("other-store"),
       kDevice,
       kBranch,
       {},
       std::string(kStore),
       nullptr,
       kStore,
       kDevice,
       kBranch},
      {"no store",
       {},
       kDevice,
       kBranch,
       {},
       {},
       "CRITICAL: Cannot create customer record. STORE_UUID is missing from app config.",
       {},
       {},
       {}},
      {"no device",
       kStore,
       {},
       kBranch,
       {},
       {},
       "CRITICAL: Cannot create customer record. DEVICE_UUID is missing from app config.",
       {},
       {},
       {}},
      {"neither",
       {},
       {},
       kBranch,
       {},
       {},
       "CRITICAL: Cannot create customer record. STORE_UUID is missing from app config.",
       {},
       {},
       {}},
      {"empty texts count as missing",
       std::string(""),
       kDevice,
       kBranch,
       {},
       {},
       "CRITICAL: Cannot create customer record. STORE_UUID is missing from app config.",
       {},
       {},
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings().set("STORE_UUID", c.store);
    settings().set("DEVICE_UUID", c.device);
    settings().set("BRANCH_UUID", c.branch);
    settings().set_user_branch(c.user_branch);
    auto customer = std::make_shared<models::Customer>();
    customer->name = "Ada";
    customer->phone = "080" + std::to_string(++n);
    customer->store_uuid = c.named_store;
    session().add(customer);
    if (c.error) {
      try {
        session().commit();
        ADD_FAILURE() << "accepted";
      } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
      session().rollback();
      continue;
    }
    session().commit();
    EXPECT_EQ(customer->store_uuid, c.stored_store);
    EXPECT_EQ(customer->device_uuid, c.stored_device);
    EXPECT_EQ(customer->branch_uuid, c.stored_branch);
  }
}

TEST_F(TenantFill, SettingsRowNamesItsOwnTable) {
  settings().set("STORE_UUID", std::nullopt);
  try {
    models::Settings::get_settings(session());
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "CRITICAL: Cannot create settings record. STORE_UUID is missing from app config.");
  }
  session().rollback();
  settings().set("STORE_UUID", kStore);
  settings().set("DEVICE_UUID", std::nullopt);
  try {
    models::Settings::get_settings(session());
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "CRITICAL: Cannot create settings record. DEVICE_UUID is missing from app config.");
  }
}

TEST_F(TenantFill, DeviceAndUserRowsNeedNoTenant) {
  settings().set("STORE_UUID", std::nullopt);
  settings().set("DEVICE_UUID", std::nullopt);
  settings().set("BRANCH_UUID", std::nullopt);
  auto device = std::make_shared<models::DeviceRegistry>();
  device->stable_identifier = "perm-1";
  auto user = std::make_shared<models::User>();
  user->username = "ada";
  user->password_hash = "x";
  session().add(device);
  session().add(user);
  session().commit();
  EXPECT_FALSE(device->store_uuid);
  EXPECT_FALSE(device->device_uuid);
  EXPECT_FALSE(user->store_uuid);
  EXPECT_FALSE(user->device_uuid);
}

// A device setting that appears between the fill and the check (another thread enrolling) refuses
// the device record rather than store it without its device.
class ShiftingSettings : public models::TenantSettings {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    if (name != "DEVICE_UUID") return std::nullopt;
    return device_reads_++ == 0 ? std::nullopt : std::optional<std::string>("dev-late");
  }

 private:
  mutable int device_reads_ = 0;
};

TEST_F(TenantFill, DeviceRecordRefusedWhenTheDeviceSettingAppearsMeanwhile) {
  auto device = std::make_shared<models::DeviceRegistry>();
  device->stable_identifier = "perm-1";
  session().add(device);
  auto shifting = std::make_shared<ShiftingSettings>();
  models::set_tenant_settings(shifting);
  session().info()[models::kIsSyncOperation] = true;  // keeps the clock hook from reading the setting
  try {
    session().flush();
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(
        e.what(),
        "CRITICAL: Cannot create device_registry record. DEVICE_UUID exists in config (dev-late) but "
        "not on target.");
  }
  models::set_tenant_settings(settings_);
}

}  // namespace
}  // namespace kov::testing
