// The cloud keeps a user's newest password whoever writes the row next: a till that has not pulled it
// sends its whole row back with the old hash and a newer stamp, and the row's other changes are taken
// while the password stays. Only the cloud service sets a password by itself.
#include <gtest/gtest.h>

#include "cloud/support.h"

namespace kov::cloud::testing {
namespace {

json cloud_user(const std::string& uuid) {
  Reply r = Caller::service().get("user?uuid=eq." + uuid);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.data().empty() ? json::object() : r.data()[0];
}

std::string hash_of(const char* salt) {
  return std::string("pbkdf2:sha256:1000$") + salt + "$" + std::string(64, 'a');
}

TEST(CurrentPassword, ARetiredHashNeverComesBackAndOnlyTheServiceSetsOne) {
  const std::string store = new_store();
  json first = tenant_row(store, {{"username", "keeper-" + new_uuid().substr(0, 8)},
                                  {"password_hash", hash_of("one")},
                                  {"active", true},
                                  {"last_updated", iso_from_now(std::chrono::seconds(-40))}});
  const std::string uuid = first["uuid"];
  const auto push = [&store](const json& row) {
    EXPECT_EQ(bulk_upsert(Caller::anon(store), {{"user", json::array({row})}})["errors"], json::array());
  };
  ASSERT_EQ(bulk_upsert(Caller::anon(store), {{"store", json::array({store_row(store)})}})["errors"],
            json::array());
  push(first);
  ASSERT_EQ(cloud_user(uuid).value("password_hash", ""), hash_of("one"));

  // Another till sets a new password.
  json changed = first;
  changed["password_hash"] = hash_of("two");
  changed["force_password_change"] = false;
  changed["last_updated"] = iso_from_now(std::chrono::seconds(-30));
  push(changed);
  EXPECT_EQ(cloud_user(uuid).value("password_hash", ""), hash_of("two"));

  // A till that still holds the first one stamps a sign-in and pushes its row, newer than the change.
  json stale = first;
  stale["last_login"] = iso_from_now(std::chrono::seconds(-20));
  stale["last_updated"] = iso_from_now(std::chrono::seconds(-20));
  push(stale);
  json row = cloud_user(uuid);
  EXPECT_EQ(row.value("password_hash", ""), hash_of("two"));
  EXPECT_FALSE(row["last_login"].is_null()) << "the rest of the stale row is taken";

  // The cloud service sets a third; the second is retired in turn.
  Reply set = Caller::service().rpc("service_set_password",
                                    {{"p_user_uuid", uuid}, {"p_password_hash", hash_of("three")}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.data(), (json{{"updated", true}}));
  EXPECT_EQ(cloud_user(uuid).value("password_hash", ""), hash_of("three"));
  changed["last_updated"] = iso_from_now(std::chrono::seconds(-5));
  push(changed);
  EXPECT_EQ(cloud_user(uuid).value("password_hash", ""), hash_of("three"));

  // A till, or anyone with the publishable key, cannot set a password by itself.
  for (const Caller& caller : {Caller::anon(), Caller::anon(store)}) {
    Reply refused =
        caller.rpc("service_set_password", {{"p_user_uuid", uuid}, {"p_password_hash", hash_of("four")}});
    EXPECT_NE(refused.status, 200) << refused.body;
  }
  EXPECT_EQ(cloud_user(uuid).value("password_hash", ""), hash_of("three"));
  EXPECT_EQ(
      Caller::service()
          .rpc("service_set_password", {{"p_user_uuid", new_uuid()}, {"p_password_hash", hash_of("five")}})
          .data(),
      (json{{"updated", false}}));
}

}  // namespace
}  // namespace kov::cloud::testing
