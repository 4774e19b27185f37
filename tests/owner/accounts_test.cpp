// The owner's decisions on pending accounts and actions on the store's accounts: what each writes, the
// event line it leaves and what the owner is told.
#include "owner/admin_fixture.h"

namespace kov::admin_testing {
namespace {

using OwnerAccounts = AdminTill;

// The last argument of add_user leaves the account inactive, which is what makes it count as
// pending. Approval sets active and the role, and fills an empty name from the username.
TEST_F(OwnerAccounts, ApprovalActivatesWithTheRoleAndNamesANamelessAccount) {
  auto pending = add_user("newbie", "user", STORE, false);
  {
    // Empties the name directly in the database. The block ends the session before the first
    // request is made.
    orm::Session s = db();
    auto u = s.get<models::User>(orm::Value(pending->uuid));
    u->name = "";
    s.add(u);
    s.commit();
  }
  // Taken before the approval, so that the zero at the end shows a change and not a list that was
  // empty all along.
  ASSERT_EQ(as("owner").get("/user/manage").last_template().context["pending_users_count"], 1);
  const auto r = as("owner").post("/owner/approve_user/" + pending->uuid, form({{"role", "admin"}}));
  EXPECT_EQ(r.location(), "/user/manage");
  EXPECT_EQ(flashes(as("owner")), Json::array({pair("success", "User \"newbie\" approved as admin.")}));
  const auto stored = stored_user(pending->uuid);
  EXPECT_TRUE(stored->active);
  EXPECT_EQ(stored->role, "admin");
  EXPECT_EQ(stored->name, "newbie");
  EXPECT_EQ(log_lines(), std::vector<std::string>{"Owner 'owner' approved user 'newbie' with role 'admin'"});
  EXPECT_EQ(as("owner").get("/user/manage").last_template().context["pending_users_count"], 0);
  // The approved account signs in.
  EXPECT_EQ(kov::testing::post_login(*client_of("newbie"), "newbie", "pass-newbie").status, 302);
}

// The role must match exactly: "Admin" and " user" are refused, so it is neither trimmed nor
// changed in case. "cashier" is refused too, although an existing account can hold that role. The
// account has to stay inactive after each refusal.
TEST_F(OwnerAccounts, ApprovalRefusesEveryRoleButTheThreeAsPosted) {
  auto pending = add_user("newbie", "user", STORE, false);
  for (const char* role : {"", "owner", "Admin", " user", "cashier"}) {
    SCOPED_TRACE(role);
    as("owner").post("/owner/approve_user/" + pending->uuid, form({{"role", role}}));
    EXPECT_EQ(flashes(as("owner")), Json::array({pair("danger", "Invalid role selected.")}));
    EXPECT_FALSE(stored_user(pending->uuid)->active);
  }
  // No role field at all differs from an empty one: a missing field falls back to "user" and
  // approves, while the posted "" above was refused.
  as("owner").post("/owner/approve_user/" + pending->uuid);
  EXPECT_EQ(stored_user(pending->uuid)->role, "user");
  EXPECT_TRUE(stored_user(pending->uuid)->active);
}

// Rejection marks the row instead of removing it, so the second round finds the same account,
// gives the same answer and writes a second event line.
TEST_F(OwnerAccounts, RejectionSoftDeletesAndCanBeRepeated) {
  auto pending = add_user("newbie", "user", STORE, false);
  for (int round = 0; round < 2; ++round) {
    as("owner").post("/owner/reject_user/" + pending->uuid);
    EXPECT_EQ(flashes(as("owner")), Json::array({pair("info", "User \"newbie\" rejected and removed.")}));
  }
  const auto stored = stored_user(pending->uuid);
  // The deleted flag is optional; an unset one counts as not deleted.
  EXPECT_TRUE(stored->deleted.value_or(false));
  EXPECT_FALSE(stored->active);
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"Owner 'owner' rejected user 'newbie'",
                                                   "Owner 'owner' rejected user 'newbie'"}));
  // A rejected account stays rejected when approved: only `active` and the role change.
  as("owner").post("/owner/approve_user/" + pending->uuid, form({{"role", "manager"}}));
  EXPECT_TRUE(stored_user(pending->uuid)->deleted.value_or(false));
  // The new role is written even though the account remains deleted.
  EXPECT_EQ(stored_user(pending->uuid)->role, "manager");
}

// The checks do not stop at the first failure; their messages come back together in a fixed order:
// name, username, password, role. In the second case " ab " is trimmed to two characters, "short"
// has five and "owner" is no role to give, so three messages appear. The cases without a role
// field get no role message.
TEST_F(OwnerAccounts, CreationRunsEveryCheckAndCreatesAnActiveAccount) {
  struct Case {
    web::MultiDict fields;
    Json messages;
  } cases[] = {
      {{},
       {"Full name is required", "Username must be at least 3 characters",
        "Password must be at least 8 characters"}},
      {{{"name", "Bo"}, {"username", " ab "}, {"password", "short"}, {"role", "owner"}},
       {"Username must be at least 3 characters", "Password must be at least 8 characters",
        "Invalid role selected"}},
      {{{"name", "Bo"}, {"username", "far"}, {"password", "long-enough"}}, {"Username already exists"}},
      {{{"name", "Bo"}, {"username", "bob"}, {"password", "long-enough"}, {"role", "Admin"}},
       {"Invalid role selected"}},
  };
  // Refused or not, the answer leads back to the owner's page, so only the messages tell the
  // outcome.
  for (const Case& c : cases) {
    const auto r = as("owner").post("/owner/add_user", form(c.fields));
    EXPECT_EQ(r.location(), "/owner/");
    EXPECT_EQ(messages(as("owner")), c.messages);
  }
  // Refused attempts leave no event line.
  EXPECT_TRUE(log_lines().empty());
  // Three characters after trimming pass; a password of blanks is a password.
  as("owner").post(
      "/owner/add_user",
      form({{"name", "  Bola Ade "}, {"username", " bob "}, {"password", "        "}, {"role", "manager"}}));
  EXPECT_EQ(flashes(as("owner")),
            Json::array({pair("success", "User \"Bola Ade\" created successfully as manager.")}));
  // Finding it as "bob" shows that the username was stored trimmed, as was the name below. The
  // password is not trimmed: its eight blanks just reach the minimum of eight. Store and device do
  // not come from the form.
  const auto bob = user_named("bob");
  ASSERT_TRUE(bob);
  EXPECT_TRUE(bob->active);
  EXPECT_EQ(bob->store_uuid, STORE);
  EXPECT_EQ(bob->device_uuid, device_);
  EXPECT_EQ(bob->name, "Bola Ade");
  EXPECT_TRUE(bob->check_password("        "));
  EXPECT_EQ(log_lines(), std::vector<std::string>{"Owner 'owner' added user 'bob' with role 'manager'"});
}

// The check for taken usernames passes over deleted accounts, so the usual "Username already
// exists" does not appear. The creation fails later instead, and the owner gets the general error
// message.
TEST_F(OwnerAccounts, ANameHeldOnlyByADeletedAccountEndsInTheErrorPath) {
  auto gone = add_user("gone", "user");
  as("owner").post("/owner/delete_user/" + gone->uuid);
  // Takes the deletion's message away, so that the next call returns what the creation left and
  // nothing else.
  flashes(as("owner"));
  as("owner").post("/owner/add_user",
                   form({{"name", "Again"}, {"username", "gone"}, {"password", "long-enough"}}));
  EXPECT_EQ(flashes(as("owner")),
            Json::array({pair("danger", "An error occurred while creating the user.")}));
  // The one row is the deleted account; the failed creation added nothing.
  EXPECT_EQ(count<models::User>("username = 'gone'"), 1);
}

// Seven posts leave four event lines, because the refused role and the two refused passwords write
// none. The log is read once at the end, so its order is checked as well.
TEST_F(OwnerAccounts, RoleChangeResetAndBlockWriteTheirFieldAndOneLineEach) {
  as("owner").post("/owner/change_user_role/" + cashier_->uuid, form({{"role", "admin"}}));
  EXPECT_EQ(flashes(as("owner")), Json::array({pair("success", "User \"cashier\" role changed to admin.")}));
  EXPECT_EQ(stored_user(cashier_->uuid)->role, "admin");
  as("owner").post("/owner/change_user_role/" + cashier_->uuid, form({{"role", "owner"}}));
  EXPECT_EQ(flashes(as("owner")), Json::array({pair("danger", "Invalid role selected.")}));

  // The first pair matches but has only seven characters; the second is long enough but differs in
  // the case of its last letter. Both faults share one message.
  for (const auto& [password, confirm] : {std::pair{"seven77", "seven77"}, {"long-enough", "long-enougH"}}) {
    as("owner").post("/owner/reset_user_password/" + cashier_->uuid,
                     form({{"new_password", password}, {"confirm_password", confirm}}));
    EXPECT_EQ(flashes(as("owner")),
              Json::array({pair("danger", "Password must be at least 8 characters and match.")}));
  }
  as("owner").post("/owner/reset_user_password/" + cashier_->uuid,
                   form({{"new_password", "pass-cashier"}, {"confirm_password", "pass-cashier"}}));
  EXPECT_EQ(flashes(as("owner")), Json::array({pair("success", "Password reset for \"cashier\".")}));
  // The same password as before still marks the account for a change at the next sign-in.
  EXPECT_TRUE(stored_user(cashier_->uuid)->force_password_change.value_or(false));

  // One route does both: the first post blocks and the second unblocks. The message category
  // changes along with the text, from info to success.
  as("owner").post("/owner/toggle_user_block/" + cashier_->uuid);
  EXPECT_EQ(flashes(as("owner")), Json::array({pair("info", "User \"cashier\" has been blocked.")}));
  EXPECT_TRUE(stored_user(cashier_->uuid)->blocked);
  as("owner").post("/owner/toggle_user_block/" + cashier_->uuid);
  EXPECT_EQ(flashes(as("owner")), Json::array({pair("success", "User \"cashier\" has been unblocked.")}));
  EXPECT_FALSE(stored_user(cashier_->uuid)->blocked);

  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "Owner 'owner' changed 'cashier' role from 'cashier' to 'admin'",
                             "Owner 'owner' reset password for user 'cashier'",
                             "Owner 'owner' blocked user 'cashier'",
                             "Owner 'owner' unblocked user 'cashier'",
                         }));
}

TEST_F(OwnerAccounts, AUserWithSalesIsBlockedInsteadOfDeleted) {
  // A soft-deleted sale counts too: the history still names its seller.
  {
    orm::Session s = db();
    auto sale = std::make_shared<models::Sale>();
    sale->user_uuid = cashier_->uuid;
    sale->store_uuid = STORE;
    sale->total = 10;
    sale->deleted = true;
    s.add(sale);
    s.commit();
  }
  // The request asks for a deletion, but the sale turns it into a block: blocked is set, deleted
  // stays unset, and the message is an info instead of a success.
  as("owner").post("/owner/delete_user/" + cashier_->uuid);
  EXPECT_EQ(flashes(as("owner")),
            Json::array({pair("info", "User has sales records and has been blocked instead.")}));
  auto stored = stored_user(cashier_->uuid);
  EXPECT_TRUE(stored->blocked);
  EXPECT_FALSE(stored->deleted.value_or(false));

  // Without sales the account is really marked as deleted. A second deletion is no error; it
  // repeats the message and the event line.
  auto idle = add_user("idle", "user");
  for (int round = 0; round < 2; ++round) {
    as("owner").post("/owner/delete_user/" + idle->uuid);
    EXPECT_EQ(flashes(as("owner")), Json::array({pair("success", "User deleted successfully.")}));
  }
  EXPECT_TRUE(stored_user(idle->uuid)->deleted.value_or(false));
  // The line for the block gives its reason, which sets it apart from the one written by the block
  // switch.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "Owner 'owner' blocked user 'cashier' - has existing sales",
                             "Owner 'owner' deleted user 'idle'", "Owner 'owner' deleted user 'idle'"}));
}

}  // namespace
}  // namespace kov::admin_testing
