// Staff from the portal: the users page's list, filters and order, adding a user, approving,
// blocking, deleting and re-roling, the password reset, and the rules on owners' accounts.
#include "portal/portal_fixture.h"

namespace kov::portal_testing {
namespace {

// Posts the staff forms and checks the answers against the cloud's user rows and the store's log.
// The fixture signs an owner in before each test, and the tests add staff of that owner's store,
// or of a second owner's store to show where the portal's reach ends. Requests by an admin go
// through a second browser, so the owner's session stays usable in the same test. Several tests
// change one account step by step, so the order of their posts matters.
class Staff : public PortalSite {
 protected:
  void SetUp() override {
    o = owner();
    ASSERT_EQ(sign_in(o.username).status, 302);
  }
  // Returns the data handed to the template, so lists and counts are checked without parsing HTML.
  // The status is only expected, because a fatal gtest assertion cannot be used in a function that
  // returns a value.
  Json page(const std::string& query = "") {
    web::TestResponse r = client().get("/portal/users" + query);
    EXPECT_EQ(r.status, 200);
    return r.last_template().context;
  }
  static std::vector<std::string> names(const Json& staff) {
    std::vector<std::string> out;
    for (const Json& row : staff)
      out.push_back(row["name"].is_null() ? "<none>" : row["name"].get<std::string>());
    return out;
  }
  Owner o;
};

TEST_F(Staff, TheListLeavesOutOwnersSortsByNameAndFiltersWithoutChangingThePendingCount) {
  // The four rows cover one state each: bob is plain active, Alice is inactive and so pending, the
  // nameless manager is blocked, and Zed is the only one with a branch.
  staff(o, "cashier", {{"name", "bob"}});
  staff(o, "cashier", {{"name", "Alice"}, {"active", false}});
  staff(o, "manager", {{"name", nullptr}, {"blocked", true}});
  staff(o, "admin", {{"name", "Zed"}, {"branch_uuid", o.branch}});
  const Owner other = owner("Other Shop");
  staff(other, "cashier", {{"name", "Elsewhere"}});

  Json context = page();
  // Missing names come first, and the order is case-sensitive: "Zed" stands before "bob" because
  // capitals sort before small letters.
  EXPECT_EQ(names(context["staff"]), (std::vector<std::string>{"<none>", "Alice", "Zed", "bob"}));
  EXPECT_EQ(context["pending_count"], 1);
  // Index 2 is Zed in the order just checked.
  EXPECT_EQ(context["staff"][2]["branch_name"], "High Street");
  for (const Json& row : context["staff"]) EXPECT_FALSE(row.contains("password_hash"));

  // A blocked user is left out of the active list, and an unknown status filters nothing, so
  // "other" gives all four.
  const std::vector<std::pair<std::string, std::vector<std::string>>> filters = {
      {"?status=pending", {"Alice"}},     {"?status=blocked", {"<none>"}},
      {"?status=active", {"Zed", "bob"}}, {"?status=other", {"<none>", "Alice", "Zed", "bob"}},
      {"?role=manager", {"<none>"}},      {"?branch=" + o.branch, {"Zed"}},
  };
  for (const auto& [query, expected] : filters) {
    context = page(query);
    EXPECT_EQ(names(context["staff"]), expected) << query;
    // Stays 1 even under filters that hide Alice, because the count is taken over the store's
    // staff and not over the filtered list.
    EXPECT_EQ(context["pending_count"], 1) << query;
  }
}

TEST_F(Staff, AddingAUserChecksEveryFieldAndWritesAnActiveAccount) {
  // Every field is wrong at once, and all four messages come back in form order instead of
  // stopping at the first. The role "owner" cannot be given here.
  web::TestResponse r =
      post("/portal/users/add", {{"username", "ab"}, {"password", "short"}, {"role", "owner"}});
  EXPECT_EQ(flashes(r), Json::array({{"danger", "Full name required"},
                                     {"danger", "Username ≥ 3 chars"},
                                     {"danger", "Password ≥ 8 chars"},
                                     {"danger", "Invalid role"}}));
  const Owner other = owner("Other Shop");
  // The branch exists but belongs to another store. No role is posted and none is complained
  // about, since the role falls back to cashier, as the success message below shows.
  r = post(
      "/portal/users/add",
      {{"name", "N"}, {"username", unique("u")}, {"password", "long enough"}, {"branch_uuid", other.branch}});
  EXPECT_EQ(flashes(r), Json::array({{"danger", "Please select a valid branch."}}));
  // The name is held by the store's own owner: owners are left out of the list but still count in
  // the name check.
  r = post("/portal/users/add", {{"name", "N"}, {"username", o.username}, {"password", "long enough"}});
  EXPECT_EQ(flashes(r), Json::array({{"danger", "Username already exists"}}));

  const std::string username = unique("cashier");
  // Five letters and three blanks make exactly eight characters, so the password passes only if it
  // is not trimmed. The hash check below confirms that the blanks were kept, while name and
  // username are trimmed.
  const std::string password = "eight   ";
  r = post("/portal/users/add", {{"name", " Ngozi "},
                                 {"username", " " + username + " "},
                                 {"password", password},
                                 {"branch_uuid", o.branch}});
  EXPECT_EQ(flashes(r), Json::array({{"success", "\"Ngozi\" created as cashier."}}));
  const Json rows = cloud_rows("user", {{"username", "eq." + username}});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["store_uuid"], o.store);
  EXPECT_EQ(rows[0]["branch_uuid"], o.branch);
  EXPECT_EQ(rows[0]["active"], true);
  EXPECT_TRUE(crypto::check_password_hash(rows[0]["password_hash"].get<std::string>(), password));
  // A single entry, so the refused attempts above left none.
  EXPECT_EQ(log_messages(o.store),
            std::vector<std::string>{"Staff '" + username + "' (cashier) added by owner"});
  // Searches everything captured during the test, not just the store's own log.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.text.find(password), std::string::npos) << line.text;
}

// The portal reads only its own store's users, so a name another store's account holds passes the
// name check and is refused by the cloud's unique key on user names: the same message, nothing written.
TEST_F(Staff, AUserNameHeldInAnotherStoreIsRefusedAndNothingIsWritten) {
  const Owner other = owner("Other Shop");
  const std::string their_cashier = staff(other, "cashier", {{"name", "Theirs"}});
  // The holder is the uuid that must still own the username after the refused post; the name only
  // labels the trace.
  struct Case {
    const char* name;
    std::string holder, username;
  } cases[] = {
      {"another store's cashier", their_cashier, username_of(their_cashier)},
      {"another store's owner", other.user, other.username},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    web::TestResponse r = post("/portal/users/add", {{"name", "Mine"},
                                                     {"username", c.username},
                                                     {"password", "long enough"},
                                                     {"branch_uuid", o.branch}});
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(flashes(r), Json::array({{"danger", "Username already exists"}}));
    const Json rows = cloud_rows("user", {{"username", "eq." + c.username}});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["uuid"], c.holder);
    EXPECT_EQ(rows[0]["store_uuid"], other.store);
  }
  // Searches by the posted display name over all stores, so a row written under any username or
  // store would be found.
  EXPECT_TRUE(cloud_rows("user", {{"name", "eq.Mine"}}).empty());
  EXPECT_TRUE(log_messages(o.store).empty());
}

TEST_F(Staff, BlockDeleteRoleAndApproveWorkOnTheStoresOwnRows) {
  const std::string cashier = staff(o, "cashier", {{"name", "Cash"}});
  const std::string pending = staff(o, "user", {{"name", "New"}, {"active", false}});
  const std::string foreign = staff(owner("Other Shop"), "cashier");

  // The signed-in owner is the target here, so the answer is a warning and not a change.
  EXPECT_EQ(flashes(post("/portal/users/" + o.user + "/block")),
            Json::array({{"warning", "Cannot block yourself."}}));
  EXPECT_EQ(flashes(post("/portal/users/" + cashier + "/block")),
            Json::array({{"info", "\"Cash\" blocked."}}));
  EXPECT_EQ(cloud_row("user", cashier)["blocked"], true);
  // The same request as before: block is a toggle, so the second post unblocks.
  EXPECT_EQ(flashes(post("/portal/users/" + cashier + "/block")),
            Json::array({{"success", "\"Cash\" unblocked."}}));

  // The role is compared as posted, without trimming, so the leading blank makes it invalid.
  EXPECT_EQ(flashes(post("/portal/users/" + cashier + "/role", {{"role", " admin"}})),
            Json::array({{"danger", "Invalid role."}}));
  EXPECT_EQ(flashes(post("/portal/users/" + cashier + "/role", {{"role", "manager"}})),
            Json::array({{"success", "Role updated to manager."}}));
  EXPECT_EQ(cloud_row("user", cashier)["role"], "manager");

  EXPECT_EQ(flashes(post("/portal/users/" + pending + "/approve", {{"role", "owner"}})),
            Json::array({{"danger", "Invalid role."}}));
  // With no role posted, approval sets cashier, although the row was made with the role "user".
  EXPECT_EQ(flashes(post("/portal/users/" + pending + "/approve")),
            Json::array({{"success", "\"New\" approved as cashier."}}));
  EXPECT_EQ(cloud_row("user", pending)["active"], true);

  EXPECT_EQ(flashes(post("/portal/users/" + pending + "/delete")),
            Json::array({{"success", "User deleted."}}));
  // Deleting only marks the row, which is why it can still be read here.
  EXPECT_EQ(cloud_row("user", pending)["deleted"], true);
  EXPECT_TRUE(flashes(post("/portal/users/" + pending + "/block")).empty()) << "a deleted user is not found";

  // Another store's user is out of reach, silently.
  EXPECT_TRUE(flashes(post("/portal/users/" + foreign + "/block")).empty());
  EXPECT_EQ(cloud_row("user", foreign)["blocked"], false);
  // Block, unblock, role change, approval and deletion make five; the refused and unmatched
  // requests add no entry.
  EXPECT_EQ(log_messages(o.store).size(), 5u);
}

TEST_F(Staff, PasswordResetFollowsTheResetRuleAndTheLengthRule) {
  const std::string cashier = staff(o, "cashier", {{"name", "Cash"}});
  // Seven characters, one below the limit, and both fields match, so the length alone causes the
  // refusal.
  web::TestResponse r = post("/portal/users/" + cashier + "/reset_password",
                             {{"new_password", "1234567"}, {"confirm_password", "1234567"}});
  EXPECT_EQ(flashes(r), Json::array({{"danger", "Password ≥ 8 chars and must match."}}));
  r = post("/portal/users/" + cashier + "/reset_password",
           {{"new_password", "new-secret"}, {"confirm_password", "new-secret"}});
  EXPECT_EQ(flashes(r), Json::array({{"success", "Password reset for \"Cash\"."}}));
  const Json row = cloud_row("user", cashier);
  EXPECT_TRUE(crypto::check_password_hash(row["password_hash"].get<std::string>(), "new-secret"));
  // The new password is known to whoever reset it, so the user is flagged to change it.
  EXPECT_EQ(row["force_password_change"], true);
  EXPECT_EQ(row["active"], true) << "only the three fields change";
}

TEST_F(Staff, OwnersAccountsAreChangedOnlyByAnOwnerAndNeverTheLastOne) {
  const std::string admin = staff(o, "admin", {{"name", "Adm"}}, true);
  // Keeps the owner signed in in the default browser, which the last part of the test posts from.
  auto as_admin = another_browser();
  ASSERT_EQ(sign_in(username_of(admin), as_admin.get()).status, 302);
  // The role is sent with all four actions, though block and delete have no use for it. It is a
  // valid one, so a refusal of role or approve comes from the target being an owner.
  for (const std::string action : {"block", "delete", "role", "approve"}) {
    web::TestResponse r =
        post("/portal/users/" + o.user + "/" + action, {{"role", "cashier"}}, as_admin.get());
    EXPECT_EQ(flashes(r, as_admin.get()),
              Json::array({{"danger", "Only an owner can change an owner account."}}))
        << action;
  }
  // Tested apart from the loop because the reset follows its own rule and answers with its own
  // message.
  web::TestResponse r =
      post("/portal/users/" + o.user + "/reset_password",
           {{"new_password", "new-secret"}, {"confirm_password", "new-secret"}}, as_admin.get());
  EXPECT_EQ(flashes(r, as_admin.get()),
            Json::array({{"danger", "Permission denied: You cannot reset this user's password."}}));
  const Json row = cloud_row("user", o.user);
  EXPECT_EQ(row["role"], "owner");
  EXPECT_EQ(row["blocked"], false);
  EXPECT_EQ(row["deleted"], false);

  // An owner may not demote the store's only owner either (here: a second owner account of the store).
  const std::string co_owner = staff(o, "owner", {{"name", "Co"}});
  r = post("/portal/users/" + co_owner + "/role", {{"role", "manager"}});
  EXPECT_EQ(flashes(r), Json::array({{"success", "Role updated to manager."}})) << "two owners: one may go";
  // The co-owner has just become a manager, so one owner is left. The request now gets the same
  // refusal as the admin's, although an owner sends it.
  r = post("/portal/users/" + o.user + "/role", {{"role", "manager"}});
  EXPECT_EQ(flashes(r), Json::array({{"danger", "Only an owner can change an owner account."}}))
      << "the last owner stays";
}

}  // namespace
}  // namespace kov::portal_testing
