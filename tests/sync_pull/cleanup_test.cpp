// The tombstone purge: the device that holds the cutoff back, the retention period, the three
// conditions on a tombstone, children before parents, and tombstones a remaining row still refers to.
#include "sync/engine/cleanup.h"

#include <gtest/gtest.h>
#include <spdlog/fmt/fmt.h>

#include "models/logs.h"
#include "models/sync_record.h"
#include "support/log_capture.h"
#include "sync/engine/pull.h"
#include "sync_pull/support.h"

namespace kov::sync::engine::testing {
namespace {

using nlohmann::json;

constexpr const char* kStore = "11111111-1111-4111-8111-111111111111";

std::string days_ago(int days) {
  return models::iso_timestamp(orm::format_timestamp(models::utcnow() - std::chrono::days(days)));
}

class Cleanup : public ::testing::Test {
 protected:
  Cleanup() : till(kStore, "22222222-2222-4222-8222-222222222222", "33333333-3333-4333-8333-333333333333") {}

  // Rows are written as the pull writes them, so their stamps are kept as given.
  void put(const orm::Table& table, json row) {
    row.emplace("uuid", fmt::format("00000000-0000-4000-8000-{:012}", ++next_));
    row.emplace("store_uuid", kStore);
    row.emplace("last_updated", days_ago(400));
    apply_one(till.session(), table, row, kStore);
  }
  void device(const std::optional<std::string>& last_seen, bool deleted = false, bool active = true) {
    put(models::DeviceRegistry::orm_table(), {{"last_seen", last_seen ? json(*last_seen) : json()},
                                              {"deleted", deleted},
                                              {"is_active", active},
                                              {"stable_identifier", "machine-" + std::to_string(next_)}});
    if (!last_seen) {  // the pull would give a missing value the current time: empty it by hand
      till.session().execute("UPDATE device_registry SET last_seen = NULL WHERE uuid = :u",
                             {{"u", fmt::format("00000000-0000-4000-8000-{:012}", next_)}});
      till.session().commit();
      till.session().expire_all();
    }
  }
  std::string category(const std::string& name, json state) {
    json row = {{"name", name}};
    row.update(state);
    put(models::Category::orm_table(), row);
    const std::string uuid = fmt::format("00000000-0000-4000-8000-{:012}", next_);
    if (state.contains("last_synced")) {  // the pull marks every row synchronised: undo that by hand
      till.session().execute("UPDATE category SET last_synced = NULL WHERE uuid = :u", {{"u", uuid}});
      till.session().commit();
    }
    return uuid;
  }
  // A tombstone deleted `days` ago, synchronised unless told otherwise.
  static json tombstone(int days, bool synced = true) {
    json t = {{"deleted", true}, {"deleted_at", days_ago(days)}};
    if (!synced) t["last_synced"] = nullptr;
    return t;
  }
  std::int64_t categories() { return till.count("SELECT COUNT(*) FROM category"); }

  TillDatabase till;
  int next_ = 0;
};

TEST_F(Cleanup, NoDeviceMeansNothingIsRemoved) {
  category("Old", tombstone(400));
  kov::testing::LogCapture logs("app");
  EXPECT_EQ(run_cleanup(till.session()), 0);
  EXPECT_EQ(categories(), 1);
  ASSERT_FALSE(logs.lines().empty());
  EXPECT_EQ(logs.lines().back().text, "No active devices found. Skipping tombstone cleanup for safety.");
}

TEST_F(Cleanup, ADeletedDeviceDoesNotCountAndANeverSeenOneHoldsEverythingBack) {
  category("Old", tombstone(400));
  device(days_ago(1), /*deleted=*/true);
  EXPECT_EQ(run_cleanup(till.session()), 0);
  device(days_ago(1));
  device(std::nullopt);
  EXPECT_EQ(run_cleanup(till.session()), 0);
  EXPECT_EQ(categories(), 1);
}

TEST_F(Cleanup, TheLongestUnseenDeviceOrTheRetentionPeriodSetsTheCutoff) {
  device(days_ago(1));
  device(days_ago(200), false, /*active=*/false);  // inactive, still holds the cutoff back
  const std::string kept = category("Deleted 150 days ago", tombstone(150));
  category("Deleted 300 days ago", tombstone(300));
  category("Never synchronised", tombstone(300, /*synced=*/false));
  category("Live", {{"deleted", false}, {"deleted_at", days_ago(300)}});
  kov::testing::LogCapture logs("app");
  EXPECT_EQ(run_cleanup(till.session()), 1);
  EXPECT_EQ(categories(), 3);
  EXPECT_FALSE(till.stored("category", "uuid", kept).is_null());
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text.rfind("Starting tombstone cleanup. Safe cutoff: ", 0), 0u);
  EXPECT_EQ(lines[0].text.find('T', 41), std::string::npos);  // a blank between date and time
  EXPECT_EQ(lines[1].text, "Purged 1 tombstones from category");
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM operation_log"), 0);

  // With every device seen lately, the retention period decides: 90 days by default.
  till.session().execute("UPDATE device_registry SET last_seen = :t",
                         {{"t", orm::format_timestamp(models::utcnow())}});
  till.session().commit();
  EXPECT_EQ(run_cleanup(till.session()), 1);  // the one deleted 150 days ago
  EXPECT_EQ(run_cleanup(till.session(), 1000), 0);
}

TEST_F(Cleanup, ATombstoneDeletedExactlyAtTheCutoffStays) {
  const std::string seen = days_ago(200);
  device(seen);
  category("At the cutoff", {{"deleted", true}, {"deleted_at", seen}});
  EXPECT_EQ(run_cleanup(till.session()), 0);
  EXPECT_EQ(categories(), 1);
}

TEST_F(Cleanup, ChildrenGoFirstAndAReferencedTombstoneStays) {
  device(days_ago(1));
  auto product = [this](const std::string& sku) {
    put(models::Product::orm_table(), {{"name", "Tea " + sku},
                                       {"sku", sku},
                                       {"cost_price", 1},
                                       {"selling_price", 2},
                                       {"deleted", true},
                                       {"deleted_at", days_ago(300)}});
    return fmt::format("00000000-0000-4000-8000-{:012}", next_);
  };
  auto bulk_price = [this](const std::string& product_uuid, json state) {
    json row = {{"product_uuid", product_uuid},
                {"unit_name", "Box"},
                {"quantity_per_unit", 12},
                {"selling_price", 20},
                {"cost_price", 10}};
    row.update(state);
    put(models::BulkPrice::orm_table(), row);
  };
  // A product tombstone whose only price is an old tombstone too: the price goes first, then the product.
  const std::string gone = product("GONE");
  bulk_price(gone, tombstone(300));
  // A product tombstone still priced by a live bulk price: removing it would cascade into the price.
  const std::string priced = product("PRICED");
  bulk_price(priced, {{"deleted", false}});
  // A category tombstone with a live subcategory stays; one whose subcategory is an old tombstone
  // follows it in the next run.
  const std::string parent_with_live_child = category("Parent", tombstone(300));
  category("Live child", {{"deleted", false}, {"parent_uuid", parent_with_live_child}});
  const std::string parent = category("Parent 2", tombstone(300));
  category("Dead child", tombstone(300));
  till.session().execute("UPDATE category SET parent_uuid = :p WHERE name = 'Dead child'", {{"p", parent}});
  till.session().commit();

  EXPECT_EQ(run_cleanup(till.session()), 3);  // the dead price, its product, the dead subcategory
  EXPECT_TRUE(till.stored("product", "uuid", gone).is_null());
  EXPECT_FALSE(till.stored("product", "uuid", priced).is_null());
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM bulk_price"), 1);
  EXPECT_FALSE(till.stored("category", "uuid", parent_with_live_child).is_null());
  EXPECT_FALSE(till.stored("category", "uuid", parent).is_null());
  EXPECT_EQ(run_cleanup(till.session()), 1);
  EXPECT_TRUE(till.stored("category", "uuid", parent).is_null());
  EXPECT_EQ(till.count("SELECT COUNT(*) FROM category"), 2);
}

TEST_F(Cleanup, ARunOnADatabaseOpensASessionOfItsOwn) {
  device(days_ago(1));
  category("Old", tombstone(300));
  orm::Database db([this] { return config::create_encrypted_connection(till.path()); },
                   models::make_events());
  EXPECT_EQ(run_cleanup(db), 1);
  EXPECT_EQ(categories(), 0);
}

}  // namespace
}  // namespace kov::sync::engine::testing
