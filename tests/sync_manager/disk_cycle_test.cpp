// A cycle on a till whose disk is full: a write of the cycle that the disk refused, even one its step
// caught and logged (as the pull does with a row it cannot apply), makes the cycle a failure. The till's
// database lies on a real small tmpfs that the tick fills.
#include <gtest/gtest.h>

#include <optional>

#include "support/small_disk.h"
#include "sync_manager/support.h"

namespace kov::sync::engine::testing {
namespace {

class OnSmallDisk {
 protected:
  OnSmallDisk() : disk_("32m"), temp_on_disk_(std::in_place, disk_.path()) {}
  kov::testing::SmallDisk disk_;
  std::optional<kov::testing::TempDirsOn> temp_on_disk_;
};

class DiskCycle : public OnSmallDisk, public ManagerTest {
 protected:
  DiskCycle() { temp_on_disk_.reset(); }
};

TEST_F(DiskCycle, ACycleWhoseWriteTheDiskRefusedIsNotReportedAsASuccess) {
  ASSERT_EQ(till.path().rfind(disk_.path().string(), 0), 0u)
      << "the till's database is not on the small disk";
  add_marker();
  tick = [this](orm::Session&, const TenantIds&, bool) {
    {
      orm::Session other = database->session();
      other.connection().exec("PRAGMA wal_checkpoint(TRUNCATE)");  // the next write needs new space
    }
    disk_.fill();
    try {
      orm::Session step = database->session();
      step.execute("CREATE TABLE IF NOT EXISTS pulled_rows (body TEXT)");
      step.commit();
    } catch (const std::exception& e) {
      log->error("a pulled row could not be applied: {}", e.what());
    }
    disk_.free();  // room again by the time the cycle records its end
    return drained_tick(0, 1);
  };
  EXPECT_FALSE(manager().sync());
  const auto s = manager().state();
  EXPECT_EQ(s.last_attempt_status, models::AttemptStatus::failed);
  EXPECT_EQ(
      s.last_error.value_or("").rfind("The till's disk is full: the sync's changes could not be saved", 0),
      0u)
      << s.last_error.value_or("");
  const auto rows = cycle_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]->status, "failed");
}

}  // namespace
}  // namespace kov::sync::engine::testing
