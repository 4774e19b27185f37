// The sign-in look-ups of the cloud hand a user's password hash to nobody but an enrolled, active till
// of the user's own store (and the service role). An owner's portal key of the store gets the row
// without it; the publishable key alone, another store's till and a revoked till of the store get no
// row at all, as for a name nobody holds.
#include <gtest/gtest.h>

#include "cloud/support.h"

namespace kov::cloud::testing {
namespace {

TEST(LoginLookup, OnlyAnActiveTillOfTheUsersStoreGetsTheHash) {
  const std::string store = new_store(), other = new_store();
  const std::string username = "cashier-" + new_uuid().substr(0, 8);
  const std::string hash = "pbkdf2:sha256:1000$salt$" + std::string(64, '0');
  json user = tenant_row(store, {{"username", username}, {"password_hash", hash}, {"active", true}});
  ASSERT_EQ(bulk_upsert(Caller::anon(store), {{"store", json::array({store_row(store)})},
                                              {"user", json::array({user})}})["errors"],
            json::array());
  ASSERT_EQ(bulk_upsert(Caller::anon(other), {{"store", json::array({store_row(other)})}})["errors"], json::array());
  const std::string revoked = seed_device(store, "revoked", false, true);
  const std::string portal = issue_portal_key(user["uuid"], store);

  struct Case {
    const char* who;
    Caller caller;
    bool gets_row, gets_hash;
  };
  const std::vector<Case> cases = {
      {"the publishable key alone", Caller::anon(), false, false},
      {"the publishable key naming the store", Caller::with_key(cloud_env().anon_key, store), false, false},
      {"a till of another store", Caller::anon(other), false, false},
      {"a revoked till of the store", Caller::with_key(cloud_env().anon_key, store).header("x-device-key", revoked),
       false, false},
      {"the owner's portal key",
       Caller::with_key(cloud_env().anon_key, store).header("x-device-key", portal).header("x-owner-uuid",
                                                                                          user["uuid"]),
       true, false},
      {"an active till of the store", Caller::anon(store), true, true},
      {"the service role", Caller::service(), true, true},
  };
  for (const Case& c : cases) {
    for (const json& store_arg : {json(store), json(nullptr)}) {
      SCOPED_TRACE(std::string(c.who) + (store_arg.is_null() ? ", any store" : ", in the store"));
      Reply r = c.caller.rpc("login_user_bootstrap", {{"p_username", username}, {"p_store_uuid", store_arg}});
      ASSERT_EQ(r.status, 200) << r.body;
      json row = r.data();
      if (!c.gets_row) {
        EXPECT_TRUE(row.is_null()) << r.body;
        continue;
      }
      ASSERT_TRUE(row.is_object()) << r.body;
      EXPECT_EQ(row["uuid"], user["uuid"]);
      if (c.gets_hash) {
        EXPECT_EQ(row.value("password_hash", ""), hash);
      } else {
        EXPECT_FALSE(row.contains("password_hash")) << r.body;
      }
      EXPECT_FALSE(row.contains("totp_secret"));
    }
  }
}

// The cloud's own password check answers a row only for a password its hash proves: a hash it cannot
// read through (a part missing, rounds absent) proves no password.
TEST(LoginLookup, TheCloudsPasswordCheckTakesNoUnreadableHashForAMatch) {
  const std::string store = new_store();
  ASSERT_EQ(bulk_upsert(Caller::anon(store), {{"store", json::array({store_row(store)})}})["errors"], json::array());
  const std::string digest(64, '0');
  for (const std::string& hash : {"pbkdf2:sha256$salt$" + digest, "pbkdf2$salt$" + digest, "$salt$" + digest,
                                  "pbkdf2:sha256:$salt$" + digest, "pbkdf2:sha256:1000$salt$" + digest}) {
    SCOPED_TRACE(hash);
    const std::string username = "u-" + new_uuid().substr(0, 8);
    json user = tenant_row(store, {{"username", username}, {"password_hash", hash}, {"active", true}});
    ASSERT_EQ(bulk_upsert(Caller::anon(store), {{"user", json::array({user})}})["errors"], json::array());
    Reply r = Caller::anon().rpc("verify_login_user",
                                 {{"p_username", username}, {"p_password", "anything"}, {"p_store_uuid", store}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.data().is_null()) << r.body;
  }
}

}  // namespace
}  // namespace kov::cloud::testing
