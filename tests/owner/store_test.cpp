// The store's identity and branding, its devices, the manual sync and the clean-up entries, and the
// owner's home page that offers them.
#include "owner/admin_fixture.h"

namespace kov::admin_testing {
namespace {

using Branding = AdminTill;
using Devices = AdminTill;
using ManualSync = AdminTill;

std::shared_ptr<models::Settings> settings_of(orm::Session& s) { return models::Settings::get_settings(s); }

TEST_F(Branding, TheStoreFormSavesNameLocationAndValidBrandingAndKeepsTheRest) {
  {
    // Old values are committed in their own scope first, so a field the form must leave alone can
    // be told from one it blanked.
    orm::Session s = db();
    auto settings = settings_of(s);
    settings->business_address = "1 Old Road";
    settings->primary_color = "#111111";
    settings->logo_data = "data:image/png;base64,AAAA";
    s.add(settings);
    s.commit();
  }
  // Each field tries another rule: the address is not sent and stays, the empty location is saved
  // as empty, navbar_color "#123" wins over nav_bar_color "#999999", and "red" and the script link
  // are refused while the valid fields of the same form are still saved.
  as("owner").post("/owner/update_store", form({{"store_name", "  New Name "},
                                                {"store_location", ""},
                                                {"business_phone", "0800 1"},
                                                {"navbar_color", "#123"},
                                                {"nav_bar_color", "#999999"},
                                                {"primary_color", "red"},
                                                {"secondary_color", "#abcdef"},
                                                {"logo_data", "javascript:alert(1)"}}));
  // The two refused values share one message, and the success message still follows because the
  // rest was saved.
  EXPECT_EQ(flashes(as("owner")),
            Json::array({pair("danger", "Invalid colour or logo."),
                         pair("success", "Store information and branding updated successfully.")}));
  orm::Session s = db();
  auto store = s.get<models::Store>(orm::Value(STORE));
  EXPECT_EQ(store->name, "New Name");
  EXPECT_EQ(store->location, "");
  auto settings = settings_of(s);
  // The same form value is trimmed for the store's name but keeps its spaces here.
  EXPECT_EQ(settings->business_name, "  New Name ");
  EXPECT_EQ(settings->business_address, "1 Old Road");
  EXPECT_EQ(settings->business_phone, "0800 1");
  EXPECT_EQ(settings->nav_bar_color, "#123");
  EXPECT_EQ(settings->primary_color, "#111111");
  EXPECT_EQ(settings->secondary_color, "#abcdef");
  EXPECT_EQ(settings->logo_data, "data:image/png;base64,AAAA");
  EXPECT_EQ(log_lines(),
            std::vector<std::string>{"Owner 'owner' updated store information and branding settings"});
}

TEST_F(Branding, ABlankNameChangesNothing) {
  // Three spaces count as no name; the old name stays and no log line is written.
  as("owner").post("/owner/update_store", form({{"store_name", "   "}, {"business_phone", "1"}}));
  EXPECT_EQ(flashes(as("owner")), Json::array({pair("danger", "Store name is required.")}));
  orm::Session s = db();
  EXPECT_EQ(s.get<models::Store>(orm::Value(STORE))->name, "Corner Shop");
  EXPECT_TRUE(log_lines().empty());
}

TEST_F(Branding, TheOwnerPageEscapesWhatTheFormStored) {
  // The name tries to open a script element; the footer first closes a quoted attribute and its
  // tag with "> and then opens an image tag.
  as("owner").post("/owner/update_store", form({{"store_name", "<script>alert(1)</script>"},
                                                {"receipt_footer", "\"><img src=x onerror=alert(2)>"}}));
  flashes(as("owner"));
  const auto page = as("owner").get("/owner/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("<script>alert(1)"), std::string::npos);
  EXPECT_EQ(page.body.find("<img src=x"), std::string::npos);
  // Finding the escaped name shows that the page does print it, so the raw text is not missing
  // merely because the field is.
  EXPECT_NE(page.body.find("&lt;script&gt;alert(1)"), std::string::npos);
}

TEST_F(Devices, RemovalUnlinksAnotherDeviceOfTheStoreOnce) {
  std::string spare, far;
  {
    orm::Session s = db();
    // The first tuple fixes the element type for both rows. Each slot points at one of the strings
    // above, which carry the new ids out of this session.
    for (auto [slot, store, name] :
         {std::tuple{&spare, STORE, "Back office"}, {&far, OTHER_STORE, "Far till"}}) {
      auto d = std::make_shared<models::DeviceRegistry>();
      d->store_uuid = store;
      d->device_name = name;
      d->stable_identifier = std::string("perm-") + name;
      s.add(d);
      s.flush();
      *slot = d->uuid;
    }
    s.commit();
  }
  // The order matters: the spare device is removed once and then asked for again, when it answers
  // just like an unknown id. A device of another store gets that answer too.
  struct Step {
    std::string device;
    Json flashed;
  } steps[] = {
      {device_, Json::array({pair("warning", "Cannot remove the current device.")})},
      {far, Json::array({pair("danger", "Device not found.")})},
      {"no-such-device", Json::array({pair("danger", "Device not found.")})},
      {spare, Json::array({pair("success", "Device \"Back office\" removed from store.")})},
      {spare, Json::array({pair("danger", "Device not found.")})},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.device);
    EXPECT_EQ(as("owner").post("/owner/remove_device/" + step.device).location(), "/owner/");
    EXPECT_EQ(flashes(as("owner")), step.flashed);
  }
  orm::Session s = db();
  auto removed = s.get<models::DeviceRegistry>(orm::Value(spare));
  // Removal keeps the row: it clears the store link and sets the deleted flag.
  EXPECT_FALSE(removed->store_uuid);
  EXPECT_TRUE(removed->deleted.value_or(false));
  EXPECT_EQ(s.get<models::DeviceRegistry>(orm::Value(far))->store_uuid, OTHER_STORE);
  // Five posts leave one line, so the refused ones are not logged.
  EXPECT_EQ(log_lines(), std::vector<std::string>{"Owner 'owner' removed device 'Back office' from store"});
}

TEST_F(ManualSync, TheFlashFollowsWhatTheCycleDid) {
  // The third case sets result to true and also a failure, and the failure decides the message. In
  // the last one the missing manager is reported although result is true.
  struct Case {
    bool present;
    bool result;
    std::optional<std::string> fails;
    Json flashed;
  } cases[] = {
      {true, true, std::nullopt, Json::array({pair("info", "Sync initiated. Refreshing store data...")})},
      {true, false, std::nullopt,
       Json::array({pair("warning", "Sync did not run (busy, clock check or failure).")})},
      {true, true, "cloud gone", Json::array({pair("danger", "Failed to trigger sync. Please try again.")})},
      {false, true, std::nullopt, Json::array({pair("warning", "Sync manager not available.")})},
  };
  for (const Case& c : cases) {
    sync_.present = c.present;
    sync_.result = c.result;
    sync_.fail_with = c.fails;
    // The cases share one counter, so each looks at its growth. A failing cycle still counts as
    // one call, and without a manager none is made.
    const int before = sync_.calls;
    EXPECT_EQ(as("owner").post("/owner/trigger_sync").location(), "/owner/");
    EXPECT_EQ(flashes(as("owner")), c.flashed);
    EXPECT_EQ(sync_.calls - before, c.present ? 1 : 0);
  }
}

TEST_F(ManualSync, CleanUpEntriesAnswerWhatTheManagerSays) {
  auto r = as("owner").get("/owner/cleanup-status");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json(), sync_.cleanup);
  as("owner").post("/owner/force-cleanup");
  EXPECT_EQ(flashes(as("owner")), Json::array({pair("success", "Cleanup task scheduled")}));
  sync_.cleanup_scheduled = false;
  as("owner").post("/owner/force-cleanup");
  EXPECT_EQ(flashes(as("owner")), Json::array({pair("error", "Failed to schedule cleanup")}));
  // Without a manager the status entry answers 500 with JSON, while the clean-up post reports
  // through a message.
  sync_.present = false;
  r = as("owner").get("/owner/cleanup-status");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json(), (Json{{"error", "Sync Manager missing"}}));
  as("owner").post("/owner/force-cleanup");
  EXPECT_EQ(flashes(as("owner")), Json::array({pair("error", "Failed to schedule cleanup")}));
}

TEST_F(ManualSync, TheOwnerPageSyncsFirstAndShowsTheStore) {
  auto pending = add_user("newbie", "user", STORE, false);
  const auto page = as("owner").get("/owner/");
  ASSERT_EQ(page.status, 200);
  // Loading the page runs one cycle by itself; nothing else in this test has asked for one yet.
  EXPECT_EQ(sync_.calls, 1);
  const Json& v = page.last_template().values;
  EXPECT_EQ(page.last_template().name, "user/owner_dashboard.html");
  EXPECT_EQ(v["store"]["name"], "Corner Shop");
  ASSERT_EQ(v["devices"].size(), 1u);
  // The key must not reach the template values, where the page could print it.
  EXPECT_FALSE(v["devices"][0].contains("device_key"));
  // The three lists are joined before counting: four accounts from the fixture plus newbie make 5,
  // and an account shown in two lists would push the count over.
  Json names = Json::array();
  for (const char* list : {"active_users", "pending_users", "blocked_users"})
    for (const auto& u : v[list]) names.push_back(u["username"]);
  EXPECT_EQ(names.size(), 5u);  // the store's accounts, the pending one included, not the other store's
  EXPECT_EQ(std::count(names.begin(), names.end(), "far"), 0);
  EXPECT_EQ(page.last_template().context["pending_users_count"], 1);
  // A failing cycle still shows the page.
  sync_.fail_with = "cloud gone";
  EXPECT_EQ(as("owner").get("/owner/").status, 200);
}

}  // namespace
}  // namespace kov::admin_testing
