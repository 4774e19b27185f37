// The cloud records the portal's requests name: a key of another store's row, of no row, or one that
// is no uuid at all is answered by the page as a record it does not find, never as the cloud failing.
#include "portal/portal_fixture.h"

namespace kov::portal_testing {
namespace {

class NamedRecords : public PortalSite {
 protected:
  void SetUp() override {
    o = owner();
    other = owner("Other Shop");
    ASSERT_EQ(sign_in(o.username).status, 302);
  }
  Owner o, other;
};

TEST_F(NamedRecords, AKeyOfNoRowOfTheStoreIsSaidNotFound) {
  const std::string till = enrolled_till(other, "Their till"), their_user = staff(other, "cashier");
  struct Case {
    std::string method, path;  // "<id>" is replaced by each key
    std::string theirs;
    std::string flash, lands_on;
  } cases[] = {
      {"POST", "/portal/branches/<id>/edit", other.branch, "Branch not found.", "/portal/branches"},
      {"POST", "/portal/branches/<id>/toggle", other.branch, "Branch not found.", "/portal/branches"},
      {"POST", "/portal/devices/<id>/revoke", till, "Device not found.", "/portal/devices"},
      {"POST", "/portal/devices/<id>/reassign", till, "Device not found.", "/portal/devices"},
      {"GET", "/portal/stores/<id>/switch", other.store, "Store not found.", "/portal/stores"},
      {"GET", "/portal/stores/<id>/edit", other.store, "Store not found.", "/portal/stores"},
      {"POST", "/portal/users/<id>/approve", their_user, "User not found.", "/portal/users"},
  };
  const std::vector<std::string> keys_of_nothing = {cloud::new_uuid(), "abc", std::string(2000, 'a'), "12",
                                                    "a%27b%22c"};
  for (const Case& c : cases) {
    std::vector<std::string> keys = keys_of_nothing;
    keys.push_back(c.theirs);
    for (const std::string& key : keys) {
      const std::size_t at = c.path.find("<id>");
      const std::string url = c.path.substr(0, at) + key + c.path.substr(at + 4);
      SCOPED_TRACE(c.method + " " + url.substr(0, 80));
      const auto r = c.method == "GET" ? client().get(url)
                                       : post(url, {{"name", "X"}, {"role", "manager"}, {"branch_uuid", o.branch}});
      EXPECT_EQ(r.status, 302) << r.body.substr(0, 300);
      EXPECT_EQ(r.location(), c.lands_on);
      EXPECT_EQ(flashes(r), Json::array({Json::array({"danger", c.flash})}));
    }
  }
  // Nothing of the other store was touched.
  EXPECT_EQ(cloud_row("branch", other.branch)["is_active"], true);
  EXPECT_EQ(cloud_row("device_registry", till)["activation_status"], "active");
  EXPECT_EQ(cloud_row("user", their_user)["role"], "cashier");
}

// A branch typed into a form, or a list's branch filter, that names no branch of the store: the form
// is refused in its words, and the lists show nothing of it rather than a cloud failure.
TEST_F(NamedRecords, ABranchOfNoRowIsRefusedOrMatchesNothing) {
  for (const std::string& branch : {std::string("abc"), cloud::new_uuid(), other.branch}) {
    SCOPED_TRACE(branch);
    auto r = post("/portal/devices/generate_code", {{"branch_uuid", branch}, {"expires_mins", "60"}});
    EXPECT_EQ(flashes(r), Json::array({Json::array({"danger", "Please select a valid active branch."})}));
    for (const char* page : {"/portal/sales?branch=", "/portal/finance?branch=", "/portal/users?branch="}) {
      r = client().get(page + branch);
      EXPECT_EQ(r.status, 200) << page;
      EXPECT_EQ(flashes(r), Json::array()) << page;
    }
  }
}

// A till never given the cloud's address has no portal: whatever record a page names, the page says
// so as this till's state, never as a server error.
class TillWithoutCloud : public PortalSite {
 protected:
  void SetUp() override {
    options_.settings["APP_ENV"] = "";  // a till, not the cloud service
    o = owner();
    ASSERT_EQ(sign_in(o.username).status, 302);
    app().settings().update({{"SUPABASE_URL", nullptr}, {"SUPABASE_ANON_KEY", nullptr}, {"SUPABASE_SERVICE_ROLE_KEY", nullptr}});
  }
  Owner o;
};

TEST_F(TillWithoutCloud, ThePortalSaysSoWhateverRecordItNames) {
  const std::string sentence = "This till is not connected to the cloud, so the owner portal cannot be shown here.";
  for (const std::string& url : std::vector<std::string>{"/portal/branches/" + o.branch + "/edit",
                                                         "/portal/branches/abc/toggle",
                                                         "/portal/devices/" + cloud::new_uuid() + "/revoke",
                                                         "/portal/sales?branch=abc"}) {
    SCOPED_TRACE(url);
    const auto r = url.find("sales") != std::string::npos ? client().get(url) : post(url, {{"name", "X"}});
    EXPECT_EQ(r.status, 409);
    EXPECT_NE(r.body.find(sentence), std::string::npos) << r.body.substr(0, 300);
  }
}

}  // namespace
}  // namespace kov::portal_testing
