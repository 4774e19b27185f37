// A till of its own for each test: an encrypted database in a temporary folder with the data model's
// schema and listeners, and tenant settings naming the store the test works in.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/utils.h"
#include "models/registry.h"
#include "support/temp_dir.h"

namespace kov::sync::engine::testing {

class TillDatabase {
 public:
  TillDatabase(const std::string& store, const std::string& branch, const std::string& device)
      : settings_(std::make_shared<models::MapTenantSettings>()) {
    settings_->set("STORE_UUID", store);
    settings_->set("BRANCH_UUID", branch);
    settings_->set("DEVICE_UUID", device);
    models::set_tenant_settings(settings_);
    session_ = open_session();
    models::create_all(*session_);
    session_->commit();
    // The store and branch the settings name, so that the tenant references of new rows resolve;
    // written as the sync writes, so that they leave no outbox rows.
    session_->info()[models::kIsSyncOperation] = true;
    auto s = std::make_shared<models::Store>();
    s->uuid = store;
    s->store_uuid = store;
    s->name = "Corner Shop";
    session_->add(s);
    auto b = std::make_shared<models::Branch>();
    b->uuid = branch;
    b->store_uuid = store;
    b->name = "Main";
    session_->add(b);
    session_->commit();
    session_->expunge(*s);
    session_->expunge(*b);
    session_->info().erase(models::kIsSyncOperation);
  }
  // A second store's row on this till (as a till keeps what it held of a store it served before), for
  // records that hold a key of this store's without being its records. Written as the sync writes.
  std::string another_store() {
    const std::string uuid = models::new_uuid();
    session_->info()[models::kIsSyncOperation] = true;
    auto s = std::make_shared<models::Store>();
    s->uuid = uuid;
    s->store_uuid = uuid;
    s->name = "Shop served before";
    session_->add(s);
    session_->commit();
    session_->expunge(*s);
    session_->info().erase(models::kIsSyncOperation);
    return uuid;
  }
  ~TillDatabase() {
    session_.reset();
    models::clear_tenant_settings(settings_.get());
  }
  TillDatabase(const TillDatabase&) = delete;
  TillDatabase& operator=(const TillDatabase&) = delete;

  std::unique_ptr<orm::Session> open_session() const {
    return std::make_unique<orm::Session>(config::create_encrypted_connection(dir_.str() + "/pos.db"),
                                          models::make_events());
  }
  orm::Session& session() { return *session_; }
  models::MapTenantSettings& settings() { return *settings_; }
  std::string path() const { return dir_.str() + "/pos.db"; }

  // A stored value read back through SQL (null when the row is missing).
  orm::Value stored(const std::string& table, const std::string& column, const std::string& uuid) {
    auto rows = session_->execute("SELECT " + orm::quote_identifier(column) + " FROM " +
                                      orm::quote_identifier(table) + " WHERE uuid = :u",
                                  {{"u", uuid}});
    return rows.empty() ? orm::Value() : rows.at(0).at(0);
  }
  std::int64_t count(const std::string& sql, const orm::Params& params = {}) {
    return session_->execute(sql, params).at(0).at(0).as_integer();
  }

 private:
  kov::testing::TempDir dir_;
  std::shared_ptr<models::MapTenantSettings> settings_;
  std::unique_ptr<orm::Session> session_;
};

}  // namespace kov::sync::engine::testing
