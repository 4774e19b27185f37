// The portal on a till whose cloud cannot be reached (a closed loopback port) or refuses: the settings
// page shows the till's own settings row read-only with the deactivation form, and every other page
// and action that needs the cloud says so in a sentence instead of a server error.
#include <atomic>

#include "platform/http/client.h"
#include "platform/sys/testing.h"
#include "portal/portal_fixture.h"
#include "routes/portal/blueprint.h"

namespace kov::portal_testing {
namespace {

constexpr const char* CLOSED_PORT = "http://127.0.0.1:9";

// The real network, with a count of the requests sent through it.
class CountedNetwork : public http::Sender {
 public:
  http::Response send(const http::Request& request) override {
    ++sent_;
    return network_.send(request);
  }
  int sent() const { return sent_.load(); }

 private:
  http::Client network_;
  std::atomic<int> sent_{0};
};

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
          cloud_client::SupabaseClientOptions o;
          o.clock = &waits_;
          o.transport = network_;
          return routes::portal::make_portal_client(app, std::move(o));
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
  std::shared_ptr<CountedNetwork> network_ = std::make_shared<CountedNetwork>();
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

// A page that only reads tries the closed port once, however many cloud reads it and its before-request
// step make, waits for nothing, and answers as it does after every attempt: its own sentence, the
// till's own rows, or the page saying the cloud cannot be reached. A change keeps every attempt.
TEST_F(OfflineTill, APageThatReadsTheCloudTriesOnceAndAnswersItsOfflineWords) {
  constexpr const char* PAGE = "The cloud cannot be reached, so this page cannot be shown now.";
  constexpr const char* FIGURES = "Some figures could not be read from the cloud and are left out.";
  const std::string branch = PortalSite::branch(o.store, "Market");
  struct Case {
    std::string url;
    int status;
    std::string words;  // in the page, or in the flash of a redirect
  };
  const std::vector<Case> pages = {
      {"/portal/settings", 200, "The cloud cannot be reached, so these are this till"},
      {"/portal/branches", 503, PAGE},
      {"/portal/devices", 503, PAGE},
      {"/portal/users", 503, PAGE},
      {"/portal/finance", 200, FIGURES},
      {"/portal/dashboard", 200, FIGURES},
      {"/portal/sales", 200, FIGURES},
      {"/portal/inventory", 200, FIGURES},
      {"/portal/customers", 200, FIGURES},
      {"/portal/logs", 200, FIGURES},
      {"/portal/stores", 200, "data-store=\"" + o.store + "\""},  // the till's own record of its store
      {"/portal/stores/" + o.store + "/edit", 302, "Error updating store."},
  };
  ASSERT_EQ(sign_in(o.username).status, 302);
  cut_off();
  // Signed in offline, a browser holds no portal key: the before-request step asks the cloud for one
  // first, on every request.
  web::TestClient offline_browser(app());
  ASSERT_EQ(sign_in(o.username, &offline_browser).status, 302);
  for (web::TestClient* browser : {&client(), &offline_browser}) {
    for (const Case& c : pages) {
      SCOPED_TRACE(c.url + (browser == &client() ? "" : " (signed in offline)"));
      const int sent = network_->sent();
      web::TestResponse r = browser->get(c.url);
      EXPECT_EQ(network_->sent() - sent, 1);
      ASSERT_EQ(r.status, c.status) << r.body.substr(0, 300);
      const std::string shown = r.status == 302 ? flashes(r, browser).dump() : r.body;
      EXPECT_NE(shown.find(c.words), std::string::npos) << shown.substr(0, 300);
    }
  }
  EXPECT_TRUE(waits_.sleeps().empty());

  const int sent = network_->sent();
  web::TestResponse changed = post("/portal/branches/" + branch + "/edit", {{"name", "Renamed"}});
  EXPECT_EQ(changed.status, 503);
  EXPECT_GT(network_->sent() - sent, 1) << "a change gives up on the cloud only after its attempts";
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
