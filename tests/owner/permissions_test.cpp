// Who may act on whom: every account action of the owner and user pages, by the actor's rank, the
// target's rank and store, as one table; and a blocked user losing access at the next request.
#include <functional>

#include "owner/admin_fixture.h"

namespace kov::admin_testing {
namespace {

using Permissions = AdminTill;

// What an action leaves on the target that a refusal must not change.
std::string signature(const models::User& u) {
  // Null text reads as empty and a null deleted flag as not deleted. An active, unblocked manager
  // named Ann gives "manager|a|Ann|" and then the hash; blocking her turns the middle part into
  // "ba".
  return u.role.value_or("") + "|" + (u.blocked ? "b" : "") + (u.active ? "a" : "") +
         (u.deleted.value_or(false) ? "d" : "") + "|" + u.name.value_or("") + "|" +
         u.password_hash.value_or("");
}

// Sends 8 actions by 3 actors at 6 targets, 144 requests, each from the same restored state.
// Success is judged by the target's stored signature before and after, not by the response.
TEST_F(Permissions, RankAndStoreDecideEveryAccountAction) {
  // A second admin separates an admin acting on himself, position 2, from one acting on a
  // colleague, position 3; the edit rows refuse the first and allow the second.
  const auto deputy = add_user("deputy", "admin");
  struct Target {
    const char* name;
    std::shared_ptr<models::User> user;
  };
  // The order is tied to the strings in the table: character i belongs to target i. Moving or
  // adding a target means editing every string; a seventh target would read the terminating null,
  // which counts as refused.
  const std::vector<Target> targets = {{"owner", owner_},  {"partner", owner2_},  {"admin", admin_},
                                       {"deputy", deputy}, {"cashier", cashier_}, {"far", far_}};
  using Act = std::function<web::TestResponse(web::TestClient&, const models::User&)>;
  const auto post = [](const std::string& url, web::MultiDict fields) {
    // Url and fields are captured by value because the returned closure is kept in the table and
    // runs after this call has ended.
    return [url, fields](web::TestClient& c, const models::User& t) {
      return c.post(url + t.uuid, form(fields));
    };
  };
  const auto edit = [](bool reset) {
    return [reset](web::TestClient& c, const models::User& t) {
      // Username and role go back as stored, so a successful plain edit shows through the name or
      // the blocked flag.
      web::MultiDict f = {{"name", "Renamed"},
                          {"username", t.username.value_or("")},
                          {"role", t.role.value_or("")},
                          {"blocked", "on"}};
      if (reset) {
        f.add("reset_password", "on");
        f.add("new_password", "fresh-pass-9");
      }
      return c.post("/user/edit/" + t.uuid, form(f));
    };
  };
  // Targets in the order above; 'Y' where the action takes effect, '-' where it is refused.
  struct Row {
    const char* action;
    Act act;
    const char* owner;
    const char* admin;
    const char* cashier;
  };
  // For the owner, "-YYYY-" refuses himself and the other store's account and allows the four
  // between; only the password reset, "YYYYY-", also works on himself.
  const std::vector<Row> table = {
      {"approve", post("/owner/approve_user/", {{"role", "manager"}}), "-YYYY-", "------", "------"},
      {"reject", post("/owner/reject_user/", {}), "-YYYY-", "------", "------"},
      {"change role", post("/owner/change_user_role/", {{"role", "manager"}}), "-YYYY-", "------", "------"},
      {"reset password",
       post("/owner/reset_user_password/",
            {{"new_password", "fresh-pass-9"}, {"confirm_password", "fresh-pass-9"}}),
       "YYYYY-", "------", "------"},
      {"block", post("/owner/toggle_user_block/", {}), "-YYYY-", "------", "------"},
      {"delete", post("/owner/delete_user/", {}), "-YYYY-", "------", "------"},
      {"edit", edit(false), "-YYYY-", "---YY-", "------"},
      {"edit with reset", edit(true), "-YYYY-", "---YY-", "------"},
  };
  std::map<std::string, models::User> baseline;
  for (const auto& t : targets) baseline.emplace(t.user->uuid, *stored_user(t.user->uuid));
  const auto restore = [&] {
    // Runs before each request and writes back the fields that signature reads. Without it the
    // block toggle would flip a flag left over from the round before, and an actor blocked as a
    // target could lose access before his own rows.
    orm::Session s = db();
    for (const auto& [uuid, was] : baseline) {
      auto u = s.get<models::User>(orm::Value(uuid));
      u->role = was.role;
      u->blocked = false;
      u->active = true;
      u->deleted = false;
      u->name = was.name;
      u->password_hash = was.password_hash;
      s.add(u);
    }
    s.commit();
  };
  for (const Row& row : table) {
    // The spelled-out std::pair fixes the element type of the list; the bare braces after it
    // convert to that type.
    for (const auto& [actor, expected] :
         {std::pair{"owner", row.owner}, {"admin", row.admin}, {"cashier", row.cashier}}) {
      for (std::size_t i = 0; i < targets.size(); ++i) {
        restore();
        const Target& target = targets[i];
        SCOPED_TRACE(std::string(actor) + " " + row.action + " " + target.name);
        const std::string before = signature(*stored_user(target.user->uuid));
        const auto r = row.act(as(actor), *stored_user(target.user->uuid));
        // A refusal can redirect just as a success does, so the status only rules out other
        // answers, such as a server error.
        EXPECT_TRUE(r.status == 302 || r.status == 404) << r.status << " " << r.body;
        // Empties the actor's pending messages so they do not pile up over the rounds.
        flashes(as(actor));
        const bool changed = signature(*stored_user(target.user->uuid)) != before;
        EXPECT_EQ(changed, expected[i] == 'Y');
        // Another store's account is not there for anyone of this store.
        if (std::string(target.name) == "far" && std::string(row.action).rfind("edit", 0) == 0 &&
            std::string(actor) != "cashier") {
          // The prefix test matches both edit rows. The cashier is left out because he is
          // redirected for lacking the right to manage users, as the next test shows.
          EXPECT_EQ(r.status, 404);
        }
      }
    }
  }
}

TEST_F(Permissions, RefusalsAnswerWithTheirOwnMessages) {
  struct Case {
    const char* actor;
    std::string url;
    // Left empty even where the action takes input: a password reset without a new password still
    // gets the permission message, so that refusal comes before a check of the fields.
    web::MultiDict fields;
    Json expected;
  } cases[] = {
      {"admin",
       "/owner/toggle_user_block/" + cashier_->uuid,
       {},
       Json::array({pair("danger", "Access Denied! Owner privileges required.")})},
      {"owner",
       "/owner/toggle_user_block/" + owner_->uuid,
       {},
       Json::array({pair("warning", "Cannot block this user.")})},
      {"owner",
       "/owner/change_user_role/" + owner_->uuid,
       {{"role", "admin"}},
       Json::array({pair("warning", "Cannot change this user role.")})},
      {"owner",
       "/owner/delete_user/" + owner_->uuid,
       {},
       Json::array({pair("warning", "Cannot delete this user.")})},
      {"owner",
       "/owner/approve_user/" + owner_->uuid,
       {{"role", "admin"}},
       Json::array({pair("warning", "Cannot approve this user.")})},
      {"owner",
       "/owner/reject_user/" + owner_->uuid,
       {},
       Json::array({pair("warning", "Cannot reject this user.")})},
      {"owner", "/owner/approve_user/" + far_->uuid, {}, Json::array({pair("danger", "User not found.")})},
      {"owner",
       "/owner/toggle_user_block/" + far_->uuid,
       {},
       Json::array({pair("warning", "Cannot block this user.")})},
      {"owner",
       "/owner/reset_user_password/" + far_->uuid,
       {},
       Json::array({pair("danger", "You do not have permission to reset this password.")})},
      {"admin",
       "/user/edit/" + owner_->uuid,
       {},
       Json::array({pair("danger", "You cannot edit owner accounts.")})},
      {"admin",
       "/user/edit/" + admin_->uuid,
       {},
       Json::array({pair("info", "Use the profile page to edit your own account.")})},
      {"cashier",
       "/user/edit/" + admin_->uuid,
       {},
       Json::array({pair("danger", "You do not have permission to manage users.")})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto r = as(c.actor).post(c.url, form(c.fields));
    EXPECT_EQ(r.status, 302);
    // The whole list is compared, so an extra message would fail the case too.
    EXPECT_EQ(flashes(as(c.actor)), c.expected);
  }
  // The JSON form of a refused reset, and of a non-owner on a recovery endpoint.
  web::RequestOptions json;
  json.json = Json::object();
  // A JSON body turns the same refusal from a redirect with a message into status 403 with the
  // text in the answer.
  auto r = as("owner").post("/owner/reset_user_password/" + far_->uuid, json);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json(), (Json{{"error", "You do not have permission to reset this password."}}));
  r = as("admin").get("/owner/api/owner/products/deleted", json);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.json(), (Json{{"error", "Owner access required."}}));
  // Signed out, the pages send to the sign-in page and the recovery endpoints refuse.
  web::TestClient anonymous(app());
  EXPECT_NE(anonymous.get("/owner/").location().find("/auth/login"), std::string::npos);
  EXPECT_EQ(anonymous.get("/owner/api/owner/products/deleted", json).status, 401);
}

TEST_F(Permissions, ABlockedUserIsSignedOutAtTheNextRequest) {
  web::TestClient& cashier = as("cashier");
  // Shows that the session worked before the block, so the redirect below can be put down to the
  // block.
  ASSERT_EQ(cashier.get("/user/profile").status, 200);
  ASSERT_EQ(as("owner").post("/owner/toggle_user_block/" + cashier_->uuid).status, 302);
  const auto r = cashier.get("/user/profile");
  EXPECT_EQ(r.status, 302);
  EXPECT_NE(r.location().find("/auth/login"), std::string::npos);
  // A blocked owner keeps no owner page either.
  ASSERT_EQ(as("partner").get("/owner/logs").status, 200);
  // The address toggles, so this blocks the partner only because he starts unblocked.
  ASSERT_EQ(as("owner").post("/owner/toggle_user_block/" + owner2_->uuid).status, 302);
  EXPECT_NE(as("partner").get("/owner/logs").location().find("/auth/login"), std::string::npos);
}

}  // namespace
}  // namespace kov::admin_testing
