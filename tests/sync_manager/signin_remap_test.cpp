// A till's own user that signs in and takes the uuid the cloud knows for the same name keeps its records:
// its sale and shift name the new uuid afterwards and go out again with the next push.
#include <gtest/gtest.h>

#include "auth/auth_fixture.h"
#include "sync/engine/queue.h"

namespace kov::auth_testing {
namespace {

using SignInRemap = AuthTill;

TEST_F(SignInRemap, TheLocalUsersRecordsFollowItToTheCloudsUuid) {
  online();
  const CloudOwner owner = cloud_owner("cloud-pass");
  const std::string cashier = unique("cashier");
  const std::string cloud_uuid = cloud_user(owner, cashier, "till-pass", "cashier");
  const std::string device = enrol_locally(owner.store, owner.branch);
  // The same cashier made on this till before it knew the cloud's row, with an old password.
  const auto local = add_user(cashier, "old-pass", "cashier", owner.store);
  ASSERT_NE(local->uuid, cloud_uuid);
  std::string sale_uuid, shift_uuid;
  {
    orm::Session s = db();
    auto shift = std::make_shared<models::POSShift>();
    shift->user_uuid = local->uuid;
    shift->status = "Closed";
    s.add(shift);
    s.flush();
    auto sale = std::make_shared<models::Sale>();
    sale->user_uuid = local->uuid;
    sale->shift_uuid = shift->uuid;
    sale->total = 12.5;
    s.add(sale);
    s.commit();
    sale_uuid = sale->uuid;
    shift_uuid = shift->uuid;
    // Both already reached the cloud once: only the remap may queue them again.
    s.execute("DELETE FROM operation_log");
    s.execute("UPDATE sale SET last_synced = last_updated");
    s.execute("UPDATE pos_shift SET last_synced = last_updated");
    s.commit();
  }

  EXPECT_EQ(sign_in(cashier, "till-pass").location(), "/pos/");

  orm::Session s = db();
  EXPECT_EQ(s.get<models::User>(orm::Value(local->uuid)), nullptr);
  ASSERT_NE(s.get<models::User>(orm::Value(cloud_uuid)), nullptr);
  EXPECT_EQ(s.get<models::Sale>(orm::Value(sale_uuid))->user_uuid, cloud_uuid);
  EXPECT_EQ(s.get<models::POSShift>(orm::Value(shift_uuid))->user_uuid, cloud_uuid);
  // A testing till writes no outbox rows as it goes; the next tick queues what changed since it synced.
  sync::engine::enqueue_unsynced(s, owner.store, device, owner.branch);
  for (const auto& [table, uuid] : {std::pair{"sale", sale_uuid}, {"pos_shift", shift_uuid}}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(s.execute("SELECT COUNT(*) FROM operation_log WHERE table_name = :t AND record_uuid = :r AND "
                        "status = 'PENDING'",
                        {{"t", table}, {"r", uuid}})
                  .at(0)[0]
                  .as_integer(),
              1)
        << "queued for the push after the user";
  }
  EXPECT_EQ(s.execute("PRAGMA foreign_key_check").size(), 0u) << "nothing points at the old uuid";
}

}  // namespace
}  // namespace kov::auth_testing
