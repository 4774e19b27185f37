// The user management pages: the store's list after a sync, creation with every check and the
// owner's approval for an admin's accounts, and editing without raising anyone's rank.
#include "owner/admin_fixture.h"

namespace kov::admin_testing {
namespace {

using ManageUsers = AdminTill;

Json usernames(const Json& users) {
  Json out = Json::array();
  for (const auto& u : users) out.push_back(u["username"]);
  return out;
}

// Deleted and blocked accounts are listed too: gone is dated 2030 and so comes first, before the
// accounts of the fixture.
TEST_F(ManageUsers, TheListSyncsFirstAndShowsEveryAccountOfTheStoreNewestFirst) {
  auto gone = add_user("gone", "user");
  {
    orm::Session s = db();
    s.execute("UPDATE user SET deleted = 1, created_at = '2030-01-01 00:00:00.000000+00:00' WHERE uuid = :u",
              {{"u", gone->uuid}});
    s.execute("UPDATE user SET blocked = 1 WHERE uuid = :u", {{"u", cashier_->uuid}});
    s.commit();
  }
  const auto page = as("admin").get("/user/manage");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(sync_.calls, 1);
  const Json users = page.last_template().values["users"];
  EXPECT_EQ(usernames(users), Json({"gone", "cashier", "admin", "partner", "owner"}));
  EXPECT_EQ(users[0]["deleted"], true);
  // A cashier is sent to the till without a sync.
  orm::Session s = db();
  // The cashier was blocked above to show that the list keeps such an account; the block is lifted
  // so that the cashier can ask for the page.
  s.execute("UPDATE user SET blocked = 0 WHERE uuid = :u", {{"u", cashier_->uuid}});
  s.commit();
  // Taken after the admin's visit, which had synced once, so the last check proves that the
  // refusal adds no sync.
  const int before = sync_.calls;
  EXPECT_EQ(as("cashier").get("/user/manage").location(), "/pos/");
  EXPECT_EQ(flashes(as("cashier")),
            Json::array({pair("danger", "You do not have permission to manage users.")}));
  EXPECT_EQ(sync_.calls, before);
}

// The messages must match in number and order, and the checks run on after a failure: an empty
// form gets both the missing and the too-short message for username and password. seven77 has 7
// characters, one under the least of 8, while far has 3, which is enough, and fails as taken
// instead. The third case gives no role and draws no message for it.
TEST_F(ManageUsers, CreationRunsEveryCheckInOrder) {
  struct Case {
    const char* actor;
    web::MultiDict fields;
    Json messages;
  } cases[] = {
      {"admin",
       {},
       {"Full name is required", "Username is required", "Username must be at least 3 characters long",
        "Password is required", "Password must be at least 8 characters long"}},
      {"admin",
       {{"name", "N"}, {"username", "new"}, {"password", "long-enough"}, {"role", "owner"}},
       {"Invalid role selected", "Only the owner can create other owner accounts"}},
      {"admin",
       {{"name", "N"}, {"username", "far"}, {"password", "seven77"}},
       {"Password must be at least 8 characters long", "Username already exists"}},
      {"owner",
       {{"name", "N"}, {"username", "new"}, {"password", "long-enough"}, {"role", "manager"}},
       {"Invalid role selected"}},
  };
  for (const Case& c : cases) {
    const auto r = as(c.actor).post("/user/create", form(c.fields));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.last_template().name, "user/add_user.html");
    Json got = Json::array();
    // A flash is a pair of category and text; the text alone is compared, as it stood when the
    // form was rendered again.
    for (const auto& f : r.last_template().context["session"]["_flashes"]) got.push_back(f[1]);
    EXPECT_EQ(got, c.messages);
  }
  EXPECT_EQ(as("admin").get("/user/create").last_template().values["allowed_roles"], Json({"user", "admin"}));
  EXPECT_EQ(as("owner").get("/user/create").last_template().values["allowed_roles"],
            Json({"user", "admin", "owner"}));
}

// The form's spaces are trimmed: the account is found as newadm, and the message names New Admin
// without them. The admin's new account starts inactive and counts as one pending user on the
// owner's page; the one the owner makes is active at once.
TEST_F(ManageUsers, AnAdminsNewAccountWaitsForTheOwnerAndAnOwnersIsActive) {
  auto r = as("admin").post("/user/create", form({{"name", " New Admin "},
                                                  {"username", " newadm "},
                                                  {"password", "long-enough"},
                                                  {"role", "admin"}}));
  EXPECT_EQ(r.location(), "/user/manage");
  EXPECT_EQ(flashes(as("admin")), Json::array({pair("success", "User \"New Admin\" created successfully.")}));
  auto created = user_named("newadm");
  ASSERT_TRUE(created);
  EXPECT_FALSE(created->active);
  EXPECT_EQ(created->store_uuid, STORE);
  EXPECT_EQ(created->branch_uuid, BRANCH);
  EXPECT_EQ(as("owner").get("/user/manage").last_template().context["pending_users_count"], 1);
  as("owner").post(
      "/user/create",
      form({{"name", "Twin"}, {"username", "twin"}, {"password", "long-enough"}, {"role", "owner"}}));
  flashes(as("owner"));
  EXPECT_TRUE(user_named("twin")->active);
  EXPECT_EQ(user_named("twin")->role, "owner");
  const auto lines = log_lines();
  // One line for each of the two creations, in their order; rfind at position 0 asks whether the
  // line starts with the text.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("User 'admin' created new admin account 'newadm' at ", 0), 0u) << lines[0];
  // The event time is the local time of the shop, without fraction or zone.
  EXPECT_EQ(lines[0].size(),
            std::string("User 'admin' created new admin account 'newadm' at 2026-12-27 10:00:00").size());
}

TEST_F(ManageUsers, EditingKeepsRanksAsTheyAreAllowed) {
  auto manager = add_user("manny", "manager");
  // Posts the form with a new name and the username the target had when it was read. Without
  // `blocked` among the extras the post unblocks the account, and without `reset_password` a new
  // password is ignored.
  const auto edit = [&](const std::string& actor, const models::User& target, const std::string& role,
                        web::MultiDict extra = {}) {
    web::MultiDict f = {{"name", "Edited"}, {"username", target.username.value_or("")}, {"role", role}};
    for (const auto& [k, v] : extra.items()) f.add(k, v);
    return as(actor).post("/user/edit/" + target.uuid, form(f));
  };
  // An admin may not make an admin, but a manager keeps the role the pages do not give.
  auto r = edit("admin", *manager, "admin");
  // Status 200 is the form shown again, a redirect the saved one. The refused post leaves the role
  // as it was.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(stored_user(manager->uuid)->role, "manager");
  r = edit("admin", *manager, "manager");
  EXPECT_EQ(r.location(), "/user/manage");
  EXPECT_EQ(stored_user(manager->uuid)->role, "manager");
  EXPECT_EQ(stored_user(manager->uuid)->name, "Edited");
  // The target's present role is offered beside the one an admin may give, so saving the form need
  // not change a manager's rank.
  EXPECT_EQ(as("admin").get("/user/edit/" + manager->uuid).last_template().values["allowed_roles"],
            Json({"user", "manager"}));
  flashes(as("admin"));
  // The owner may; a post without the box unblocks.
  {
    orm::Session s = db();
    s.execute("UPDATE user SET blocked = 1 WHERE uuid = :u", {{"u", manager->uuid}});
    s.commit();
  }
  edit("owner", *manager, "admin");
  EXPECT_EQ(stored_user(manager->uuid)->role, "admin");
  EXPECT_FALSE(stored_user(manager->uuid)->blocked);
  flashes(as("owner"));

  r = edit("owner", *cashier_, "cashier", {{"reset_password", "on"}});
  Json got = Json::array();
  for (const auto& f : r.last_template().context["session"]["_flashes"]) got.push_back(f[1]);
  EXPECT_EQ(got, Json({"New password is required when resetting password"}));
  const std::string hash = *stored_user(cashier_->uuid)->password_hash;
  edit("owner", *cashier_, "cashier", {{"new_password", "ignored-pass"}});
  EXPECT_EQ(*stored_user(cashier_->uuid)->password_hash, hash);
  // Reading the flashes empties them; the next check expects the message of the last post alone.
  flashes(as("owner"));
  edit("owner", *cashier_, "cashier",
       {{"reset_password", "on"}, {"new_password", "fresh-pass-9"}, {"blocked", "on"}});
  EXPECT_EQ(flashes(as("owner")), Json::array({pair("success", "User \"Edited\" updated successfully.")}));
  EXPECT_TRUE(stored_user(cashier_->uuid)->check_password("fresh-pass-9"));
  EXPECT_TRUE(stored_user(cashier_->uuid)->blocked);
  auto lines = log_lines();
  ASSERT_GE(lines.size(), 2u);
  // Earlier edits wrote lines as well. The last post wrote the reset and then the update, so just
  // the last two lines are kept.
  lines.erase(lines.begin(), lines.end() - 2);
  EXPECT_EQ(lines[0].rfind("User 'owner' reset password for 'cashier' at ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("User 'owner' updated account 'cashier' (role: cashier, blocked: True) at ", 0),
            0u)
      << lines[1];
  // A deleted or unknown account is not there.
  auto gone = add_user("gone", "user");
  {
    orm::Session s = db();
    s.execute("UPDATE user SET deleted = 1 WHERE uuid = :u", {{"u", gone->uuid}});
    s.commit();
  }
  EXPECT_EQ(as("owner").get("/user/edit/" + gone->uuid).status, 404);
  EXPECT_EQ(as("owner").get("/user/edit/no-such-user").status, 404);
  // An account that the store's list does not show answers like an unknown one, even to the owner.
  EXPECT_EQ(as("owner").get("/user/edit/" + far_->uuid).status, 404);
}

TEST_F(ManageUsers, AnEventLineThatCannotBeWrittenNeverFailsTheAction) {
  // No time zone has this name, so the local time for the event line cannot be worked out. The
  // account is still made and the success message shown; the log stays empty and the error goes to
  // standard output, which is why the post runs inside the capture.
  app().settings().set("APP_TIMEZONE", "Mars/Olympus_Mons");
  ::testing::internal::CaptureStdout();
  as("owner").post("/user/create",
                   form({{"name", "Kemi"}, {"username", "kemi"}, {"password", "long-enough"}}));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(flashes(as("owner")), Json::array({pair("success", "User \"Kemi\" created successfully.")}));
  EXPECT_TRUE(user_named("kemi"));
  EXPECT_TRUE(log_lines().empty());
  EXPECT_NE(printed.find("Logging error: "), std::string::npos) << printed;
}

}  // namespace
}  // namespace kov::admin_testing
