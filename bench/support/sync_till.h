// What the sync benchmarks share: a till's encrypted database in a throw-away folder, opened as the
// application opens it (keyed connections kept in a pool, since keying one costs tens of milliseconds),
// with the schema and the read indexes start-up adds, the tenant's store and device, and the store's row
// written as enrolment writes it.
#pragma once

#include <memory>
#include <string>

#include "config/connection_pool.h"
#include "config/utils.h"
#include "migrations/read_indexes.h"
#include "models/registry.h"
#include "models/tenancy.h"
#include "platform/orm/orm.h"
#include "support/temp_dir.h"

namespace kov::bench {

struct SyncTill {
  testing::TempDir dir;
  std::shared_ptr<models::MapTenantSettings> tenant;  // cleared by the bench when it is done
  std::shared_ptr<orm::Database> database;
};

inline void open_sync_till(SyncTill& till, const std::string& store, const std::string& device) {
  const std::string path = till.dir.str() + "/pos.db";
  till.tenant = std::make_shared<models::MapTenantSettings>();
  till.tenant->set("STORE_UUID", store);
  till.tenant->set("DEVICE_UUID", device);
  models::set_tenant_settings(till.tenant);
  auto pool = std::make_shared<config::ConnectionPool>(
      [path] { return config::create_encrypted_connection(path); }, 4);
  till.database = std::make_shared<orm::Database>([pool] { return pool->acquire_handle(); }, models::make_events());
  orm::Session s = till.database->session();
  models::create_all(s);
  // The indexes the application's start-up adds for its reads (the pull's stock refresh among them).
  migrations::create_read_indexes(s.connection(), *spdlog::default_logger());
  s.info()[models::kIsSyncOperation] = true;  // as enrolment writes it: nothing to push
  s.add(models::Store::create({{"uuid", store}, {"store_uuid", store}, {"name", "Bench store"}}));
  s.commit();
}

}  // namespace kov::bench
