// Sign-in and sign-out: the local table, the cloud's server-side check and its bootstrap hash, the
// refusals in their order, the targets by mode and role, and the open-shift question at sign-out.
#include "auth/auth_fixture.h"

namespace kov::auth_testing {
namespace {

using SignIn = AuthTill;

// Gives nullptr when no row matches, which the tests for uncopied users rely on. The row belongs
// to the caller's session, so changes to it are stored by committing that session.
std::shared_ptr<models::User> find_user(orm::Session& s, const std::string& username) {
  return s.query<models::User>().filter_by("username", orm::Value(username)).first();
}

TEST_F(SignIn, ALocalOwnerOnAnUnenrolledTillGoesToThePortal) {
  offline();
  add_user("alice", "right-pass", "owner", "store-1");
  // The blanks around the username are dropped before the lookup, and the log entry below shows
  // the bare name. Passwords are not trimmed, as the refusals test shows with dina.
  auto r = sign_in("  alice ", "right-pass");
  ASSERT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/portal/");
  EXPECT_EQ(client().get("/portal/").json()["endpoint"], "portal.index") << "signed in";
  EXPECT_EQ(log_messages(), std::vector<std::string>{"'alice' logged in"});
  orm::Session s = db();
  EXPECT_TRUE(find_user(s, "alice")->last_login.has_value());
  EXPECT_EQ(syncs_, 0) << "no synchronisation in web mode";
  EXPECT_EQ(client().get("/auth/login").location(), "/portal/") << "no second sign-in";
}

TEST_F(SignIn, RefusalsComeInTheirOrderWithTheirMessages) {
  offline();
  // The fifth argument is the approval and the sixth the block. Bob is approved, so only the block
  // can refuse him.
  add_user("bob", "right-pass", "cashier", "store-1", true, true);  // blocked
  add_user("carl", "right-pass", "cashier", "store-1", false);      // awaiting approval
  add_user("dina", " pass with blanks ", "owner", "store-1");
  // The rows follow the order of the checks: empty fields, then the password, then the account's
  // state. Bob with "wrong-pass" gets the same message as an unknown user, and learns of the block
  // only with "right-pass". Dina's stored password has outer blanks, so the trimmed one must fail.
  struct Case {
    const char* username;
    const char* password;
    const char* category;
    const char* message;
  } cases[] = {
      {"", "x", "danger", "Please enter both username and password."},
      {"bob", "", "danger", "Please enter both username and password."},
      {"nobody", "right-pass", "danger", "Invalid username or password."},
      {"bob", "wrong-pass", "danger", "Invalid username or password."},
      {"bob", "right-pass", "danger", "This account has been deactivated."},
      {"carl", "right-pass", "warning", "Your account is awaiting approval from the store owner."},
      {"dina", "pass with blanks", "danger", "Invalid username or password."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.username) + "/" + c.password);
    auto r = sign_in(c.username, c.password);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.last_template().name, "auth/login.html");
    // No store and no device mode: the page is drawn for a till that is not enrolled.
    EXPECT_EQ(r.last_template().values, (Json{{"store", nullptr}, {"device_mode", false}}));
    EXPECT_EQ(flashes(r), (Json::array({{c.category, c.message}})));
    // Short passwords are left out because the search would mean nothing: an empty string is found
    // in any text, and "x" can occur in ordinary markup.
    if (std::string(c.password).size() > 4) {
      EXPECT_EQ(r.body.find(c.password), std::string::npos) << "no password on the page";
    }
  }
  // Seven refusals must leave no entry; only a completed sign-in is logged.
  EXPECT_TRUE(log_messages().empty());
  EXPECT_EQ(sign_in("dina", " pass with blanks ").location(), "/portal/") << "passwords are taken as typed";
}

TEST_F(SignIn, OnAnEnrolledTillEveryRoleSyncsAndLandsOnTheTill) {
  offline();
  const std::string device = enrol_locally();
  for (const char* role : {"admin", "cashier"}) {
    SCOPED_TRACE(role);
    const std::string name = std::string("u_") + role;
    add_user(name, "right-pass", role, "store-1");
    {
      // The branch is cleared and a foreign device set, so that the checks after the sign-in can
      // only pass if the sign-in itself wrote both. The block ends the session before the sign-in
      // starts.
      orm::Session s = db();
      auto u = find_user(s, name);
      u->branch_uuid = std::nullopt;
      u->device_uuid = "another-till";
      s.commit();
    }
    // Reset on each pass, so the count of 1 below belongs to this role's sign-in alone.
    syncs_ = 0;
    auto r = sign_in(name, "right-pass");
    EXPECT_EQ(r.location(), "/pos/");
    EXPECT_EQ(syncs_, 1);
    // Both flags are read from the till page while the user is signed in, so this has to come
    // before sign_out().
    const Json till = client().get("/pos/").json();
    EXPECT_EQ(till["login_shift_prompt"], true);
    EXPECT_EQ(till["clear_browser_cache"], true);
    sign_out();
    // A new session reads what the sign-in stored, not the row object edited above.
    orm::Session s = db();
    auto u = find_user(s, name);
    EXPECT_EQ(u->branch_uuid, "branch-1") << "the user takes the till's branch";
    EXPECT_EQ(u->device_uuid, device);
  }
  // Posted by hand because the address carries a next value, which decodes to /sales/ and must be
  // ignored.
  web::RequestOptions with_next;
  with_next.form = {{"username", "u_cashier"}, {"password", "right-pass"}};
  EXPECT_EQ(client().post("/auth/login?next=%2Fsales%2F", with_next).location(), "/pos/")
      << "the target depends on mode and role only";
  sign_out();
  // The password is right, but the till belongs to store-1 and the user to store-2. The answer is
  // the one for an unknown user, so it does not reveal that the account exists.
  add_user("other_store", "right-pass", "cashier", "store-2");
  EXPECT_EQ(flashes(sign_in("other_store", "right-pass")),
            (Json::array({{"danger", "Invalid username or password."}})))
      << "a till signs in its own store's users only";
}

TEST_F(SignIn, ADuePasswordChangeGoesToTheProfileWithoutSyncOrShiftPrompt) {
  offline();
  enrol_locally();
  add_user("fred", "right-pass", "cashier", "store-1");
  {
    orm::Session s = db();
    // The only difference from an ordinary cashier, who would land on /pos/ with one
    // synchronisation.
    find_user(s, "fred")->force_password_change = true;
    s.commit();
  }
  syncs_ = 0;
  auto r = sign_in("fred", "right-pass");
  EXPECT_EQ(r.location(), "/user/profile");
  EXPECT_EQ(syncs_, 0);
  EXPECT_EQ(flashes(r),
            (Json::array({{"warning",
                           "Your password was recently reset by an admin. We recommend changing it to "
                           "something private."}})));
  // The till page still opens, so the change is advice and not a lock; only the shift prompt is
  // held back.
  EXPECT_EQ(client().get("/pos/").json()["login_shift_prompt"], false);
}

TEST_F(SignIn, WebModeKeepsOnlyOwnersAndAdmins) {
  offline();
  add_user("gail", "right-pass", "cashier", "store-1");
  auto r = sign_in("gail", "right-pass");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(flashes(r),
            (Json::array({{"warning",
                           "This device is not activated for POS operations. Ask your store owner to "
                           "generate an activation code."}})));
  // Only the start of the address is compared, since a query may follow the path.
  EXPECT_EQ(client().get("/portal/").location().rfind("/auth/login", 0), 0u) << "signed out again";
  // The entry is there although the user was turned away: the password is accepted and logged
  // first, and the role is judged afterwards.
  EXPECT_EQ(log_messages(), std::vector<std::string>{"'gail' logged in"});

  // The cloud service goes by the cloud's own account, which it reads with the service key.
  online();
  // With IS_RENDER set, the same refusal of a cashier has another wording, which speaks of the web
  // portal instead of an activation code.
  app().settings().update(
      {{"IS_RENDER", true}, {"SUPABASE_SERVICE_ROLE_KEY", cloud::cloud_env().service_key}});
  const std::string cashier = unique("gail");
  cloud_user(cloud_owner("owner-pass"), cashier, "right-pass", "cashier");
  EXPECT_EQ(flashes(sign_in(cashier, "right-pass")),
            (Json::array({{"warning",
                           "Access to the web portal is restricted to store owners and administrators."}})));
}

TEST_F(SignIn, AUserKnownOnlyToTheCloudIsVerifiedThereAndCopied) {
  online();
  const CloudOwner owner = cloud_owner("cloud-pass");
  const std::string cashier = unique("cashier");
  // The role is given with a capital so that the copy can be seen to hold it in lower case.
  const std::string uuid = cloud_user(owner, cashier, "till-pass", "Cashier");
  // The till is enrolled for the owner's own store and branch, because it refuses users of other
  // stores.
  enrol_locally(owner.store, owner.branch);

  // The wrong password must be tried before the right one: while no local copy exists, only the
  // cloud can judge it.
  EXPECT_EQ(flashes(sign_in(cashier, "wrong-pass")),
            (Json::array({{"danger", "Invalid username or password."}})));
  {
    orm::Session s = db();
    EXPECT_EQ(find_user(s, cashier), nullptr) << "nothing written for a refused password";
  }
  EXPECT_EQ(sign_in(cashier, "till-pass").location(), "/pos/");
  sign_out();
  {
    orm::Session s = db();
    auto copy = find_user(s, cashier);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->uuid, uuid);
    EXPECT_EQ(copy->role, "cashier") << "roles are stored in lower case";
    EXPECT_EQ(copy->store_uuid, owner.store);
    EXPECT_TRUE(copy->password_hash.has_value());
    EXPECT_EQ(copy->password_hash->rfind("scrypt:", 0), 0u) << "a hash of the typed password";
  }
  // The cloud is cut off only after the copy was made, so a successful sign-in now shows that the
  // local hash is enough.
  offline();
  EXPECT_EQ(sign_in(cashier, "till-pass").location(), "/pos/") << "the next sign-in needs no network";
}

// A hash the cloud does not compute itself: the cloud cannot check the password, and it hands the hash
// only to an enrolled till of the user's store. So a till that is not enrolled refuses the sign-in and
// copies nothing; once enrolled by a code, the same sign-in checks the hash here and keeps it.
TEST_F(SignIn, TheBootstrapHashReachesOnlyAnEnrolledTillWhichChecksAndKeepsIt) {
  online();
  // The second argument selects the kind of hash that the cloud cannot check itself.
  const CloudOwner owner = cloud_owner("boot-pass", "scrypt");
  own_device_record();
  EXPECT_EQ(flashes(sign_in(owner.username, "boot-pass")),
            (Json::array({{"danger", "Invalid username or password."}})));
  {
    orm::Session s = db();
    EXPECT_EQ(find_user(s, owner.username), nullptr);
  }

  web::RequestOptions code;
  code.form = {{"activation_code", cloud_code(owner)}};
  // Asserted, not just expected: the sign-in below only makes sense once the code has tied the
  // till to the owner's store.
  ASSERT_EQ(client().post("/auth/activate", code).status, 302);
  ASSERT_EQ(app().settings().get_string("STORE_UUID"), owner.store);
  // An owner lands on the till here, not on the portal: on an enrolled till the mode outweighs the
  // role.
  EXPECT_EQ(sign_in(owner.username, "boot-pass").location(), "/pos/");
  orm::Session s = db();
  auto copy = find_user(s, owner.username);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->password_hash->rfind("scrypt:", 0), 0u);
  EXPECT_TRUE(copy->check_password("boot-pass"));
  EXPECT_EQ(copy->uuid, owner.user);
}

TEST_F(SignIn, ACloudThatIsDownLeavesOnlyTheLocalTable) {
  // The cloud is configured, but with a loopback address where no service is expected, so calls to
  // it fail. The local user must still get in, and an unknown one must get the usual refusal
  // instead of an error.
  app().settings().update({{"SUPABASE_URL", "http://127.0.0.1:9"}, {"SUPABASE_ANON_KEY", "k"}});
  add_user("hana", "right-pass", "owner", "store-1");
  EXPECT_EQ(sign_in("hana", "right-pass").location(), "/portal/");
  sign_out();
  EXPECT_EQ(flashes(sign_in("ghost", "whatever")),
            (Json::array({{"danger", "Invalid username or password."}})));
}

using SignOut = AuthTill;

TEST_F(SignOut, AnOpenShiftAsksFirstAndForceSignsOut) {
  offline();
  enrol_locally();
  add_user("ivan", "right-pass", "cashier", "store-1");
  {
    orm::Session s = db();
    // No status is set here, yet the confirmation page must show "Open", so a new shift counts as
    // open by default.
    auto shift = std::make_shared<models::POSShift>();
    shift->user_uuid = find_user(s, "ivan")->uuid;
    shift->starting_cash = 5000;
    s.add(shift);
    s.commit();
  }
  sign_in("ivan", "right-pass");
  // Only force=1 skips the question. Other values, such as "true" and "yes", are treated like a
  // plain sign-out and ask again.
  for (const char* url : {"/auth/logout", "/auth/logout?force=true", "/auth/logout?force=yes"}) {
    auto r = client().get(url);
    ASSERT_EQ(r.status, 200) << url;
    EXPECT_EQ(r.last_template().name, "auth/logout_confirm.html");
    EXPECT_EQ(r.last_template().values["shift"]["status"], "Open");
  }
  EXPECT_EQ(client().get("/pos/").status, 200) << "still signed in";
  // The sign-in above has already synchronised on this enrolled till, so the counter is cleared to
  // count the sign-out alone.
  syncs_ = 0;
  auto r = client().get("/auth/logout?force=1");
  EXPECT_EQ(r.location(), "/auth/login");
  EXPECT_EQ(syncs_, 1);
  EXPECT_EQ(flashes(r), (Json::array({{"success", "Logged out."}})));
  // The last entry is taken because the sign-in was logged before it.
  EXPECT_EQ(log_messages().back(), "'ivan' logged out");
  EXPECT_EQ(client().get("/pos/").location(), "/auth/login");
}

TEST_F(SignOut, WithoutAStoreItLeadsToTheLandingPage) {
  offline();
  add_user("jane", "right-pass", "owner", "store-1");
  sign_in("jane", "right-pass");
  auto r = client().get("/auth/logout");
  // The user row names store-1, but the till itself is not enrolled, and that decides: an enrolled
  // till goes to /auth/login instead.
  EXPECT_EQ(r.location(), "/auth/landing");
  // Signing out needs a signed-in user, so a second try is sent to the sign-in page with a next
  // value.
  EXPECT_EQ(client().get("/auth/logout").location().rfind("/auth/login?next=", 0), 0u) << "signed out";
}

}  // namespace
}  // namespace kov::auth_testing
