// Stores, branches, activations, device records, customers' figures and the settings row: the small
// rules each tenancy record carries, over a real database where they read or write rows.
#include <regex>

#include "model_test_support.h"
#include "models/scoring_settings.h"
#include "models/sync_record.h"

namespace kov::testing {
namespace {

namespace orm = kov::orm;
using nlohmann::json;

const std::regex kUuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(StoreIdentity, IsFixedWhenTheStoreIsMade) {
  auto only_name = models::Store::create({{"name", "Main Shop"}});
  EXPECT_TRUE(std::regex_match(only_name->uuid, kUuid4)) << only_name->uuid;
  EXPECT_EQ(only_name->store_uuid, only_name->uuid);

  struct Case {
    const char* name;
    json fields;
    std::string uuid;
    std::optional<std::string> store_uuid;
  };
  const Case cases[] = {
      {"named uuid", {{"uuid", "u-1"}}, "u-1", "u-1"},
      {"named uuid and store", {{"uuid", "u-1"}, {"store_uuid", "s-9"}}, "u-1", "s-9"},
      {"empty uuid stays empty", {{"uuid", ""}}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto store = models::Store::create(c.fields);
    EXPECT_EQ(store->uuid, c.uuid) << c.name;
    EXPECT_EQ(store->store_uuid, c.store_uuid) << c.name;
  }
  auto empty_store = models::Store::create({{"store_uuid", ""}});
  EXPECT_TRUE(std::regex_match(empty_store->uuid, kUuid4));
  EXPECT_EQ(empty_store->store_uuid, empty_store->uuid);
  EXPECT_THROW(models::Store::create({{"colour", "red"}}), std::invalid_argument);
}

TEST(TenancyTextForms, NameTheirRows) {
  models::Store store;
  store.uuid = "s-1";
  store.store_uuid = "s-1";
  store.name = "Main Shop";
  EXPECT_EQ(store.repr(), "<Store(uuid=s-1, store_uuid=s-1, name=Main Shop)>");
  models::Branch branch;
  branch.uuid = "b-1";
  branch.code = "MN";
  branch.name = "Main";
  branch.store_uuid = "s-1";
  EXPECT_EQ(branch.repr(), "<Branch(uuid=b-1, code=MN, name=Main, store=s-1)>");
  models::DeviceActivation activation;
  activation.uuid = "a-1";
  EXPECT_EQ(activation.repr(), "<DeviceActivation(uuid=a-1, branch=None, used=False)>");
  activation.is_used = true;
  activation.branch_uuid = "b-1";
  EXPECT_EQ(activation.repr(), "<DeviceActivation(uuid=a-1, branch=b-1, used=True)>");
}

class CustomerFigures : public ModelTest {
 protected:
  void SetUp() override {
    ModelTest::SetUp();
    add_tenant_rows();
    user_ = std::make_shared<models::User>();
    user_->username = "ada";
    user_->password_hash = "x";
    session().add(user_);
    customer_ = std::make_shared<models::Customer>();
    customer_->name = "Bola";
    customer_->phone = "0801";
    session().add(customer_);
    session().commit();
  }
  std::shared_ptr<models::Sale> sale(std::optional<double> total, std::optional<orm::Timestamp> date,
                                     bool deleted = false) {
    auto s = std::make_shared<models::Sale>();
    s->user_uuid = user_->uuid;
    s->customer_uuid = customer_->uuid;
    s->total = total;
    s->sale_date = date;
    s->deleted = deleted;
    session().add(s);
    session().flush();
    if (!date) undated_.push_back(s->uuid);
    return s;
  }
  void instrument(const char* type, const char* status, double balance, bool deleted = false) {
    auto fi = std::make_shared<models::FinancialInstrument>();
    fi->type = type;
    fi->status = status;
    fi->amount = balance;
    fi->outstanding_balance = balance;
    fi->start_date = std::chrono::year(2025) / 3 / 1;
    fi->customer_uuid = customer_->uuid;
    fi->recorded_by_user_uuid = user_->uuid;
    fi->deleted = deleted;
    session().add(fi);
  }
  // Stores the sales and takes the date off those made without one, whatever default filled it.
  void commit_sales() {
    session().commit();
    for (const auto& uuid : undated_)
      session().execute("UPDATE sale SET sale_date = NULL WHERE uuid = :u", {{"u", uuid}});
    session().commit();
    session().expire_all();
  }
  std::shared_ptr<models::User> user_;
  std::shared_ptr<models::Customer> customer_;
  std::vector<std::string> undated_;
};

TEST_F(CustomerFigures, WithoutSalesAreEmpty) {
  customer_->calculate_rfm_values(session());
  EXPECT_FALSE(customer_->last_purchase_date);
  EXPECT_EQ(customer_->purchase_count, 0);
  EXPECT_EQ(customer_->total_spent, 0.0);
  EXPECT_EQ(customer_->get_total_outstanding_balance(session()), 0.0);
}

TEST_F(CustomerFigures, CountLiveSalesAndTheirTotals) {
  using namespace std::chrono;
  const orm::Timestamp march1 = sys_days(year(2025) / 3 / 1), march5 = sys_days(year(2025) / 3 / 5);
  sale(100.0, march1);
  sale(50.5, march5);
  sale(20.0, std::nullopt);
  sale(999.0, sys_days(year(2025) / 4 / 1), /*deleted=*/true);  // a deleted sale no longer counts
  commit_sales();
  customer_->calculate_rfm_values(session());
  EXPECT_EQ(customer_->last_purchase_date, march5);
  EXPECT_EQ(customer_->purchase_count, 3);
  EXPECT_DOUBLE_EQ(*customer_->total_spent, 170.5);
}

TEST_F(CustomerFigures, UndatedSalesStillCount) {
  sale(10.0, std::nullopt);
  sale(5.0, std::nullopt);
  commit_sales();
  customer_->calculate_rfm_values(session());
  EXPECT_FALSE(customer_->last_purchase_date);
  EXPECT_EQ(customer_->purchase_count, 2);
  EXPECT_DOUBLE_EQ(*customer_->total_spent, 15.0);
}

TEST_F(CustomerFigures, OutstandingBalanceIsLiveReceivablesMinusLiveDebts) {
  instrument("Receivable", "Outstanding", 300.0);
  instrument("Receivable", "Outstanding", 50.0);
  instrument("Receivable", "Paid Off", 100.0);
  instrument("Debt", "Outstanding", 20.0);
  instrument("Receivable", "Outstanding", 500.0, /*deleted=*/true);
  session().commit();
  EXPECT_DOUBLE_EQ(customer_->get_total_outstanding_balance(session()), 330.0);
}

TEST_F(CustomerFigures, DebtsAloneGiveANegativeBalance) {
  instrument("Debt", "Outstanding", 75.0);
  session().commit();
  EXPECT_DOUBLE_EQ(customer_->get_total_outstanding_balance(session()), -75.0);
}

using SettingsRow = ModelTest;

TEST_F(SettingsRow, IsCreatedOnceForTheStoreAndFoundAfterwards) {
  add_tenant_rows();
  auto first = models::Settings::get_settings(session());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->store_uuid, kStore);
  EXPECT_EQ(first->device_uuid, kDevice);
  EXPECT_EQ(first->branch_uuid, kBranch);
  EXPECT_EQ(first->business_name, "My Business");
  auto other = open_session();
  EXPECT_EQ(other->execute("SELECT COUNT(*) FROM settings")[0][0].as_integer(), 1) << "committed";
  auto again = models::Settings::get_settings(session());
  EXPECT_EQ(again->uuid, first->uuid);
  EXPECT_EQ(other->execute("SELECT COUNT(*) FROM settings")[0][0].as_integer(), 1);
}

TEST_F(SettingsRow, PrefersTheLiveRowOfThisStore) {
  add_tenant_rows();
  auto foreign = std::make_shared<models::Store>();
  foreign->uuid = "s-2";
  foreign->name = "Other";
  session().add(foreign);
  auto make = [&](const char* uuid, const char* store, bool deleted) {
    auto row = std::make_shared<models::Settings>();
    row->uuid = uuid;
    row->store_uuid = store;
    row->deleted = deleted;
    session().add(row);
    session().flush();
  };
  make("foreign", "s-2", false);
  make("own-deleted", kStore, true);
  make("own", kStore, false);
  session().commit();
  EXPECT_EQ(models::Settings::get_settings(session())->uuid, "own");
  settings().set("STORE_UUID", "s-unknown");  // no row of that store: the first live row by creation
  EXPECT_EQ(models::Settings::get_settings(session())->uuid, "foreign");
}

// Two first calls at once: the one that waited for the other must find the row just made, although
// its session's snapshot was taken before that row was committed.
TEST_F(SettingsRow, AWaitingCallerFindsTheRowJustMadeByAnother) {
  add_tenant_rows();
  auto late = open_session();
  ASSERT_EQ(late->execute("SELECT COUNT(*) FROM settings")[0][0].as_integer(), 0);
  ASSERT_EQ(late->execute("SELECT COUNT(*) FROM rfm_settings")[0][0].as_integer(), 0);
  const auto scoring_row = models::get_rfm_settings(session());
  EXPECT_EQ(models::get_rfm_settings(*late)->uuid, scoring_row->uuid);
  // late now reads from a snapshot taken after the scoring row and before the settings row.
  const auto settings_row = models::Settings::get_settings(session());
  EXPECT_EQ(models::Settings::get_settings(*late)->uuid, settings_row->uuid);
  EXPECT_EQ(late->execute("SELECT COUNT(*) FROM settings")[0][0].as_integer(), 1);
  EXPECT_EQ(late->execute("SELECT COUNT(*) FROM rfm_settings")[0][0].as_integer(), 1);
}

using DeviceRecord = ModelTest;

TEST_F(DeviceRecord, PingMovesLastSeenOnly) {
  add_tenant_rows();
  auto device = std::make_shared<models::DeviceRegistry>();
  device->stable_identifier = "perm-1";
  session().add(device);
  session().commit();
  EXPECT_FALSE(device->device_name->empty()) << "named after the computer";
  const auto seen = *device->last_seen;
  const auto updated = device->last_updated;
  const json clock = device->vector_clock.json();
  device->ping();
  session().commit();
  EXPECT_GE(*device->last_seen, seen);
  EXPECT_EQ(device->last_updated, updated);
  EXPECT_EQ(device->vector_clock.json(), clock);
}

}  // namespace
}  // namespace kov::testing
