// Creating and editing the store's accounts: the roles each rank may give, every broken rule at once,
// and edits refused before anything is saved.
#include "services/users/accounts.h"

#include "services/users/account_support.h"

namespace kov::testing {
namespace {

namespace users = services::users;
using services::RefusalKind;
using Accounts = AccountTest;

// The event lines without their " at <time>" tail.
std::vector<std::string> without_time(std::vector<std::string> lines) {
  // Cuts at the last " at ", so an earlier " at " in the message stays. A line without one is kept
  // whole, because rfind() then gives npos and substr() takes everything.
  for (auto& line : lines) line = line.substr(0, line.rfind(" at "));
  return lines;
}

// The vectors are compared whole, so the order of the roles counts as well as their presence.
TEST_F(Accounts, EachRankGivesTheRolesItMay) {
  auto admin = add_account("admin", "admin");
  auto other_admin = add_account("admin2", "admin");
  auto cashier = add_account("cashier", "user");
  using Roles = std::vector<std::string>;
  EXPECT_EQ(users::creation_roles(*owner_), (Roles{"user", "admin", "owner"}));
  EXPECT_EQ(users::creation_roles(*admin), (Roles{"user", "admin"}));
  // An admin may create another admin but may not raise a user to one: the same actor gets "admin"
  // from creation_roles() and not from edit_roles() for this target.
  EXPECT_EQ(users::edit_roles(*admin, *cashier), (Roles{"user"}));
  // The target's present role stays on the list, so saving an admin's form unchanged does not
  // force a lower role on them.
  EXPECT_EQ(users::edit_roles(*admin, *other_admin), (Roles{"user", "admin"}));
  // Changed on the object alone, with no commit: edit_roles() is handed the object and goes by the
  // role it carries.
  cashier->role = "manager";  // a role these pages do not give is kept
  EXPECT_EQ(users::edit_roles(*owner_, *cashier), (Roles{"user", "admin", "owner", "manager"}));
}

// Refusals come first and successes after, in one session; the log check at the end covers them
// all.
TEST_F(Accounts, CreationNamesEveryBrokenRuleAndPlacesTheAccountOnThisTill) {
  auto admin = add_account("admin", "admin");
  add_account("taken", "user");
  const users::Till till{std::string(kStore), std::string(kBranch), std::string(kDevice)};
  // One input breaks six rules. The empty name and the two-letter username give a line each, the
  // empty password gives two (missing, and shorter than 8), and the role "owner" gives two (not on
  // the admin's list, and kept for owners). The lines are joined by newlines in the order of the
  // checks.
  auto refused = users::create_user(session(), *admin, {"", "ab", "", "owner"}, till);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.refusal().message,
            "Full name is required\nUsername must be at least 3 characters long\nPassword is required\n"
            "Password must be at least 8 characters long\nInvalid role selected\n"
            "Only the owner can create other owner accounts");
  EXPECT_EQ(
      users::create_user(session(), *admin, {"T", "taken", "longenough", "user"}, till).refusal().message,
      "Username already exists");

  // "ana" has exactly the three characters a username needs, so this also holds the lower limit.
  auto by_admin = users::create_user(session(), *admin, {"Ana", "ana", "longenough", "user"}, till);
  ASSERT_TRUE(by_admin.ok());
  EXPECT_FALSE(by_admin.value()->active);  // waits for the owner's approval
  EXPECT_EQ(by_admin.value()->branch_uuid, kBranch);
  EXPECT_EQ(by_admin.value()->device_uuid, kDevice);
  auto by_owner = users::create_user(session(), *owner_, {"Bob", "bob", "longenough", "admin"}, till);
  ASSERT_TRUE(by_owner.ok());
  EXPECT_TRUE(by_owner.value()->active);
  // Exactly two lines: neither the refused creations above nor add_account() leave one. Each line
  // names the actor, the role given and the new username.
  EXPECT_EQ(without_time(log_lines()),
            (std::vector<std::string>{"User 'admin' created new user account 'ana'",
                                      "User 'boss' created new admin account 'bob'"}));
}

// Each case is refused with its own kind and message, and the cashier's stored row is looked at
// once after all of them.
TEST_F(Accounts, AnEditIsRefusedForAccountsOutOfReachAndForBrokenRules) {
  auto admin = add_account("admin", "admin");
  auto cashier = add_account("cashier", "user");
  add_account("taken", "user");
  const users::Till till;
  // Fills in what the cases share: the full name "Name" and no blocking. A null role stands for a
  // form that posted none.
  const auto edit = [](std::string username, std::optional<std::string> role, bool reset = false,
                       std::string password = "") {
    return users::AccountEdit{"Name", std::move(username), std::move(role), false,
                              reset,  std::move(password)};
  };
  // `actor` is a plain pointer into the shared pointers held by the test and the fixture, which
  // outlive the loop. `target` is a uuid, so an account that does not exist can be named too.
  struct Case {
    const char* what;
    models::User* actor;
    std::string target;
    users::AccountEdit input;
    RefusalKind kind;
    std::string message;
  } cases[] = {
      {"no such account", admin.get(), "nobody", edit("x1x", "user"), RefusalKind::not_found,
       "User not found."},
      {"an owner, by an admin", admin.get(), owner_->uuid, edit("boss", "owner"), RefusalKind::forbidden,
       "You cannot edit owner accounts."},
      {"one's own", admin.get(), admin->uuid, edit("admin", "admin"), RefusalKind::conflict,
       "Use the profile page to edit your own account."},
      {"a taken name, a role the admin may not give", admin.get(), cashier->uuid, edit("taken", "admin"),
       RefusalKind::invalid, "Username already exists\nInvalid role selected"},
      {"a reset without a password", owner_.get(), cashier->uuid, edit("cashier", std::nullopt, true),
       RefusalKind::invalid, "New password is required when resetting password"},
      {"a short reset", owner_.get(), cashier->uuid, edit("cashier", "user", true, "short"),
       RefusalKind::invalid, "Password must be at least 8 characters long"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto done = users::edit_user(session(), *c.actor, c.target, c.input, till);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.refusal().kind, c.kind);
    EXPECT_EQ(done.refusal().message, c.message);
    // Drops whatever the refused edit left in the session, so that the next case starts clean and
    // nothing is carried into the checks below.
    session().rollback();
  }
  // Reads the stored row again; without it the checks could pass or fail on values held only in
  // memory.
  session().refresh(*cashier);
  // Every edit aimed at the cashier carried the name "Name", so the old name shows that none was
  // saved, not even in part.
  EXPECT_EQ(cashier->name, "cashier");
  EXPECT_TRUE(cashier->check_password("password1"));
  EXPECT_TRUE(log_lines().empty());
}

// One edit changes the name, username, blocking and password together, with no role posted.
TEST_F(Accounts, AnEditSavesTheAccountAndAResetWithItsOwnLine) {
  auto cashier = add_account("cashier", "user");
  auto done = users::edit_user(session(), *owner_, cashier->uuid,
                               {"Cash Ier", "cashier2", std::nullopt, true, true, "newsecret"}, {});
  ASSERT_TRUE(done.ok());
  session().refresh(*cashier);
  EXPECT_EQ(cashier->name, "Cash Ier");
  EXPECT_EQ(cashier->role, "user");  // no role posted: the one it has
  EXPECT_TRUE(cashier->blocked);
  EXPECT_TRUE(cashier->check_password("newsecret"));
  // The reset has its own line, written before the line of the edit, and both already use the new
  // username "cashier2". The role shown is the one kept, and the flag is written as "True".
  EXPECT_EQ(without_time(log_lines()),
            (std::vector<std::string>{"User 'boss' reset password for 'cashier2'",
                                      "User 'boss' updated account 'cashier2' (role: user, blocked: True)"}));
}

TEST_F(Accounts, AResetTheActorMayNotDoSavesNothing) {
  // The actor was blocked by another owner since the page opened: the roles are read again.
  auto admin = add_account("admin", "admin");
  auto other = add_account("other", "admin");
  // Written by SQL and not through `admin`, as a change made elsewhere would be; the refusal below
  // depends on the stored flag.
  session().execute("UPDATE user SET blocked = 1 WHERE uuid = :u", {{"u", admin->uuid}});
  session().commit();
  auto done = users::edit_user(session(), *admin, other->uuid,
                               {"Renamed", "other", "admin", false, true, "newsecret"}, {});
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.refusal().message, "You do not have permission to reset this user's password.");
  // The rename alone was well formed, but it came in the same edit as the refused reset, so it
  // must not be stored either.
  session().refresh(*other);
  EXPECT_EQ(other->name, "other");
  EXPECT_TRUE(other->check_password("password1"));
  EXPECT_TRUE(log_lines().empty());
}

// "far" belongs to another store and must be missing from the list. "boss" comes last because
// SetUp() added it before the test's own accounts.
TEST_F(Accounts, TheListHoldsTheStoresAccountsNewestFirst) {
  add_tenant_rows("other-store", "other-branch");
  add_account("first", "user");
  add_account("far", "user", std::string("other-store"));
  add_account("last", "user");
  std::vector<std::string> names;
  for (const auto& user : users::store_accounts(session(), *owner_))
    names.push_back(user->username.value_or(""));
  EXPECT_EQ(names, (std::vector<std::string>{"last", "first", "boss"}));
}

}  // namespace
}  // namespace kov::testing
