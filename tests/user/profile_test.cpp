// Every user's own account page: the password change (checked, hashed with scrypt, clearing the reset
// mark), the e-mail change (unique over the accounts, whatever the letter case) and the preferences.
#include "owner/admin_fixture.h"

namespace kov::admin_testing {
namespace {

using Profile = AdminTill;

// The update_password key carries an empty value because its presence alone asks for the password
// part of the form. A case that leaves out a field writes its own list instead of calling this.
web::MultiDict password_form(const std::string& current, const std::string& fresh, const std::string& again) {
  return {{"update_password", ""},
          {"current_password", current},
          {"new_password", fresh},
          {"confirm_password", again}};
}

// The cases pin the order of the checks: current password, then equality of the two new ones, then
// length. A missing field counts as empty, so the second case fails as a wrong password, while in
// the last one two empty new passwords match and fail only on length.
TEST_F(Profile, APasswordChangeIsCheckedInOrderAndStoredAsScrypt) {
  struct Case {
    web::MultiDict fields;
    const char* refusal;
  } cases[] = {
      {password_form("wrong", "new-pass-1", "new-pass-1"), "Current password is incorrect."},
      {{{"update_password", ""}}, "Current password is incorrect."},
      {password_form("pass-cashier", "new-pass-1", "new-pass-2"), "New passwords do not match."},
      {password_form("pass-cashier", "seven77", "seven77"), "Password must be at least 8 characters long."},
      {{{"update_password", ""}, {"current_password", "pass-cashier"}},
       "Password must be at least 8 characters long."},
  };
  const std::string before = *stored_user(cashier_->uuid)->password_hash;
  for (const Case& c : cases) {
    EXPECT_EQ(as("cashier").post("/user/profile/update", form(c.fields)).location(), "/user/profile");
    // Reading the messages also uses them up, so each round sees just its own refusal.
    EXPECT_EQ(flashes(as("cashier")), Json::array({pair("danger", c.refusal)}));
  }
  EXPECT_EQ(*stored_user(cashier_->uuid)->password_hash, before);
  {
    // The mark is set by hand so that finding it false later proves the change cleared it. The
    // block ends the session before the next request.
    orm::Session s = db();
    auto u = s.get<models::User>(orm::Value(cashier_->uuid));
    u->force_password_change = true;
    s.add(u);
    s.commit();
  }
  // Six characters plus two blanks make exactly the minimum of 8, so this passes only if the
  // password is neither trimmed before the length check nor before hashing.
  as("cashier").post("/user/profile/update", form(password_form("pass-cashier", " eight8 ", " eight8 ")));
  EXPECT_EQ(flashes(as("cashier")), Json::array({pair("success", "Password updated successfully.")}));
  const auto stored = stored_user(cashier_->uuid);
  EXPECT_EQ(stored->password_hash->rfind("scrypt:32768:8:1$", 0), 0u);
  EXPECT_TRUE(stored->check_password(" eight8 "));
  EXPECT_FALSE(stored->check_password("eight8"));
  // An unset mark would read as true here and fail; it has to be stored as false.
  EXPECT_FALSE(stored->force_password_change.value_or(true));
  const auto lines = log_lines();
  // Five refusals and one success leave a single line, so refused attempts are not logged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("User 'cashier' changed password at 20", 0), 0u) << lines[0];
}

TEST_F(Profile, AnEmailIsTrimmedAndMustBeFreeWhateverTheLetterCase) {
  {
    // The admin takes a mixed-case address for the cashier to collide with.
    orm::Session s = db();
    auto u = s.get<models::User>(orm::Value(admin_->uuid));
    u->email = "Boss@Shop.example";
    s.add(u);
    s.commit();
  }
  const std::string hash = *stored_user(cashier_->uuid)->password_hash;
  // A clash refuses the whole post before anything is written, the password change included.
  web::MultiDict both = password_form("pass-cashier", "new-pass-1", "new-pass-1");
  both.add("update_email", "");
  // Once trimmed, this differs from the admin's address in letter case only.
  both.add("email", " boss@shop.EXAMPLE ");
  as("cashier").post("/user/profile/update", form(both));
  EXPECT_EQ(flashes(as("cashier")),
            Json::array({pair("danger", "This email address is already used by another account.")}));
  EXPECT_EQ(*stored_user(cashier_->uuid)->password_hash, hash);
  EXPECT_FALSE(stored_user(cashier_->uuid)->email);

  as("cashier").post("/user/profile/update", form({{"update_email", ""}, {"email", "   "}}));
  EXPECT_EQ(flashes(as("cashier")), Json::array({pair("danger", "Email cannot be empty.")}));

  web::MultiDict good = password_form("pass-cashier", "new-pass-1", "new-pass-1");
  good.add("update_email", "");
  good.add("email", "  till@shop.example ");
  as("cashier").post("/user/profile/update", form(good));
  // Both parts of one post report separately, password first, and the log below keeps the same
  // order.
  EXPECT_EQ(flashes(as("cashier")), Json::array({pair("success", "Password updated successfully."),
                                                 pair("success", "Email updated successfully.")}));
  EXPECT_EQ(stored_user(cashier_->uuid)->email, "till@shop.example");
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("User 'cashier' updated email to 'till@shop.example' at ", 0), 0u) << lines[1];
  // Keeping one's own address is no clash; a post with neither part does nothing.
  as("cashier").post("/user/profile/update", form({{"update_email", ""}, {"email", "TILL@shop.example"}}));
  // The address is compared without regard to case but stored as typed, which the last check of
  // this test confirms.
  EXPECT_EQ(flashes(as("cashier")), Json::array({pair("success", "Email updated successfully.")}));
  // Without the update_email key the address is ignored, however valid it is.
  as("cashier").post("/user/profile/update", form({{"email", "x@y.example"}}));
  EXPECT_EQ(flashes(as("cashier")), Json::array());
  EXPECT_EQ(stored_user(cashier_->uuid)->email, "TILL@shop.example");
}

TEST_F(Profile, PreferencesClaimNothingTheyDoNotStore) {
  EXPECT_EQ(as("cashier").get("/user/preferences").last_template().name, "user/preferences.html");
  EXPECT_EQ(as("cashier").post("/user/preferences/update", form({{"theme", "dark"}})).location(),
            "/user/preferences");
  EXPECT_EQ(flashes(as("cashier")),
            Json::array({pair("info", "Preferences are not saved in this version.")}));
  // A fresh client has no login, so the profile sends it to the login page.
  web::TestClient anonymous(app());
  EXPECT_NE(anonymous.get("/user/profile").location().find("/auth/login"), std::string::npos);
}

}  // namespace
}  // namespace kov::admin_testing
