// What start-up makes of the sync manager: the real manager on the application, reading the till's
// identifiers from the settings, its loop started at the interval the setting or the environment gives.
#include <gtest/gtest.h>

#include "app/factory.h"
#include "decorators/signed_in_user.h"
#include "platform/web/test_client.h"
#include "support/log_capture.h"
#include "support/testing_till.h"
#include "sync/engine/in_request.h"
#include "sync_manager/support.h"

namespace kov::app {
namespace {

// Each start-up test builds a whole application through create_app and then questions the manager
// registered on it, so the wiring is what gets tested. The till, its environment and the captured
// log outlive a single build, which lets one test build several applications in turn. The last
// test leaves start-up aside: it registers a manager by hand and runs a cycle from inside a web
// request, to see what that request reads afterwards.
class ManagerWiring : public ::testing::Test {
 protected:
  ManagerWiring() {
    till.facts.environment["SUPABASE_URL"] = "http://127.0.0.1:9";
    till.facts.environment["SUPABASE_ANON_KEY"] = "anon-key";
  }
  std::unique_ptr<web::App> build(web::Json settings = web::Json::object()) {
    CreateAppOptions o = till.options();
    o.settings = std::move(settings);
    // Ignores its arguments and always answers the same identifiers, so the store-1 expected below
    // can come only from here.
    o.services.get_or_create_store_and_device = [](web::App&, orm::Database&) {
      return DeviceIds{"store-1", "device-1", "branch-1"};
    };
    return create_app(true, o);
  }
  testing::TestingTill till;
  kov::testing::LogCapture log{"app"};
};

TEST_F(ManagerWiring, TheManagerSyncsUnderTheIdentifiersTheSettingsHoldNow) {
  auto app = build();
  auto manager = app->extension<SyncManager>(SYNC_MANAGER_EXTENSION);
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->store_uuid(), "store-1");
  ASSERT_NE(manager->scheduler(), nullptr);
  EXPECT_TRUE(manager->scheduler()->running());
  EXPECT_EQ(manager->get_status()["scheduled_jobs"], nlohmann::json::array({"sync_tick"}));
  // The manager has already answered store-1 by now. Had it copied the identifiers when it was
  // built, the next two checks would still see the old values.
  app->settings().update({{"STORE_UUID", "store-2"}, {"BRANCH_UUID", "branch-2"}});
  EXPECT_EQ(manager->store_uuid(), "store-2");
  EXPECT_EQ(manager->branch_uuid(), "branch-2");
}

TEST_F(ManagerWiring, TheTickIntervalComesFromTheSettingThenTheEnvironment) {
  struct Case {
    const char* label;
    web::Json setting;  // null: absent
    const char* env;    // null: unset
    int interval;
    bool warned;
  } cases[] = {
      {"neither", nullptr, nullptr, 20, false},
      {"the environment", nullptr, "2", 2, false},
      {"the setting wins", 5, "2", 5, false},
      {"a setting as text", "3", nullptr, 3, false},
      {"zero would spin the loop", nullptr, "0", 20, true},
      {"not a number", "soon", nullptr, 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The till is shared by the cases, so a value must not leak into the next one: the "0" of the
    // fifth case would still be set when the sixth builds.
    till.facts.environment.erase("SYNC_TICK_INTERVAL_SECONDS");
    if (c.env) till.facts.environment["SYNC_TICK_INTERVAL_SECONDS"] = c.env;
    web::Json settings = web::Json::object();
    if (!c.setting.is_null()) settings["SYNC_TICK_INTERVAL_SECONDS"] = c.setting;
    // The log keeps the lines of earlier builds. Reading from this index on keeps the fifth case's
    // warning from being counted for the sixth.
    const std::size_t before = log.lines().size();
    auto app = build(settings);
    EXPECT_EQ(app->extension<SyncManager>(SYNC_MANAGER_EXTENSION)->scheduler_interval(), c.interval);
    bool warned = false;
    const auto lines = log.lines();
    for (std::size_t i = before; i < lines.size(); ++i)
      warned |=
          lines[i].level == spdlog::level::warn && lines[i].text.rfind("SYNC_TICK_INTERVAL_SECONDS", 0) == 0;
    EXPECT_EQ(warned, c.warned);
  }
}

using SyncInRequest = sync::engine::testing::ManagerTest;

// The first count opens the request's read snapshot at 0 rows, then the cycle commits a category
// on another session. An "after" of 1 shows that sync_in_request let go of the old snapshot; a
// request still reading from it would count 0 again.
TEST_F(SyncInRequest, TheRequestReadsWhatTheCycleWrote) {
  app.set_extension(DB_EXTENSION, database);
  auto shared = std::make_shared<SyncManager>(app, client, options());
  app.set_extension(SYNC_MANAGER_EXTENSION, shared);
  // The cycle pulls a category on its own session.
  tick = [this](orm::Session& session, const sync::engine::TenantIds& ids, bool) {
    if (ticks.size() > 1) return drained_tick();  // pulled once
    // Set before the pulled row is committed and erased right after, so the mark covers just this
    // write and is gone from the session when the tick returns.
    session.info()[models::kIsSyncOperation] = true;
    auto c = std::make_shared<models::Category>();
    c->name = "Pulled";
    c->store_uuid = ids.store_uuid;
    session.add(c);
    session.commit();
    session.info().erase(models::kIsSyncOperation);
    return drained_tick(0, 1);
  };
  web::Blueprint bp("t", "/t");
  bp.route(
      "/", {"POST"},
      [](web::Request& req) {
        orm::Session& s = decorators::request_session(req);
        const auto count = [&s] { return s.execute("SELECT COUNT(*) FROM category").at(0)[0].as_integer(); };
        const auto before = count();  // the request's read snapshot starts here
        const auto synced = sync_in_request(req.app());
        return web::jsonify({{"before", before}, {"after", count()}, {"synced", synced.value_or(false)}});
      },
      "run");
  app.register_blueprint(bp);
  web::TestClient http(app);
  EXPECT_EQ(http.post("/t/").json(), (web::Json{{"after", 1}, {"before", 0}, {"synced", true}}));

  // The sign-in, sign-out, reset and initial-sync pages run their forced cycle through it.
  const auto sync_of_auth = auth_options().sync;
  EXPECT_EQ(sync_of_auth(app), std::optional<bool>(true));
  ASSERT_FALSE(ticks.empty());
  // The first cycle drained and so left the store's marker, which means no full re-pull is owed
  // here. It is full only because this path forces it.
  EXPECT_TRUE(ticks.back().force_full);
  EXPECT_EQ(shared->state().last_attempt_sync_type, models::CycleType::reconcile);
  EXPECT_EQ(cycle_rows().back()->sync_type, "reconcile");

  app.set_extension<SyncManager>(SYNC_MANAGER_EXTENSION, nullptr);
  // An empty answer is kept apart from false, which would mean that a cycle was tried and did not
  // succeed.
  EXPECT_EQ(sync_in_request(app), std::nullopt) << "no manager, no cycle";
  EXPECT_EQ(sync_of_auth(app), std::nullopt);
}

}  // namespace
}  // namespace kov::app
