// What the push tests start from: a fresh encrypted database with the store's rows, a cloud client over
// a transport the test chooses, a test clock for every pause, and small helpers to read the outbox.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cloud_client/supabase_client.h"
#include "models/model_test_support.h"
#include "models/registry.h"
#include "platform/sys/testing.h"
#include "sync/engine/push.h"
#include "sync/engine/queue.h"

namespace kov::sync::testing {

using Json = nlohmann::json;

class PushFixture : public kov::testing::ModelTest {
 protected:
  // `store` replaces the fixed test store (a stand-in test gives a store the cloud knows).
  void start(const std::string& store, const std::string& url, const std::string& key,
             const std::string& device_key, std::shared_ptr<http::Sender> transport,
             const std::string& branch = kov::testing::kBranch) {
    store_ = store;
    branch_ = branch;
    settings().set("STORE_UUID", store_);
    web_settings.update({{"STORE_UUID", store_},
                         {"BRANCH_UUID", branch_},
                         {"DEVICE_UUID", kov::testing::kDevice},
                         {"DEVICE_KEY", device_key}});
    client_ = std::make_unique<cloud_client::SupabaseClient>(url, key, client_options(std::move(transport)));
    context_ = std::make_unique<engine::PushContext>(engine::PushContext{*client_, {&clock, &random}, {}});
    settings().set("BRANCH_UUID", branch_);
    add_tenant_rows(store_, branch_);
  }

  cloud_client::SupabaseClientOptions client_options(std::shared_ptr<http::Sender> transport) {
    cloud_client::SupabaseClientOptions o;
    o.settings = &web_settings;
    o.portal_values = [] { return cloud_client::PortalValues{}; };
    o.machine = &machine;
    o.transport = std::move(transport);
    o.clock = &clock;
    o.random = &random;
    return o;
  }

  // The outbox rows of this store, oldest first.
  std::vector<std::shared_ptr<models::OperationLog>> outbox() {
    auto s = open_session();
    return s->query<models::OperationLog>()
        .where("store_uuid = :s", {{"s", store_}})
        .order_by("timestamp ASC")
        .all();
  }
  std::shared_ptr<models::OperationLog> outbox_row(const std::string& record_uuid) {
    auto s = open_session();
    return s->query<models::OperationLog>().where("record_uuid = :r", {{"r", record_uuid}}).first();
  }
  // Forgets the outbox so far (the store rows' entries) and marks every record synchronised.
  void clear_outbox() {
    session().execute("DELETE FROM operation_log");
    for (const std::string& t : engine::table_order())
      if (engine::has_table(session(), t))
        session().execute("UPDATE " + orm::quote_identifier(t) + " SET last_synced = last_updated");
    session().commit();
  }

  std::shared_ptr<models::Category> add_category(const std::string& name) {
    auto c = std::make_shared<models::Category>();
    c->name = name;
    session().add(c);
    session().commit();
    return c;
  }

  engine::TablePushResult push(const std::string& table, std::int64_t limit = 250) {
    return engine::push_table(session(), *context_, table, store_, limit);
  }
  engine::PushAllResult push_all(std::int64_t limit = 250) {
    return engine::push_all(session(), *context_, store_, limit);
  }

  std::string store_;
  std::string branch_;
  web::Settings web_settings;
  sys::TestMachineFacts machine;
  sys::TestClock clock{sys::Clock::time_point(std::chrono::hours(24 * 365 * 50))};
  sys::TestRandom random;
  std::unique_ptr<cloud_client::SupabaseClient> client_;
  std::unique_ptr<engine::PushContext> context_;
};

}  // namespace kov::sync::testing
