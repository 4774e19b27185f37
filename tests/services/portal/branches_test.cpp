// The branch operations on the cloud stand-in: a new branch with its code unique in the store, a
// rename, and switching a branch on or off, each refusal leaving the cloud as it was.
#include "services/portal/branches.h"

#include <gtest/gtest.h>

#include "services/portal/cloud_fixture.h"

namespace kov::services::portal::testing {
namespace {

using Branches = PortalCloud;

TEST_F(Branches, CreateWritesAnInactiveBranchUnderItsCode) {
  const auto made = create_branch(client(), stamps(), store(), "  North Road ", "NR", "  ");
  ASSERT_TRUE(made) << made.refusal().message;
  EXPECT_EQ(made->message, "Branch \"North Road\" created.");
  EXPECT_EQ(made->event, "Branch 'North Road' (NR) created");
  // The filter pairs the store with the code, and the size check does two jobs: a second row under
  // NR would fail it, and the indexing below is reached only when the row is there.
  const Json written = rows("branch", {{"store_uuid", "eq." + store()}, {"code", "eq.NR"}});
  ASSERT_EQ(written.size(), 1u);
  // The spaces around the name are gone, and the address of two spaces is stored as null, not as
  // blank text.
  EXPECT_EQ(written[0]["name"], "North Road");
  EXPECT_EQ(written[0]["address"], nullptr);
  EXPECT_EQ(written[0]["is_active"], false);
  EXPECT_EQ(written[0]["is_default"], false);
}

// The refusals are told apart by kind: a blank name or code is invalid, while a code already held
// in the same store is a conflict. An empty code gets the same message as an empty name.
TEST_F(Branches, CreateRefusesABlankNameAndACodeTheStoreHolds) {
  add_branch("High Street", "HS");
  const std::string other_store = cloud::new_store();
  add_branch("Elsewhere", "EW", false, other_store);
  // Counted after the setup, so High Street is included and Elsewhere, which belongs to the other
  // store, is not. The same count after the loop shows that no refused call wrote a row.
  const std::size_t before = rows("branch", {{"store_uuid", "eq." + store()}}).size();
  struct Case {
    const char* name;
    const char* code;
    RefusalKind kind;
    const char* message;
  };
  for (const Case& c : {Case{"", "AB", RefusalKind::invalid, "Branch name is required."},
                        {"   ", "AB", RefusalKind::invalid, "Branch name is required."},
                        {"Shop", "", RefusalKind::invalid, "Branch name is required."},
                        {"Second", "HS", RefusalKind::conflict, "Code \"HS\" already used in this store."}}) {
    const auto made = create_branch(client(), stamps(), store(), c.name, c.code, "");
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.refusal().kind, c.kind);
    EXPECT_EQ(made.refusal().message, c.message);
  }
  EXPECT_EQ(rows("branch", {{"store_uuid", "eq." + store()}}).size(), before);
  // Another store's code is no clash.
  EXPECT_TRUE(create_branch(client(), stamps(), store(), "East", "EW", ""));
}

TEST_F(Branches, EditRenamesAndSetsTheAddress) {
  const std::string uuid = add_branch("High Street", "HS");
  // The name is checked before anything is written: the valid address "1 Road" comes with a blank
  // name, and the whole edit is refused.
  EXPECT_EQ(edit_branch(client(), row("branch", uuid), " ", "1 Road").refusal().message,
            "Branch name is required.");
  EXPECT_EQ(row("branch", uuid)["name"], "High Street");
  const auto edited = edit_branch(client(), row("branch", uuid), " Market Square ", " 2 Square ");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->event, "Branch 'Market Square' updated");
  EXPECT_EQ(row("branch", uuid)["name"], "Market Square");
  EXPECT_EQ(row("branch", uuid)["address"], "2 Square");
}

TEST_F(Branches, ToggleSwitchesABranchButNeverTheDefault) {
  const std::string main = default_branch();
  const auto refused = toggle_branch(client(), row("branch", main));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.refusal().kind, RefusalKind::conflict);
  EXPECT_EQ(refused.refusal().message, "Cannot deactivate the default branch.");
  EXPECT_EQ(row("branch", main)["is_active"], true);

  // add_branch writes the row active and not default, so the first toggle has to switch it off.
  const std::string side = add_branch("Side", "SD");
  const auto off = toggle_branch(client(), row("branch", side));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->message, "Branch deactivated.");
  EXPECT_EQ(row("branch", side)["is_active"], false);
  // The row is read again for this call, so toggle_branch is given the inactive state and turns it
  // back on.
  const auto on = toggle_branch(client(), row("branch", side));
  EXPECT_EQ(on->event, "Branch 'Side' activated");
  EXPECT_EQ(row("branch", side)["is_active"], true);
}

}  // namespace
}  // namespace kov::services::portal::testing
