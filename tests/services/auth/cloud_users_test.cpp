// The cloud's copy of a user at sign-in: which local record it becomes, and when the cloud's word on a
// password counts.
#include "services/auth/cloud_users.h"

#include "platform/crypto/password.h"
#include "services/users/account_support.h"

namespace kov::testing {
namespace {

namespace auth = services::auth;
using CloudUsers = AccountTest;
using Json = nlohmann::json;

struct Remaps {
  std::vector<std::pair<std::string, std::string>> calls;
  auth::RemapUser fn() {
    return [this](orm::Session&, const std::string& old_uuid, const std::string& new_uuid) {
      calls.emplace_back(old_uuid, new_uuid);
    };
  }
};

TEST_F(CloudUsers, ARowBecomesTheUserOfItsUuidElseOfItsNameInTheSameStore) {
  Remaps remaps;
  const auth::CloudCopy copy{std::string(kStore), false, std::nullopt, std::string(kDevice)};
  // The till's own "boss" takes the cloud's uuid; what named the old one follows it.
  const std::string local_uuid = owner_->uuid;
  auto same = auth::copy_cloud_user(
      session(), {{"uuid", "cloud-boss"}, {"username", "boss"}, {"role", "OWNER"}, {"active", "yes"}}, copy,
      remaps.fn());
  ASSERT_TRUE(same);
  EXPECT_EQ(same->uuid, "cloud-boss");
  EXPECT_EQ(same->role, "owner");
  EXPECT_EQ(same->device_uuid, kDevice);
  EXPECT_EQ(remaps.calls, (std::vector<std::pair<std::string, std::string>>{{local_uuid, "cloud-boss"}}));
  EXPECT_TRUE(same->check_password("password1"));  // no hash in the row: the local one stays

  // A new user without a password hash is copied only with the password typed.
  add_tenant_rows("other-store", "other-branch");
  const Json stranger = {{"uuid", "cloud-2"}, {"username", "stranger"}, {"store_uuid", "other-store"}};
  EXPECT_FALSE(auth::copy_cloud_user(session(), stranger, copy, remaps.fn()));
  auth::CloudCopy typed = copy;
  typed.allow_missing_password = true;
  typed.password = "typed-pass";
  auto made = auth::copy_cloud_user(session(), stranger, typed, remaps.fn());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->store_uuid, "other-store");
  EXPECT_EQ(made->role, "cashier");
  EXPECT_TRUE(made->check_password("typed-pass"));
  EXPECT_EQ(remaps.calls.size(), 1u);
  for (const Json& unusable : {Json(nullptr), Json::object(), Json{{"uuid", "x"}}, Json{{"username", "x"}}})
    EXPECT_FALSE(auth::copy_cloud_user(session(), unusable, typed, remaps.fn())) << unusable.dump();
}

TEST_F(CloudUsers, ThePasswordCountsWhenTheRecordTheCloudOrItsHashKnowsIt) {
  Remaps remaps;
  Json row;
  bool verified = false;
  const auto cloud = [&](const std::string&, const std::optional<std::string>&,
                         const std::optional<std::string>&) {
    return std::pair{row, verified};
  };
  const auto check = [&](auth::Account user, const std::string& password) {
    return auth::check_password_with_cloud(session(), std::move(user), "boss", password, std::string(kStore),
                                           std::nullopt, cloud, remaps.fn());
  };
  EXPECT_TRUE(check(owner_, "password1").second);  // the cloud is not asked
  EXPECT_FALSE(check(owner_, "changed-in-cloud").second);

  row = {{"uuid", owner_->uuid},
         {"username", "boss"},
         {"password_hash", crypto::generate_password_hash("changed-in-cloud")}};
  auto [by_hash, ok] = check(owner_, "changed-in-cloud");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(by_hash->check_password("changed-in-cloud"));
  EXPECT_FALSE(check(owner_, "neither").second);

  row = {{"uuid", owner_->uuid}, {"username", "boss"}};
  verified = true;  // the cloud checked it itself: the typed password becomes the local one
  auto [by_cloud, checked] = check(owner_, "verified-by-cloud");
  EXPECT_TRUE(checked);
  session().refresh(*by_cloud);
  EXPECT_TRUE(by_cloud->check_password("verified-by-cloud"));
}

}  // namespace
}  // namespace kov::testing
