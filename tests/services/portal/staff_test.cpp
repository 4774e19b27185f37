// The staff operations on the cloud stand-in: the list and its filters, a new user's checks and row,
// and the actions on one user: who may change an owner's account, self-targets, another store's
// users, deleting a user with sales, and a new password; each refusal leaving the cloud as it was.
#include "services/portal/staff.h"

#include <gtest/gtest.h>

#include "services/portal/cloud_fixture.h"

namespace kov::services::portal::testing {
namespace {

using Staff = PortalCloud;

TEST_F(Staff, ListFiltersTheStoresStaffAndDropsSecrets) {
  // Of the four users added here, three belong to the fixture's store: Bea is active and has a
  // branch, Al is inactive and Cy is blocked. Elsewhere sits in another store, so any listing that
  // shows that name has lost its store condition.
  const std::string branch = add_branch("High Street", "HS");
  add_user("cashier", {{"name", "Bea"}, {"branch_uuid", branch}, {"totp_secret", "SECRET"}});
  add_user("manager", {{"name", "Al"}, {"active", false}});
  add_user("cashier", {{"name", "Cy"}, {"blocked", true}});
  add_user("cashier", {{"name", "Elsewhere"}}, cloud::new_store());
  // Empty strings for branch, role and status mean no filter on that field.
  const StaffList all = staff_list(client(), store(), "", "", "");
  ASSERT_EQ(all.staff.size(), 3u);  // owners are not staff
  // The rows come back by name, not in the order they were added: Al was added second and is
  // listed first.
  EXPECT_EQ(all.staff[0]["name"], "Al");
  EXPECT_EQ(all.staff[1]["branch_name"], "High Street");
  EXPECT_FALSE(all.staff[1].contains("password_hash"));
  EXPECT_FALSE(all.staff[1].contains("totp_secret"));
  // Al alone counts as pending, being inactive; the blocked Cy is not counted.
  EXPECT_EQ(all.pending_count, 1);
  struct Case {
    std::string branch, role, status;
    std::vector<std::string> names;
  };
  // Each status case picks one of the three users, so the statuses do not overlap here: Cy is left
  // out of "active" because the account is blocked. The rows after the first leave the other
  // filters blank, so a wrong list points at one filter.
  for (const Case& c : {Case{branch, "", "", {"Bea"}},
                        {"", "cashier", "", {"Bea", "Cy"}},
                        {"", "", "pending", {"Al"}},
                        {"", "", "active", {"Bea"}},
                        {"", "", "blocked", {"Cy"}}}) {
    const StaffList list = staff_list(client(), store(), c.branch, c.role, c.status);
    std::vector<std::string> names;
    for (const Json& row : list.staff) names.push_back(row["name"]);
    EXPECT_EQ(names, c.names) << c.role << c.status;
    EXPECT_EQ(list.pending_count, 1);  // whatever the filter
  }
}

TEST_F(Staff, NewUserIsCheckedThenWrittenActiveWithAHash) {
  // The username is read back from the stored row because the fixture chooses it; the duplicate
  // check below needs the exact value.
  const std::string taken = row("user", add_user("cashier"))["username"];
  const std::string foreign_branch = add_branch("Far", "FR", false, cloud::new_store());
  // Each field breaks one rule: a name of blanks only, a username of 2 characters where 3 are
  // needed, a password of 5 where 8 are needed, a role that cannot be given to staff, and a branch
  // that exists but belongs to another store.
  const NewStaff bad{" ", "ab", "short", "owner", foreign_branch};
  EXPECT_EQ(new_staff_errors(client(), store(), bad),
            (std::vector<std::string>{"Full name required", "Username ≥ 3 chars", "Password ≥ 8 chars",
                                      "Invalid role", "Please select a valid branch."}));
  // Everything but the username is valid, so the duplicate is the one error. The empty branch
  // passes, since a user may be created without one.
  EXPECT_EQ(new_staff_errors(client(), store(), {"Dee", taken, "long-enough", "cashier", ""}),
            (std::vector<std::string>{"Username already exists"}));
  // The errors are gathered in full rather than stopping at the first, and the refusal's own
  // message is the first of them.
  const AddedStaff refused = add_staff(client(), stamps(), store(), std::nullopt, bad);
  EXPECT_FALSE(refused.change);
  EXPECT_EQ(refused.errors.size(), 5u);
  EXPECT_EQ(refused.change.refusal().message, "Full name required");
  EXPECT_EQ(rows("user", {{"store_uuid", "eq." + store()}}).size(), 2u);  // its owner and the taken name

  const std::string branch = add_branch("High Street", "HS");
  // The random suffix makes a clash with a username already stored unlikely; such a clash would
  // turn this success case into a refusal.
  const std::string username = "dee_" + cloud::new_uuid().substr(0, 8);
  // The blanks around the name are there to be trimmed: the message below quotes "Dee" without
  // them.
  const AddedStaff added = add_staff(client(), stamps(), store(), std::string("till-1"),
                                     {" Dee ", username, "long-enough", "manager", branch});
  ASSERT_TRUE(added.change);
  EXPECT_EQ(added.change->message, "\"Dee\" created as manager.");
  EXPECT_EQ(added.change->event, "Staff '" + username + "' (manager) added by owner");
  const Json user = rows("user", {{"username", "eq." + username}})[0];
  EXPECT_EQ(user["store_uuid"], store());
  EXPECT_EQ(user["branch_uuid"], branch);
  EXPECT_EQ(user["device_uuid"], "till-1");
  EXPECT_EQ(user["active"], true);
  // The search result would be 0 if the stored value began with the typed password, as it would if
  // the password were stored as it is.
  EXPECT_NE(user["password_hash"].get<std::string>().find("long-enough"), 0u);
  EXPECT_FALSE(user["password_hash"].get<std::string>().empty());
}

TEST_F(Staff, OnlyAnOwnerChangesAnOwnersAccountAndNeverTheLastOne) {
  // The local variable hides the fixture method of the same name even in its own initialiser, so
  // the method has to be reached through this.
  const std::string owner = this->owner();  // the store's only owner
  const std::string admin = add_user("admin");
  // The owner actor's uuid is not that of the target, so the rule against acting on oneself cannot
  // be what refuses. The role comes from the actor passed in, and the store still holds a single
  // owner row.
  const StaffActor as_admin{admin, "admin"}, as_owner{"someone-else", "owner"};
  struct Case {
    const char* what;
    std::function<Refusal()> act;
  };
  // A success becomes a default Refusal, so the loop reports it as a mismatch instead of asking a
  // successful outcome for its refusal. The parameter is generic because the operations return
  // different outcome types.
  const auto refusal_of = [](const auto& outcome) { return outcome ? Refusal{} : outcome.refusal(); };
  for (const Case& c : {
           Case{"admin blocks", [&] { return refusal_of(block_staff(client(), as_admin, store(), owner)); }},
           {"admin deletes", [&] { return refusal_of(delete_staff(client(), as_admin, store(), owner)); }},
           {"admin re-roles",
            [&] { return refusal_of(change_staff_role(client(), as_admin, store(), owner, "cashier")); }},
           {"admin approves",
            [&] { return refusal_of(approve_staff(client(), as_admin, store(), owner, "cashier", "")); }},
           {"owner blocks the last owner",
            [&] { return refusal_of(block_staff(client(), as_owner, store(), owner)); }},
       }) {
    // Two reasons share one kind and one message: an admin touching an owner's account, and an
    // owner blocking the last owner of the store.
    const Refusal r = c.act();
    EXPECT_EQ(r.kind, RefusalKind::forbidden) << c.what;
    EXPECT_EQ(r.message, OWNER_ROWS_MESSAGE) << c.what;
  }
  // Read once after all five attempts, so a write by any of them would show here.
  const Json unchanged = row("user", owner);
  EXPECT_EQ(unchanged["blocked"], false);
  EXPECT_EQ(unchanged["role"], "owner");
  EXPECT_EQ(unchanged["deleted"], false);
  // With a second owner, an owner may block the first.
  add_user("owner");
  // The same call was refused a moment ago; the added owner row is the only difference.
  const auto blocked = block_staff(client(), as_owner, store(), owner);
  ASSERT_TRUE(blocked);
  EXPECT_TRUE(blocked->blocked_now);
  EXPECT_EQ(blocked->change.message, "\"Olga Owner\" blocked.");
  EXPECT_EQ(row("user", owner)["blocked"], true);
}

TEST_F(Staff, SelfTargetsAndOtherStoresUsersAreRefused) {
  const std::string me = add_user("admin");
  const std::string foreign = add_user("cashier", Json::object(), cloud::new_store());
  const StaffActor actor{me, "admin"};
  EXPECT_EQ(block_staff(client(), actor, store(), me).refusal().message, "Cannot block yourself.");
  // Acting on oneself is a conflict, while a user of another store is reported as not found, as if
  // the uuid did not exist.
  EXPECT_EQ(delete_staff(client(), actor, store(), me).refusal().kind, RefusalKind::conflict);
  EXPECT_EQ(block_staff(client(), actor, store(), foreign).refusal().kind, RefusalKind::not_found);
  // Blocking gives no text with its not-found refusal, whereas approving does; a caller that shows
  // the message must cope with an empty one.
  EXPECT_EQ(block_staff(client(), actor, store(), foreign).refusal().message, "");
  EXPECT_EQ(approve_staff(client(), actor, store(), foreign, "cashier", "").refusal().message,
            "User not found.");
  EXPECT_EQ(row("user", foreign)["blocked"], false);
  EXPECT_EQ(row("user", me)["blocked"], false);
}

TEST_F(Staff, ApprovalAndRoleChecksComeBeforeAnyWrite) {
  const std::string pending = add_user("cashier", {{"active", false}, {"name", "Pat"}});
  const std::string foreign_branch = add_branch("Far", "FR", false, cloud::new_store());
  const StaffActor actor{"actor", "admin"};
  // Neither approval nor a role change can make someone an owner, even though the role exists.
  EXPECT_EQ(approve_staff(client(), actor, store(), pending, "owner", "").refusal().message, "Invalid role.");
  EXPECT_EQ(change_staff_role(client(), actor, store(), pending, "owner").refusal().message, "Invalid role.");
  EXPECT_EQ(approve_staff(client(), actor, store(), pending, "cashier", foreign_branch).refusal().message,
            "Please select a valid branch.");
  // Three refusals have gone by, the last one on a valid role with a bad branch, and the user is
  // still waiting.
  EXPECT_EQ(row("user", pending)["active"], false);
  const std::string branch = add_branch("High Street", "HS");
  // The branch uuid is sent with blanks around it and stored without them.
  const auto approved = approve_staff(client(), actor, store(), pending, "manager", " " + branch + " ");
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->message, "\"Pat\" approved as manager.");
  const Json user = row("user", pending);
  EXPECT_EQ(user["active"], true);
  EXPECT_EQ(user["role"], "manager");
  EXPECT_EQ(user["branch_uuid"], branch);
  // The event names the role stored before the change, here the manager role the approval has just
  // written, followed by the new one.
  const auto reroled = change_staff_role(client(), actor, store(), pending, "admin");
  EXPECT_EQ(reroled->event, "'" + user["username"].get<std::string>() + "' role: manager → admin");
}

TEST_F(Staff, AUserWithSalesIsBlockedInsteadOfDeleted) {
  const std::string seller = add_user("cashier");
  const std::string idle = add_user("cashier");
  // One sale carrying the user's uuid is what separates the two cashiers.
  add("sale", {{"user_uuid", seller}, {"total", 5}, {"sale_date", "2024-05-01T10:00:00"}});
  const StaffActor actor{"actor", "owner"};
  const auto kept = delete_staff(client(), actor, store(), seller);
  ASSERT_TRUE(kept);
  // The flag tells the caller that the request to delete ended as a block.
  EXPECT_TRUE(kept->blocked_now);
  EXPECT_EQ(kept->change.message, "User has sales — blocked instead of deleted.");
  EXPECT_EQ(row("user", seller)["blocked"], true);
  EXPECT_EQ(row("user", seller)["deleted"], false);
  const auto gone = delete_staff(client(), actor, store(), idle);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->change.message, "User deleted.");
  // Deletion marks the row and leaves it in place, which is why it can still be read here.
  EXPECT_EQ(row("user", idle)["deleted"], true);
}

TEST_F(Staff, ANewPasswordNeedsPermissionLengthAndItsConfirmation) {
  const std::string user = add_user("cashier", {{"name", "Ivy"}});
  const std::string hash = row("user", user)["password_hash"];
  // The permission rule is the caller's: the operation takes a predicate over a Json value and
  // obeys its answer.
  const auto allowed = [](const Json&) { return true; };
  const auto denied = [](const Json&) { return false; };
  EXPECT_EQ(
      reset_staff_password(client(), store(), user, denied, "long-enough", "long-enough").refusal().message,
      "Permission denied: You cannot reset this user's password.");
  // Each pair breaks one rule: "short" is confirmed correctly but has 5 characters, while the
  // second pair is long enough and differs only in the case of its last letter.
  for (const auto& [password, confirm] : {std::pair{"short", "short"}, {"long-enough", "long-enougH"}})
    EXPECT_EQ(reset_staff_password(client(), store(), user, allowed, password, confirm).refusal().message,
              "Password ≥ 8 chars and must match.");
  EXPECT_EQ(row("user", user)["password_hash"], hash);
  const auto reset = reset_staff_password(client(), store(), user, allowed, "long-enough", "long-enough");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->message, "Password reset for \"Ivy\".");
  EXPECT_NE(row("user", user)["password_hash"], hash);
  // The new password is temporary in effect: the row is marked so that a change is demanded.
  EXPECT_EQ(row("user", user)["force_password_change"], true);
}

}  // namespace
}  // namespace kov::services::portal::testing
