// The till operations on the cloud stand-in: the list without keys and with live codes only, a new
// enrolment code for an active branch of the store, and revoking a till or putting it back to work.
#include "services/portal/devices.h"

#include <gtest/gtest.h>

#include "services/portal/cloud_fixture.h"

namespace kov::services::portal::testing {
namespace {

// Adds to the portal fixture a way to put a till straight into the registry, without going through
// an enrolment code.
class Tills : public PortalCloud {
 protected:
  // Status and active flag are separate columns and are passed separately, so a test must give a
  // pair that fits together. The identifier and the key are new on each call, so several tills can
  // stand side by side. Answers the uuid of the row.
  std::string till(const std::string& name, const std::string& branch, const std::string& status,
                   bool active) {
    return add("device_registry", {{"stable_identifier", cloud::new_uuid()},
                                   {"device_name", name},
                                   {"branch_uuid", branch},
                                   {"activation_status", status},
                                   {"is_active", active},
                                   {"device_key", "key-" + cloud::new_uuid()}});
  }
};

// A code source with a known visible code, so messages and prefixes can be compared exactly, while
// the digest is new on each draw. When a counter is passed, each draw adds one to it. The lambda
// keeps only the pointer, so the counter must outlive the returned source.
CodeDraw fixed_code(int* draws = nullptr) {
  return [draws] {
    if (draws) ++*draws;
    return EnrolmentCode{"ABCD-EFGH-JKLM", "digest-" + cloud::new_uuid()};
  };
}

TEST_F(Tills, ListHidesKeysAndNamesBranchesAndLiveCodes) {
  const std::string front = till("Front", default_branch(), "active", true);
  const NewCodeInput input{store(), default_branch(), "", owner(), 60};
  ASSERT_TRUE(issue_code(client(), stamps(), input, fixed_code()));
  // A lifetime of -1 puts the expiry a minute before the issue, which gives an expired code
  // without waiting. Its prefix differs from ABCD, so the list shows which of the two codes it
  // kept.
  const auto expired = [] { return EnrolmentCode{"OLD1-EFGH-JKLM", "digest-" + cloud::new_uuid()}; };
  ASSERT_TRUE(issue_code(client(), stamps(), {store(), default_branch(), "", owner(), -1}, expired));
  const DeviceList list = device_list(client(), store(), stamps().now_iso());
  // Points into list.devices, so it is good only as long as list lives. The till is searched by
  // uuid because the order of the list is not part of the check.
  const Json* listed = nullptr;
  for (const Json& d : list.devices)
    if (d["uuid"] == front) listed = &d;
  ASSERT_TRUE(listed);
  // till() did write a device_key into this row, so its absence here shows that the list leaves it
  // out.
  EXPECT_FALSE(listed->contains("device_key"));
  EXPECT_EQ((*listed)["branch_name"], "Main");
  EXPECT_EQ((*listed)["branch_code"], "MN");
  ASSERT_EQ(list.pending_codes.size(), 1u);  // the expired code is not listed
  EXPECT_EQ(list.pending_codes[0]["activation_code_prefix"], "ABCD");
  EXPECT_EQ(list.pending_codes[0]["branch_name"], "Main");
}

TEST_F(Tills, ACodeNeedsALifetimeAndAnActiveBranchOfTheStore) {
  // Written with add because add_branch makes every branch active.
  const std::string inactive = add("branch", {{"name", "Closed"}, {"code", "CL"}, {"is_active", false}});
  const std::string foreign = add_branch("Far", "FR", false, cloud::new_store());
  struct Case {
    std::string branch;
    std::optional<int> lifetime;
    const char* message;
  };
  int draws = 0;
  // Each case breaks one rule only: the first has a good branch and no lifetime, the others have a
  // good lifetime and a branch that is empty, inactive or of another store.
  for (const Case& c : {Case{default_branch(), std::nullopt, "Invalid lifetime."},
                        {"", 60, "Please select a valid active branch."},
                        {inactive, 60, "Please select a valid active branch."},
                        {foreign, 60, "Please select a valid active branch."}}) {
    const auto issued =
        issue_code(client(), stamps(), {store(), c.branch, "", owner(), c.lifetime}, fixed_code(&draws));
    ASSERT_FALSE(issued) << c.branch;
    EXPECT_EQ(issued.refusal().message, c.message);
  }
  EXPECT_EQ(draws, 0);  // no code is drawn for a refused form
  EXPECT_TRUE(rows("device_activation", {{"store_uuid", "eq." + store()}}).empty());

  // Taken before the call so that the expiry can be bracketed: not earlier than this moment plus
  // 15 minutes, less one second of slack, and not later than 15 minutes after the check itself.
  // The lifetime is therefore counted in minutes.
  const tz::Timestamp before = tz::utc_now();
  const auto issued = issue_code(client(), stamps(), {store(), default_branch(), "Back office", owner(), 15},
                                 fixed_code(&draws));
  ASSERT_TRUE(issued);
  // The full code goes out only in the message for the owner; the event text keeps the first group
  // and masks the rest.
  EXPECT_EQ(issued->change.message, "ABCD-EFGH-JKLM");
  EXPECT_EQ(issued->change.event, "Activation code ABCD-XXXX-XXXX generated for branch 'Main'");
  EXPECT_EQ(issued->branch_name, "Main");
  const Json written = rows("device_activation", {{"store_uuid", "eq." + store()}});
  ASSERT_EQ(written.size(), 1u);
  // rfind with position 0 can match only at the start, so a result of 0 means the stored text
  // begins with the digest mark.
  EXPECT_EQ(written[0]["activation_code_hash"].get<std::string>().rfind("digest-", 0), 0u);  // never the code
  EXPECT_EQ(written[0]["activation_code_prefix"], "ABCD");
  EXPECT_EQ(written[0]["device_label"], "Back office");
  EXPECT_EQ(written[0]["created_by_user_uuid"], owner());
  const auto expires = tz::parse_iso(written[0]["expires_at"].get<std::string>());
  ASSERT_TRUE(expires);
  EXPECT_GE(*expires, before + std::chrono::minutes(15) - std::chrono::seconds(1));
  EXPECT_LE(*expires, tz::utc_now() + std::chrono::minutes(15));
}

TEST_F(Tills, RevokeAndReassignWriteTheRegistryDecision) {
  const std::string uuid = till("Front", default_branch(), "active", true);
  const TillChange revoked = revoke_till(client(), stamps(), row("device_registry", uuid), "Stolen");
  EXPECT_EQ(revoked.change.message, "Device \"Front\" revoked.");
  EXPECT_EQ(revoked.change.event, "Device 'Front' revoked: Stolen");
  // This copy, read after the revocation, is what both reassign calls below receive. It still
  // matches the cloud at the second call because the refused one changed nothing.
  Json stored = row("device_registry", uuid);
  EXPECT_EQ(stored["activation_status"], "revoked");
  EXPECT_EQ(stored["is_active"], false);
  EXPECT_EQ(stored["revoked_reason"], "Stolen");
  EXPECT_FALSE(stored["revoked_at"].is_null());

  const std::string foreign = add_branch("Far", "FR", false, cloud::new_store());
  const auto refused = reassign_till(client(), store(), stored, foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.refusal().message, "Invalid branch.");
  EXPECT_EQ(row("device_registry", uuid)["activation_status"], "revoked");

  // A different branch from the till's first one, so the check on branch_uuid shows a real move
  // and not just a till switched on again.
  const std::string side = add_branch("Side", "SD");
  const auto back = reassign_till(client(), store(), stored, side);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->change.message, "Device reassigned to Side.");
  // Read again, since the earlier copy still holds the revoked state. Going back to work also
  // clears revoked_at.
  stored = row("device_registry", uuid);
  EXPECT_EQ(stored["branch_uuid"], side);
  EXPECT_EQ(stored["activation_status"], "active");
  EXPECT_EQ(stored["is_active"], true);
  EXPECT_TRUE(stored["revoked_at"].is_null());
}

}  // namespace
}  // namespace kov::services::portal::testing
