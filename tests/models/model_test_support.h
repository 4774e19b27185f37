// A fresh encrypted database in a temporary folder with the data model's schema and listeners, and
// tenant settings the test controls: what every data-model test starts from.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "config/utils.h"
#include "models/registry.h"
#include "support/temp_dir.h"

namespace kov::testing {

inline constexpr const char* kStore = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kBranch = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* kDevice = "33333333-3333-4333-8333-333333333333";

class ModelTest : public ::testing::Test {
 protected:
  // The settings are bound before the first session opens. The schema is committed at the end, so
  // that further sessions on the same file find the tables; no rows exist yet.
  void SetUp() override {
    settings_ = std::make_shared<models::MapTenantSettings>();
    settings_->set("STORE_UUID", kStore);
    settings_->set("BRANCH_UUID", kBranch);
    settings_->set("DEVICE_UUID", kDevice);
    models::set_tenant_settings(settings_);
    session_ = open_session();
    models::create_all(*session_);
    session_->commit();
  }
  // The main session closes while its settings are still bound.
  void TearDown() override {
    session_.reset();
    models::set_tenant_settings(nullptr);
  }

  std::string db_path() const { return dir_ / "pos.db"; }
  // Each call opens a new connection to the same file, and the caller owns the session. It sees
  // what other sessions have committed, so a test commits before it reads back through a second
  // one.
  std::unique_ptr<orm::Session> open_session(models::ListenerObserver observer = {}) {
    return std::make_unique<orm::Session>(config::create_encrypted_connection(db_path()),
                                          models::make_events(std::move(observer)));
  }
  orm::Session& session() { return *session_; }
  models::MapTenantSettings& settings() { return *settings_; }

  // The store and branch the settings name, so that tenant references resolve.
  void add_tenant_rows(const std::string& store_uuid = kStore, const std::string& branch_uuid = kBranch) {
    auto store = std::make_shared<models::Store>();
    store->uuid = store_uuid;
    // A store is its own tenant: its store_uuid is its own key.
    store->store_uuid = store_uuid;
    store->name = "Corner Shop";
    session().add(store);
    auto branch = std::make_shared<models::Branch>();
    branch->uuid = branch_uuid;
    branch->store_uuid = store_uuid;
    branch->name = "Main";
    session().add(branch);
    session().commit();
  }

  // Adds the product without flushing. Its uuid is not assigned here, so callers flush or commit
  // before referring to it.
  std::shared_ptr<models::Product> add_product(const std::string& sku) {
    auto p = std::make_shared<models::Product>();
    p->name = "Rice " + sku;
    p->sku = sku;
    p->cost_price = 10.0;
    p->selling_price = 15.0;
    session().add(p);
    return p;
  }

  // One stored text value, read back through SQL.
  orm::Value stored(const std::string& table, const std::string& column, const std::string& uuid) {
    // Names cannot be bound as parameters, so they are quoted, while the uuid is bound. The query
    // runs in the main session and thus also sees its uncommitted changes.
    auto rows = session().execute("SELECT " + orm::quote_identifier(column) + " FROM " +
                                      orm::quote_identifier(table) + " WHERE uuid = :u",
                                  {{"u", uuid}});
    // An unknown uuid gives a default-constructed Value instead of an out-of-range access.
    if (rows.empty()) return {};
    return rows.at(0).at(0);
  }

  // Declared first and so destroyed last, after session_ has let go of the database file inside
  // it.
  TempDir dir_;
  std::shared_ptr<models::MapTenantSettings> settings_;
  std::unique_ptr<orm::Session> session_;
};

}  // namespace kov::testing
