// Owner registration: validation with the typed values kept (passwords never), the local records, the
// cloud's account and portal key, its duplicate refusal, and the offline completion.
#include "auth/auth_fixture.h"

namespace kov::auth_testing {
namespace {

using Registration = AuthTill;

// A form that passes validation, with values the handler has to tidy: the name has outer blanks,
// the branch code is lower case, and the branch name is empty. The tests then expect "Ada
// Lovelace", "AB" and "Main Branch". The default empty email is expected to be stored as no value.
web::MultiDict owner_form(const std::string& username, const std::string& email = "") {
  return {{"name", " Ada Lovelace "},
          {"username", username},
          {"email", email},
          {"password", "long-enough"},
          {"confirm_password", "long-enough"},
          {"business_name", "Ada's Shop"},
          {"branch_name", ""},
          {"branch_code", "ab"}};
}

// The redirect is not followed, so a test can read location() and the flashes from the answer to
// the post itself.
web::TestResponse post(web::TestClient& client, web::MultiDict form) {
  web::RequestOptions o;
  o.form = std::move(form);
  return client.post("/auth/register", o);
}

TEST_F(Registration, RefusedFieldsAreAllNamedAndTheTypedValuesKeptButPasswords) {
  offline();
  // The taken name belongs to another store, store-9, yet the last part of this test expects it to
  // be refused.
  add_user("taken_name", "whatever1", "owner", "store-9");
  // Each field breaks a rule by itself: "ab" is one character short of three, "short" has five of
  // eight, and "a" one of at least two. The branch name is blanks rather than empty, because an
  // empty one is accepted and becomes "Main Branch".
  web::MultiDict form = {{"name", ""},
                         {"username", "ab"},
                         {"email", "no-at-sign"},
                         {"password", "short"},
                         {"confirm_password", "other"},
                         {"business_name", " "},
                         {"branch_name", "   "},
                         {"branch_code", "a"}};
  auto r = post(client(), form);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.last_template().name, "auth/register.html");
  // The whole array is compared, so a validator that stopped at the first fault, or reported in
  // another order, would fail here.
  EXPECT_EQ(flashes(r), (Json::array({{"danger", "Full name is required"},
                                      {"danger", "Username must be 3+ characters"},
                                      {"danger", "Invalid email format"},
                                      {"danger", "Password must be 8+ characters"},
                                      {"danger", "Passwords do not match"},
                                      {"danger", "Business name is required"},
                                      {"danger", "First branch name is required"},
                                      {"danger", "Branch code must be 2-6 characters"}})));
  const Json kept = r.last_template().values["form"];
  EXPECT_EQ(kept["username"], "ab");
  EXPECT_FALSE(kept.contains("password"));
  EXPECT_FALSE(kept.contains("confirm_password"));
  // The page text is searched too, since a password could reach it by a way other than the kept
  // form values. None of the messages above contains the word "short".
  EXPECT_EQ(r.body.find("short"), std::string::npos);

  // Only the username is wrong now, so its message must come alone.
  web::MultiDict taken = owner_form("taken_name");
  EXPECT_EQ(flashes(post(client(), taken)), (Json::array({{"danger", "Username already taken"}})));
  orm::Session s = db();
  // Filtering by the form's business name shows that the refused registration left no store
  // behind.
  EXPECT_EQ(s.query<models::Store>().filter_by("name", orm::Value("Ada's Shop")).count(), 0);
}

TEST_F(Registration, OfflineTheOwnerStoreAndBranchAreMadeHereWithAWarning) {
  offline();
  auto r = post(client(), owner_form("ada_offline"));
  EXPECT_EQ(r.location(), "/portal/dashboard");
  EXPECT_EQ(flashes(r), (Json::array({{"success", "Welcome, Ada Lovelace! Ada's Shop is ready."},
                                      {"warning",
                                       "Your store could not be registered online yet; the owner "
                                       "portal will not show it until it is."}})));
  orm::Session s = db();
  auto user = s.query<models::User>().filter_by("username", orm::Value("ada_offline")).one();
  auto store = s.query<models::Store>().one();
  auto branch = s.query<models::Branch>().one();
  EXPECT_EQ(user->role, "owner");
  EXPECT_TRUE(user->active);
  // An empty email becomes an absent value, not an empty string.
  EXPECT_EQ(user->email, std::nullopt);
  EXPECT_TRUE(user->check_password("long-enough"));
  // The owner and the store point at each other, and the store row also carries its own uuid as
  // store_uuid.
  EXPECT_EQ(store->owner_id, user->uuid);
  EXPECT_EQ(store->store_uuid, store->uuid);
  EXPECT_EQ(branch->name, "Main Branch");
  EXPECT_EQ(branch->code, "AB");
  EXPECT_EQ(branch->is_default, true);
  EXPECT_EQ(user->store_uuid, store->uuid);
  EXPECT_EQ(user->branch_uuid, branch->uuid);
  // The registration page sends a signed-in user away, so this redirect shows that registering
  // also opened the session.
  EXPECT_EQ(client().get("/auth/register").location(), "/portal/") << "signed in";
}

TEST_F(Registration, OnlineTheCloudHoldsTheSameOwnerAndGivesAPortalKey) {
  online();
  // The cloud refuses duplicates, so the username comes from unique() and the email is built from
  // it.
  const std::string username = unique("ada");
  web::MultiDict form = owner_form(username, username + "@example.com");
  auto r = post(client(), form);
  ASSERT_EQ(r.location(), "/portal/dashboard");
  const Json dashboard = client().get(r.location()).json();
  // One message only: the warning of the offline case must be missing when the cloud has taken the
  // registration.
  EXPECT_EQ(dashboard["flashes"],
            (Json::array({{"success", "Welcome, Ada Lovelace! Ada's Shop is ready."}})));
  orm::Session s = db();
  auto user = s.query<models::User>().filter_by("username", orm::Value(username)).one();
  EXPECT_EQ(dashboard["active_store_uuid"], *user->store_uuid);
  ASSERT_TRUE(dashboard["portal_keys"].is_object());
  EXPECT_EQ(dashboard["portal_keys"].size(), 1u);
  // rfind with position 0 is a prefix test: it gives 0 when the key starts with "pk_" and npos
  // otherwise.
  EXPECT_EQ(dashboard["portal_keys"][*user->store_uuid].get<std::string>().rfind("pk_", 0), 0u)
      << "the owner's portal key for the new store";

  // The rows are read from the cloud directly, so the checks do not rest on what the till says
  // about itself.
  cloud::Reply cloud_user =
      cloud::Caller::service().get("user" + cloud::query({{"uuid", "eq." + user->uuid}}));
  ASSERT_EQ(cloud_user.status, 200);
  ASSERT_EQ(cloud_user.data().size(), 1u);
  EXPECT_EQ(cloud_user.data()[0]["password_hash"], *user->password_hash) << "one hash on both sides";
  EXPECT_EQ(cloud_user.data()[0]["role"], "owner");
  cloud::Reply store =
      cloud::Caller::service().get("store" + cloud::query({{"uuid", "eq." + *user->store_uuid}}));
  ASSERT_EQ(store.data().size(), 1u);
  EXPECT_EQ(store.data()[0]["name"], "Ada's Shop");

  // A second till: the same name is refused by the cloud, and nothing is written here.
  kov::testing::TestingTill other;
  // The second till has its own database, where the username is unknown, so the refusal has to
  // come from the cloud. The app is declared after the till it is built on and is therefore
  // destroyed before it.
  auto second = online_app(other);
  web::TestClient second_client(*second);
  auto refused = post(second_client, owner_form(username));
  ASSERT_EQ(refused.status, 200);
  EXPECT_EQ(refused.last_template().values["form"]["username"], username);
  EXPECT_EQ(
      refused.last_template().context["session"]["_flashes"],
      (Json::array(
          {{"danger", "Username, email, or store details already exist. Please review and try again."}})));
  orm::Session other_db = second->extension<orm::Database>(app::DB_EXTENSION)->session();
  // No filter is needed, as this till has no users or stores of its own; a single leftover row
  // would show a half-finished registration.
  EXPECT_EQ(other_db.query<models::User>().count(), 0);
  EXPECT_EQ(other_db.query<models::Store>().count(), 0);
}

TEST_F(Registration, AnEnrolledTillSendsRegistrationToThePortal) {
  offline();
  enrol_locally();
  // The same form registers on a till that is not enrolled, so enrolment alone causes this
  // redirect.
  auto r = post(client(), owner_form("ada_enrolled"));
  EXPECT_EQ(r.location(), "/auth/login");
  EXPECT_EQ(flashes(r), (Json::array({{"info", "Account creation is managed via the Owner Portal."}})));
}

}  // namespace
}  // namespace kov::auth_testing
