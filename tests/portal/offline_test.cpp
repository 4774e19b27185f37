// The portal on a till whose cloud cannot be reached (a closed loopback port) or refuses: the settings
// page shows the till's own settings row read-only with the deactivation form, and every other page
// and action that needs the cloud says so in a sentence instead of a server error.
#include "platform/sys/testing.h"
#include "portal/portal_fixture.h"
#include "routes/portal/blueprint.h"

namespace kov::portal_testing {
namespace {

constexpr const char* CLOSED_PORT = "http://127.0.0.1:9";

class OfflineTill : public PortalSite {
 protected:
  // The portal's cloud client waits between its attempts on a test clock: a closed port is met as
  // often as on a till, without the minutes of waits.
  OfflineTill() {
    options_.services.blueprints = [this](const routes::network::LocalIp& ip) {
      auto blueprints = app::default_blueprints(ip);
      for (auto& bp : blueprints) {
        if (bp.name() != "portal") continue;
        routes::portal::PortalOptions portal;
        portal.make_client = [this](web::App& app) {
          services::SupabaseClientOptions o;
          o.settings = &app.settings();
          o.clock = &waits_;
          return std::make_shared<services::SupabaseClient>(std::nullopt, std::nullopt, std::move(o));
        };
        bp = routes::portal::bp(std::move(portal));
      }
      return blueprints;
    };
  }
  void SetUp() override {
    options_.settings["APP_ENV"] = "";  // a till, not the cloud service
    o = owner();
    device = cloud::new_uuid();
    orm::Session s = db();
    kov::testing::add_branch(s, o.branch, o.store, "High Street");
    s.commit();
    kov::testing::add_active_device(app(), s, o.store, o.branch, "perm-" + o.store, "key-" + o.store, device);
    auto own = std::make_shared<models::Settings>();
    own->store_uuid = o.store;
    own->business_name = "Till's Own Name";
    own->receipt_footer = "Thank you, come again";
    s.add(own);
    s.commit();
  }
  // Cuts the till off the cloud: every request of its cloud client meets a closed port.
  void cut_off() { app().settings().update({{"SUPABASE_URL", CLOSED_PORT}}); }
  // The stand-in answers the next request of this owner on `path` with a refusal.
  void refuse(const std::string& method, const std::string& path) {
    script_failure(o, method, path, 403, "permission denied");
  }
  sys::TestClock waits_;
  Owner o;
  std::string device;
};

// With the cloud unreachable (true) or refusing the read (false).
class OfflineSettings : public OfflineTill, public ::testing::WithParamInterface<bool> {
 protected:
  void fail_the_read() {
    if (GetParam())
      cut_off();
    else
      refuse("GET", "/rest/v1/settings");
  }
};

TEST_P(OfflineSettings, ShowTheTillsOwnRowReadOnlyAndKeepTheDeactivationForm) {
  fail_the_read();
  ASSERT_EQ(sign_in(o.username).status, 302);
  web::TestResponse page = client().get("/portal/settings");
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 400);
  const std::string sentence = GetParam() ? "The cloud cannot be reached, so these are this till"
                                          : "The cloud refused to give this store";
  EXPECT_NE(page.body.find(sentence), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("can be saved once the cloud answers"), std::string::npos);
  EXPECT_EQ(page.body.find("has no receipt settings yet"), std::string::npos);
  const Json cfg = page.last_template().values["cfg"];
  EXPECT_EQ(cfg["business_name"], "Till's Own Name");
  EXPECT_EQ(cfg["receipt_footer"], "Thank you, come again");
  EXPECT_NE(page.body.find("<fieldset disabled>"), std::string::npos) << "shown read-only";
  EXPECT_EQ(page.body.find("Save settings"), std::string::npos);
  EXPECT_NE(page.body.find("action=\"/auth/deactivate\""), std::string::npos);

  // A save meets the same failed read: it says so and writes nothing.
  fail_the_read();
  web::TestResponse saved =
      post("/portal/settings", {{"store_name", "Renamed Offline"}, {"business_name", "Not Saved"}});
  ASSERT_EQ(saved.status, 302);
  const Json shown = flashes(saved);
  ASSERT_EQ(shown.size(), 1u) << shown;
  EXPECT_EQ(shown[0][0], "warning");
  EXPECT_NE(shown[0][1].get<std::string>().find("can be saved once the cloud answers"), std::string::npos);
  EXPECT_NE(cloud_row("store", o.store).value("name", ""), "Renamed Offline");
  EXPECT_TRUE(cloud_rows("settings", {{"store_uuid", "eq." + o.store}}).empty());
}

INSTANTIATE_TEST_SUITE_P(Cloud, OfflineSettings, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Unreachable" : "Refusing"; });

TEST_F(OfflineTill, ATillWithoutASettingsRowOfItsOwnSaysSoAndNeverThatTheStoreHasNone) {
  {
    orm::Session s = db();
    s.execute("DELETE FROM settings");
    s.commit();
  }
  refuse("GET", "/rest/v1/settings");
  ASSERT_EQ(sign_in(o.username).status, 302);
  web::TestResponse page = client().get("/portal/settings");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("This till holds no receipt settings of its own yet."), std::string::npos);
  EXPECT_EQ(page.body.find("has no receipt settings yet"), std::string::npos);
}

// Pages and actions whose cloud read has no answer of their own: a sentence, never a server error,
// and nothing written.
TEST_F(OfflineTill, EveryOtherPageThatNeedsTheCloudSaysItCannotBeReached) {
  const std::string branch = PortalSite::branch(o.store, "Market");
  const std::string staff_member = staff(o, "cashier", {{"active", false}});
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/portal/branches"},
      {"GET", "/portal/devices"},
      {"POST", "/portal/branches/new"},
      {"POST", "/portal/branches/" + branch + "/edit"},
      {"POST", "/portal/branches/" + branch + "/toggle"},
      {"POST", "/portal/devices/generate_code"},
      {"POST", "/portal/devices/" + device + "/revoke"},
      {"POST", "/portal/devices/" + device + "/reassign"},
      {"POST", "/portal/users/" + staff_member + "/approve"},
      {"POST", "/portal/users/" + staff_member + "/block"},
      {"POST", "/portal/users/" + staff_member + "/reset_password"},
  };
  const Json branch_before = cloud_row("branch", branch);
  const Json staff_before = cloud_row("user", staff_member);
  ASSERT_EQ(sign_in(o.username).status, 302);
  cut_off();
  for (const auto& [method, url] : requests) {
    SCOPED_TRACE(method + " " + url);
    web::TestResponse r =
        method == "GET"
            ? client().get(url)
            : post(url, {{"name", "Renamed"}, {"branch_uuid", o.branch}, {"new_password", "pass-1234"}});
    EXPECT_NE(r.status, 500) << r.body.substr(0, 300);
    if (r.status == 503) {
      EXPECT_NE(r.body.find("The cloud cannot be reached, so this"), std::string::npos)
          << r.body.substr(0, 300);
    } else {
      // A page whose own answer covers the failure keeps it.
      EXPECT_EQ(r.status, 302);
    }
  }
  EXPECT_EQ(cloud_row("branch", branch), branch_before);
  EXPECT_EQ(cloud_row("user", staff_member), staff_before);
}

TEST_F(OfflineTill, APageTheCloudRefusesSaysItWasRefused) {
  ASSERT_EQ(sign_in(o.username).status, 302);
  refuse("GET", "/rest/v1/branch");
  web::TestResponse r = client().get("/portal/branches");
  EXPECT_EQ(r.status, 503) << r.body.substr(0, 300);
  EXPECT_NE(r.body.find("The cloud refused to give what this page shows"), std::string::npos);
}

}  // namespace
}  // namespace kov::portal_testing
