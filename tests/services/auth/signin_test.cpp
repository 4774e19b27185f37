// A sign-in's checks in their order, what a sign-in on an enrolled till stamps on the user, and the
// owner's registration.
#include "services/auth/signin.h"

#include "services/auth/registration.h"
#include "services/users/account_support.h"

namespace kov::testing {
namespace {

namespace auth = services::auth;
using services::RefusalKind;
using SignIn = AccountTest;

// Drives sign-in and owner registration with callbacks in place of the cloud. sign_in receives the
// credentials and a password check that returns the account with a yes or no, so a test can swap
// the local check for one that plays the cloud. register_owner receives an onboarding callback in
// the same way, and its answer decides whether the new owner, store and branch are kept. The tests
// then reload or count rows, because a refusal must leave nothing behind and a success must be
// stored. The sign-in tests start from a fixture with an owner, the registration tests from one
// without users.
auth::Credentials creds(std::string username, std::string password,
                        std::optional<std::string> store = std::nullopt) {
  auth::Credentials c;
  c.username = std::move(username);
  c.password = std::move(password);
  c.store_uuid = std::move(store);
  return c;
}

// The local password check only, as on a till without a cloud.
std::pair<auth::Account, bool> local_check(auth::Account user, const auth::Credentials& c) {
  // A null account gives false without being dereferenced. The result is worked out before the
  // account is moved into the pair, since the pointer is empty afterwards.
  const bool ok = user && user->check_password(c.password);
  return {std::move(user), ok};
}

TEST_F(SignIn, EachCheckRefusesWithItsOwnMessage) {
  auto blocked = add_account("blocked", "user");
  // Made active so that the block is what refuses this account. The pending one keeps the state it
  // was created in and meets the approval refusal instead.
  blocked->active = true;
  blocked->blocked = true;
  auto pending = add_account("pending", "user");
  add_tenant_rows("other-store", "other-branch");
  // This account exists, but the case below signs in with the fixture's store, so the name must be
  // treated as unknown there.
  add_account("far", "owner", std::string("other-store"));
  // A wrong password, an unknown name and an account of another store share one kind and one
  // message, so the answer does not reveal which of them applied.
  struct Case {
    auth::Credentials credentials;
    RefusalKind kind;
    std::string message;
  } cases[] = {
      {creds("", "password1"), RefusalKind::invalid, "Please enter both username and password."},
      {creds("boss", ""), RefusalKind::invalid, "Please enter both username and password."},
      {creds("boss", "wrong"), RefusalKind::not_found, "Invalid username or password."},
      {creds("nobody", "password1"), RefusalKind::not_found, "Invalid username or password."},
      {creds("far", "password1", std::string(kStore)), RefusalKind::not_found,
       "Invalid username or password."},
      {creds("blocked", "password1"), RefusalKind::forbidden, "This account has been deactivated."},
      {creds("pending", "password1"), RefusalKind::conflict,
       "Your account is awaiting approval from the store owner."},
  };
  // Stores the flags set on the blocked account above before the sign-ins look it up.
  session().commit();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.credentials.username + "/" + c.credentials.password);
    auto refused = auth::sign_in(session(), c.credentials, local_check);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.refusal().kind, c.kind);
    EXPECT_EQ(refused.refusal().message, c.message);
  }
  // The pending account gave the right password, yet a refused sign-in must not stamp a login
  // time.
  session().refresh(*pending);
  EXPECT_FALSE(pending->last_login.has_value());
}

TEST_F(SignIn, ASignInOnAnEnrolledTillStampsItsBranchDeviceAndTime) {
  // The values are given by position: user name, password, store, branch, device. Reordering the
  // fields of Credentials would silently change what this test signs in with.
  auth::Credentials c{"boss", "password1", std::string(kStore), std::string(kBranch), std::string(kDevice)};
  auto done = auth::sign_in(session(), c, local_check);
  ASSERT_TRUE(done.ok());
  // Reloads the owner so that the checks below read the stored row.
  session().refresh(*owner_);
  EXPECT_EQ(owner_->branch_uuid, kBranch);
  EXPECT_EQ(owner_->device_uuid, kDevice);
  EXPECT_TRUE(owner_->last_login.has_value());
}

TEST_F(SignIn, ThePasswordCheckBeyondTheRecordDecides) {
  // The cloud knows a password the local copy does not hold yet.
  const auto cloud = [](auth::Account user, const auth::Credentials& c) {
    // The account is handed back whatever the answer, and the local hash is not consulted.
    return std::pair{std::move(user), c.password == "cloud-password"};
  };
  // The callback decides in both directions: a password the record does not match is accepted, and
  // the one it does match is refused.
  EXPECT_TRUE(auth::sign_in(session(), creds("boss", "cloud-password"), cloud).ok());
  EXPECT_FALSE(auth::sign_in(session(), creds("boss", "password1"), cloud).ok());
}

TEST_F(SignIn, AnEventLineKeepsTheStoreAndNeverFails) {
  // No such store is held in this database, and the line must still be written, exactly once.
  auth::log_event(session(), std::string("store-not-held-here"), "'boss' logged in");
  EXPECT_EQ(log_lines(), std::vector<std::string>{"'boss' logged in"});
}

using Registration = OperationTest;

// Leaves the branch name and code at their defaults, which pass the rules. The kept registrations
// below therefore get a branch with the code MAIN.
auth::Registration owner_form() {
  auth::Registration r;
  r.name = "Ada Owner";
  r.username = "ada";
  r.email = "ada@shop.example";
  r.password = r.confirm_password = "password1";
  r.business_name = "Ada's";
  return r;
}

TEST_F(Registration, EveryBrokenRuleIsListedAndNothingIsWritten) {
  // Breaks eight rules at once, two of them by leaving the full name and business name empty. The
  // name has 2 characters where 3 are needed, the password 5 where 8 are needed, and the branch
  // code 1 where 2 are needed. The refusal joins the messages with line breaks in a fixed order,
  // so the whole text is compared.
  auth::Registration r;
  r.username = "ad";
  r.email = "not-an-address";
  r.password = "short";
  r.confirm_password = "other";
  r.branch_name = "";
  r.branch_code = "M";
  auto refused = auth::register_owner(session(), r, {}, false);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.refusal().message,
            "Full name is required\nUsername must be 3+ characters\nInvalid email format\n"
            "Password must be 8+ characters\nPasswords do not match\nBusiness name is required\n"
            "First branch name is required\nBranch code must be 2-6 characters");
  // This fixture starts without users, so zero means that the refused form wrote none.
  EXPECT_EQ(session().query<models::User>().count(), 0);
}

TEST_F(Registration, TheCloudsAnswerDecidesWhatIsKept) {
  // The second and third cases differ in where the code runs: a till may register while offline,
  // the cloud service may not. The second and fourth differ in the duplicate flag, which refuses
  // the form even on a till.
  struct Case {
    const char* what;
    bool online, duplicate;
    const char* portal_key;
    bool cloud_service;
    bool kept;
    const char* refusal;
  } cases[] = {
      {"online", true, false, "key-1", false, true, ""},
      {"offline on a till", false, false, "", false, true, ""},
      {"offline on the cloud service", false, false, "", true, false,
       "Registration failed. Please try again."},
      {"a duplicate", false, true, "", false, false,
       "Username, email, or store details already exist. Please review and try again."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auth::Registration form = owner_form();
    // A fresh name and address for each case, owner1 to owner4, keep a registration that was kept
    // earlier from clashing with the next.
    form.username = "owner" + std::to_string(++n);
    form.email = form.username + "@shop.example";
    std::string onboarded_hash;
    const auto onboard = [&](const auth::Registration&, const auth::NewOwner& rows) {
      // Keeps the hash that was sent to the cloud, to be compared with the stored one. Both sides
      // must hold the same hash, so it has to be made once and passed on.
      onboarded_hash = rows.password_hash;
      auth::Onboarding said;
      said.online = c.online;
      said.refused = c.duplicate;
      said.portal_key = c.portal_key;
      return said;
    };
    auto done = auth::register_owner(session(), form, onboard, c.cloud_service);
    EXPECT_EQ(done.ok(), c.kept);
    const auto owners =
        session().query<models::User>().filter_by("username", orm::Value(form.username)).count();
    // A refused registration must leave no user row, a kept one exactly one.
    EXPECT_EQ(owners, c.kept ? 1 : 0);
    if (!c.kept) {
      EXPECT_EQ(done.refusal().message, c.refusal);
      continue;
    }
    EXPECT_EQ(done->onboarding.portal_key, c.portal_key);
    EXPECT_EQ(done->owner->password_hash, onboarded_hash);
    // Looked up through the new store, because the fixture already has a branch of its own.
    auto branch =
        session().query<models::Branch>().filter_by("store_uuid", orm::Value(done->store_uuid)).first();
    ASSERT_TRUE(branch);
    EXPECT_EQ(branch->code, "MAIN");
    EXPECT_TRUE(branch->is_default);
  }
}

TEST_F(Registration, AWriteTheDatabaseRefusesRollsBackAndPropagates) {
  ASSERT_TRUE(auth::register_owner(session(), owner_form(), {}, false).ok());
  auth::Registration same_address = owner_form();
  // The user name is new but the email address is still the first owner's, so the form passes the
  // rules and the clash appears at the write. It surfaces as an exception, not as a refusal.
  same_address.username = "ada2";
  EXPECT_THROW(auth::register_owner(session(), same_address, {}, false), std::exception);
  // One user and no extra branch show that the failed attempt was undone as a whole.
  EXPECT_EQ(session().query<models::User>().count(), 1);
  EXPECT_EQ(session().query<models::Branch>().count(), 2);  // the fixture's and the first owner's
}

}  // namespace
}  // namespace kov::testing
