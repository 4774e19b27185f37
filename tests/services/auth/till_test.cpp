// A till's enrolment records and its deactivation: the store and branch an answer names, the device
// that follows them, the first pull's figures, and the wipe that refuses to lose unsent changes.
#include "services/auth/till.h"

#include "models/logs.h"
#include "models/registry.h"
#include "services/users/account_support.h"

namespace kov::testing {
namespace {

namespace auth = services::auth;
using services::RefusalKind;
using Till = AccountTest;

// Follows a till from enrolment to its wipe, without a server. A JSON answer is read into an
// Enrolment, from which the store and branch, the device and the settings row are then recorded.
// Reactivation and the first pull's counts work on rows that are already there. The last test
// takes deactivation through its refusals and then lets it succeed, with a callback that counts
// the wipes. The devices made here start out revoked, so an active status afterwards must come
// from the code under test.
std::shared_ptr<models::DeviceRegistry> add_device(orm::Session& session, const std::string& uuid) {
  auto device = std::make_shared<models::DeviceRegistry>();
  device->uuid = uuid;
  device->stable_identifier = uuid;
  device->activation_status = "revoked";
  session.add(device);
  session.commit();
  return device;
}

TEST_F(Till, AnAnswerReadsWhateverTheTypesOfItsMembers) {
  // The members have deliberately mixed types: the numeric key is read as the text 42, a null name
  // as an empty one, and text in place of the store's data as an empty object.
  const auth::Json payload = {{"store_uuid", "s-9"},    {"branch_uuid", "b-9"},
                              {"device_key", 42},       {"store_name", "Nine"},
                              {"branch_name", nullptr}, {"store_data", "not an object"}};
  const auth::Enrolment e = auth::read_enrolment(payload);
  EXPECT_EQ(e.device_key, "42");
  EXPECT_EQ(e.store_name, "Nine");
  EXPECT_EQ(e.branch_name, "");
  EXPECT_TRUE(e.store_data.is_object() && e.store_data.empty());
  // An answer that names a store but neither a branch nor a device key cannot be read and throws.
  EXPECT_THROW(auth::read_enrolment({{"store_uuid", "s-9"}}), std::exception);
  // The key counts as present by its truth value: text and true do, while empty text, null, zero
  // and an empty array do not.
  for (const auto& [key, has] : std::vector<std::pair<auth::Json, bool>>{{"k", true},
                                                                         {"", false},
                                                                         {nullptr, false},
                                                                         {0, false},
                                                                         {true, true},
                                                                         {auth::Json::array(), false}})
    EXPECT_EQ(auth::has_device_key({{"device_key", key}}), has) << key.dump();
}

TEST_F(Till, AnEnrolmentCreatesTheMissingStoreAndBranchAndActivatesTheDevice) {
  auto device = add_device(session(), "dev-9");
  // The answer carries no separate store or branch name; the names stand inside the two data
  // objects. The default flag is given as text to show that it is understood in that form too.
  const auth::Json payload = {{"store_uuid", "s-9"},
                              {"branch_uuid", "b-9"},
                              {"device_key", "key-9"},
                              {"store_data", {{"name", "Nine"}, {"location", "Harbour"}}},
                              {"branch_data", {{"name", "Quay"}, {"code", "QY"}, {"is_default", "yes"}}}};
  const auth::Enrolment e = auth::read_enrolment(payload);
  // The store and branch are recorded before the device is activated and the settings row is
  // ensured, the same order the steps have in an enrolment.
  auth::record_store_and_branch(session(), e, auth::EnrolmentForm::page);
  auth::activate_device(session(), *device, e, auth::EnrolmentForm::page);
  auth::ensure_settings_row(session(), e, device->uuid);
  auto store = auth::find_store(session(), "s-9");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->location, "Harbour");
  auto branch = session().get<models::Branch>(std::string("b-9"));
  ASSERT_TRUE(branch);
  EXPECT_EQ(branch->code, "QY");
  // The text "yes" was read as true.
  EXPECT_TRUE(branch->is_default);
  session().refresh(*device);
  EXPECT_EQ(device->activation_status, "active");
  EXPECT_EQ(device->device_key, "key-9");
  // The name is the branch, a dash and the store, taken here from the data objects because the
  // answer has no plain names.
  EXPECT_EQ(device->device_name, "Quay \u2014 Nine");
  EXPECT_EQ(session().query<models::Settings>().count(), 1);

  // A second enrolment into a store the till holds keeps its records; the JSON form names the device
  // after the answer's own names.
  const auth::Enrolment again = auth::read_enrolment({{"store_uuid", "s-9"},
                                                      {"branch_uuid", "b-9"},
                                                      {"device_key", "key-10"},
                                                      {"store_name", "Nine"},
                                                      {"branch_name", "Quay"},
                                                      {"store_data", {{"name", "Renamed"}}}});
  auth::record_store_and_branch(session(), again, auth::EnrolmentForm::api);
  auth::activate_device(session(), *device, again, auth::EnrolmentForm::api);
  // The answer called the store "Renamed", so an unchanged name after the reload shows that a
  // record already held is not overwritten.
  session().refresh(*store);
  EXPECT_EQ(store->name, "Nine");
  EXPECT_EQ(device->device_name, "Quay \u2014 Nine");
  // Unlike the store's record, the device does take over the new key.
  EXPECT_EQ(device->device_key, "key-10");
}

TEST_F(Till, AReactivatedDeviceFollowsTheCloudsStoreAndBranch) {
  auto device = add_device(session(), "dev-1");
  device->store_uuid = kStore;
  device->branch_uuid = kBranch;
  device->revoked_reason = "lost";
  session().commit();
  // An empty store leaves the device's store as it is, while a branch is taken over even though no
  // such branch is held yet.
  auth::reactivate(session(), *device, "", "branch-not-pulled-yet");
  session().refresh(*device);
  EXPECT_EQ(device->activation_status, "active");
  EXPECT_EQ(device->store_uuid, kStore);
  EXPECT_EQ(device->branch_uuid, "branch-not-pulled-yet");
  // Reactivating also clears the reason for the earlier revocation, so that it does not linger on
  // an active device.
  EXPECT_FALSE(device->revoked_reason.has_value());
}

TEST_F(Till, TheFirstPullsFiguresCountTheStoresLiveRows) {
  add_product("A");
  // Marked deleted, so of the two products one is counted. The one user counted below is the
  // fixture's owner.
  add_product("B")->deleted = true;
  session().commit();
  const auth::StoreCounts counts = auth::store_counts(session(), kStore);
  EXPECT_EQ(counts.products, 1);
  EXPECT_EQ(counts.users, 1);
  EXPECT_EQ(auth::store_counts(session(), "other-store").products, 0);
}

TEST_F(Till, DeactivationIsRefusedUntilConfirmedAndWhileChangesWaitForTheCloud) {
  // Serves twice: as the user without the right to deactivate, and as a change that still waits
  // for the cloud.
  auto cashier = add_account("cashier", "user");
  int wiped = 0;
  // The confirmation has spaces around it and is in lower case. The final call succeeds with this
  // very request, so the word is compared without regard to either. The callback counts how often
  // the wipe hook runs.
  auth::Deactivation request{"password1", " deactivate ", models::all_tables(), [&] { ++wiped; }};
  // Each case breaks one condition and meets the others: the cashier gives the right password and
  // word, the owner first a wrong password, then a word with one letter too many.
  struct Case {
    const models::User* user;
    std::string password, confirm;
    RefusalKind kind;
    std::string message;
  } cases[] = {
      {cashier.get(), "password1", "DEACTIVATE", RefusalKind::forbidden,
       "Only store owners can deactivate this device."},
      {owner_.get(), "wrong", "DEACTIVATE", RefusalKind::forbidden,
       "Incorrect password. Deactivation cancelled."},
      {owner_.get(), "password1", "DEACTIVATED", RefusalKind::invalid,
       "Please type \"DEACTIVATE\" to confirm."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // A copy for each case, so the shared request keeps its valid values for the calls after the
    // loop.
    auth::Deactivation r = request;
    r.password = c.password;
    r.confirm_text = c.confirm;
    auto refused = auth::deactivate(session(), *c.user, r);
    EXPECT_EQ(refused.refusal().kind, c.kind);
    EXPECT_EQ(refused.refusal().message, c.message);
  }
  const auto pending =
      session().query<models::OperationLog>().filter_by("status", orm::Value("PENDING")).count();
  ASSERT_GT(pending, 0);  // the accounts made above wait for their push
  auto waiting = auth::deactivate(session(), *owner_, request);
  EXPECT_EQ(waiting.refusal().kind, RefusalKind::conflict);
  // The wording follows the number of waiting changes: "1 change has" for one, "3 changes have"
  // for three.
  EXPECT_EQ(waiting.refusal().message, "Deactivation cancelled: " +
                                           (pending == 1 ? std::string("1 change has")
                                                         : std::to_string(pending) + " changes have") +
                                           " not been synchronised yet. Sync first.");
  // None of the refusals ran the hook, and the cashier's row is still there.
  EXPECT_EQ(wiped, 0);
  EXPECT_TRUE(session().get<models::User>(cashier->uuid));

  // Marks the waiting changes as synchronised directly in the table, as no cloud takes part here.
  // This lifts the one condition that still refused the request.
  session().execute("UPDATE operation_log SET status = 'SYNCED'");
  session().commit();
  ASSERT_TRUE(auth::deactivate(session(), *owner_, request).ok());
  EXPECT_EQ(wiped, 1);
  // The wipe takes the users, the owner included, and the outbox as well.
  EXPECT_EQ(session().query<models::User>().count(), 0);
  EXPECT_EQ(session().query<models::OperationLog>().count(), 0);
}

}  // namespace
}  // namespace kov::testing
