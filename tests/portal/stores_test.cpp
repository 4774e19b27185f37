// Stores and branches from the portal: creation with its partial-failure rules, switching, editing
// and the settings page, and the branch list, creation, editing and activation.
#include "portal/portal_fixture.h"

namespace kov::portal_testing {
namespace {

// Posts the portal's store, settings and branch forms, then compares the messages shown to the
// user with the rows the cloud holds afterwards. Tests on this fixture begin with a new owner
// already signed in. Those on PortalSite change APP_ENV and add a local device first, and sign in
// only then. Steps inside a test build on each other: a store made by one post becomes the
// session's active store, and later pages work on that one. Where a cloud write is to fail, the
// failure is scripted before the post that meets it.
class Stores : public PortalSite {
 protected:
  // The redirect is asserted here because the tests' posts need the session it opens; a fatal
  // failure in SetUp keeps the test body from running.
  void SetUp() override {
    o = owner();
    ASSERT_EQ(sign_in(o.username).status, 302);
  }
  // Selects by owner and not by active store, so stores made during a test are included. It does
  // not filter on the deleted flag, so a store that was taken back can still appear.
  Json stores_of_owner() {
    return cloud_rows("store", {{"owner_id", "eq." + o.user}, {"order", "created_at.asc"}});
  }
  Owner o;
};

// The portal's log lines that tell of a refused owner registration.
std::size_t registration_warnings(kov::testing::LogCapture& log) {
  std::size_t n = 0;
  // Adds one for each line holding the text, over everything captured so far.
  for (const auto& line : log.lines()) n += line.text.find("register_owner non-fatal") != std::string::npos;
  return n;
}

TEST_F(Stores, CreatingAStoreWritesItsRowsMakesItActiveAndGetsItsKey) {
  // Taken before the post, so that the loop over these keys below can show the new store's key was
  // added beside the old ones and replaced none.
  const Json keys_before = session()["portal_keys"];
  // Each value tests a clean-up rule. The blank address becomes null, the phone is trimmed to
  // "0801", and " ab-cdefg " is trimmed, upper-cased and cut to six characters, "AB-CDE". No
  // branch name is posted, so the branch gets the name "Main Branch".
  web::TestResponse r = post("/portal/stores/new", {{"business_name", "Corner Shop"},
                                                    {"business_address", "   "},
                                                    {"business_phone", " 0801 "},
                                                    {"branch_code", " ab-cdefg "}});
  ASSERT_EQ(r.status, 302);
  EXPECT_NE(r.location().find("/portal/dashboard"), std::string::npos);
  EXPECT_EQ(flashes(r),
            Json::array({{"success", "Store \"Corner Shop\" created with branch \"Main Branch\"."}}));

  // Stays null when no store has the name, so the is_object check fails the test before the uuid
  // is read from it.
  Json created;
  for (const Json& s : stores_of_owner())
    if (s["name"] == "Corner Shop") created = s;
  ASSERT_TRUE(created.is_object());
  const std::string uuid = created["uuid"];
  EXPECT_TRUE(created["location"].is_null()) << "an address of blanks is no address";
  const Json settings = cloud_rows("settings", {{"store_uuid", "eq." + uuid}});
  // The size is asserted, not just expected, because the lines after it index the first row.
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0]["business_name"], "Corner Shop");
  EXPECT_EQ(settings[0]["business_phone"], "0801");
  EXPECT_EQ(settings[0]["setup_completed"], true);
  const Json branches = cloud_rows("branch", {{"store_uuid", "eq." + uuid}});
  ASSERT_EQ(branches.size(), 1u);
  EXPECT_EQ(branches[0]["code"], "AB-CDE");
  EXPECT_EQ(branches[0]["is_default"], true);
  EXPECT_EQ(branches[0]["is_active"], true);
  // The entry is logged under the new store's uuid, not under the store that was active when the
  // form was posted.
  EXPECT_EQ(log_messages(uuid),
            std::vector<std::string>{"Store 'Corner Shop' + branch 'Main Branch' created"});

  const Json s = session();
  EXPECT_EQ(s["active_store_uuid"], uuid);
  EXPECT_TRUE(s["portal_keys"].contains(uuid)) << "the new store has a key of its own";
  for (const auto& [store, key] : keys_before.items()) EXPECT_EQ(s["portal_keys"][store], key);
  // The owner the cloud holds is registered already: the registration answers so, and nothing changes.
  EXPECT_EQ(registration_warnings(log_), 0u);
  EXPECT_EQ(cloud_row("user", o.user)["username"], o.username);
  // The next pages work on the new store, through its key.
  web::TestResponse page = client().get("/portal/branches");
  ASSERT_EQ(page.status, 200);
  ASSERT_EQ(page.last_template().context["enriched"].size(), 1u);
  // The owner's first store also lists one branch, so the size alone would not tell the two apart;
  // the code does.
  EXPECT_EQ(page.last_template().context["enriched"][0]["branch"]["code"], "AB-CDE");
}

// An owner whose store has reached the cloud (naming them) before their account did, working in the
// portal of the store's till: the store creation registers them, through the portal key the till's own
// key obtains for them, and the store is made.
TEST_F(PortalSite, CreatingAStoreRegistersAnOwnerTheCloudDoesNotHoldYet) {
  // Changed before the sign-in, because the rest of the test works as a till with a local user and
  // an active device.
  options_.settings["APP_ENV"] = "";
  const std::string store = cloud::new_store(), branch = cloud::new_uuid();
  const std::string user = cloud::new_uuid(), username = unique("owner");
  // Integer division accepts any 2xx answer: 200 / 100 and 204 / 100 both give 2.
  ASSERT_EQ(cloud::Caller::service().patch("store" + cloud::query({{"uuid", "eq." + store}}), {{"owner_id", user}}).status / 100,
            2);
  // Without this precondition, finding the account at the end would not prove that the store
  // creation registered it.
  ASSERT_TRUE(cloud_row("user", user).empty());
  local_user(user, username, "owner", store);
  {
    // The branch is committed before the device that refers to it is added, and the block closes
    // the session before the sign-in.
    orm::Session s = db();
    kov::testing::add_branch(s, branch, store, "Main");
    s.commit();
    kov::testing::add_active_device(app(), s, store, branch, "perm-" + store, cloud::device_key_of(store));
  }
  ASSERT_EQ(sign_in(username).status, 302);

  web::TestResponse r = post("/portal/stores/new", {{"store_name", "Second Shop"}});
  ASSERT_EQ(r.status, 302) << r.body;
  EXPECT_EQ(flashes(r), Json::array({{"success", "Store \"Second Shop\" created with branch \"Main Branch\"."}}));
  // Looked up by the uuid of the local user, so the registration must have kept that identity and
  // not made a new one.
  const Json account = cloud_row("user", user);
  EXPECT_EQ(account["username"], username);
  EXPECT_EQ(account["role"], "owner");
  EXPECT_EQ(cloud_rows("store", {{"owner_id", "eq." + user}, {"name", "eq.Second Shop"}}).size(), 1u);
  // The logged text calls a refused registration non-fatal, so the success message alone would not
  // show that it was accepted.
  EXPECT_EQ(registration_warnings(log_), 0u);
}

TEST_F(Stores, AStoreNameIsRequiredAndNothingIsWritten) {
  // The first form has no name at all. The second shows that a blank store_name is not replaced by
  // the filled business_name, although business_name alone does name a store.
  for (const web::MultiDict& form :
       {web::MultiDict{}, web::MultiDict{{"store_name", "  "}, {"business_name", "X"}}}) {
    web::TestResponse r = post("/portal/stores/new", form);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.last_template().name, "portal/store_form.html");
    EXPECT_EQ(flashes(r), Json::array({{"danger", "Business name is required."}}));
  }
  // The one store is the one SetUp made; checking after the loop covers both forms.
  EXPECT_EQ(stores_of_owner().size(), 1u);
}

TEST_F(Stores, AFailedBranchWriteTakesTheNewStoreBackAndNamesTheBranch) {
  // Only the branch write is refused, so the store is already written by then and has to be
  // undone. The duplicate-key answer is turned into a message about the branch code.
  script_failure(o, "POST", "/rest/v1/branch", 409,
                 "duplicate key value violates unique constraint (DUPLICATE)");
  web::TestResponse r = post("/portal/stores/new", {{"store_name", "Half Shop"}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(flashes(r), Json::array({{"danger", "A branch with this code already exists."}}));
  // Both outcomes are accepted: the store is absent, or its row remains and is marked deleted.
  // Only a live "Half Shop" fails.
  for (const Json& s : stores_of_owner()) {
    if (s["name"] == "Half Shop") {
      EXPECT_EQ(s["deleted"], true) << "no store is left without its branch";
    }
  }
  EXPECT_EQ(session()["active_store_uuid"], o.store) << "the active store stays";
}

TEST_F(Stores, AFailedSettingsWriteIsReportedAndTheStoreIsStillMade) {
  // Unlike a failed branch write, this one does not undo the store: the answer is a redirect, not
  // the form again.
  script_failure(o, "POST", "/rest/v1/settings", 400, "settings refused");
  web::TestResponse r = post("/portal/stores/new", {{"store_name", "No Settings Shop"}});
  ASSERT_EQ(r.status, 302);
  const Json shown = flashes(r);
  ASSERT_EQ(shown.size(), 2u);
  // Each message is a pair of category and text. Only the categories and their order are fixed
  // here, with the warning before the success.
  EXPECT_EQ(shown[0][0], "warning");
  EXPECT_EQ(shown[1][0], "success");
}

TEST_F(Stores, SwitchingWorksOnlyForOwnStores) {
  const Owner other = owner("Other Shop");
  web::TestResponse r = client().get("/portal/stores/" + other.store + "/switch");
  EXPECT_EQ(flashes(r), Json::array({{"danger", "Store not found."}}));
  EXPECT_EQ(session()["active_store_uuid"], o.store);
  // Creating a store makes it the active one, so the last check can pass only if the switch back
  // really happened.
  flashes(post("/portal/stores/new", {{"store_name", "Second"}}));
  r = client().get("/portal/stores/" + o.store + "/switch");
  EXPECT_EQ(flashes(r), Json::array({{"success", "Switched to Cloud Shop."}}));
  EXPECT_EQ(session()["active_store_uuid"], o.store);
}

// Compares the same two pages for two users of one store, each in a browser of their own so that
// their sessions stay apart.
TEST_F(PortalSite, OnlyAStoresOwnerIsOfferedTheSwitchToIt) {
  // On an enrolled till, where the admin signs in too.
  options_.settings["APP_ENV"] = "";
  const Owner o = owner();
  {
    orm::Session s = db();
    kov::testing::add_branch(s, o.branch, o.store, "High Street");
    s.commit();
    kov::testing::add_active_device(app(), s, o.store, o.branch, "perm-" + o.store, "key-" + o.store);
  }
  // Built once and searched for below between the quotes of an href, so a longer path that merely
  // contains it does not match.
  const std::string first_switch = "/portal/stores/" + o.store + "/switch";
  ASSERT_EQ(sign_in(o.username).status, 302);
  flashes(post("/portal/stores/new", {{"store_name", "Second Shop"}}));  // now the active store
  for (const std::string page : {"/portal/stores", "/portal/branches"}) {
    SCOPED_TRACE(page);
    const web::TestResponse r = client().get(page);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("href=\"" + first_switch + "\""), std::string::npos) << "the owner's other store";
  }

  auto admin = another_browser();
  ASSERT_EQ(sign_in(username_of(staff(o, "admin", {}, true)), admin.get()).status, 302);
  for (const std::string page : {"/portal/stores", "/portal/branches"}) {
    SCOPED_TRACE(page);
    const web::TestResponse r = admin->get(page);
    ASSERT_EQ(r.status, 200) << r.body;
    // Shows the page has real content, so that the missing link below is not just the result of an
    // empty page.
    EXPECT_NE(r.body.find("Cloud Shop"), std::string::npos) << "the admin's store is named";
    // Looks for the end of any switch link, not only the one to this store.
    EXPECT_EQ(r.body.find("/switch\""), std::string::npos) << "but offers no switch, which only its owner may make";
  }
}

TEST_F(Stores, EditingAStoreOfAnotherOwnerIsRefusedAndOwnEditsLand) {
  const Owner other = owner("Other Shop");
  web::TestResponse r = post("/portal/stores/" + other.store + "/edit", {{"store_name", "Taken"}});
  EXPECT_EQ(flashes(r), Json::array({{"danger", "Store not found."}}));
  // Read back from the cloud, since the message alone would not prove that the other owner's row
  // was left alone.
  EXPECT_EQ(cloud_row("store", other.store)["name"], "Other Shop");

  r = post("/portal/stores/" + o.store + "/edit", {{"store_name", ""}});
  EXPECT_EQ(flashes(r), Json::array({{"danger", "Store name is required."}}));
  // Read after the refused edit and just before the accepted one, so a difference can come only
  // from the latter.
  const std::string before = cloud_row("store", o.store)["last_updated"];
  r = post("/portal/stores/" + o.store + "/edit", {{"store_name", " Renamed "}, {"location", "Ikeja"}});
  EXPECT_EQ(flashes(r), Json::array({{"success", "Store updated."}}));
  const Json store = cloud_row("store", o.store);
  EXPECT_EQ(store["name"], "Renamed");
  EXPECT_EQ(store["location"], "Ikeja");
  EXPECT_NE(store["last_updated"], before) << "the tills pull the change";
}

TEST_F(Stores, TheSettingsPageKeepsWhatIsNotPostedAndRefusesMarkupAsColourOrLogo) {
  // Written straight to the cloud, so the post starts from a known header, footer and colour and
  // from no logo.
  Json row = {{"uuid", cloud::new_uuid()},      {"created_at", cloud::iso_from_now(std::chrono::seconds(0))},
              {"vector_clock", Json::object()}, {"store_uuid", o.store},
              {"receipt_header", "Welcome"},    {"receipt_footer", "Thanks"},
              {"nav_bar_color", "#112233"}};
  ASSERT_EQ(cloud::Caller::service().post("settings", row).status, 201);
  // The header is left out, the footer is posted as blanks, and colour and logo hold values that
  // must be refused. This separates a field that is absent, one that is cleared and one that is
  // invalid.
  web::TestResponse r = post("/portal/settings", {{"receipt_footer", "   "},
                                                  {"nav_bar_color", "red;background:url(x)"},
                                                  {"logo_data", "javascript:alert(1)"}});
  // An invalid colour or logo does not stop the save: those fields are skipped with one shared
  // message and the rest is written.
  EXPECT_EQ(flashes(r), Json::array({{"danger", "Invalid colour or logo."}, {"success", "Settings saved."}}));
  const Json saved = cloud_rows("settings", {{"store_uuid", "eq." + o.store}})[0];
  EXPECT_EQ(saved["receipt_header"], "Welcome") << "not posted: kept";
  EXPECT_TRUE(saved["receipt_footer"].is_null()) << "blanks: cleared";
  // A refused value leaves what was stored: the old colour here, and null for the logo, which had
  // none.
  EXPECT_EQ(saved["nav_bar_color"], "#112233");
  EXPECT_TRUE(saved["logo_data"].is_null());
  EXPECT_EQ(cloud_row("store", o.store)["name"], "Cloud Shop") << "no store_name posted: the name stays";
  // The settings page and the store's edit page both show the same settings row.
  for (const std::string& page : {std::string("/portal/settings"), "/portal/stores/" + o.store + "/edit"}) {
    web::TestResponse shown = client().get(page);
    ASSERT_EQ(shown.status, 200) << page;
    EXPECT_NE(shown.body.find("value=\"Welcome\""), std::string::npos) << page << " shows the stored header";
  }
  EXPECT_TRUE(cloud_row("store", o.store)["location"].is_null());
  // The cloud service has no till to deactivate.
  web::TestResponse shown = client().get("/portal/settings");
  ASSERT_EQ(shown.status, 200) << shown.location();
  EXPECT_EQ(shown.body.find("/auth/deactivate"), std::string::npos);
}

TEST_F(PortalSite, OnAnEnrolledTillTheSettingsPageHoldsTheDeactivationFormForTheOwnerOnly) {
  options_.settings["APP_ENV"] = "";
  const Owner o = owner();
  {
    orm::Session s = db();
    kov::testing::add_branch(s, o.branch, o.store, "High Street");
    s.commit();
    kov::testing::add_active_device(app(), s, o.store, o.branch, "perm-" + o.store, "key-" + o.store);
  }
  const std::string admin = username_of(staff(o, "admin", {}, true));
  // Pairs each user with whether the form must be present, so one comparison covers both the owner
  // and the admin.
  for (const auto& [username, shown] : {std::pair{o.username, true}, std::pair{admin, false}}) {
    auto browser = another_browser();
    ASSERT_EQ(sign_in(username, browser.get()).status, 302) << username;
    web::TestResponse page = browser->get("/portal/settings");
    ASSERT_EQ(page.status, 200) << username;
    EXPECT_EQ(page.body.find("action=\"/auth/deactivate\"") != std::string::npos, shown) << username;
  }
}

TEST_F(Stores, TheSettingsPageMakesTheRowOfAStoreThatHasNoneAndChecksItLikeAnyOther) {
  // A new owner's store has no settings row, so the first save has to insert one instead of
  // updating it.
  ASSERT_TRUE(cloud_rows("settings", {{"store_uuid", "eq." + o.store}}).empty());
  script_failure(o, "POST", "/rest/v1/settings", 400, "settings refused");
  web::TestResponse r = post("/portal/settings", {{"business_name", "Cloud Shop Ltd"}});
  EXPECT_EQ(flashes(r), Json::array({{"danger", "Error saving settings."}})) << "a dropped save is not saved";
  ASSERT_TRUE(cloud_rows("settings", {{"store_uuid", "eq." + o.store}}).empty());

  // The insert that was refused before now goes through. The colour is checked on this path too:
  // "red;x" is dropped while the name, footer and logo are stored.
  r = post("/portal/settings", {{"business_name", "Cloud Shop Ltd"},
                                {"receipt_footer", "Thanks"},
                                {"nav_bar_color", "red;x"},
                                {"logo_data", "data:image/png;base64,iVBORw0KGgo="}});
  EXPECT_EQ(flashes(r), Json::array({{"danger", "Invalid colour or logo."}, {"success", "Settings saved."}}));
  // Posts the colour alone, so the name, footer and logo checked below must have been kept from
  // the save before. The short three-digit form counts as a colour.
  r = post("/portal/settings", {{"nav_bar_color", "#0a0"}});
  EXPECT_EQ(flashes(r), Json::array({{"success", "Settings saved."}}));
  const Json rows = cloud_rows("settings", {{"store_uuid", "eq." + o.store}});
  ASSERT_EQ(rows.size(), 1u) << "the second save finds the row the first one made";
  EXPECT_EQ(rows[0]["business_name"], "Cloud Shop Ltd");
  EXPECT_EQ(rows[0]["receipt_footer"], "Thanks");
  EXPECT_EQ(rows[0]["logo_data"], "data:image/png;base64,iVBORw0KGgo=");
  EXPECT_EQ(rows[0]["nav_bar_color"], "#0a0");
}

TEST_F(Stores, BranchesAreListedCreatedWithUniqueCodesEditedAndToggled) {
  // No code is posted, so it comes from the name: "Ikeja Main" loses its space, is upper-cased and
  // cut to six characters, "IKEJAM". The next post types "ikejam", which is upper-cased before the
  // comparison and so collides.
  web::TestResponse r = post("/portal/branches/new", {{"name", "Ikeja Main"}, {"address", "  "}});
  EXPECT_EQ(flashes(r), Json::array({{"success", "Branch \"Ikeja Main\" created."}}));
  r = post("/portal/branches/new", {{"name", "Second"}, {"code", "ikejam"}});
  EXPECT_EQ(flashes(r), Json::array({{"danger", "Code \"IKEJAM\" already used in this store."}}));
  // A name of punctuation only is answered like a missing one.
  r = post("/portal/branches/new", {{"name", "!!!"}});
  EXPECT_EQ(flashes(r), Json::array({{"danger", "Branch name is required."}}));

  const Json rows = cloud_rows("branch", {{"store_uuid", "eq." + o.store}, {"code", "eq.IKEJAM"}});
  ASSERT_EQ(rows.size(), 1u);
  const std::string uuid = rows[0]["uuid"];
  EXPECT_EQ(rows[0]["is_active"], false) << "a new branch starts inactive";
  EXPECT_TRUE(rows[0]["address"].is_null());

  // The branch starts inactive, so its first toggle activates it.
  r = post("/portal/branches/" + uuid + "/toggle");
  EXPECT_EQ(flashes(r), Json::array({{"success", "Branch activated."}}));
  r = post("/portal/branches/" + uuid + "/edit", {{"name", "Ikeja"}, {"address", "Allen Ave"}});
  EXPECT_EQ(flashes(r), Json::array({{"success", "Branch updated."}}));
  EXPECT_EQ(cloud_row("branch", uuid)["code"], "IKEJAM") << "the code stays";
  // The branch the owner came with is the store's default, and toggling it is refused with a
  // warning.
  r = post("/portal/branches/" + o.branch + "/toggle");
  EXPECT_EQ(flashes(r), Json::array({{"warning", "Cannot deactivate the default branch."}}));
  const Owner other = owner("Other Shop");
  r = post("/portal/branches/" + other.branch + "/edit", {{"name", "Mine now"}});
  EXPECT_EQ(flashes(r), Json::array({{"danger", "Branch not found."}}));

  web::TestResponse page = client().get("/portal/branches");
  ASSERT_EQ(page.status, 200);
  // The owner's first branch and "Ikeja Main"; the refused posts added nothing.
  EXPECT_EQ(page.last_template().context["enriched"].size(), 2u);
  // Three changes succeeded and three entries exist, so refused requests are not logged. The edit
  // is logged under the new name.
  EXPECT_EQ(log_messages(o.store),
            (std::vector<std::string>{"Branch 'Ikeja Main' (IKEJAM) created", "Branch 'Ikeja Main' activated",
                                      "Branch 'Ikeja' updated"}));
}

}  // namespace
}  // namespace kov::portal_testing
