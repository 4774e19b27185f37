// A till enrolled in a fresh store of the cloud stand-in, and its sync manager: the tenant settings and
// rows of a new store and branch, the device key the stand-in gives that store, and a manager over the
// till's own database whose cloud client waits out its retries on a test clock. The manager's tests
// against the real tables start from here.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "cloud/support.h"
#include "cloud_client/supabase_client.h"
#include "config/utils.h"
#include "models/model_test_support.h"
#include "platform/sys/testing.h"
#include "platform/web/app.h"
#include "sync/engine/manager.h"

namespace kov::sync::engine::testing {

// How long a cycle and each of its requests may take; zero leaves the manager's and client's own.
struct Deadlines {
  std::chrono::milliseconds cycle{0};
  std::chrono::milliseconds request{0};
};

class StandInTill : public kov::testing::ModelTest {
 protected:
  // The database with its schema, then the till enrolled in a store of its own.
  void SetUp() override {
    ModelTest::SetUp();
    store = kov::cloud::testing::new_store();
    branch = kov::cloud::testing::new_uuid();
    settings().set("STORE_UUID", store);
    settings().set("BRANCH_UUID", branch);
    app.settings().update({{"STORE_UUID", store},
                           {"BRANCH_UUID", branch},
                           {"DEVICE_UUID", kov::testing::kDevice},
                           {"DEVICE_KEY", kov::cloud::testing::device_key_of(store)}});
    add_tenant_rows(store, branch);
  }
  void TearDown() override {
    manager.reset();
    ModelTest::TearDown();
  }

  // The manager over this till's database, its client speaking to `url` (the stand-in by default).
  void make_manager(const std::string& url = kov::cloud::testing::cloud_env().url, Deadlines deadlines = {}) {
    const std::string path = db_path();
    SyncManagerOptions o;
    o.database = std::make_shared<orm::Database>([path] { return config::create_encrypted_connection(path); },
                                                 models::make_events());
    o.cycle_deadline = deadlines.cycle;
    cloud_client::SupabaseClientOptions c;
    c.settings = &app.settings();
    c.logger = std::make_shared<spdlog::logger>("standin-till-client");
    c.clock = &client_clock;  // the waits between a request's attempts take no real time
    c.request_deadline = deadlines.request;
    client = std::make_shared<cloud_client::SupabaseClient>(url, kov::cloud::testing::cloud_env().anon_key, c);
    manager = std::make_shared<SyncManager>(app, client, std::move(o));
  }

  std::string store, branch;
  sys::TestClock client_clock{std::chrono::system_clock::now()};
  web::App app;
  std::shared_ptr<cloud_client::SupabaseClient> client;
  std::shared_ptr<SyncManager> manager;
};

}  // namespace kov::sync::engine::testing
