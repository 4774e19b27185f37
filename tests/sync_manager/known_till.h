// A till of a fresh store that the cloud stand-in knows as an active device, signed into by an owner of
// its own (`keeper_`), with the sync manager that start-up makes over the application's database
// (without its loop). For tests that drive "Sync now" and the status page against a cloud made to fail.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "auth/auth_fixture.h"
#include "platform/sys/clock.h"

namespace kov::auth_testing {

class KnownTill : public AuthTill {
 protected:
  KnownTill() { real_sync_ = true; }

  // `client_clock`: the clock the cloud client waits out its attempts on (none: the real one).
  void enrol(const std::string& shop, sys::Clock* client_clock = nullptr) {
    online();
    store_ = cloud::new_store();
    branch_ = cloud::new_uuid();
    // This till's own device row is the cloud's.
    const std::string key = cloud::seed_device(store_, "active", true, false, &device_);
    {
      orm::Session s = db();
      s.add(models::Store::create({{"uuid", store_}, {"name", shop}}));
      kov::testing::add_branch(s, branch_, store_, "Main");
      kov::testing::add_active_device(app(), s, store_, branch_, "perm-" + device_, key, device_);
    }
    cloud_client::SupabaseClientOptions client_options;
    client_options.settings = &app().settings();
    client_options.clock = client_clock;
    sync::engine::SyncManagerOptions manager_options;
    manager_options.database = app().extension<orm::Database>(app::DB_EXTENSION);
    manager_options.check_own_device = true;
    manager_ = std::make_shared<app::SyncManager>(
        app(), std::make_shared<cloud_client::SupabaseClient>(std::nullopt, std::nullopt, client_options),
        manager_options);
    app().set_extension(app::SYNC_MANAGER_EXTENSION, manager_);
    add_user(keeper_, "till-pass", "owner", store_);
  }

  // Waits (at most 90 s) for a cycle left running in the background to end.
  void wait_until_idle() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (manager_->state().is_syncing && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  web::TestResponse sync_now() {
    web::RequestOptions o;
    o.json = Json::object();
    o.headers.set("Accept", "application/json");
    return client().post("/sync/trigger", o);
  }

  std::string store_, branch_, device_;
  const std::string keeper_ = unique("keeper");
  std::shared_ptr<app::SyncManager> manager_;
};

}  // namespace kov::auth_testing
